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

// One decoding backend and/or presenter of decoded frames. Set up and destroyed on the stream loop
// thread; drawFrame runs on the pacer's render thread or the loop thread, always under rendererLock();
// switchHdrOutput and absorbWindowChange are called under the same lock.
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

    virtual void refreshOverlay(OverlayType type) { (void)type; }
    virtual bool setupRenderer(const DECODER_PARAMETERS& params) = 0;
    virtual bool configureCodecContext(AVCodecContext* context, AVDictionary** options) = 0;
    virtual void drawFrame(AVFrame* frame) = 0;
    virtual int setupFailureKind() { return m_InitFailureReason; }
    virtual void prepareNextFrame() {}
    virtual void leaveRenderThread() {}
    virtual bool testRenderFrame(AVFrame* frame)
    {
        (void)frame;
        return true;
    }
    virtual int videoCapabilityBits() { return 0; }
    virtual int rendererTraits() { return 0; }
    virtual int defaultColorSpace() { return COLORSPACE_REC_601; }
    virtual int defaultColorRange() { return COLOR_RANGE_FULL; }
    virtual int colorSpaceOfFrame(const AVFrame* frame);
    virtual bool usesFullRange(const AVFrame* frame);
    virtual bool drawsOffMainThread() { return true; }
    virtual bool presentsOwnFrames() { return true; }
    virtual AVPixelFormat favouredPixelFormat(int videoFormat);
    virtual bool acceptsPixelFormat(int videoFormat, AVPixelFormat pixelFormat)
    {
        return pixelFormat == favouredPixelFormat(videoFormat);
    }
    virtual void switchHdrOutput(bool enabled) { (void)enabled; }
    virtual bool acceptsGetFormatPixelFormat(AVCodecContext* context, AVPixelFormat pixelFormat)
    {
        (void)context;
        (void)pixelFormat;
        return true;
    }
    virtual bool absorbWindowChange(const WindowChangeNotice& notice)
    {
        (void)notice;
        return false;
    }
    virtual void primeRenderer() {}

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
