#include "FFmpegVideoDecoder.h"

#include "DecoderTestFrames.h"
#include "FramePacer.h"
#include "H264SpsFixup.h"
#include "ffmpeg-renderers/GenericHwAccelRenderer.h"
#include "ffmpeg-renderers/IFFmpegRenderer.h"
#include "ffmpeg-renderers/SdlRenderer.h"

#include <SDL.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/pixdesc.h>
}

namespace {

std::string errorText(int err)
{
    char text[AV_ERROR_MAX_STRING_SIZE];
    av_strerror(err, text, sizeof(text));
    return text;
}

bool codecMatchesFormat(const AVCodec* codec, int videoFormat)
{
    if (videoFormat & VFMT_MASK_H264) {
        return codec->id == AV_CODEC_ID_H264;
    }
    if (videoFormat & VFMT_MASK_HEVC) {
        return codec->id == AV_CODEC_ID_HEVC;
    }
    if (videoFormat & VFMT_MASK_AV1) {
        return codec->id == AV_CODEC_ID_AV1;
    }
    return false;
}

// Decoders of the stream's codec family, in FFmpeg's own order.
template <typename F>
bool forEachDecoderOfFormat(int videoFormat, F&& visit)
{
    void* iterator = nullptr;
    while (const AVCodec* codec = av_codec_iterate(&iterator)) {
        if (av_codec_is_decoder(codec) && codecMatchesFormat(codec, videoFormat) && visit(codec)) {
            return true;
        }
    }
    return false;
}

// "1", "0" or unset; anything that does not parse counts as 0.
bool envFlag(const char* name, bool* isSet)
{
    const char* value = SDL_getenv(name);
    if (isSet != nullptr) {
        *isSet = value != nullptr;
    }
    return value != nullptr && SDL_atoi(value) != 0;
}

bool hasHardwarePixelFormat(const AVCodec* codec)
{
    if (codec->pix_fmts == nullptr) {
        return false;
    }
    for (const AVPixelFormat* format = codec->pix_fmts; *format != AV_PIX_FMT_NONE; format++) {
        const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(*format);
        if (desc != nullptr && (desc->flags & AV_PIX_FMT_FLAG_HWACCEL)) {
            return true;
        }
    }
    return false;
}

// Renderers that exist only on other platforms, or not yet: selection treats them as unavailable.
IFFmpegRenderer* unavailableRenderer(const char* name, const char* why)
{
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "%s is not available on this platform: %s", name, why);
    return nullptr;
}

struct CapabilityTableEntry
{
    const char* codecName;
    int capabilities;
};

const CapabilityTableEntry kHardwareOnlyCapabilities[] = {
    {"h264_mmal", 0},    {"h264_rkmpp", 0},   {"h264_nvv4l2", 0}, {"h264_nvmpi", 0},
    {"h264_v4l2m2m", 0}, {"h264_omx", 0},     {"hevc_rkmpp", 0},  {"hevc_nvv4l2", CAPABILITY_RFI_HEVC},
    {"hevc_nvmpi", 0},   {"hevc_v4l2m2m", 0}, {"hevc_omx", 0},
};

} // namespace

FFmpegVideoDecoder::FFmpegVideoDecoder(bool testOnly) : m_Packet(av_packet_alloc()), m_TestOnly(testOnly)
{
    m_PacketBuffer.resize(1024 * 1024);
}

FFmpegVideoDecoder::~FFmpegVideoDecoder()
{
    resetDecoder();
    av_packet_free(&m_Packet);
    av_log_set_level(AV_LOG_INFO);
}

bool FFmpegVideoDecoder::isHardwareOnly(const AVCodec* codec)
{
    if (codec->capabilities & AV_CODEC_CAP_HARDWARE) {
        return true;
    }
    const size_t length = strlen(codec->name);
    return length >= 4 && strcmp(codec->name + length - 4, "_omx") == 0;
}

bool FFmpegVideoDecoder::initializeDecoder(const DECODER_PARAMETERS& params)
{
    m_Context = params.context != nullptr ? params.context : &VideoPipelineContext::standalone();
    m_VideoFormat = params.videoFormat;
    m_StreamWidth = params.width;
    m_StreamHeight = params.height;
    m_StreamFps = params.frameRate;

    // The renderer the user picked goes first (see tryInitializeRendererForUnknownDecoder); one that
    // cannot present here leaves the choice to the automatic order, and the log says so.
    if (params.rendererSelection == RS_METAL || params.rendererSelection == RS_AVSBDL) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION,
                    "Renderer selection %d (%s) is not available on this platform; choosing automatically",
                    params.rendererSelection,
                    IFFmpegRenderer::rendererTypeName(params.rendererSelection == RS_METAL
                                                          ? IFFmpegRenderer::RT_VTMETAL
                                                          : IFFmpegRenderer::RT_VTSAMPLELAYER));
    }
    if (!selectDecoder(params)) {
        return false;
    }
    if (params.rendererSelection == RS_VULKAN && m_FrontendRenderer != nullptr &&
        m_FrontendRenderer->rendererType() != IFFmpegRenderer::RT_VULKAN) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION,
                    "Renderer selection %d (%s) cannot present this stream; '%s' renders it instead",
                    params.rendererSelection, IFFmpegRenderer::rendererTypeName(IFFmpegRenderer::RT_VULKAN),
                    m_FrontendRenderer->rendererName());
    }
    return true;
}

