/*
 * Implements IVideoDecoder on FFmpeg. create builds a decoder and initializeDecoder hands the
 * choice to DecoderSelector, passing itself as the Trial. For each candidate,
 * initializeWithRenderer builds a back-end renderer from the factory. finishDecoderSetup then adds
 * a presenting front end, opens the codec context, runs the test decode and, for a kept decoder,
 * starts the pacer and decoder thread. getFormat is FFmpeg's callback for choosing the decoded
 * pixel format from the current config, required format and renderers. resetDecoder stops the
 * thread, logs totals and frees everything, so a failed candidate leaves nothing behind for the
 * next one.
 */
#include "FFmpegVideoDecoder.h"

#include "DecoderSelector.h"
#include "DecoderTestFrames.h"
#include "FramePacer.h"
#include "H264SpsFixup.h"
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

// av_strerror fills a stack buffer, so the text is returned as a std::string that outlives it.
std::string errorText(int err)
{
    char text[AV_ERROR_MAX_STRING_SIZE];
    av_strerror(err, text, sizeof(text));
    return text;
}

// "1", "0" or unset; anything that does not parse counts as 0.
bool envFlag(const char* name, bool* isSet)
{
    // isSet reports presence even when the value does not parse. For example, "abc" sets it true
    // yet returns false, which forces the separate test off in initializeWithRenderer.
    const char* value = SDL_getenv(name);
    if (isSet != nullptr) {
        *isSet = value != nullptr;
    }
    return value != nullptr && SDL_atoi(value) != 0;
}

struct CapabilityTableEntry
{
    const char* codecName;
    int capabilities;
};

// Looked up by exact codec name in capabilityBits. A hardware-only decoder missing from this table
// gets 0; of those listed, only hevc_nvv4l2 advertises a capability.
const CapabilityTableEntry kHardwareOnlyCapabilities[] = {
    {"h264_mmal", 0},    {"h264_rkmpp", 0},   {"h264_nvv4l2", 0}, {"h264_nvmpi", 0},
    {"h264_v4l2m2m", 0}, {"h264_omx", 0},     {"hevc_rkmpp", 0},  {"hevc_nvv4l2", CAPABILITY_RFI_HEVC},
    {"hevc_nvmpi", 0},   {"hevc_v4l2m2m", 0}, {"hevc_omx", 0},
};

} // namespace

FFmpegVideoDecoder::FFmpegVideoDecoder(bool testOnly) : m_Packet(av_packet_alloc()), m_TestOnly(testOnly)
{
    // The test frame is copied here with its padding, so frame plus padding must fit in this 1
    // MiB.
    m_PacketBuffer.resize(1024 * 1024);
}

std::unique_ptr<IVideoDecoder> FFmpegVideoDecoder::create(const DECODER_PARAMETERS& params)
{
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "V-sync %s", params.enableVsync ? "enabled" : "disabled");
    auto decoder = std::make_unique<FFmpegVideoDecoder>(params.testOnly);
    // Null when no candidate passed; the selector has already logged each failure.
    if (!decoder->initializeDecoder(params)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Unable to load FFmpeg decoder");
        return nullptr;
    }
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "FFmpeg-based video decoder chosen");
    return decoder;
}

FFmpegVideoDecoder::~FFmpegVideoDecoder()
{
    // Stops the decoder thread and frees renderers first. Logging then returns from the DEBUG
    // level set during initialisation.
    resetDecoder();
    av_packet_free(&m_Packet);
    av_log_set_level(AV_LOG_INFO);
}

