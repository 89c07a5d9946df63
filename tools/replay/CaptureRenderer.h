#pragma once

#include <ffmpeg-renderers/IFFmpegRenderer.h>

class ReplayContext;

// A test renderer that draws nothing: it checksums every software frame exactly as
// `ffmpeg -f framemd5` does (MD5 of the planes packed without padding), so that the pipeline's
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

private:
    ReplayContext* m_Context;
};