bool FFmpegVideoDecoder::selectDecoder(const DECODER_PARAMETERS& params)
{
    av_log_set_level(AV_LOG_DEBUG);

    struct DecoderHint
    {
        const char* variable;
        int mask;
        const char* family;
    };
    const DecoderHint hints[] = {
        {"H264_DECODER_HINT", VFMT_MASK_H264, "H.264"},
        {"HEVC_DECODER_HINT", VFMT_MASK_HEVC, "HEVC"},
        {"AV1_DECODER_HINT", VFMT_MASK_AV1, "AV1"},
    };
    for (const DecoderHint& hint : hints) {
        const char* name = SDL_getenv(hint.variable);
        if (name == nullptr || *name == '\0' || !(params.videoFormat & hint.mask)) {
            continue;
        }
        const AVCodec* codec = avcodec_find_decoder_by_name(name);
        if (codec != nullptr && tryInitializeRendererForUnknownDecoder(codec, params, true)) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Using custom %s decoder (%s): %s", hint.family,
                        hint.variable, name);
            return true;
        }
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Custom %s decoder (%s) failed to load: %s", hint.family,
                    hint.variable, name);
    }

    if (params.videoDecoderSelection != VDS_FORCE_SOFTWARE) {
        std::set<const AVCodec*> noHardwareSupport;
        if (tryInitializeHwAccelDecoder(params, 0, noHardwareSupport) ||
            tryDedicatedHardwareDecoders(params, true, noHardwareSupport) ||
            tryDedicatedHardwareDecoders(params, false, noHardwareSupport) ||
            tryInitializeHwAccelDecoder(params, 1, noHardwareSupport) ||
            tryInitializeHwAccelDecoder(params, 2, noHardwareSupport)) {
            return true;
        }
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "No hardware-accelerated decoder works for format: %x",
                    params.videoFormat);
    }

    if (params.videoDecoderSelection != VDS_FORCE_HARDWARE &&
        forEachDecoderOfFormat(params.videoFormat, [&](const AVCodec* codec) {
            return !isHardwareOnly(codec) && tryInitializeRendererForUnknownDecoder(codec, params, false);
        })) {
        return true;
    }

    SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Unable to find working decoder for format: %x",
                 params.videoFormat);
    return false;
}

IFFmpegRenderer* FFmpegVideoDecoder::makeHardwareRenderer(const AVCodecHWConfig* config, int pass)
{
    if (!(config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX)) {
        return nullptr;
    }

    const AVHWDeviceType type = config->device_type;
    switch (pass) {
    case 0:
        if (type == AV_HWDEVICE_TYPE_D3D11VA) {
            return unavailableRenderer("D3D11VARenderer", "Direct3D 11 is a Windows interface");
        }
        if (type == AV_HWDEVICE_TYPE_VULKAN) {
            return unavailableRenderer("PlVkRenderer", "no Vulkan renderer is built in yet");
        }
        break;
    case 1:
        if (type == AV_HWDEVICE_TYPE_DXVA2) {
            return unavailableRenderer("DXVA2Renderer", "DXVA2 is a Windows interface");
        }
        if (type == AV_HWDEVICE_TYPE_D3D11VA) {
            return unavailableRenderer("D3D11VARenderer", "Direct3D 11 is a Windows interface");
        }
        break;
    case 2:
        // These device types have (or will have) dedicated renderers; D3D12VA is newer than this FFmpeg.
        switch (type) {
        case AV_HWDEVICE_TYPE_VDPAU:
        case AV_HWDEVICE_TYPE_CUDA:
        case AV_HWDEVICE_TYPE_VAAPI:
        case AV_HWDEVICE_TYPE_DXVA2:
        case AV_HWDEVICE_TYPE_QSV:
        case AV_HWDEVICE_TYPE_VIDEOTOOLBOX:
        case AV_HWDEVICE_TYPE_D3D11VA:
        case AV_HWDEVICE_TYPE_DRM:
        case AV_HWDEVICE_TYPE_VULKAN:
            break;
        default:
            if (config->pix_fmt != AV_PIX_FMT_DRM_PRIME) {
                return new GenericHwAccelRenderer(type);
            }
            break;
        }
        break;
    default:
        break;
    }

    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "No renderer for %s hardware frames in hwaccel pass %d",
                av_hwdevice_get_type_name(type), pass);
    return nullptr;
}

bool FFmpegVideoDecoder::tryInitializeHwAccelDecoder(const DECODER_PARAMETERS& params, int pass,
                                                     std::set<const AVCodec*>& noHardwareSupport)
{
    return forEachDecoderOfFormat(params.videoFormat, [&](const AVCodec* codec) {
        if (isHardwareOnly(codec) || noHardwareSupport.count(codec) != 0) {
            return false;
        }
        for (int i = 0;; i++) {
            const AVCodecHWConfig* config = avcodec_get_hw_config(codec, i);
            if (config == nullptr) {
                return false;
            }
            int failureReason = 0;
            if (initializeWithRenderer(codec, AV_PIX_FMT_NONE, params, config, &failureReason,
                                       [this, config, pass] { return makeHardwareRenderer(config, pass); })) {
                return true;
            }
            if (failureReason == IFFmpegRenderer::INIT_FAILURE_NO_HARDWARE_SUPPORT) {
                noHardwareSupport.insert(codec);
                SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION,
                            "Skipping remaining hwaccels due lack of hardware support for specified codec");
                return false;
            }
        }
    });
}

bool FFmpegVideoDecoder::tryDedicatedHardwareDecoders(const DECODER_PARAMETERS& params,
                                                      bool requireHardwarePixelFormat,
                                                      std::set<const AVCodec*>& noHardwareSupport)
{
    return forEachDecoderOfFormat(params.videoFormat, [&](const AVCodec* codec) {
        if (!isHardwareOnly(codec) || noHardwareSupport.count(codec) != 0 ||
            (requireHardwarePixelFormat && !hasHardwarePixelFormat(codec))) {
            return false;
        }
        return tryInitializeRendererForUnknownDecoder(codec, params, true);
    });
}