bool FFmpegVideoDecoder::initializeDecoder(const DECODER_PARAMETERS& params)
{
    // Without a supplied context, the shared standalone one is used; it supplies the software
    // renderer and round-trip times.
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
    // Stays at DEBUG for the decoder's whole life, not just selection; only the destructor lowers
    // it.
    av_log_set_level(AV_LOG_DEBUG);
    // Trial callbacks read the parameters through this pointer. It is cleared so nothing reads
    // them after select returns.
    m_Params = &params;
    const bool selected = DecoderSelector(params, *this).select();
    m_Params = nullptr;
    if (!selected) {
        return false;
    }
    // Only a warning: the stream still runs on whatever renderer the selector settled on.
    if (params.rendererSelection == RS_VULKAN && m_FrontendRenderer != nullptr &&
        m_FrontendRenderer->rendererType() != IFFmpegRenderer::RT_VULKAN) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION,
                    "Renderer selection %d (%s) cannot present this stream; '%s' renders it instead",
                    params.rendererSelection, IFFmpegRenderer::rendererTypeName(IFFmpegRenderer::RT_VULKAN),
                    m_FrontendRenderer->rendererName());
    }
    return true;
}

bool FFmpegVideoDecoder::initializeRendererInternal(IFFmpegRenderer* renderer,
                                                    const DECODER_PARAMETERS& params)
{
    const int type = renderer->rendererType();
    // m_FailedRenderers survives resetDecoder, so a type that once reported no system support is
    // skipped by every later candidate. RT_UNKNOWN is never recorded, so such renderers are always
    // tried.
    if (type != IFFmpegRenderer::RT_UNKNOWN && m_FailedRenderers.count(type) != 0) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Skipping '%s' due to prior failure",
                    renderer->rendererName());
        return false;
    }
    if (!renderer->setupRenderer(params)) {
        // Only INIT_FAILURE_NO_SYSTEM_SUPPORT blacklists a type; other failures let later
        // candidates retry it.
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

std::unique_ptr<IFFmpegRenderer> FFmpegVideoDecoder::createSoftwareRenderer()
{
    // Falls back to SdlRenderer, so the Trial's never-null promise holds.
    std::unique_ptr<IFFmpegRenderer> renderer(m_Context->createSoftwareRenderer());
    if (!renderer) {
        renderer = std::make_unique<SdlRenderer>();
    }
    return renderer;
}

bool FFmpegVideoDecoder::initializeWithRenderer(const AVCodec* codec, AVPixelFormat requiredFormat,
                                                const AVCodecHWConfig* hwConfig, int* failureReason,
                                                const DecoderSelector::RendererFactory& factory)
{
    const DECODER_PARAMETERS& params = *m_Params;
    bool separateTest;
    bool separateTestSet = false;
    // The environment variable, when set, overrides the default. Otherwise hardware-only decoders
    // and the software "av1" decoder are tested apart from the decoder that will run.
    const bool separateTestWanted = envFlag("SEPARATE_TEST_DECODER", &separateTestSet);
    if (separateTestSet) {
        separateTest = separateTestWanted;
    } else {
        separateTest = DecoderSelector::isHardwareOnly(codec) || strcmp(codec->name, "av1") == 0;
    }

    DECODER_PARAMETERS testParams = params;
    // A separate test decodes the built-in frame at 1280x720; only width and height differ from
    // the real parameters.
    if (separateTest) {
        testParams.width = 1280;
        testParams.height = 720;
    }

    // Set before setup because getFormat and usesHardwareDecoding read it.
    m_HwDecodeConfig = hwConfig;
    *failureReason = IFFmpegRenderer::INIT_FAILURE_NONE;
    m_BackendRenderer = factory();
    // A null factory result fails with the reason still INIT_FAILURE_NONE.
    if (!m_BackendRenderer) {
        m_HwDecodeConfig = nullptr;
        return false;
    }

    // Test-only runs and separate tests use TEST_ONLY, which stops after the test. Otherwise
    // TEST_AND_KEEP keeps the tested decoder, sized for the real stream, as the running one.
    if (initializeRendererInternal(m_BackendRenderer.get(), testParams) &&
        finishDecoderSetup(codec, requiredFormat, testParams,
                           params.testOnly || separateTest ? TEST_ONLY : TEST_AND_KEEP)) {
        if (params.testOnly || !separateTest) {
            return true;
        }

        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Not reusing test decoder for %s", codec->name);
        // Tears the test decoder down; the config and back end are then rebuilt, because reset
        // clears them.
        resetDecoder();

        m_HwDecodeConfig = hwConfig;
        m_BackendRenderer = factory();
        // The real decoder runs without a test (TEST_NONE); the separate test already proved this
        // combination.
        if (m_BackendRenderer && initializeRendererInternal(m_BackendRenderer.get(), params) &&
            finishDecoderSetup(codec, requiredFormat, params, TEST_NONE)) {
            return true;
        }
        SDL_LogCritical(SDL_LOG_CATEGORY_APPLICATION, "Decoder failed to initialize after successful test");
    }

    if (m_BackendRenderer) {
        *failureReason = m_BackendRenderer->setupFailureKind();
    }
    // Leaves no half-built state for the next candidate.
    resetDecoder();
    return false;
}

bool FFmpegVideoDecoder::finishDecoderSetup(const AVCodec* codec, AVPixelFormat requiredFormat,
                                            const DECODER_PARAMETERS& params, TestMode testMode)
{
    m_TestMode = testMode;
    m_RequiredPixelFormat = requiredFormat;

    // A back end that cannot present gets an SdlRenderer front end set up with the same
    // parameters; its failure fails the whole candidate.
    if (m_BackendRenderer->presentsOwnFrames()) {
        m_FrontendRenderer = m_BackendRenderer.get();
    } else {
        m_SdlFrontend = std::make_unique<SdlRenderer>();
        m_FrontendRenderer = m_SdlFrontend.get();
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
    // FFmpeg allocates these surfaces beyond what decoding needs, so frames still held after
    // decoding do not use up the pool.
    m_CodecContext->extra_hw_frames = 5;
    if (usesHardwareDecoding()) {
        m_CodecContext->thread_count = 1;
    } else {
        // Slices, not frames: frame threading would add a frame of latency per thread.
        m_CodecContext->thread_type = FF_THREAD_SLICE;
        // For example, 8 CPUs give 4 threads and 2 CPUs give 2. capabilityBits asks the host for
        // the same number of slices.
        m_CodecContext->thread_count = std::min(SDL_GetCPUCount(), 4);
    }
    // These are the test size during a separate test.
    m_CodecContext->width = params.width;
    m_CodecContext->height = params.height;
    m_CodecContext->get_format = getFormat;
    m_CodecContext->pkt_timebase = AVRational{1, 90000};
    // Only software decoding presets a format; with a hardware config, getFormat picks the
    // config's format.
    if (m_HwDecodeConfig == nullptr) {
        m_CodecContext->pix_fmt = requiredFormat != AV_PIX_FMT_NONE
                                      ? requiredFormat
                                      : m_FrontendRenderer->favouredPixelFormat(params.videoFormat);
    }

    AVDictionary* options = nullptr;
    // The back end may add options or refuse this codec; either way the dictionary is freed.
    if (!m_BackendRenderer->configureCodecContext(m_CodecContext, &options)) {
        av_dict_free(&options);
        return false;
    }

    // For example, "hevc_nvv4l2" reads HEVC_NVV4L2_AVOPTIONS. A value like "a=1:b=2" is parsed
    // over the renderer's options, and a repeated key takes the override.
    std::string overrideVariable = codec->name;
    std::transform(overrideVariable.begin(), overrideVariable.end(), overrideVariable.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    overrideVariable += "_AVOPTIONS";
    if (const char* overrides = SDL_getenv(overrideVariable.c_str())) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Applying FFmpeg option overrides for %s: %s", codec->name,
                    overrides);
        av_dict_parse_string(&options, overrides, "=", ":", 0);
    }

    // getFormat finds this decoder through opaque, so it must be set before the codec opens.
    m_CodecContext->opaque = this;
    const int err = avcodec_open2(m_CodecContext, codec, &options);
    av_dict_free(&options);
    if (err < 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Unable to open decoder for format: %x",
                     params.videoFormat);
        return false;
    }

    // A TEST_ONLY decoder returns here, with no pacer, SPS fixup or decoder thread.
    if (testMode != TEST_NONE) {
        if (!runTestDecode(testMode)) {
            return false;
        }
        if (testMode == TEST_ONLY) {
            return true;
        }
    }

    // Only H.264, and only when the back end does not advertise H.264 reference-frame
    // invalidation.
    m_NeedsSpsFixup = (params.videoFormat & VFMT_MASK_H264) &&
                      !(m_BackendRenderer->videoCapabilityBits() & CAPABILITY_RFI_H264);
    if (m_NeedsSpsFixup) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Using H.264 SPS fixup");
    }

    m_ActiveWindow.update([](PipelineStats& stats) { stats = PipelineStats(); });
    // The pacer keeps the front-end pointer, which is why resetDecoder frees the pacer before the
    // renderers.
    m_Pacer = std::make_unique<FramePacer>(m_FrontendRenderer, &m_ActiveWindow, m_Context);
    // Pacing runs when the user asks for it, or with v-sync on a renderer whose traits force it.
    const bool pace =
        params.enableFramePacing ||
        (params.enableVsync && (m_FrontendRenderer->rendererTraits() & RENDERER_ATTRIBUTE_FORCE_PACING));
    if (!m_Pacer->initialize(params.window, params.frameRate, pace)) {
        return false;
    }

    // Cleared before the thread starts so it does not exit at once.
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
    // A format without a built-in frame fails the candidate outright.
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
    // Decoded as a lone keyframe with no timestamp.
    m_Packet->flags = AV_PKT_FLAG_KEY;
    m_Packet->pts = AV_NOPTS_VALUE;

    AVFrame* frame = av_frame_alloc();
    if (frame == nullptr) {
        return false;
    }

    int err = avcodec_send_packet(m_CodecContext, m_Packet);
    if (err < 0) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Test decode failed (avcodec_send_packet): %s",
                    errorText(err).c_str());
        av_frame_free(&frame);
        return false;
    }
    err = avcodec_receive_frame(m_CodecContext, frame);
    bool drained = false;
    if (err == AVERROR(EAGAIN)) {
        // The decoder holds the picture back (HEVC's output order, frame threads, a decoder working
        // asynchronously): the end of the stream makes it hand the picture over as soon as it is
        // decoded, where sleeping and sending the frame again cost a fixed 100 ms per try.
        drained = true;
        // A null packet puts the decoder into draining.
        err = avcodec_send_packet(m_CodecContext, nullptr);
        if (err >= 0) {
            err = avcodec_receive_frame(m_CodecContext, frame);
        }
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
    }
    // Draining always needs a flush before packets are accepted again. A successful kept test is
    // flushed too, so the test picture's state does not carry into the stream.
    if (drained || (ok && testMode == TEST_AND_KEEP)) {
        // Also ends the drained state, so that the decoder takes packets again.
        avcodec_flush_buffers(m_CodecContext);
    }
    return ok;
}

