/*
 * Produces ticks on a fixed grid of absolute monotonic deadlines spaced one refresh period apart.
 * initialize sets the period and the first deadline, and each wait sleeps until the deadline and
 * then advances it.
 */
#include "TimerVsyncSource.h"

#include <SDL_log.h>

#include <cerrno>
#include <ctime>

namespace {

constexpr int64_t kNanosecondsPerSecond = 1000000000;

} // namespace

int64_t TimerVsyncSource::nowNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * kNanosecondsPerSecond + now.tv_nsec;
}

bool TimerVsyncSource::sleepUntilNs(int64_t deadlineNs)
{
    const timespec deadline = {static_cast<time_t>(deadlineNs / kNanosecondsPerSecond),
                               static_cast<long>(deadlineNs % kNanosecondsPerSecond)};
    int error;
    do {
        // An interrupted sleep is retried with the same absolute deadline, so the interruption
        // costs no time.
        error = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
    } while (error == EINTR);
    if (error != 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "clock_nanosleep() failed: %d", error);
        return false;
    }
    return true;
}

bool TimerVsyncSource::initialize(SDL_Window*, int displayFps)
{
    if (displayFps <= 0) {
        // Virtual displays (Xvfb among them) report 0 Hz.
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Refresh rate unknown; assuming 60 Hz");
        displayFps = 60;
    }
    // At 60 Hz the period is 16,666,666 ns.
    m_PeriodNs = kNanosecondsPerSecond / displayFps;
    m_NextDeadlineNs = nowNs() + m_PeriodNs;
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Using timer vsync source at %d Hz", displayFps);
    return true;
}

bool TimerVsyncSource::waitForVerticalBlank()
{
    if (m_PeriodNs <= 0) {
        return false;
    }

    if (!sleepUntilNs(m_NextDeadlineNs)) {
        return false;
    }

    m_NextDeadlineNs += m_PeriodNs;
    const int64_t now = nowNs();
    // Example: with a 16.67 ms period and now 40 ms past the advanced deadline, missed is 3, which
    // leaves the next deadline 10 ms ahead of now.
    if (m_NextDeadlineNs <= now) {
        // Overran at least one whole period: stay on the same grid, at its next tick after now.
        const int64_t missed = (now - m_NextDeadlineNs) / m_PeriodNs + 1;
        m_NextDeadlineNs += missed * m_PeriodNs;
    }
    return true;
}
