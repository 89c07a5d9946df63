#pragma once

#include "../IVideoDecoder.h"
#include "../VideoPipelineContext.h"

#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
}

// Renderer attribute bits (rendererTraits).
#define RENDERER_ATTRIBUTE_FULLSCREEN_ONLY 0x01
#define RENDERER_ATTRIBUTE_1080P_MAX 0x02
#define RENDERER_ATTRIBUTE_HDR_SUPPORT 0x04
#define RENDERER_ATTRIBUTE_NO_BUFFERING 0x08
#define RENDERER_ATTRIBUTE_FORCE_PACING 0x10

// Colour spaces as the renderers name them (colorSpaceOfFrame, defaultColorSpace).
#define COLORSPACE_REC_601 0
#define COLORSPACE_REC_709 1
#define COLORSPACE_REC_2020 2

// One decoding backend and/or presenter of decoded frames, behind a slot table in the manner of a
// video output driver: each virtual below says who calls it, on which thread, what it is handed and
// what its return means.
//
// Lifetime: created during decoder selection (DecoderSelector or FFmpegVideoDecoder, on the stream
// loop thread), owned by exactly one FFmpegVideoDecoder, and destroyed by it on the loop thread after
// its decoder thread and its FramePacer have stopped. "Render thread" below means the pacer's
// "PacerRender" thread when drawsOffMainThread() is true, else the stream loop thread. Calls marked
// "under rendererLock()" are made with that lock held, so they never overlap drawFrame.
class IFFmpegRenderer
{
public:
    enum RendererType
    {
        RT_UNKNOWN = 0, // never put on the failed list
        RT_VULKAN = 1,
        RT_CUDA = 2,
        RT_D3D11VA = 3,
        RT_DRM = 4,
        RT_DXVA2 = 5,
        RT_EGL = 6,
        RT_MMAL = 7,
        RT_SDL = 8,
        RT_VAAPI = 9,
        RT_VDPAU = 10,
        RT_VTSAMPLELAYER = 11,
        RT_VTMETAL = 12,
    };

    enum InitFailureReason
    {
        INIT_FAILURE_NONE = 0,
        INIT_FAILURE_NO_HARDWARE_SUPPORT = 1, // the hardware cannot decode this codec
        INIT_FAILURE_NO_SYSTEM_SUPPORT = 2,   // the renderer cannot work on this system at all
    };

    explicit IFFmpegRenderer(RendererType type) : m_Type(type) {}
    virtual ~IFFmpegRenderer() = default;

    // --- Set-up (stream loop thread, during decoder selection) ---

    // First call after construction. params.window is the stream or test window; params.testOnly says
    // the renderer only proves a format. False when it cannot work here: setupFailureKind() then says
    // whether to skip this codec's hardware (NO_HARDWARE_SUPPORT) or this renderer type for the rest
    // of the selection (NO_SYSTEM_SUPPORT).
    virtual bool setupRenderer(const DECODER_PARAMETERS& params) = 0;
    // After a failed setupRenderer or configureCodecContext: an InitFailureReason.
    virtual int setupFailureKind() { return m_InitFailureReason; }
    // Before avcodec_open2: attach the renderer's hardware device or frames context to context and add
    // decoder options to *options (the caller frees them). False abandons this pairing.
    virtual bool configureCodecContext(AVCodecContext* context, AVDictionary** options) = 0;
    // Once, with the decoded test frame (borrowed); false rejects the pairing. Presenting renderers only.
    virtual bool testRenderFrame(AVFrame* frame)
    {
        (void)frame;
        return true;
    }
    // Inside FFmpeg's get_format callback (decoder thread or loop thread): whether the renderer can
    // take frames of pixelFormat from context. False makes the decoder look further.
    virtual bool acceptsGetFormatPixelFormat(AVCodecContext* context, AVPixelFormat pixelFormat)
    {
        (void)context;
        (void)pixelFormat;
        return true;
    }
    // The software pixel format this renderer draws best for a VFMT_* format; any thread, constant.
    virtual AVPixelFormat favouredPixelFormat(int videoFormat);
    // Whether it can also draw pixelFormat for videoFormat; any thread, constant.
    virtual bool acceptsPixelFormat(int videoFormat, AVPixelFormat pixelFormat)
    {
        return pixelFormat == favouredPixelFormat(videoFormat);
    }

    // --- Traits (any thread after setupRenderer succeeded; constant from then on) ---

    // CAPABILITY_* bits the stream request announces for this decoding backend.
    virtual int videoCapabilityBits() { return 0; }
    // RENDERER_ATTRIBUTE_* bits.
    virtual int rendererTraits() { return 0; }
    virtual int defaultColorSpace() { return COLORSPACE_REC_601; }
    virtual int defaultColorRange() { return COLOR_RANGE_FULL; }
    // False: the pacer calls drawFrame on the stream loop thread (SDL renderers that must stay there).
    virtual bool drawsOffMainThread() { return true; }
    // False: a backend that only decodes; an SDL renderer is set up beside it to present its frames.
    virtual bool presentsOwnFrames() { return true; }

    // --- Presenting (the presenting renderer only) ---

    // Stream loop thread, once the pacer is set up and before the first drawFrame.
    virtual void primeRenderer() {}
    // Render thread, before the pacer waits for the next frame: a chance to prepare without the lock.
    virtual void prepareNextFrame() {}
    // Render thread, under rendererLock(): show frame. The pacer owns the frame and keeps it alive
    // until the next one is drawn (the renderer may still show its buffers); nothing is returned, so
    // a frame that cannot be drawn is simply not shown.
    virtual void drawFrame(AVFrame* frame) = 0;
    // Render thread, once, when the pacer stops: release what is bound to that thread.
    virtual void leaveRenderThread() {}
    // Helpers for drawFrame: a frame's colour space (COLORSPACE_*) and range, falling back to the
    // defaults above where the frame does not say.
    virtual int colorSpaceOfFrame(const AVFrame* frame);
    virtual bool usesFullRange(const AVFrame* frame);
    // Any thread that changed an overlay (the decoder thread for statistics, the loop or a core
    // thread for status), not under rendererLock(): a new surface of type waits in the pipeline
    // context's takeOverlaySurface. Should only take note; the next drawFrame shows it.
    virtual void refreshOverlay(OverlayType type) { (void)type; }
    // Under rendererLock(), from the loop thread or a core callback thread: the host switched HDR.
    virtual void switchHdrOutput(bool enabled) { (void)enabled; }
    // Under rendererLock(), stream loop thread: the window changed. True when the renderer adapted in
    // place; false makes the session rebuild the decoder and renderer.
    virtual bool absorbWindowChange(const WindowChangeNotice& notice)
    {
        (void)notice;
        return false;
    }

    RendererType rendererType() const { return m_Type; }
    static const char* rendererTypeName(int type);
    const char* rendererName() const { return rendererTypeName(m_Type); }

    // Serialises drawing against HDR and window changes.
    std::mutex& rendererLock() { return m_Lock; }

protected:
    RendererType m_Type;
    int m_InitFailureReason = INIT_FAILURE_NONE;

private:
    std::mutex m_Lock;
};
