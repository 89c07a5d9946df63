#pragma once

#include "StatsOverlay.h"

#include <streaming/video/VideoPipelineContext.h>

// The video pipeline's view of a stream with an overlay: the overlay calls of the decoder, the
// renderers and the pacer reach the stream's StatsOverlay; everything else is the protocol core's, as
// in the base class. The session derives from it to add its window handling. Threads as the base.
class OverlayPipelineContext : public VideoPipelineContext
{
public:
    explicit OverlayPipelineContext(StatsOverlay& overlay) : m_Overlay(overlay) {}

    bool isOverlayEnabled(OverlayType type) override { return m_Overlay.isOverlayEnabled(type); }
    void setOverlayText(OverlayType type, const char* text) override { m_Overlay.setOverlayText(type, text); }
    SDL_Surface* takeOverlaySurface(OverlayType type) override { return m_Overlay.takeOverlaySurface(type); }
    void setOverlayRenderer(IFFmpegRenderer* renderer) override { m_Overlay.setOverlayRenderer(renderer); }
    void framePresented(uint64_t presentedUs, uint64_t) override { m_Overlay.recordPresent(presentedUs); }
    void framesDropped(uint64_t nowUs, int count) override { m_Overlay.recordDrops(nowUs, count); }

private:
    StatsOverlay& m_Overlay;
};