bool FFmpegVideoDecoder::tryRendererPasses(const AVCodec* codec, const DECODER_PARAMETERS& params,
                                           bool vulkan, bool sdl)
{
    if (vulkan && !m_LoggedVulkanUnavailable) {
        // Once there is a Vulkan renderer it gets its preferred- and compatible-format passes here.
        m_LoggedVulkanUnavailable = true;
        unavailableRenderer("PlVkRenderer", "no Vulkan renderer is built in yet");
    }
    if (!sdl) {
        return false;
    }

    std::unique_ptr<IFFmpegRenderer> probe(m_Context->createSoftwareRenderer());
    // Tools may put a capturing renderer in the SDL renderer's place.
    const char* label = probe->rendererType() == IFFmpegRenderer::RT_SDL ? "SdlRenderer" : "test renderer";
    const AVPixelFormat preferred = probe->favouredPixelFormat(params.videoFormat);
    for (int compatiblePass = 0; compatiblePass < 2; compatiblePass++) {
        const char* why = compatiblePass ? "compatible" : "preferred";
        for (const AVPixelFormat* format = codec->pix_fmts; *format != AV_PIX_FMT_NONE; format++) {
            const bool candidate = compatiblePass ? *format != preferred &&
                                                        probe->acceptsPixelFormat(params.videoFormat, *format)
                                                  : *format == preferred;
            if (!candidate) {
                continue;
            }
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Trying %s for codec %s due to %s pixel format: 0x%x",
                        label, codec->name, why, *format);
            int failureReason = 0;
            if (initializeWithRenderer(codec, *format, params, nullptr, &failureReason,
                                       [this] { return m_Context->createSoftwareRenderer(); })) {
                SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION,
                            "Chose %s for codec %s due to %s pixel format: 0x%x", label, codec->name, why,
                            *format);
                return true;
            }
        }
    }
    return false;
}

bool FFmpegVideoDecoder::tryInitializeRendererForUnknownDecoder(const AVCodec* codec,
                                                                const DECODER_PARAMETERS& params,
                                                                bool tryHwAccel)
{
    if (codec == nullptr) {
        return false;
    }

    const bool glIsSlow = envFlag("GL_IS_SLOW", nullptr);
    bool vulkanSlowSet = false;
    bool vulkanIsSlow = envFlag("VULKAN_IS_SLOW", &vulkanSlowSet);
    if (!vulkanSlowSet) {
        vulkanIsSlow = glIsSlow;
    }
    if (params.rendererSelection == RS_VULKAN) {
        // The user's pick outranks the hints that only order the automatic choice.
        vulkanIsSlow = false;
    }

    if (tryHwAccel) {
        for (int pass = 0; pass < 3; pass++) {
            for (int i = 0;; i++) {
                const AVCodecHWConfig* config = avcodec_get_hw_config(codec, i);
                if (config == nullptr) {
                    break;
                }
                int failureReason = 0;
                if (initializeWithRenderer(
                        codec, AV_PIX_FMT_NONE, params, config, &failureReason,
                        [this, config, pass] { return makeHardwareRenderer(config, pass); })) {
                    return true;
                }
                if (failureReason == IFFmpegRenderer::INIT_FAILURE_NO_HARDWARE_SUPPORT) {
                    SDL_LogInfo(
                        SDL_LOG_CATEGORY_APPLICATION,
                        "Skipping remaining hwaccels due lack of hardware support for specified codec");
                    return false;
                }
            }
        }
    }

    if (codec->pix_fmts != nullptr) {
        if (strcmp(codec->name, "h264_mmal") == 0) {
            return false;
        }
        // Fast renderers first, each with the decoder's preferred then compatible formats; a renderer
        // known to be slow here only gets its turn after the others.
        if (tryRendererPasses(codec, params, !vulkanIsSlow, !glIsSlow) ||
            tryRendererPasses(codec, params, vulkanIsSlow, false) ||
            tryRendererPasses(codec, params, false, glIsSlow)) {
            return true;
        }
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "No renderer can handle output from decoder: %s",
                    codec->name);
        return false;
    }

    if (!vulkanIsSlow) {
        tryRendererPasses(codec, params, true, false);
    }
    int failureReason = 0;
    return initializeWithRenderer(codec, AV_PIX_FMT_NONE, params, nullptr, &failureReason,
                                  [this] { return m_Context->createSoftwareRenderer(); });
}

bool FFmpegVideoDecoder::initializeRendererInternal(IFFmpegRenderer* renderer,
                                                    const DECODER_PARAMETERS& params)
{
    const int type = renderer->rendererType();
    if (type != IFFmpegRenderer::RT_UNKNOWN && m_FailedRenderers.count(type) != 0) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Skipping '%s' due to prior failure",
                    renderer->rendererName());
        return false;
    }
    if (!renderer->setupRenderer(params)) {
        if (type != IFFmpegRenderer::RT_UNKNOWN &&
            renderer->setupFailureKind() == IFFmpegRenderer::INIT_FAILURE_NO_SYSTEM_SUPPORT) {
            m_FailedRenderers.insert(type);
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION,
                        "'%s' failed to initialize. It will not be tried again.", renderer->rendererName());
        }
        return false;
    }
    return true;
}

bool FFmpegVideoDecoder::initializeWithRenderer(const AVCodec* codec, AVPixelFormat requiredFormat,
                                                const DECODER_PARAMETERS& params,
                                                const AVCodecHWConfig* hwConfig, int* failureReason,
                                                const RendererFactory& factory)
{
    bool separateTest;
    bool separateTestSet = false;
    const bool separateTestWanted = envFlag("SEPARATE_TEST_DECODER", &separateTestSet);
    if (separateTestSet) {
        separateTest = separateTestWanted;
    } else {
        separateTest = isHardwareOnly(codec) || strcmp(codec->name, "av1") == 0;
    }

    DECODER_PARAMETERS testParams = params;
    if (separateTest) {
        testParams.width = 1280;
        testParams.height = 720;
    }

    m_HwDecodeConfig = hwConfig;
    *failureReason = IFFmpegRenderer::INIT_FAILURE_NONE;
    m_BackendRenderer = factory();
    if (m_BackendRenderer == nullptr) {
        m_HwDecodeConfig = nullptr;
        return false;
    }

    if (initializeRendererInternal(m_BackendRenderer, testParams) &&
        finishDecoderSetup(codec, requiredFormat, testParams,
                           params.testOnly || separateTest ? TEST_ONLY : TEST_AND_KEEP)) {
        if (params.testOnly || !separateTest) {
            return true;
        }

        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Not reusing test decoder for %s", codec->name);
        resetDecoder();

        m_HwDecodeConfig = hwConfig;
        m_BackendRenderer = factory();
        if (m_BackendRenderer != nullptr && initializeRendererInternal(m_BackendRenderer, params) &&
            finishDecoderSetup(codec, requiredFormat, params, TEST_NONE)) {
            return true;
        }
        SDL_LogCritical(SDL_LOG_CATEGORY_APPLICATION, "Decoder failed to initialize after successful test");
    }

    if (m_BackendRenderer != nullptr) {
        *failureReason = m_BackendRenderer->setupFailureKind();
    }
    resetDecoder();
    return false;
}

