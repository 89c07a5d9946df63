/*
 * Wraps POSIX and standard-library primitives: a monotonic microsecond clock counted from its
 * first use, named threads started through a heap block that passes to the new thread, a
 * manual-reset event, and a bounded FIFO queue that links the caller's entries in place. The event
 * and the queue keep all their state under their own mutex and wake waiters through a condition
 * variable.
 */
#include "Platform.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <pthread.h>
#include <thread>
#include <time.h>

namespace {

uint64_t rawMicroseconds()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * 1000000u + (uint64_t)now.tv_nsec / 1000u;
}

uint64_t clockBase()
{
    // Set once per process, on the first call of any clock function.
    static const uint64_t base = rawMicroseconds();
    return base;
}

struct ThreadStart
{
    ThreadFunction function;
    void* context;
    char name[16];
};

void* threadTrampoline(void* argument)
{
    ThreadStart* start = static_cast<ThreadStart*>(argument);
    // The kernel keeps at most 15 characters of a thread name.
    pthread_setname_np(pthread_self(), start->name);
    ThreadFunction function = start->function;
    void* context = start->context;
    // The start block is copied out and freed before the function runs. Once pthread_create
    // succeeds, freeing it is this thread's job.
    delete start;
    function(context);
    return nullptr;
}

} // namespace

struct PlatformThread
{
    pthread_t handle;
};

// Calling this early fixes the zero point of the clock. Otherwise whichever clock call comes first
// sets it, and that call reads about 0.
void initializeMonotonicClock()
{
    (void)clockBase();
}

extern "C" uint64_t monotonicMicroseconds(void)
{
    uint64_t base = clockBase();
    return rawMicroseconds() - base;
}

extern "C" uint64_t monotonicMilliseconds(void)
{
    return monotonicMicroseconds() / 1000;
}

PlatformThread* createNamedThread(ThreadFunction function, void* context, const char* name)
{
    ThreadStart* start = new (std::nothrow) ThreadStart;
    PlatformThread* thread = new (std::nothrow) PlatformThread;
    if (start == nullptr || thread == nullptr) {
        delete start;
        delete thread;
        return nullptr;
    }
    start->function = function;
    start->context = context;
    // Names longer than 15 characters are cut, so the copy always ends in a terminator. name must
    // not be null.
    strncpy(start->name, name, sizeof(start->name) - 1);
    start->name[sizeof(start->name) - 1] = '\0';
    // No thread exists to free start, so both blocks are freed here.
    if (pthread_create(&thread->handle, nullptr, threadTrampoline, start) != 0) {
        delete start;
        delete thread;
        return nullptr;
    }
    return thread;
}

void joinThread(PlatformThread* thread)
{
    // Joining and detaching both delete the wrapper, so the pointer is invalid afterwards; a null
    // thread is ignored.
    if (thread != nullptr) {
        pthread_join(thread->handle, nullptr);
        delete thread;
    }
}

void detachThread(PlatformThread* thread)
{
    if (thread != nullptr) {
        pthread_detach(thread->handle);
        delete thread;
    }
}

bool isCurrentThread(const PlatformThread* thread)
{
    return thread != nullptr && pthread_equal(thread->handle, pthread_self());
}

void sleepMilliseconds(int milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Once set, the event releases every waiter until clear is called; the wait predicates absorb
// spurious wakeups.
void PlatformEvent::set()
{
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Signalled = true;
    m_Changed.notify_all();
}

void PlatformEvent::clear()
{
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Signalled = false;
}

void PlatformEvent::wait()
{
    std::unique_lock<std::mutex> guard(m_Lock);
    m_Changed.wait(guard, [this] { return m_Signalled; });
}

bool PlatformEvent::waitFor(int milliseconds)
{
    std::unique_lock<std::mutex> guard(m_Lock);
    // True when the event was set, false when the time ran out first.
    return m_Changed.wait_for(guard, std::chrono::milliseconds(milliseconds), [this] { return m_Signalled; });
}

void BoundedQueue::initialize(int bound)
{
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Head = m_Tail = nullptr;
    m_Count = 0;
    m_Bound = bound;
    m_Shutdown = false;
    m_WakePosted = false;
}

int BoundedQueue::offer(QueueEntry* entry, void* data)
{
    std::lock_guard<std::mutex> guard(m_Lock);
    // Entries are linked in place: the caller's QueueEntry must stay valid while it is queued.
    // With a bound of 150, an offer while 150 are queued returns QUEUE_OFFER_FULL.
    if (m_Shutdown) {
        return QUEUE_OFFER_SHUT_DOWN;
    }
    if (m_Count >= m_Bound) {
        return QUEUE_OFFER_FULL;
    }
    entry->data = data;
    entry->next = nullptr;
    entry->previous = m_Tail;
    if (m_Tail != nullptr) {
        m_Tail->next = entry;
    } else {
        m_Head = entry;
    }
    m_Tail = entry;
    m_Count++;
    // Every offer wakes one waiter: waking only on the empty-to-non-empty edge would leave a second
    // waiter asleep beside a queued item when two items arrive together.
    m_Changed.notify_one();
    return QUEUE_OFFER_ADDED;
}

bool BoundedQueue::poll(void** data)
{
    std::lock_guard<std::mutex> guard(m_Lock);
    // poll ignores the shutdown flag, so queued entries can still be drained after shutdown.
    if (m_Head == nullptr) {
        return false;
    }
    QueueEntry* entry = m_Head;
    m_Head = entry->next;
    if (m_Head != nullptr) {
        m_Head->previous = nullptr;
    } else {
        m_Tail = nullptr;
    }
    m_Count--;
    *data = entry->data;
    return true;
}

bool BoundedQueue::peek(void** data)
{
    std::lock_guard<std::mutex> guard(m_Lock);
    if (m_Head == nullptr) {
        return false;
    }
    *data = m_Head->data;
    return true;
}

bool BoundedQueue::waitForItem(void** data)
{
    std::unique_lock<std::mutex> guard(m_Lock);
    m_Changed.wait(guard, [this] { return m_Shutdown || m_WakePosted || m_Head != nullptr; });
    // Shutdown is checked first and wins even when items remain. A posted wake is consumed by the
    // one waiter that sees it, which returns false without taking an item.
    if (m_Shutdown) {
        return false;
    }
    if (m_WakePosted) {
        m_WakePosted = false;
        return false;
    }
    QueueEntry* entry = m_Head;
    m_Head = entry->next;
    if (m_Head != nullptr) {
        m_Head->previous = nullptr;
    } else {
        m_Tail = nullptr;
    }
    m_Count--;
    *data = entry->data;
    return true;
}

QueueEntry* BoundedQueue::flush()
{
    std::lock_guard<std::mutex> guard(m_Lock);
    // The caller walks the returned chain through next; the shutdown flag is left unchanged.
    QueueEntry* list = m_Head;
    m_Head = m_Tail = nullptr;
    m_Count = 0;
    return list;
}

void BoundedQueue::shutdown()
{
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Shutdown = true;
    m_Changed.notify_all();
}

void BoundedQueue::wake()
{
    std::lock_guard<std::mutex> guard(m_Lock);
    m_WakePosted = true;
    m_Changed.notify_one();
}

int BoundedQueue::count()
{
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_Count;
}
