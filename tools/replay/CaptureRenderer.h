#pragma once

#include <streaming/video/ffmpeg-renderers/IFFmpegRenderer.h>

#include <string>

class ReplayContext;

// A test renderer that draws nothing and counts what it is given; `checksum` gives a software frame's
// MD5 exactly as `ffmpeg -f framemd5` does (the planes packed without padding), so that the decoder's
// output can be compared with FFmpeg's own decoding. Accepts any software pixel format; draws on the
// pacer's render thread.
class CaptureRenderer : public IFFmpegRenderer
{
public:
    explicit CaptureRenderer(ReplayContext* context) : IFFmpegRenderer(RT_UNKNOWN), m_Context(context) {}

    bool setupRenderer(const DECODER_PARAMETERS&) override { return true; }
    bool configureCodecContext(AVCodecContext*, AVDictionary**) override { return true; }
    void drawFrame(AVFrame* frame) override;
    bool acceptsPixelFormat(int videoFormat, AVPixelFormat pixelFormat) override;

    // Empty for a hardware frame; `size` is the packed size.
    static std::string checksum(const AVFrame* frame, int* size);

private:
    ReplayContext* m_Context;
};
