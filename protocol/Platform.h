// Threads, events and the bounded blocking queue under the protocol core.
// All of it may be used from any thread.
#pragma once

#include "StreamProtocol.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

// Starts the clock base if no earlier call did (stage 1 makes the first call on the starting thread).
void initializeMonotonicClock();

// ---------------------------------------------------------------------------------------------------
// Named threads

using ThreadFunction = void (*)(void* context);
struct PlatformThread;

// The thread names itself (at most 15 characters reach the kernel), runs function(context) and ends.
// Returns nullptr when the thread cannot be created.
PlatformThread* createNamedThread(ThreadFunction function, void* context, const char* name);
// Waits for the thread to end and frees its handle.
void joinThread(PlatformThread* thread);
// Frees the handle without waiting; the thread ends on its own.
void detachThread(PlatformThread* thread);
// True when called on that thread.
bool isCurrentThread(const PlatformThread* thread);

// Sleeps for at least the given time.
void sleepMilliseconds(int milliseconds);

// ---------------------------------------------------------------------------------------------------
// Manual-reset event

class PlatformEvent
{
public:
    void set();
    void clear();
    // Waits until set; does not clear it.
    void wait();
    // True when the event was set within the time.
    bool waitFor(int milliseconds);

private:
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    bool m_Signalled = false; // guarded by m_Lock
};

// ---------------------------------------------------------------------------------------------------
// Bounded blocking queue. Entries are embedded in the items the caller allocates; the queue never
// allocates.

struct QueueEntry
{
    QueueEntry* next;
    QueueEntry* previous;
    void* data;
};

enum QueueOfferResult
{
    QUEUE_OFFER_ADDED = 0,
    QUEUE_OFFER_SHUT_DOWN = 1,
    QUEUE_OFFER_FULL = 2,
};

class BoundedQueue
{
public:
    // Clears the queue (without freeing anything) and sets its bound; also re-opens a shut-down queue.
    void initialize(int bound);
    // Adds data at the tail using the caller's entry. Returns a QueueOfferResult.
    int offer(QueueEntry* entry, void* data);
    // Takes the head without waiting; false when empty.
    bool poll(void** data);
    // Reads the head without taking it; false when empty. Only meaningful with a single consumer.
    bool peek(void** data);
    // Blocks until an item is present (true), or returns false when the queue is shut down or a
    // one-shot wake was posted.
    bool waitForItem(void** data);
    // Detaches and returns the whole list (head first); the caller owns the entries.
    QueueEntry* flush();
    // Sets the shut-down flag and wakes every waiter.
    void shutdown();
    // Makes one waitForItem return false (now or at its next call).
    void wake();
    int count();

private:
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    QueueEntry* m_Head = nullptr; // guarded by m_Lock
    QueueEntry* m_Tail = nullptr; // guarded by m_Lock
    int m_Count = 0;              // guarded by m_Lock
    int m_Bound = 0;              // guarded by m_Lock
    bool m_Shutdown = false;      // guarded by m_Lock
    bool m_WakePosted = false;    // guarded by m_Lock
};