bool FFmpegVideoDecoder::finishDecoderSetup(const AVCodec* codec, AVPixelFormat requiredFormat,
                                            const DECODER_PARAMETERS& params, TestMode testMode)
{
    m_TestMode = testMode;
    m_RequiredPixelFormat = requiredFormat;

    if (m_BackendRenderer->presentsOwnFrames()) {
        m_FrontendRenderer = m_BackendRenderer;
    } else {
        m_FrontendRenderer = new SdlRenderer();
        if (!initializeRendererInternal(m_FrontendRenderer, params)) {
            return false;
        }
    }

    m_CodecContext = avcodec_alloc_context3(codec);
    if (m_CodecContext == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Unable to allocate video decoder context");
        return false;
    }

    // Frames go out as soon as they are decoded; a damaged frame is shown rather than withheld, and
    // any bitstream error is reported so the host can be asked for a clean frame.
    m_CodecContext->flags |= AV_CODEC_FLAG_LOW_DELAY | AV_CODEC_FLAG_OUTPUT_CORRUPT;
    m_CodecContext->flags2 |= AV_CODEC_FLAG2_SHOW_ALL;
    m_CodecContext->err_recognition = AV_EF_EXPLODE;
    m_CodecContext->extra_hw_frames = 5;
    if (usesHardwareDecoding()) {
        m_CodecContext->thread_count = 1;
    } else {
        // Slices, not frames: frame threading would add a frame of latency per thread.
        m_CodecContext->thread_type = FF_THREAD_SLICE;
        m_CodecContext->thread_count = std::min(SDL_GetCPUCount(), 4);
    }
    m_CodecContext->width = params.width;
    m_CodecContext->height = params.height;
    m_CodecContext->get_format = getFormat;
    m_CodecContext->pkt_timebase = AVRational{1, 90000};
    if (m_HwDecodeConfig == nullptr) {
        m_CodecContext->pix_fmt = requiredFormat != AV_PIX_FMT_NONE
                                      ? requiredFormat
                                      : m_FrontendRenderer->favouredPixelFormat(params.videoFormat);
    }

    AVDictionary* options = nullptr;
    if (!m_BackendRenderer->configureCodecContext(m_CodecContext, &options)) {
        av_dict_free(&options);
        return false;
    }

    std::string overrideVariable = codec->name;
    std::transform(overrideVariable.begin(), overrideVariable.end(), overrideVariable.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    overrideVariable += "_AVOPTIONS";
    if (const char* overrides = SDL_getenv(overrideVariable.c_str())) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Applying FFmpeg option overrides for %s: %s", codec->name,
                    overrides);
        av_dict_parse_string(&options, overrides, "=", ":", 0);
    }

    m_CodecContext->opaque = this;
    const int err = avcodec_open2(m_CodecContext, codec, &options);
    av_dict_free(&options);
    if (err < 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Unable to open decoder for format: %x",
                     params.videoFormat);
        return false;
    }

    if (testMode != TEST_NONE) {
        if (!runTestDecode(testMode)) {
            return false;
        }
        if (testMode == TEST_ONLY) {
            return true;
        }
    }

    m_NeedsSpsFixup = (params.videoFormat & VFMT_MASK_H264) &&
                      !(m_BackendRenderer->videoCapabilityBits() & CAPABILITY_RFI_H264);
    if (m_NeedsSpsFixup) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Using H.264 SPS fixup");
    }

    m_ActiveWindow.update([](PipelineStats& stats) { stats = PipelineStats(); });
    m_Pacer = new FramePacer(m_FrontendRenderer, &m_ActiveWindow, m_Context);
    const bool pace =
        params.enableFramePacing ||
        (params.enableVsync && (m_FrontendRenderer->rendererTraits() & RENDERER_ATTRIBUTE_FORCE_PACING));
    if (!m_Pacer->initialize(params.window, params.frameRate, pace)) {
        return false;
    }

    m_DecoderThreadShouldQuit = false;
    m_DecoderThread = SDL_CreateThread(decoderThreadProc, "FFDecoder", this);
    if (m_DecoderThread == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to create decoder thread: %s", SDL_GetError());
        return false;
    }

    if (m_FrontendRenderer->rendererType() == m_BackendRenderer->rendererType()) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Renderer '%s' chosen", m_FrontendRenderer->rendererName());
    } else {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Renderer '%s' with '%s' backend chosen",
                    m_FrontendRenderer->rendererName(), m_BackendRenderer->rendererName());
    }
    return true;
}

bool FFmpegVideoDecoder::runTestDecode(TestMode testMode)
{
    const DecoderTestFrames::Frame testFrame = DecoderTestFrames::forFormat(m_VideoFormat);
    if (testFrame.data == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "No test frame for format: %x", m_VideoFormat);
        return false;
    }

    // Decoders may read a little past the end of the packet, so it gets zeroed padding.
    std::fill(m_PacketBuffer.begin(), m_PacketBuffer.begin() + testFrame.size + AV_INPUT_BUFFER_PADDING_SIZE,
              0);
    memcpy(m_PacketBuffer.data(), testFrame.data, testFrame.size);
    m_Packet->data = m_PacketBuffer.data();
    m_Packet->size = static_cast<int>(testFrame.size);
    m_Packet->flags = AV_PKT_FLAG_KEY;
    m_Packet->pts = AV_NOPTS_VALUE;

    AVFrame* frame = av_frame_alloc();
    if (frame == nullptr) {
        return false;
    }

    int err = 0;
    for (int attempt = 0; attempt < 5; attempt++) {
        err = avcodec_send_packet(m_CodecContext, m_Packet);
        if (err < 0) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Test decode failed (avcodec_send_packet): %s",
                        errorText(err).c_str());
            av_frame_free(&frame);
            return false;
        }
        err = avcodec_receive_frame(m_CodecContext, frame);
        if (err != AVERROR(EAGAIN)) {
            break;
        }
        SDL_Delay(100);
    }

    bool ok = true;
    if (err < 0) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Test decode failed (avcodec_receive_frame): %s",
                    errorText(err).c_str());
        ok = false;
    } else if (!m_FrontendRenderer->testRenderFrame(frame)) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Test decode failed (testRenderFrame)");
        ok = false;
    }
    av_frame_free(&frame);

    if (ok && testMode == TEST_AND_KEEP) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Test decode successful");
        avcodec_flush_buffers(m_CodecContext);
    }
    return ok;
}

