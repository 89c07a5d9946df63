/*
 * Keeps each running timer's callback in a process-wide table under a fresh token and gives SDL
 * only that token, so fire looks the callback up and runs it while holding the table lock. cancel
 * erases the entry under that same lock before removing the SDL timer, so it waits out a callback
 * that is already running, and any later firing finds nothing and returns 0.
 */
#include "InputTimer.h"

#include <SDL_log.h>

#include <map>
#include <mutex>

namespace {

struct TimerTable
{
    std::mutex lock;
    uint64_t nextToken = 1;                           // guarded by lock
    std::map<uint64_t, InputTimer::Callback> entries; // guarded by lock
};

// Never destroyed: an SDL timer thread may still look a token up while the process exits.
TimerTable& table()
{
    static TimerTable* instance = new TimerTable;
    return *instance;
}

} // namespace

bool InputTimer::start(uint32_t intervalMs, Callback callback)
{
    cancel();
    TimerTable& timers = table();
    {
        std::lock_guard<std::mutex> guard(timers.lock);
        // Tokens count up from 1 and are never reused, so 0 in m_Token means no timer, and a late
        // firing for an old token cannot reach a newer callback.
        m_Token = timers.nextToken++;
        timers.entries.emplace(m_Token, std::move(callback));
    }
    m_TimerId =
        SDL_AddTimer(intervalMs, &InputTimer::fire, reinterpret_cast<void*>(static_cast<uintptr_t>(m_Token)));
    if (m_TimerId == 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_AddTimer() failed: %s", SDL_GetError());
        cancel();
        return false;
    }
    return true;
}

void InputTimer::cancel()
{
    if (m_Token == 0) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(table().lock);
        table().entries.erase(m_Token);
    }
    if (m_TimerId != 0) {
        SDL_RemoveTimer(m_TimerId);
    }
    m_Token = 0;
    m_TimerId = 0;
}

uint32_t SDLCALL InputTimer::fire(uint32_t, void* param)
{
    const auto token = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(param));
    TimerTable& timers = table();
    std::lock_guard<std::mutex> guard(timers.lock);
    auto entry = timers.entries.find(token);
    if (entry == timers.entries.end()) {
        return 0;
    }
    const uint32_t next = entry->second();
    if (next == 0) {
        timers.entries.erase(entry);
    }
    return next;
}
