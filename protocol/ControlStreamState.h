// The control stream's private parts, shared by its two files and by nothing else: the stream's state
// and the transport (ControlTransport.cpp: ENet or TCP connect, send, encrypt) that the threads and the
// API (ControlStream.cpp) use. Threads and locks as noted on each field.
#pragma once

#include "AesGcmCipher.h"
#include "ControlMessages.h"
#include "EnetSupport.h"
#include "Platform.h"
#include "PlatformSockets.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace control_stream {

constexpr uint16_t kTcpControlPort = 47995;
// As long as an ENet peer may stay silent before it counts as gone.
constexpr int kTcpTransactionTimeoutMs = 10000;
constexpr size_t kControlChannels = 48;
constexpr uint32_t kConnectTimeoutMs = 10000;
constexpr int kInvalidationListBound = 20;
constexpr int kFecStatusBound = 8;
constexpr int kCallbackQueueBound = 30;
// DSCP CS7 (what the host's control traffic class maps to) with ECN codepoint 1.
constexpr int kControlTrafficClass = (56 << 2) | 0x01;

enum InvalidationKind
{
    INVALIDATION_RANGE,
    LTR_ACKNOWLEDGEMENT,
};

struct InvalidationEntry
{
    QueueEntry entry;
    uint32_t firstFrame;
    uint32_t lastFrame;
    InvalidationKind kind;
    InvalidationEntry* nextFree;
};

struct FecStatusEntry
{
    QueueEntry entry;
    uint8_t record[kFrameFecStatusLength];
    FecStatusEntry* nextFree;
};

// Queue entries come from fixed pools, so that the threads that report frames (the video receive
// thread, the decoder) never allocate. Each pool holds more than its queue's bound, so that a full queue,
// not the pool, turns entries away.
template <typename Entry, int Count>
class EntryPool
{
public:
    EntryPool()
    {
        for (Entry& entry : m_Entries) {
            entry.nextFree = m_Free;
            m_Free = &entry;
        }
    }
    EntryPool(const EntryPool&) = delete;
    EntryPool& operator=(const EntryPool&) = delete;

    // A cleared entry, or nullptr when every one is out.
    Entry* take()
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        Entry* entry = m_Free;
        if (entry != nullptr) {
            m_Free = entry->nextFree;
            *entry = Entry{};
        }
        return entry;
    }
    void give(Entry* entry)
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        entry->nextFree = m_Free;
        m_Free = entry;
    }

private:
    std::mutex m_Lock;
    Entry m_Entries[Count] = {};
    Entry* m_Free = nullptr; // guarded by m_Lock
};

struct CallbackEntry
{
    QueueEntry entry;
    HostMessage message;
    CallbackEntry* nextFree;
};

struct ControlState
{
    ControlGeneration generation = CONTROL_GEN_7;
    bool encrypted = false;
    bool encryptionV2 = false;
    bool tcp = false;

    // Every ENet call, the TCP transactions and the encryption sequence are serialised by this lock.
    std::mutex lock;
    // Set before the threads start and closed only after they are joined; transactions use it under
    // the lock, stop shuts it down without the lock, so a transaction stuck on a stalled host cannot
    // keep stop waiting.
    std::atomic<SOCKET> tcpSocket{INVALID_SOCKET};
    ENetHost* host = nullptr;        // guarded by lock
    ENetPeer* peer = nullptr;        // guarded by lock
    uint32_t sequence = 0;           // guarded by lock
    AesGcmCipher encryptor;          // guarded by lock
    std::vector<uint8_t> wireBuffer; // guarded by lock: the message being sent
    AesGcmCipher decryptor;          // used by "ControlRecv" only
    // The last host sequence number accepted ("ControlRecv" only): a message that does not come after
    // it is a replay, which the first encryption form cannot tell apart by its nonce.
    bool haveHostSequence = false;
    uint32_t lastHostSequence = 0;
    uint64_t lastReplayLogMs = 0;

    PlatformEvent idrEvent;
    BoundedQueue invalidations;
    BoundedQueue fecStatuses;
    BoundedQueue callbacks;
    EntryPool<InvalidationEntry, kInvalidationListBound * 2> invalidationPool;
    EntryPool<FecStatusEntry, kFecStatusBound * 2> fecStatusPool;
    EntryPool<CallbackEntry, kCallbackQueueBound * 2> callbackPool;

    std::atomic<uint32_t> lastSeenFrame{0};
    std::atomic<uint32_t> lastGoodFrame{0};
    std::atomic<bool> frameSeen{false};

    std::mutex hdrLock;
    bool hdrEnabled = false;       // guarded by hdrLock
    HDR_METADATA hdrMetadata = {}; // guarded by hdrLock

    std::atomic<bool> disconnectPending{false};
    std::atomic<bool> interceptorInstalled{false};
    std::atomic<bool> stopping{false};

    PlatformThread* receiveThread = nullptr;
    PlatformThread* lossStatsThread = nullptr;
    PlatformThread* idrThread = nullptr;
    PlatformThread* callbackThread = nullptr;
    PlatformThread* invalidationThread = nullptr;
};

extern ControlState s_control;

// Sends one message on the connected transport, under the lock: on ENet a reliable message waits up
// to 10 ms for its acknowledgement unless moreData; on TCP it is a transaction whose reply is read and
// discarded. 0 or -1 (the socket error set).
int sendMessage(uint16_t type, const uint8_t* payload, size_t length, uint8_t channel, uint32_t flags,
                bool moreData);
// Send-and-discard-reply: start messages, IDR and invalidation requests.
int sendTransaction(uint16_t type, const std::vector<uint8_t>& payload, uint8_t channel);
// The last socket error, or fallback when there is none.
int socketErrorOr(int fallback);
// Stage 10's connection over ENet or TCP: 0 or an error.
int connectEnet();
int connectTcp();
// Stop: gives the ENet host its chance to acknowledge the disconnect (up to 2 s).
void gracefulEnetDisconnect();
// Frees the ENet host and TCP socket (threads already joined).
void releaseTransports();

} // namespace control_stream
