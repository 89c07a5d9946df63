#pragma once

#include "IVsyncSource.h"

#include <cstdint>

// Vertical-blank ticks made by the clock at the display's refresh rate, for window systems that give
// the pacer no blank event of their own (X11, Wayland and the others SDL runs on here). The ticks are
// not locked to the display's real scan-out, but they come at its rate, which is what keeps the pacer
// from showing more frames than the display can. Deadlines are absolute on the monotonic clock, so
// wake-up latency never accumulates into drift; a wait that overran whole periods skips the ticks it
// missed instead of releasing them in a burst.
//
// Threads: initialize on the pacer's owner thread, waitForVerticalBlank on "PacerVsync" only.
class TimerVsyncSource : public IVsyncSource
{
public:
    ~TimerVsyncSource() override = default;
    bool initialize(SDL_Window* window, int displayFps) override;
    bool signalsAsynchronously() override { return false; }
    bool waitForVerticalBlank() override;

    int64_t periodNs() const { return m_PeriodNs; }

protected:
    // The monotonic clock, and an absolute sleep on it (false when the sleep failed). Tests replace
    // both with a clock of their own.
    virtual int64_t nowNs();
    virtual bool sleepUntilNs(int64_t deadlineNs);

private:
    int64_t m_PeriodNs = 0;
    int64_t m_NextDeadlineNs = 0; // the "PacerVsync" thread after initialize
};