AVPixelFormat FFmpegVideoDecoder::getFormat(AVCodecContext* context, const AVPixelFormat* formats)
{
    auto* me = static_cast<FFmpegVideoDecoder*>(context->opaque);

    AVPixelFormat target;
    if (me->m_HwDecodeConfig != nullptr) {
        target = me->m_HwDecodeConfig->pix_fmt;
    } else if (me->m_RequiredPixelFormat != AV_PIX_FMT_NONE) {
        target = me->m_RequiredPixelFormat;
    } else {
        target = me->m_FrontendRenderer->favouredPixelFormat(me->m_VideoFormat);
    }

    for (const AVPixelFormat* format = formats; *format != AV_PIX_FMT_NONE; format++) {
        if (*format == target && me->m_BackendRenderer->acceptsGetFormatPixelFormat(context, *format)) {
            return *format;
        }
    }
    if (me->m_HwDecodeConfig != nullptr || me->m_RequiredPixelFormat != AV_PIX_FMT_NONE) {
        return AV_PIX_FMT_NONE;
    }
    for (const AVPixelFormat* format = formats; *format != AV_PIX_FMT_NONE; format++) {
        if (me->m_FrontendRenderer->acceptsPixelFormat(me->m_VideoFormat, *format) &&
            me->m_BackendRenderer->acceptsGetFormatPixelFormat(context, *format)) {
            return *format;
        }
    }
    return AV_PIX_FMT_NONE;
}

void FFmpegVideoDecoder::resetDecoder()
{
    if (m_DecoderThread != nullptr) {
        m_DecoderThreadShouldQuit = true;
        m_Context->wakeVideoFrameWaiter();
        SDL_WaitThread(m_DecoderThread, nullptr);
        m_DecoderThread = nullptr;
    }
    m_DecoderThreadShouldQuit = false;

    const bool anyFrames = m_PacketsSent != 0 || m_FramesReceived != 0;
    m_PacketsSent = 0;
    m_FramesReceived = 0;
    m_ConsecutiveFailures = 0;
    m_HaveLastFrameNumber = false;
    m_PendingFrameInfo.clear();

    delete m_Pacer;
    m_Pacer = nullptr;

    if (m_TestMode != TEST_ONLY && anyFrames) {
        const PipelineStats totals = globalStats();
        PipelineStats::StreamInfo info;
        info.hasCodecContext = m_CodecContext != nullptr;
        if (m_CodecContext != nullptr) {
            info.width = m_CodecContext->width;
            info.height = m_CodecContext->height;
        }
        info.codecName = codecDisplayName();
        const std::string text = totals.format(info, 1024);
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "\n%s\n------------------\n%s", "Global video stats",
                    text.c_str());
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION,
                    "Video maxima (ms): decode path %.2f, pacing queue %.2f, renderer call %.2f, "
                    "interval between renderer calls completing %.2f",
                    totals.decodeTimeMax / 1000.0, totals.queueTimeMax / 1000.0, totals.drawTimeMax / 1000.0,
                    totals.drawIntervalMax / 1000.0);
    }

    avcodec_free_context(&m_CodecContext);
    if (m_FrontendRenderer != m_BackendRenderer) {
        delete m_FrontendRenderer;
    }
    delete m_BackendRenderer;
    m_FrontendRenderer = nullptr;
    m_BackendRenderer = nullptr;
    m_HwDecodeConfig = nullptr;
    m_RequiredPixelFormat = AV_PIX_FMT_NONE;
    m_NeedsSpsFixup = false;
    m_TestMode = TEST_NONE;
    m_CropLogged = false;
    m_ActiveWindow.update([](PipelineStats& stats) { stats = PipelineStats(); });
    m_LastWindow = PipelineStats();
    m_GlobalStats = PipelineStats();
}

PipelineStats FFmpegVideoDecoder::globalStats()
{
    // The totals plus the window still running, which has not been folded in yet.
    PipelineStats current;
    m_ActiveWindow.update([&current](PipelineStats& stats) { current = stats; });
    PipelineStats totals = m_GlobalStats;
    uint32_t rtt = 0;
    uint32_t variance = 0;
    if (m_Context == nullptr || !m_Context->controlRoundTripTime(&rtt, &variance)) {
        rtt = variance = 0;
    }
    totals.add(current, monotonicMicroseconds(), rtt, variance);
    return totals;
}

bool FFmpegVideoDecoder::usesHardwareDecoding()
{
    return m_HwDecodeConfig != nullptr ||
           (m_CodecContext != nullptr && isHardwareOnly(m_CodecContext->codec));
}

bool FFmpegVideoDecoder::requiresFullScreen()
{
    return m_FrontendRenderer != nullptr &&
           (m_FrontendRenderer->rendererTraits() & RENDERER_ATTRIBUTE_FULLSCREEN_ONLY);
}

bool FFmpegVideoDecoder::canRenderHdr()
{
    return m_FrontendRenderer != nullptr &&
           (m_FrontendRenderer->rendererTraits() & RENDERER_ATTRIBUTE_HDR_SUPPORT);
}

VideoSize FFmpegVideoDecoder::maxDecodeResolution()
{
    if (m_BackendRenderer != nullptr &&
        (m_BackendRenderer->rendererTraits() & RENDERER_ATTRIBUTE_1080P_MAX)) {
        return {1920, 1080};
    }
    return {0, 0};
}