AVPixelFormat FFmpegVideoDecoder::getFormat(AVCodecContext* context, const AVPixelFormat* formats)
{
    // Chooses in order: the hardware config's format, the required format, then the front end's
    // favourite. Each must be offered by FFmpeg and accepted by the back end.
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
    // With a hardware config or required format there is no fallback. AV_PIX_FMT_NONE then fails
    // the decode, and the test decode catches it.
    if (me->m_HwDecodeConfig != nullptr || me->m_RequiredPixelFormat != AV_PIX_FMT_NONE) {
        return AV_PIX_FMT_NONE;
    }
    // Otherwise FFmpeg's own order decides: the first offered format both renderers accept wins.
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
        // The flag alone is not enough for a thread waiting on frames, so the waiter is woken
        // before joining.
        m_DecoderThreadShouldQuit = true;
        m_Context->wakeVideoFrameWaiter();
        SDL_WaitThread(m_DecoderThread, nullptr);
        m_DecoderThread = nullptr;
    }
    m_DecoderThreadShouldQuit = false;

    // Read before the counters are zeroed; a decoder that never handled a packet or frame logs no
    // stats.
    const bool anyFrames = m_PacketsSent != 0 || m_FramesReceived != 0;
    m_PacketsSent = 0;
    m_FramesReceived = 0;
    m_ConsecutiveFailures = 0;
    m_HaveLastFrameNumber = false;
    m_PendingFrameInfo.clear();

    // Freed before the renderers it points at.
    m_Pacer.reset();

    // Test decoders never log stats.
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
    // The presenting renderer first: an SDL front end draws what the back end decoded.
    m_FrontendRenderer = nullptr;
    m_SdlFrontend.reset();
    m_BackendRenderer.reset();
    m_HwDecodeConfig = nullptr;
    m_RequiredPixelFormat = AV_PIX_FMT_NONE;
    m_NeedsSpsFixup = false;
    m_TestMode = TEST_NONE;
    m_CropLogged = false;
    // m_FailedRenderers is not cleared here, so renderer blacklisting lasts across candidates and
    // rebuilds.
    m_ActiveWindow.update([](PipelineStats& stats) { stats = PipelineStats(); });
    m_LastWindow = PipelineStats();
    m_GlobalStats = PipelineStats();
}

