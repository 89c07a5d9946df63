#pragma once

#include <streaming/video/ffmpeg-renderers/SdlRenderer.h>

class ReplayContext;

// The SDL renderer with each drawFrame timed for the replay's statistics. Threads as SdlRenderer.
class TimedSdlRenderer : public SdlRenderer
{
public:
    explicit TimedSdlRenderer(ReplayContext* context) : m_Context(context) {}
    void drawFrame(AVFrame* frame) override;

private:
    ReplayContext* m_Context;
};
