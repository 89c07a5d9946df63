/*
 * Picks a working decoder and renderer pair for the stream by building an ordered candidate list
 * and offering each to Trial::initializeWithRenderer until one succeeds. The list holds decoders
 * named in environment hints, then hardware routes over hwaccel passes 0 to 2, then software
 * decoders, limited by videoDecoderSelection. Hardware configs get renderers from
 * makeHardwareRenderer by pass; decoders whose frames are in memory go through tryRendererPasses
 * and tryFormatPasses, which try Vulkan before SDL and a decoder's preferred pixel format before
 * compatible ones. m_NoHardwareSupport carries codecs that reported no hardware support across
 * candidates, and rebuilds of 10-bit streams get a last SDL fallback at 8 bits.
 */
#include "DecoderSelector.h"

#include "ffmpeg-renderers/GenericHwAccelRenderer.h"
#include "ffmpeg-renderers/IFFmpegRenderer.h"
#include "ffmpeg-renderers/PlVkRenderer.h"
#include "ffmpeg-renderers/SdlRenderer.h"

#include <SDL.h>

#include <cstring>

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
}

namespace {

// The first family bit set decides, checked in the order H.264, HEVC, AV1.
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
    // av_codec_iterate walks every registered codec with an opaque cursor; visit returns true to
    // stop the walk.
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
    // Example: "1" or "2" gives true; "yes" parses to 0 and gives false, though isSet still
    // reports the variable as present.
    const char* value = SDL_getenv(name);
    if (isSet != nullptr) {
        *isSet = value != nullptr;
    }
    return value != nullptr && SDL_atoi(value) != 0;
}

bool hasHardwarePixelFormat(const AVCodec* codec)
{
    // A decoder that lists no formats is counted as having no hardware format.
    if (codec->pix_fmts == nullptr) {
        return false;
    }
    for (const AVPixelFormat* format = codec->pix_fmts; *format != AV_PIX_FMT_NONE; format++) {
        const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(*format);
        // AV_PIX_FMT_FLAG_HWACCEL marks formats whose frames stay in hardware surfaces.
        if (desc != nullptr && (desc->flags & AV_PIX_FMT_FLAG_HWACCEL)) {
            return true;
        }
    }
    return false;
}

// Renderers that exist only on other platforms, or not yet: selection treats them as unavailable.
std::unique_ptr<IFFmpegRenderer> unavailableRenderer(const char* name, const char* why)
{
    // Logs why and yields null, so the hardware config it was asked for gets no renderer.
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "%s is not available on this platform: %s", name, why);
    return nullptr;
}

} // namespace

// Keeps references: params and trial must outlive the selector.
DecoderSelector::DecoderSelector(const DECODER_PARAMETERS& params, Trial& trial)
    : m_Params(params), m_Trial(trial)
{
}

// Hardware-only means FFmpeg's hardware capability flag, or a name ending in "_omx" (for
// "h264_omx", length 8, the last 4 bytes are compared).
bool DecoderSelector::isHardwareOnly(const AVCodec* codec)
{
    if (codec->capabilities & AV_CODEC_CAP_HARDWARE) {
        return true;
    }
    const size_t length = strlen(codec->name);
    return length >= 4 && strcmp(codec->name + length - 4, "_omx") == 0;
}