PipelineStats FFmpegVideoDecoder::globalStats()
{
    // The totals plus the window still running, which has not been folded in yet.
    PipelineStats current;
    // Copies the running window under its update, then folds it into a copy of the totals.
    // m_GlobalStats itself is left unchanged.
    m_ActiveWindow.update([&current](PipelineStats& stats) { current = stats; });
    PipelineStats totals = m_GlobalStats;
    uint32_t rtt = 0;
    uint32_t variance = 0;
    // Round-trip time and variance count as 0 when no context or no measurement is available.
    if (m_Context == nullptr || !m_Context->controlRoundTripTime(&rtt, &variance)) {
        rtt = variance = 0;
    }
    totals.add(current, monotonicMicroseconds(), rtt, variance);
    return totals;
}

bool FFmpegVideoDecoder::usesHardwareDecoding()
{
    // Hardware-only decoders count once the codec context exists; it is allocated before
    // finishDecoderSetup checks this.
    return m_HwDecodeConfig != nullptr ||
           (m_CodecContext != nullptr && DecoderSelector::isHardwareOnly(m_CodecContext->codec));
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
    // The limit is read from the back end, the renderer that decodes.
    if (m_BackendRenderer != nullptr &&
        (m_BackendRenderer->rendererTraits() & RENDERER_ATTRIBUTE_1080P_MAX)) {
        return {1920, 1080};
    }
    return {0, 0};
}