int FFmpegVideoDecoder::streamColorSpace()
{
    return m_FrontendRenderer != nullptr ? m_FrontendRenderer->defaultColorSpace() : COLORSPACE_REC_601;
}

int FFmpegVideoDecoder::streamColorRange()
{
    return m_FrontendRenderer != nullptr ? m_FrontendRenderer->defaultColorRange() : COLOR_RANGE_FULL;
}

int FFmpegVideoDecoder::capabilityBits()
{
    const char* override = SDL_getenv("DECODER_CAPS");
    if (override != nullptr) {
        const int caps = static_cast<int>(strtol(override, nullptr, 0));
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Using decoder capability override: 0x%x", caps);
        return caps | CAPABILITY_PULL_RENDERER;
    }

    if (m_HwDecodeConfig != nullptr && m_BackendRenderer != nullptr) {
        return m_BackendRenderer->videoCapabilityBits() | CAPABILITY_PULL_RENDERER;
    }

    if (m_CodecContext != nullptr && isHardwareOnly(m_CodecContext->codec)) {
        int caps = 0;
        for (const CapabilityTableEntry& entry : kHardwareOnlyCapabilities) {
            if (strcmp(entry.codecName, m_CodecContext->codec->name) == 0) {
                caps = entry.capabilities;
                break;
            }
        }
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Using capabilities table for decoder: %s -> %d",
                    m_CodecContext->codec->name, caps);
        return caps | CAPABILITY_PULL_RENDERER;
    }

    // Software decoding: the host slices each frame so that our slice threads can share the work.
    const int slices = std::min(SDL_GetCPUCount(), 4);
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Encoder configured for %d slices per frame", slices);
    const int rendererCaps = m_BackendRenderer != nullptr ? m_BackendRenderer->videoCapabilityBits() : 0;
    return rendererCaps | CAPABILITY_SLICES_PER_FRAME(slices) | CAPABILITY_RFI_HEVC | CAPABILITY_RFI_AV1 |
           CAPABILITY_PULL_RENDERER;
}

void FFmpegVideoDecoder::drawPendingFrame()
{
    if (m_Pacer != nullptr) {
        m_Pacer->drawPendingFrame();
    }
}

void FFmpegVideoDecoder::applyHdrMode(bool enabled)
{
    if (m_FrontendRenderer != nullptr) {
        std::lock_guard<std::mutex> lock(m_FrontendRenderer->rendererLock());
        m_FrontendRenderer->switchHdrOutput(enabled);
    }
}

bool FFmpegVideoDecoder::handleWindowChange(const WindowChangeNotice& notice)
{
    if (m_FrontendRenderer == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_FrontendRenderer->rendererLock());
    return m_FrontendRenderer->absorbWindowChange(notice);
}

const char* FFmpegVideoDecoder::codecDisplayName()
{
    const bool hdr = m_Context != nullptr && m_Context->hostHdrModeEnabled();
    switch (m_VideoFormat) {
    case VFMT_H264:
        return "H.264";
    case VFMT_H264_444:
        return "H.264 4:4:4";
    case VFMT_HEVC:
        return "HEVC";
    case VFMT_HEVC_10BIT:
        return hdr ? "HEVC 10-bit HDR" : "HEVC 10-bit SDR";
    case VFMT_HEVC_444:
        return "HEVC 4:4:4";
    case VFMT_HEVC_444_10BIT:
        return hdr ? "HEVC 10-bit HDR 4:4:4" : "HEVC 10-bit SDR 4:4:4";
    case VFMT_AV1:
        return "AV1";
    case VFMT_AV1_10BIT:
        return hdr ? "AV1 10-bit HDR" : "AV1 10-bit SDR";
    case VFMT_AV1_444:
        return "AV1 4:4:4";
    case VFMT_AV1_444_10BIT:
        return hdr ? "AV1 10-bit HDR 4:4:4" : "AV1 10-bit SDR 4:4:4";
    default:
        return "UNKNOWN";
    }
}

void FFmpegVideoDecoder::rotateStatsWindow(uint64_t nowUs)
{
    PipelineStats current;
    m_ActiveWindow.update([&](PipelineStats& stats) {
        current = stats;
        stats = PipelineStats();
        stats.windowStart = nowUs;
    });

    uint32_t rtt = 0;
    uint32_t variance = 0;
    if (!m_Context->controlRoundTripTime(&rtt, &variance)) {
        rtt = variance = 0;
    }

    if (m_Context->isOverlayEnabled(OVERLAY_PERFORMANCE)) {
        PipelineStats lastTwo;
        lastTwo.add(m_LastWindow, nowUs, rtt, variance);
        lastTwo.add(current, nowUs, rtt, variance);
        PipelineStats::StreamInfo info;
        info.hasCodecContext = m_CodecContext != nullptr;
        info.width = m_CodecContext->width;
        info.height = m_CodecContext->height;
        info.codecName = codecDisplayName();
        m_Context->setOverlayText(OVERLAY_PERFORMANCE, lastTwo.format(info, 1023).c_str());
    }

    m_GlobalStats.add(current, nowUs, rtt, variance);
    m_LastWindow = current;
}

