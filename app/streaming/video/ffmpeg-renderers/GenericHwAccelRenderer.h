#pragma once

#include "IFFmpegRenderer.h"

extern "C" {
#include <libavutil/hwcontext.h>
}

// Lets FFmpeg decode with a hardware device type that has no renderer of its own, through a plain
// device context; an SdlRenderer in front reads the frames back for display. Threads as for
// IFFmpegRenderer.
class GenericHwAccelRenderer : public IFFmpegRenderer
{
public:
    explicit GenericHwAccelRenderer(AVHWDeviceType deviceType);
    ~GenericHwAccelRenderer() override;

    bool setupRenderer(const DECODER_PARAMETERS& params) override;
    bool configureCodecContext(AVCodecContext* context, AVDictionary** options) override;
    void drawFrame(AVFrame* frame) override { (void)frame; }
    int videoCapabilityBits() override;
    bool presentsOwnFrames() override { return false; }
    bool absorbWindowChange(const WindowChangeNotice& notice) override
    {
        (void)notice;
        return false;
    }

private:
    AVHWDeviceType m_DeviceType;
    AVBufferRef* m_DeviceContext = nullptr;
};