int FFmpegVideoDecoder::streamColorSpace()
{
    // Before a renderer is chosen, these report BT.601 and full range.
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
        // Base 0 lets "0x12", "18" and "022" all give 18. The pull-renderer bit is added
        // regardless.
        const int caps = static_cast<int>(strtol(override, nullptr, 0));
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Using decoder capability override: 0x%x", caps);
        return caps | CAPABILITY_PULL_RENDERER;
    }

    // Precedence after the override: hwaccel back-end bits, then the hardware-only table, then
    // software rules.
    if (m_HwDecodeConfig != nullptr && m_BackendRenderer != nullptr) {
        return m_BackendRenderer->videoCapabilityBits() | CAPABILITY_PULL_RENDERER;
    }

    if (m_CodecContext != nullptr && DecoderSelector::isHardwareOnly(m_CodecContext->codec)) {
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
    // No pacer exists before setup, after reset or in a test-only decoder.
    if (m_Pacer != nullptr) {
        m_Pacer->drawPendingFrame();
    }
}

void FFmpegVideoDecoder::applyHdrMode(bool enabled)
{
    if (m_FrontendRenderer != nullptr) {
        // Taken so the HDR switch does not run during other work done under the renderer's lock.
        std::lock_guard<std::mutex> lock(m_FrontendRenderer->rendererLock());
        m_FrontendRenderer->switchHdrOutput(enabled);
    }
}

bool FFmpegVideoDecoder::handleWindowChange(const WindowChangeNotice& notice)
{
    // Returns false when no renderer exists to absorb the change.
    if (m_FrontendRenderer == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_FrontendRenderer->rendererLock());
    return m_FrontendRenderer->absorbWindowChange(notice);
}