bool FFmpegVideoDecoder::copyFrameToPacketBuffer(PFRAME_UNIT frame, size_t& length)
{
    // Rewritten SPSs may be longer than the originals (new VUI fields, more emulation-prevention
    // bytes), so every buffer's final size is known before anything is copied.
    std::vector<std::vector<uint8_t>> rewrittenSps;
    size_t total = 0;
    for (PFRAME_BUFFER_ENTRY entry = frame->bufferList; entry != nullptr; entry = entry->next) {
        if (entry->length < 0) {
            return false;
        }
        if (m_NeedsSpsFixup && entry->bufferKind == NAL_SPS) {
            rewrittenSps.emplace_back();
            H264SpsFixup::apply(reinterpret_cast<const uint8_t*>(entry->data),
                                static_cast<size_t>(entry->length), rewrittenSps.back());
            total += rewrittenSps.back().size();
        } else {
            total += static_cast<size_t>(entry->length);
        }
    }

    const size_t needed = total + AV_INPUT_BUFFER_PADDING_SIZE;
    if (m_PacketBuffer.size() < needed) {
        m_PacketBuffer.resize(std::max(needed, m_PacketBuffer.size() * 2));
    }

    size_t offset = 0;
    size_t spsIndex = 0;
    for (PFRAME_BUFFER_ENTRY entry = frame->bufferList; entry != nullptr; entry = entry->next) {
        if (m_NeedsSpsFixup && entry->bufferKind == NAL_SPS) {
            const std::vector<uint8_t>& sps = rewrittenSps[spsIndex++];
            memcpy(m_PacketBuffer.data() + offset, sps.data(), sps.size());
            offset += sps.size();
        } else {
            memcpy(m_PacketBuffer.data() + offset, entry->data, static_cast<size_t>(entry->length));
            offset += static_cast<size_t>(entry->length);
        }
    }
    memset(m_PacketBuffer.data() + offset, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    length = offset;
    return true;
}

void FFmpegVideoDecoder::countFailure()
{
    if (++m_ConsecutiveFailures == kFailuresBeforeReset) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Resetting decoder due to consistent failure");
        SDL_Event event{};
        event.type = SDL_RENDER_DEVICE_RESET;
        SDL_PushEvent(&event);
        m_DecoderThreadShouldQuit = true;
    }
}

int FFmpegVideoDecoder::submitFrame(PFRAME_UNIT frame)
{
    if (m_PacketsSent == 0 && frame->frameType != FRAME_KIND_IDR) {
        return DECODE_NEED_IDR;
    }

    const uint64_t now = monotonicMicroseconds();
    uint32_t lost = 0;
    // A frame number that goes backwards (a restarted host encoder) starts counting afresh.
    if (m_HaveLastFrameNumber && frame->frameNumber > m_LastFrameNumber) {
        lost = static_cast<uint32_t>(static_cast<int64_t>(frame->frameNumber) - m_LastFrameNumber - 1);
    }
    const bool firstFrame = !m_HaveLastFrameNumber;
    m_LastFrameNumber = frame->frameNumber;
    m_HaveLastFrameNumber = true;

    uint64_t windowStart = 0;
    m_ActiveWindow.update([&](PipelineStats& stats) {
        if (firstFrame) {
            stats.windowStart = now;
        }
        stats.framesLostInNetwork += lost;
        stats.framesExpected += lost;
        windowStart = stats.windowStart;
    });
    if (now - windowStart > 1000000) {
        rotateStatsWindow(now);
    }

    m_ActiveWindow.update([&](PipelineStats& stats) {
        const uint16_t latency = frame->hostProcessingLatency;
        if (latency != 0) {
            stats.hostLatencySamples++;
            if (stats.hostLatencyMin == 0 || latency < stats.hostLatencyMin) {
                stats.hostLatencyMin = latency;
            }
        }
        stats.hostLatencyMax = std::max(stats.hostLatencyMax, latency);
        stats.hostLatencySum += latency;
        stats.framesIn++;
        stats.framesExpected++;
        if (frame->enqueueTimeUs > frame->receiveTimeUs) {
            stats.reassemblyTimeSum += frame->enqueueTimeUs - frame->receiveTimeUs;
        }
    });

    size_t length = 0;
    if (!copyFrameToPacketBuffer(frame, length)) {
        return DECODE_NEED_IDR;
    }

    m_Packet->data = m_PacketBuffer.data();
    m_Packet->size = static_cast<int>(length);
    m_Packet->flags = frame->frameType == FRAME_KIND_IDR ? AV_PKT_FLAG_KEY : 0;
    // The frame number travels with the picture so that its header is found again however many
    // packets the decoder swallows or reorders.
    m_Packet->pts = frame->frameNumber;

    const int err = avcodec_send_packet(m_CodecContext, m_Packet);
    if (err < 0) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "avcodec_send_packet() failed: %s (frame %d)",
                    errorText(err).c_str(), frame->frameNumber);
        countFailure();
        return DECODE_NEED_IDR;
    }

    m_PendingFrameInfo.push_back(*frame);
    m_PendingFrameInfo.back().bufferList = nullptr;
    while (m_PendingFrameInfo.size() > kMaxPendingFrameInfo) {
        m_PendingFrameInfo.pop_front();
    }
    m_PacketsSent++;
    return DECODE_OK;
}

int FFmpegVideoDecoder::decoderThreadProc(void* context)
{
    static_cast<FFmpegVideoDecoder*>(context)->decoderThreadLoop();
    return 0;
}

void FFmpegVideoDecoder::decoderThreadLoop()
{
    while (!m_DecoderThreadShouldQuit) {
        // Every packet sent has produced its frame: nothing can come out before the next one.
        if (m_FramesReceived >= m_PacketsSent) {
            PFRAME_UNIT frame = nullptr;
            if (!m_Context->waitForNextVideoFrame(&frame)) {
                // Woken to stop, or the queue is shutting down: don't spin while it does.
                if (!m_DecoderThreadShouldQuit) {
                    SDL_Delay(10);
                }
                continue;
            }
            m_Context->completeVideoFrame(frame, submitFrame(frame));
        }

        AVFrame* decoded = av_frame_alloc();
        if (decoded == nullptr) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Failed to allocate frame");
            SDL_Delay(10);
            continue;
        }

        const int err = avcodec_receive_frame(m_CodecContext, decoded);
        if (err == 0) {
            handleDecodedFrame(decoded);
        } else if (err == AVERROR(EAGAIN)) {
            av_frame_free(&decoded);
            PFRAME_UNIT frame = nullptr;
            if (m_Context->pollNextVideoFrame(&frame)) {
                m_Context->completeVideoFrame(frame, submitFrame(frame));
            } else {
                SDL_Delay(2);
            }
        } else {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "avcodec_receive_frame() failed: %s (frame %d)",
                        errorText(err).c_str(),
                        m_PendingFrameInfo.empty() ? -1 : m_PendingFrameInfo.front().frameNumber);
            av_frame_free(&decoded);
            countFailure();
            m_Context->requestIdrFrame();
        }
    }
}