std::vector<DecoderCandidate> DecoderSelector::buildCandidates(const DECODER_PARAMETERS& params)
{
    // The order of this list is the order select tries candidates.
    std::vector<DecoderCandidate> candidates;
    const int format = params.videoFormat;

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
    // A hint counts only when its variable is set, non-empty, and the stream's format contains
    // that family. An unknown name still becomes a candidate with a null codec, so tryCandidate
    // logs the failure.
    for (const DecoderHint& hint : hints) {
        const char* name = SDL_getenv(hint.variable);
        if (name == nullptr || *name == '\0' || !(format & hint.mask)) {
            continue;
        }
        DecoderCandidate candidate;
        candidate.route = DecoderCandidate::ROUTE_HINT;
        candidate.codec = avcodec_find_decoder_by_name(name);
        candidate.hintVariable = hint.variable;
        candidate.hintFamily = hint.family;
        candidate.hintName = name;
        candidates.push_back(candidate);
    }

    // Appends each decoder of the stream's family that wanted accepts, in FFmpeg's order; the
    // visitor always returns false, so the whole list is walked.
    const auto addEach = [&](DecoderCandidate::Route route, int pass, auto&& wanted) {
        forEachDecoderOfFormat(format, [&](const AVCodec* codec) {
            if (wanted(codec)) {
                DecoderCandidate candidate;
                candidate.route = route;
                candidate.codec = codec;
                candidate.hwaccelPass = pass;
                candidates.push_back(candidate);
            }
            return false;
        });
    };
    // Decoders that are not hardware-only: used both for hwaccel routes and the software route.
    const auto general = [](const AVCodec* codec) { return !isHardwareOnly(codec); };

    // Hardware: the preferred hwaccels, then dedicated hardware decoders (those that put out hardware
    // frames first), then the hwaccels of the later passes.
    if (params.videoDecoderSelection != VDS_FORCE_SOFTWARE) {
        addEach(DecoderCandidate::ROUTE_HWACCEL, 0, general);
        addEach(DecoderCandidate::ROUTE_DEDICATED_HARDWARE, 1,
                [](const AVCodec* codec) { return isHardwareOnly(codec) && hasHardwarePixelFormat(codec); });
        addEach(DecoderCandidate::ROUTE_DEDICATED_HARDWARE, 0, isHardwareOnly);
        addEach(DecoderCandidate::ROUTE_HWACCEL, 1, general);
        addEach(DecoderCandidate::ROUTE_HWACCEL, 2, general);
    }
    if (params.videoDecoderSelection != VDS_FORCE_HARDWARE) {
        // The software route reuses the same decoders, tried with memory-frame renderers only.
        addEach(DecoderCandidate::ROUTE_SOFTWARE, 0, general);
    }
    return candidates;
}

bool DecoderSelector::select()
{
    const std::vector<DecoderCandidate> candidates = buildCandidates(m_Params);
    // Ensures the "no hardware decoder" message is logged at most once, at the first software
    // candidate or after the list runs out.
    bool hardwareLeft = m_Params.videoDecoderSelection != VDS_FORCE_SOFTWARE;
    const auto hardwareDone = [&] {
        if (hardwareLeft) {
            hardwareLeft = false;
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "No hardware-accelerated decoder works for format: %x",
                        m_Params.videoFormat);
        }
    };

    for (const DecoderCandidate& candidate : candidates) {
        // Every software candidate follows all hardware ones, so the first marks the end of
        // hardware.
        if (candidate.route == DecoderCandidate::ROUTE_SOFTWARE) {
            hardwareDone();
        }
        if (tryCandidate(candidate)) {
            return true;
        }
    }
    hardwareDone();
    if (tryEightBitFallback(candidates)) {
        return true;
    }

    SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Unable to find working decoder for format: %x",
                 m_Params.videoFormat);
    return false;
}

bool DecoderSelector::tryEightBitFallback(const std::vector<DecoderCandidate>& candidates)
{
    // Only for a rebuild: the probes that decide which formats the host may send, and a stream's first
    // decoder, see the SDL renderer refuse 10-bit, so a stream is only ever 10-bit when a renderer could
    // show it when it started.
    if (!m_Params.rebuild || m_Params.testOnly || !(m_Params.videoFormat & VFMT_MASK_10BIT)) {
        return false;
    }
    SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION,
                "No renderer can present this 10-bit stream; falling back to the SDL renderer at 8 bits");
    // Read by the SDL factory in tryRendererPasses; cleared again on failure so it affects only
    // this attempt.
    m_EightBitFallback = true;
    for (const DecoderCandidate& candidate : candidates) {
        // Only the SDL renderer, since vulkan is passed as false.
        if (candidate.route == DecoderCandidate::ROUTE_SOFTWARE &&
            tryRendererPasses(candidate.codec, false, true)) {
            return true;
        }
    }
    m_EightBitFallback = false;
    return false;
}

bool DecoderSelector::tryCandidate(const DecoderCandidate& candidate)
{
    switch (candidate.route) {
    case DecoderCandidate::ROUTE_HINT:
        // A hinted decoder tries its hwaccels before memory-frame renderers.
        if (candidate.codec != nullptr && tryRendererForUnknownDecoder(candidate.codec, true)) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Using custom %s decoder (%s): %s",
                        candidate.hintFamily, candidate.hintVariable, candidate.hintName);
            return true;
        }
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Custom %s decoder (%s) failed to load: %s",
                    candidate.hintFamily, candidate.hintVariable, candidate.hintName);
        return false;
    case DecoderCandidate::ROUTE_HWACCEL:
        // Example: a codec whose pass-0 hwaccel reported no hardware support skips its pass-1 and
        // pass-2 candidates.
        return m_NoHardwareSupport.count(candidate.codec) == 0 &&
               tryHwAccelDecoder(candidate.codec, candidate.hwaccelPass);
    case DecoderCandidate::ROUTE_DEDICATED_HARDWARE:
        // canOpen runs first so a decoder that cannot open never reaches a renderer.
        return m_NoHardwareSupport.count(candidate.codec) == 0 && canOpen(candidate.codec) &&
               tryRendererForUnknownDecoder(candidate.codec, true);
    case DecoderCandidate::ROUTE_SOFTWARE:
        return tryRendererForUnknownDecoder(candidate.codec, false);
    }
    return false;
}

