#pragma once

#include <SDL_timer.h>

#include <cstdint>
#include <functional>

// An SDL timer for the input bridge whose callback can never run on freed memory.
//
// SDL_RemoveTimer does not wait for a callback that is already running, and SDL may be about to call
// one when the timer is removed, so a callback parameter pointing into the bridge would be a dangling
// pointer during teardown. Instead SDL gets only a number; the callbacks live in a process-wide table
// and run under that table's lock, so once cancel() (or the destructor) returns the callback is
// neither running nor ever called again.
//
// Threads: start, cancel and the destructor on the owner's thread (the session's event loop); the
// callback runs on SDL's timer thread and must not call back into this timer.
class InputTimer
{
public:
    // Returns the next interval in ms, or 0 to stop.
    using Callback = std::function<uint32_t()>;

    InputTimer() = default;
    ~InputTimer() { cancel(); }
    InputTimer(const InputTimer&) = delete;
    InputTimer& operator=(const InputTimer&) = delete;

    // Cancels a running instance first. False when SDL could not add the timer.
    bool start(uint32_t intervalMs, Callback callback);
    void cancel();

private:
    static uint32_t SDLCALL fire(uint32_t interval, void* param);

    uint64_t m_Token = 0;
    SDL_TimerID m_TimerId = 0;
};
