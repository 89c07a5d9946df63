#pragma once

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

class IFFmpegRenderer;

// Brings hardware frames into CPU memory for a renderer that draws from there: by mapping them when
// the hardware allows it in a format the renderer accepts, else by downloading them. The format is
// chosen once, on the first frame. Used on the renderer's drawing thread only.
class CpuFrameAccess
{
public:
    explicit CpuFrameAccess(IFFmpegRenderer* renderer) : m_Renderer(renderer) {}

    void setVideoFormat(int videoFormat) { m_VideoFormat = videoFormat; }

    // A new CPU frame with the hardware frame's picture, or nullptr. The caller frees it.
    AVFrame* cpuFrame(const AVFrame* hwFrame);

private:
    bool chooseFormat(const AVFrame* hwFrame);
    bool accepts(int format);

    IFFmpegRenderer* m_Renderer;
    int m_VideoFormat = 0;
    AVPixelFormat m_Format = AV_PIX_FMT_NONE;
    bool m_Mapping = false;
};