bool DecoderSelector::canOpen(const AVCodec* codec)
{
    // A renderer set up for a decoder that then cannot open may already have changed the window (the
    // SDL renderer makes it an OpenGL window, on which Vulkan cannot present): prove the decoder first.
    AVCodecContext* context = avcodec_alloc_context3(codec);
    if (context == nullptr) {
        return false;
    }
    context->width = m_Params.width;
    context->height = m_Params.height;
    const bool opened = avcodec_open2(context, codec, nullptr) == 0;
    avcodec_free_context(&context);
    if (!opened) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Skipping hardware decoder %s: it cannot open here",
                    codec->name);
    }
    return opened;
}

bool DecoderSelector::tryHwAccelDecoder(const AVCodec* codec, int pass)
{
    // Each hw config by index gets its own trial, with a renderer made for this pass, until the
    // configs run out.
    for (int i = 0;; i++) {
        const AVCodecHWConfig* config = avcodec_get_hw_config(codec, i);
        if (config == nullptr) {
            return false;
        }
        int failureReason = 0;
        if (m_Trial.initializeWithRenderer(
                codec, AV_PIX_FMT_NONE, config, &failureReason,
                [this, config, pass] { return makeHardwareRenderer(config, pass); })) {
            return true;
        }
        // This failure ends all remaining configs and marks the codec for later candidates.
        if (failureReason == IFFmpegRenderer::INIT_FAILURE_NO_HARDWARE_SUPPORT) {
            m_NoHardwareSupport.insert(codec);
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION,
                        "Skipping remaining hwaccels due lack of hardware support for specified codec");
            return false;
        }
    }
}

std::unique_ptr<IFFmpegRenderer> DecoderSelector::makeHardwareRenderer(const AVCodecHWConfig* config,
                                                                       int pass)
{
    // Only configs that take a hardware device context get a renderer.
    if (!(config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX)) {
        return nullptr;
    }

    const AVHWDeviceType type = config->device_type;
    // Pass 0 gives Vulkan devices PlVkRenderer; pass 1 covers only Windows device types; pass 2
    // gives GenericHwAccelRenderer to device types not listed below, except for DRM_PRIME frames.
    switch (pass) {
    case 0:
        if (type == AV_HWDEVICE_TYPE_D3D11VA) {
            return unavailableRenderer("D3D11VARenderer", "Direct3D 11 is a Windows interface");
        }
        if (type == AV_HWDEVICE_TYPE_VULKAN) {
            return std::make_unique<PlVkRenderer>(AV_HWDEVICE_TYPE_VULKAN);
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
                return std::make_unique<GenericHwAccelRenderer>(type);
            }
            break;
        }
        break;
    default:
        break;
    }

    // Reached by every config that got no renderer above.
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "No renderer for %s hardware frames in hwaccel pass %d",
                av_hwdevice_get_type_name(type), pass);
    return nullptr;
}

bool DecoderSelector::tryRendererPasses(const AVCodec* codec, bool vulkan, bool sdl)
{
    // Vulkan first: the SDL renderer may turn the window into an OpenGL one, on which Vulkan can no
    // longer present.
    if (vulkan && tryFormatPasses(codec, "PlVkRenderer", [] { return std::make_unique<PlVkRenderer>(); })) {
        return true;
    }
    // In the 8-bit fallback only an SdlRenderer is told to accept 10-bit frames; any other
    // renderer the trial creates passes through unchanged.
    return sdl && tryFormatPasses(codec, nullptr, [this] {
               std::unique_ptr<IFFmpegRenderer> renderer = m_Trial.createSoftwareRenderer();
               if (m_EightBitFallback) {
                   if (auto* sdlRenderer = dynamic_cast<SdlRenderer*>(renderer.get())) {
                       sdlRenderer->allowTenBitAsEightBit();
                   }
               }
               return renderer;
           });
}