void FFmpegVideoDecoder::handleDecodedFrame(AVFrame* frame)
{
    m_FramesReceived++;

    HDR_METADATA metadata;
    if (m_Context->hostHdrMetadata(&metadata)) {
        if (av_frame_get_side_data(frame, AV_FRAME_DATA_MASTERING_DISPLAY_METADATA) == nullptr) {
            AVMasteringDisplayMetadata* mastering = av_mastering_display_metadata_create_side_data(frame);
            if (mastering != nullptr) {
                for (int i = 0; i < 3; i++) {
                    mastering->display_primaries[i][0] = av_make_q(metadata.displayPrimaries[i].x, 50000);
                    mastering->display_primaries[i][1] = av_make_q(metadata.displayPrimaries[i].y, 50000);
                }
                mastering->white_point[0] = av_make_q(metadata.whitePoint.x, 50000);
                mastering->white_point[1] = av_make_q(metadata.whitePoint.y, 50000);
                mastering->min_luminance = av_make_q(metadata.minDisplayLuminance, 10000);
                mastering->max_luminance = av_make_q(metadata.maxDisplayLuminance, 1);
                mastering->has_primaries = metadata.displayPrimaries[0].x != 0;
                mastering->has_luminance = metadata.maxDisplayLuminance != 0;
            }
        }
        if (av_frame_get_side_data(frame, AV_FRAME_DATA_CONTENT_LIGHT_LEVEL) == nullptr &&
            (metadata.maxContentLightLevel != 0 || metadata.maxFrameAverageLightLevel != 0)) {
            AVContentLightMetadata* light = av_content_light_metadata_create_side_data(frame);
            if (light != nullptr) {
                light->MaxCLL = metadata.maxContentLightLevel;
                light->MaxFALL = metadata.maxFrameAverageLightLevel;
            }
        }
    }

    // Encoders pad to whole macroblocks or superblocks; the padding is not part of the picture.
    const int extraWidth = frame->width - m_StreamWidth;
    const int extraHeight = frame->height - m_StreamHeight;
    if (extraWidth >= 0 && extraWidth < 64 && extraHeight >= 0 && extraHeight < 64 &&
        (extraWidth != 0 || extraHeight != 0)) {
        if (!m_CropLogged) {
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Cropping incoming frames from (%d, %d) to (%d, %d)",
                        frame->width, frame->height, m_StreamWidth, m_StreamHeight);
            m_CropLogged = true;
        }
        frame->width = m_StreamWidth;
        frame->height = m_StreamHeight;
    }

    const bool hdr = m_Context->hostHdrModeEnabled();
    if (frame->color_range == AVCOL_RANGE_UNSPECIFIED) {
        frame->color_range = streamColorRange() == COLOR_RANGE_LIMITED ? AVCOL_RANGE_MPEG : AVCOL_RANGE_JPEG;
    }
    if (frame->colorspace == AVCOL_SPC_UNSPECIFIED) {
        if (hdr) {
            frame->colorspace = AVCOL_SPC_BT2020_NCL;
        } else {
            switch (streamColorSpace()) {
            case COLORSPACE_REC_709:
                frame->colorspace = AVCOL_SPC_BT709;
                break;
            case COLORSPACE_REC_2020:
                frame->colorspace = AVCOL_SPC_BT2020_NCL;
                break;
            default:
                frame->colorspace = AVCOL_SPC_SMPTE170M;
                break;
            }
        }
    }
    if (frame->color_primaries == AVCOL_PRI_UNSPECIFIED) {
        switch (frame->colorspace) {
        case AVCOL_SPC_BT709:
            frame->color_primaries = AVCOL_PRI_BT709;
            break;
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL:
            frame->color_primaries = AVCOL_PRI_BT2020;
            break;
        case AVCOL_SPC_SMPTE170M:
            frame->color_primaries = AVCOL_PRI_SMPTE170M;
            break;
        default:
            break;
        }
    }
    if (frame->color_trc == AVCOL_TRC_UNSPECIFIED) {
        if (hdr) {
            frame->color_trc = AVCOL_TRC_SMPTE2084;
        } else {
            switch (frame->colorspace) {
            case AVCOL_SPC_BT709:
                frame->color_trc = AVCOL_TRC_BT709;
                break;
            case AVCOL_SPC_BT2020_NCL:
            case AVCOL_SPC_BT2020_CL:
                frame->color_trc = AVCOL_TRC_BT2020_10;
                break;
            case AVCOL_SPC_SMPTE170M:
                frame->color_trc = AVCOL_TRC_SMPTE170M;
                break;
            default:
                break;
            }
        }
    }

    m_ConsecutiveFailures = 0;
    av_log_set_level(AV_LOG_INFO);

    const uint64_t now = monotonicMicroseconds();
    bool found = false;
    FRAME_UNIT info{};
    if (frame->pts != AV_NOPTS_VALUE) {
        for (auto it = m_PendingFrameInfo.begin(); it != m_PendingFrameInfo.end(); ++it) {
            if (it->frameNumber == frame->pts) {
                info = *it;
                m_PendingFrameInfo.erase(it);
                found = true;
                break;
            }
        }
    }
    if (!found && !m_PendingFrameInfo.empty()) {
        info = m_PendingFrameInfo.front();
        m_PendingFrameInfo.pop_front();
        found = true;
    }
    if (found) {
        frame->pts = info.rtpTimestamp;
        m_Context->frameDecoded(info, now > info.enqueueTimeUs ? now - info.enqueueTimeUs : 0);
    }
    const uint64_t decodeTime = found && now > info.enqueueTimeUs ? now - info.enqueueTimeUs : 0;
    m_ActiveWindow.update([&](PipelineStats& stats) {
        if (found) {
            stats.decodeTimeSum += decodeTime;
            stats.decodeTimeMax = std::max(stats.decodeTimeMax, decodeTime);
        }
        stats.framesDecoded++;
    });

    m_Context->frameOutput(frame);
    m_Pacer->submitFrame(frame, now);
}