bool DecoderSelector::tryFormatPasses(const AVCodec* codec, const char* label, const RendererFactory& factory)
{
    if (codec->pix_fmts == nullptr) {
        // The decoder names its formats only once it runs: the renderer's get_format choice decides.
        int failureReason = 0;
        return m_Trial.initializeWithRenderer(codec, AV_PIX_FMT_NONE, nullptr, &failureReason, factory);
    }

    // Made only to ask for formats; each trial builds its own renderer through factory, and the
    // probe is discarded on return.
    const std::unique_ptr<IFFmpegRenderer> probe = factory();
    if (label == nullptr) {
        // Tools may put a capturing renderer in the SDL renderer's place.
        label = probe->rendererType() == IFFmpegRenderer::RT_SDL ? "SdlRenderer" : "test renderer";
    }
    const AVPixelFormat preferred = probe->favouredPixelFormat(m_Params.videoFormat);
    // Example: pix_fmts [nv12, yuv420p] with yuv420p preferred tries yuv420p in pass 0, then nv12
    // in pass 1 if the renderer accepts it.
    for (int compatiblePass = 0; compatiblePass < 2; compatiblePass++) {
        const char* why = compatiblePass ? "compatible" : "preferred";
        for (const AVPixelFormat* format = codec->pix_fmts; *format != AV_PIX_FMT_NONE; format++) {
            const bool candidate =
                compatiblePass
                    ? *format != preferred && probe->acceptsPixelFormat(m_Params.videoFormat, *format)
                    : *format == preferred;
            if (!candidate) {
                continue;
            }
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Trying %s for codec %s due to %s pixel format: 0x%x",
                        label, codec->name, why, *format);
            int failureReason = 0;
            if (m_Trial.initializeWithRenderer(codec, *format, nullptr, &failureReason, factory)) {
                SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION,
                            "Chose %s for codec %s due to %s pixel format: 0x%x", label, codec->name, why,
                            *format);
                return true;
            }
            // No system support ends this renderer's attempts; any other failure moves on to the
            // next format.
            if (failureReason == IFFmpegRenderer::INIT_FAILURE_NO_SYSTEM_SUPPORT) {
                return false;
            }
        }
    }
    return false;
}

bool DecoderSelector::tryRendererForUnknownDecoder(const AVCodec* codec, bool tryHwAccel)
{
    if (codec == nullptr) {
        return false;
    }

    // Example: GL_IS_SLOW=1 with VULKAN_IS_SLOW unset marks Vulkan slow too; VULKAN_IS_SLOW=0
    // keeps Vulkan fast.
    const bool glIsSlow = envFlag("GL_IS_SLOW", nullptr);
    bool vulkanSlowSet = false;
    bool vulkanIsSlow = envFlag("VULKAN_IS_SLOW", &vulkanSlowSet);
    if (!vulkanSlowSet) {
        vulkanIsSlow = glIsSlow;
    }
    if (m_Params.rendererSelection == RS_VULKAN) {
        // The user's pick outranks the hints that only order the automatic choice.
        vulkanIsSlow = false;
    }

    if (tryHwAccel) {
        // Pass-major order: every config gets its pass-0 renderer before any gets pass 1.
        for (int pass = 0; pass < 3; pass++) {
            for (int i = 0;; i++) {
                const AVCodecHWConfig* config = avcodec_get_hw_config(codec, i);
                if (config == nullptr) {
                    break;
                }
                int failureReason = 0;
                if (m_Trial.initializeWithRenderer(
                        codec, AV_PIX_FMT_NONE, config, &failureReason,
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
        // This decoder gets no memory-frame renderer; it can only succeed through the hwaccel loop
        // above.
        if (strcmp(codec->name, "h264_mmal") == 0) {
            return false;
        }
        // Fast renderers first, each with the decoder's preferred then compatible formats; a renderer
        // known to be slow here only gets its turn after the others.
        if (tryRendererPasses(codec, !vulkanIsSlow, !glIsSlow) ||
            tryRendererPasses(codec, vulkanIsSlow, false) || tryRendererPasses(codec, false, glIsSlow)) {
            return true;
        }
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "No renderer can handle output from decoder: %s",
                    codec->name);
        return false;
    }

    // Same renderer order for decoders that list no formats, where tryFormatPasses leaves the
    // format to the decoder at run time.
    return tryRendererPasses(codec, !vulkanIsSlow, !glIsSlow) ||
           tryRendererPasses(codec, vulkanIsSlow, false) || tryRendererPasses(codec, false, glIsSlow);
}
