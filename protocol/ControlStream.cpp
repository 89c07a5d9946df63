// The control stream's threads (receive, loss statistics, IDR, callbacks, invalidations), its stage hooks
// and the core's control calls. The transport they send through is ControlTransport.cpp.
#include "ControlStream.h"
#include "ControlStreamState.h"

#include "AesGcmCipher.h"
#include "ConnectionState.h"
#include "ControlMessages.h"
#include "EnetSupport.h"
#include "Platform.h"
#include "PlatformSockets.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

using namespace control_stream;

// The one shared control state. Every thread and entry point below reaches it through this
// definition, and prepareControlStream resets it for each connection.
ControlState control_stream::s_control;

namespace {

// Each queue link lives inside its pooled object. The next pointer is read before give, because
// giving the object back may let another thread reuse it and its link.
void freeInvalidationList(QueueEntry* list)
{
    while (list != nullptr) {
        QueueEntry* next = list->next;
        s_control.invalidationPool.give(static_cast<InvalidationEntry*>(list->data));
        list = next;
    }
}

void freeFecStatusList(QueueEntry* list)
{
    while (list != nullptr) {
        QueueEntry* next = list->next;
        s_control.fecStatusPool.give(static_cast<FecStatusEntry*>(list->data));
        list = next;
    }
}

void freeCallbackList(QueueEntry* list)
{
    while (list != nullptr) {
        QueueEntry* next = list->next;
        s_control.callbackPool.give(static_cast<CallbackEntry*>(list->data));
        list = next;
    }
}

void putLe32(std::vector<uint8_t>& out, uint32_t value)
{
    for (int i = 0; i < 4; i++) {
        out.push_back((uint8_t)(value >> (8 * i)));
    }
}

void putLe64(std::vector<uint8_t>& out, uint64_t value)
{
    for (int i = 0; i < 8; i++) {
        out.push_back((uint8_t)(value >> (8 * i)));
    }
}

// 24-byte invalidation payload: first and last frame, then a zero, each as a 64-bit little-endian
// value.
void invalidationPayload(uint64_t first, uint64_t last, std::vector<uint8_t>& payload)
{
    payload.clear();
    putLe64(payload, first);
    putLe64(payload, last);
    putLe64(payload, 0);
}

// Copies the message into a pooled entry for the callback thread, so the receive thread never
// waits on application callbacks. An empty pool (logged as -1) or a refused offer drops the
// message, and the entry goes back to the pool.
void offerCallback(const HostMessage& message)
{
    CallbackEntry* entry = s_control.callbackPool.take();
    if (entry == nullptr) {
        Log("Failed to queue async callback: %d\n", -1);
        return;
    }
    entry->message = message;
    int result = s_control.callbacks.offer(&entry->entry, entry);
    if (result != QUEUE_OFFER_ADDED) {
        Log("Failed to queue async callback: %d\n", result);
        s_control.callbackPool.give(entry);
    }
}

// Returns true when the receive thread must end (termination).
bool handleHostMessage(const ControlMessageView& view)
{
    ControlState& c = s_control;
    HostMessage message = parseHostMessage(c.generation, !g_connection.gfeHost, view);
    switch (message.kind) {
    case HOST_MESSAGE_NONE:
        return false;
    case HOST_MESSAGE_TERMINATION: {
        if (message.terminationReason32) {
            Log("Server notified termination reason: 0x%08x\n", message.terminationReason);
        } else {
            Log("Server notified termination reason: 0x%04x\n", message.terminationReason);
        }
        int code =
            terminationCodeForReason(message.terminationReason, message.terminationReason32, c.frameSeen);
        {
            std::lock_guard<std::mutex> guard(c.lock);
            // The peer may already be gone, so it is checked under the same lock that guards its
            // release.
            if (c.peer != nullptr) {
                enet_peer_disconnect_now(c.peer, 0);
            }
        }
        reportConnectionTerminated(code);
        return true;
    }
    case HOST_MESSAGE_HDR_MODE: {
        std::lock_guard<std::mutex> guard(c.hdrLock);
        c.hdrEnabled = message.hdrEnabled;
        if (message.hdrMetadataPresent) {
            c.hdrMetadata = message.hdrMetadata;
        }
        break;
    }
    default:
        break;
    }
    offerCallback(message);
    return false;
}

// Milliseconds the receive thread may sleep before ENet needs servicing again. Holds the lock.
int serviceWaitMs()
{
    ControlState& c = s_control;
    enet_uint32 now = enet_time_get();
    int wait = 10;
    if (!enet_list_empty(&c.peer->sentReliableCommands)) {
        enet_uint32 deadline = UINT32_MAX;
        for (ENetListIterator it = enet_list_begin(&c.peer->sentReliableCommands);
             it != enet_list_end(&c.peer->sentReliableCommands); it = enet_list_next(it)) {
            ENetOutgoingCommand* command = (ENetOutgoingCommand*)it;
            deadline = std::min<enet_uint32>(deadline, command->sentTime + command->roundTripTimeout);
        }
        // A deadline already passed falls back to 10 ms, since ENet has retransmission work now.
        wait = ENET_TIME_LESS(now, deadline) ? (int)ENET_TIME_DIFFERENCE(deadline, now) + 1 : 10;
    } else {
        wait = (int)c.peer->pingInterval;
    }
    enet_uint32 lastActivity = ENET_TIME_LESS(c.peer->lastSendTime, c.peer->lastReceiveTime)
                                   ? c.peer->lastReceiveTime
                                   : c.peer->lastSendTime;
    enet_uint32 sinceActivity = ENET_TIME_DIFFERENCE(now, lastActivity);
    // Activity means the later of last send and last receive. Once a full ping interval has
    // passed, the wait drops to 0 so the next service sends the ping at once.
    int untilPing = sinceActivity >= c.peer->pingInterval ? 0 : (int)(c.peer->pingInterval - sinceActivity);
    return std::max(0, std::min(wait, untilPing));
}

// Called only from the receive thread, which is the only place its fields change after
// prepareControlStream. The signed difference treats wraparound as forward: last 0xFFFFFFFE then 1
// gives +3 and is accepted. Equal or earlier numbers are dropped, with at most one log line per
// second.
bool hostSequenceIncreases(uint32_t sequence)
{
    ControlState& c = s_control;
    if (c.haveHostSequence && (int32_t)(sequence - c.lastHostSequence) <= 0) {
        uint64_t now = monotonicMilliseconds();
        if (c.lastReplayLogMs == 0 || now - c.lastReplayLogMs >= 1000) {
            c.lastReplayLogMs = now;
            Log("Discarding control message with sequence number %u, not after %u\n", sequence,
                c.lastHostSequence);
        }
        return false;
    }
    c.haveHostSequence = true;
    c.lastHostSequence = sequence;
    return true;
}

// Services the ENet host under the lock with a zero timeout, then polls the socket with the lock
// released, so senders can use ENet between rounds. On TCP the thread exits at once.
void receiveThreadMain(void*)
{
    ControlState& c = s_control;
    if (c.tcp) {
        return;
    }
    std::vector<uint8_t> plain;
    uint64_t quietSince = monotonicMilliseconds();
    // quietSince is reset by every event and by interceptor removal. It times the two phases of a
    // pending disconnect below.
    while (!c.stopping) {
        std::unique_lock<std::mutex> held(c.lock);
        if (connectionInterrupted()) {
            Log("ENet wait interrupted\n");
            held.unlock();
            reportConnectionTerminated(STREAM_ERROR_INTERRUPTED);
            return;
        }
        ENetEvent event;
        int result = enet_host_service(c.host, &event, 0);
        // No event was ready; work out how long to wait before servicing again.
        if (result == 0) {
            int wait = serviceWaitMs();
            // With a disconnect pending, the interceptor stays for 100 quiet ms and is then
            // removed. After that, 1000 more quiet ms without the host's disconnect terminate the
            // stream. Each event restarts the quiet time.
            if (c.disconnectPending) {
                uint64_t quiet = monotonicMilliseconds() - quietSince;
                if (c.interceptorInstalled) {
                    if (quiet >= 100) {
                        // Let ENet see the host's (retransmitted) disconnect from now on.
                        c.host->intercept = nullptr;
                        c.interceptorInstalled = false;
                        quietSince = monotonicMilliseconds();
                        // Loop at once so ENet services the socket without the interceptor.
                        continue;
                    }
                    wait = std::min<int>(wait, (int)(100 - quiet));
                } else {
                    if (quiet >= 1000) {
                        held.unlock();
                        Log("Disconnect event timeout expired\n");
                        reportConnectionTerminated(-1);
                        return;
                    }
                    wait = std::min<int>(wait, (int)(1000 - quiet));
                }
            }
            struct pollfd entry = {c.host->socket, POLLIN, 0};
            // The lock must be released before polling, or senders would block for the whole wait.
            held.unlock();
            // Bounded so a stop request is noticed promptly even between keep-alives.
            pollSockets(&entry, 1, std::clamp(wait, 1, 100));
            continue;
        }
        held.unlock();
        // Any event, including errors, counts as activity for the disconnect timers.
        quietSince = monotonicMilliseconds();

        if (result < 0) {
            reportConnectionTerminated(setSocketErrorFromErrno());
            return;
        }
        if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
            Log("Control stream received unexpected disconnect event\n");
            reportConnectionTerminated(-1);
            return;
        }
        if (event.type != ENET_EVENT_TYPE_RECEIVE) {
            // Connect and other event types carry no packet to free or handle.
            continue;
        }

        ControlMessageView view;
        bool valid = c.encrypted
                         ? decryptControlPacket(c.decryptor, c.encryptionV2, event.packet->data,
                                                event.packet->dataLength, &plain, &view)
                         : parsePlainControlPacket(event.packet->data, event.packet->dataLength, &view);
        // Replay check only on encrypted streams, where the sequence is authenticated. Plain views
        // keep sequence 0.
        if (valid && c.encrypted) {
            valid = hostSequenceIncreases(view.sequence);
        }
        bool end = valid && handleHostMessage(view);
        // The packet is freed only after handling, because a plain view's payload points into
        // packet data. parseHostMessage has copied out what is needed by then.
        enet_packet_destroy(event.packet);
        if (end) {
            return;
        }
    }
}

// Sleeps in steps of at most 50 ms so a stop is noticed within one step. For example, 100 ms
// becomes two 50 ms sleeps.
void sleepUnlessStopping(int milliseconds)
{
    while (milliseconds > 0 && !s_control.stopping) {
        int step = std::min(milliseconds, 50);
        sleepMilliseconds(step);
        milliseconds -= step;
    }
}

// On ENet a silent host is noticed by the peer's time-out in "ControlRecv"; on TCP nothing else
// would notice it, so a failed periodic transaction ends the stream.
void reportTcpLossStatsFailure()
{
    // Skipped during stop, since stopControlThreads shuts the TCP socket down and the send fails
    // for that reason alone.
    if (!s_control.tcp || s_control.stopping) {
        return;
    }
    int error = socketErrorOr(-1);
    Log("Loss Stats: Transaction failed: %d\n", error);
    reportConnectionTerminated(error);
}

// Hosts from 7.1.415 on get a reliable periodic ping every 100 ms, preceded on non-GFE hosts by
// every queued frame FEC status record. Older hosts get a 32-byte loss statistics message every 50
// ms that carries the last delivered frame.
void lossStatsThreadMain(void*)
{
    ControlState& c = s_control;
    if (hostVersionAtLeast(7, 1, 415)) {
        std::vector<uint8_t> ping;
        // One 64-bit value of 4, built once and resent each round.
        putLe64(ping, 4);
        while (!c.stopping) {
            if (!g_connection.gfeHost) {
                QueueEntry* list = c.fecStatuses.flush();
                while (list != nullptr) {
                    QueueEntry* next = list->next;
                    FecStatusEntry* status = static_cast<FecStatusEntry*>(list->data);
                    int result =
                        sendMessage(kControlTypeFrameFecStatus, status->record, sizeof(status->record), 0,
                                    ENET_PACKET_FLAG_UNSEQUENCED, next != nullptr);
                    // The record goes back to the pool whether or not the send worked. On failure
                    // the unsent rest is freed, and the stream ends on either transport.
                    c.fecStatusPool.give(status);
                    list = next;
                    if (result != 0) {
                        int error = socketErrorOr(-1);
                        Log("Loss Stats: Sending frame FEC status message failed: %d\n", error);
                        freeFecStatusList(list);
                        reportConnectionTerminated(error);
                        return;
                    }
                }
            }
            if (sendMessage(kControlTypePeriodicPing, ping.data(), ping.size(), 0, ENET_PACKET_FLAG_RELIABLE,
                            false) != 0) {
                reportTcpLossStatsFailure();
                return;
            }
            sleepUnlessStopping(100);
        }
        return;
    }

    uint16_t type = controlMessageType(c.generation, ROLE_LOSS_STATS);
    std::vector<uint8_t> payload;
    payload.reserve(32);
    while (!c.stopping) {
        payload.clear();
        // Layout: three 32-bit values, the 64-bit last delivered frame, three more 32-bit values —
        // 32 bytes, matching the reserve.
        putLe32(payload, 0);
        putLe32(payload, 50);
        putLe32(payload, 1000);
        putLe64(payload, c.lastGoodFrame);
        putLe32(payload, 0);
        putLe32(payload, 0);
        putLe32(payload, 20);
        if (sendMessage(type, payload.data(), payload.size(), 0, 0, false) != 0) {
            reportTcpLossStatsFailure();
            return;
        }
        sleepUnlessStopping(50);
    }
}

// Wakes on idrEvent. Pending invalidations are dropped, since a full refresh covers them.
// Generations 3, 4 and 7-encrypted get a resend of start A. The others invalidate up to 32 frames
// before the last seen one. Any failed transaction ends the stream.
void idrThreadMain(void*)
{
    ControlState& c = s_control;
    // Built once: an IDR request under loss allocates nothing.
    const std::vector<uint8_t> startPayload = controlStartPayload(c.generation, ROLE_START_A);
    std::vector<uint8_t> payload;
    payload.reserve(24);
    for (;;) {
        c.idrEvent.wait();
        c.idrEvent.clear();
        // After the clear: stop may have set the event between the wait and the clear, and that wakeup
        // is gone now, so the flag is the only word of it.
        if (c.stopping) {
            return;
        }
        // requestIdrFrame already flushed the queue, but ranges queued since would be stale once
        // the refresh is sent.
        freeInvalidationList(c.invalidations.flush());

        int result;
        if (c.generation == CONTROL_GEN_3 || c.generation == CONTROL_GEN_4 ||
            c.generation == CONTROL_GEN_7_ENCRYPTED) {
            result = sendTransaction(controlMessageType(c.generation, ROLE_START_A), startPayload, 1);
        } else {
            uint32_t last = c.lastSeenFrame;
            // Clamped at 0 to avoid unsigned underflow. For example, last 100 gives 68..100, and
            // last 10 gives 0..10.
            uint32_t first = last < 32 ? 0 : last - 32;
            invalidationPayload(first, last, payload);
            result = sendTransaction(controlMessageType(c.generation, ROLE_INVALIDATE_REFERENCE_FRAMES),
                                     payload, 1);
        }
        if (result != 0) {
            int error = socketErrorOr(-1);
            Log("Request IDR Frame: Transaction failed: %d\n", error);
            reportConnectionTerminated(error);
            return;
        }
        Log("IDR frame request sent\n");
    }
}

// Runs application callbacks off the receive thread, one queued message at a time, and returns
// each entry to the pool after its callback. A shut-down queue ends the thread.
void callbackThreadMain(void*)
{
    ControlState& c = s_control;
    const CONNECTION_CALLBACKS& cb = g_connection.callbacks;
    for (;;) {
        void* data = nullptr;
        if (!c.callbacks.waitForItem(&data)) {
            return;
        }
        CallbackEntry* entry = static_cast<CallbackEntry*>(data);
        // Only the newest of a run of rumble, trigger, LED (per controller) or HDR records matters.
        for (;;) {
            const HostMessage& m = entry->message;
            bool coalesce = m.kind == HOST_MESSAGE_RUMBLE || m.kind == HOST_MESSAGE_RUMBLE_TRIGGERS ||
                            m.kind == HOST_MESSAGE_SET_RGB_LED || m.kind == HOST_MESSAGE_HDR_MODE;
            void* nextData = nullptr;
            // Coalescing looks only at the queue head, so it stops at the first message of another
            // kind or controller. For example, rumble for controller 0, rumble for 0, then rumble
            // for 1 gives one callback for 0 with the second values; controller 1 is handled on
            // the next pass.
            if (!coalesce || !c.callbacks.peek(&nextData)) {
                break;
            }
            const HostMessage& next = static_cast<CallbackEntry*>(nextData)->message;
            if (next.kind != m.kind ||
                (m.kind != HOST_MESSAGE_HDR_MODE && next.controllerNumber != m.controllerNumber)) {
                break;
            }
            // The superseded entry goes back to the pool, and the newer one replaces it.
            c.callbacks.poll(&nextData);
            c.callbackPool.give(entry);
            entry = static_cast<CallbackEntry*>(nextData);
        }

        const HostMessage& m = entry->message;
        switch (m.kind) {
        case HOST_MESSAGE_RUMBLE:
            cb.rumble(m.controllerNumber, m.first, m.second);
            break;
        case HOST_MESSAGE_HDR_MODE:
            cb.hdrModeChanged(m.hdrEnabled);
            break;
        case HOST_MESSAGE_RUMBLE_TRIGGERS:
            cb.triggerRumble(m.controllerNumber, m.first, m.second);
            break;
        case HOST_MESSAGE_SET_MOTION_EVENT:
            cb.motionReportRequest(m.controllerNumber, m.motionType, m.reportRateHz);
            break;
        case HOST_MESSAGE_SET_RGB_LED:
            cb.ledColorRequest(m.controllerNumber, m.red, m.green, m.blue);
            break;
        case HOST_MESSAGE_ADAPTIVE_TRIGGERS:
            cb.adaptiveTriggerRequest(m.controllerNumber, m.eventFlags, m.typeLeft, m.typeRight, m.left,
                                      m.right);
            break;
        default:
            break;
        }
        c.callbackPool.give(entry);
    }
}

// Each pass drains the whole queue. LTR acknowledgements are sent one by one in queue order. All
// ranges in the pass merge into one request, from the first range's start to the last range's end:
// (10,15) then (12,20) send 10..20. After a failure no more messages are sent, but every entry
// still returns to the pool before the stream ends.
void invalidationThreadMain(void*)
{
    ControlState& c = s_control;
    uint16_t invalidateType = controlMessageType(c.generation, ROLE_INVALIDATE_REFERENCE_FRAMES);
    // Kept across passes: a running stream's requests allocate nothing.
    std::vector<InvalidationEntry*> pass;
    pass.reserve(kInvalidationListBound * 2);
    std::vector<uint8_t> payload;
    payload.reserve(24);
    for (;;) {
        void* data = nullptr;
        if (!c.invalidations.waitForItem(&data)) {
            return;
        }
        // One pass takes everything queued so far.
        pass.clear();
        pass.push_back(static_cast<InvalidationEntry*>(data));
        while (c.invalidations.poll(&data)) {
            pass.push_back(static_cast<InvalidationEntry*>(data));
        }

        bool haveRange = false;
        uint32_t first = 0;
        uint32_t last = 0;
        int failure = 0;
        for (InvalidationEntry* entry : pass) {
            // Once a send has failed, remaining acknowledgements are skipped but still freed
            // below.
            if (failure == 0 && entry->kind == LTR_ACKNOWLEDGEMENT) {
                payload.clear();
                putLe32(payload, entry->firstFrame);
                putLe32(payload, 0);
                if (sendTransaction(kControlTypeLtrAck, payload, 1) != 0) {
                    failure = socketErrorOr(-1);
                    Log("LTR frame ACK: Transaction failed: %d\n", failure);
                }
            } else if (entry->kind == INVALIDATION_RANGE) {
                if (!haveRange) {
                    first = entry->firstFrame;
                    haveRange = true;
                }
                last = entry->lastFrame;
            }
            c.invalidationPool.give(entry);
        }
        if (failure == 0 && haveRange) {
            invalidationPayload(first, last, payload);
            if (sendTransaction(invalidateType, payload, 1) != 0) {
                failure = socketErrorOr(-1);
                Log("Request Invalidate Reference Frames: Transaction failed: %d\n", failure);
            } else {
                Log("Invalidate reference frame request sent (%d to %d)\n", (int)first, (int)last);
            }
        }
        if (failure != 0) {
            reportConnectionTerminated(failure);
            return;
        }
    }
}

// Every handle is cleared afterwards, so a later stop or failed open has nothing left to join
// twice.
void joinControlThreads()
{
    ControlState& c = s_control;
    joinThread(c.lossStatsThread);
    joinThread(c.idrThread);
    joinThread(c.receiveThread);
    joinThread(c.callbackThread);
    joinThread(c.invalidationThread);
    c.lossStatsThread = c.idrThread = c.receiveThread = c.callbackThread = c.invalidationThread = nullptr;
}

// Order matters: the flag, the queue shutdowns and the IDR event wake every waiting thread before
// the joins, and shutting the socket unblocks a TCP transaction waiting on the host.
void stopControlThreads()
{
    ControlState& c = s_control;
    c.stopping = true;
    c.invalidations.shutdown();
    c.fecStatuses.shutdown();
    c.callbacks.shutdown();
    c.idrEvent.set();
    // Without the lock: a transaction waiting on the host holds it.
    shutdownTcpSocket(c.tcpSocket);
    joinControlThreads();
}

} // namespace

// Must run before openControlStream, because every thread reads the generation, transport and
// encryption flags set here. Also clears sequence counters, queues, frame counters, HDR state and
// disconnect flags left from an earlier connection.
void prepareControlStream()
{
    ControlState& c = s_control;
    ConnectionState& conn = g_connection;
    c.generation = controlGenerationFor(conn.hostVersion);
    // Generations 3 and 4 use TCP; the rest use ENet. Only the 7-encrypted generation encrypts.
    c.tcp = c.generation == CONTROL_GEN_3 || c.generation == CONTROL_GEN_4;
    c.encrypted = c.generation == CONTROL_GEN_7_ENCRYPTED;
    c.encryptionV2 = (conn.encryptionEnabled & HOST_ENCRYPT_CONTROL_V2) != 0;
    if (c.encrypted && !c.encryptionV2) {
        Log("Warning: the host offers only the first control encryption form, whose nonces repeat every "
            "256 messages\n");
    }
    c.sequence = 0;
    c.haveHostSequence = false;
    c.lastHostSequence = 0;
    c.lastReplayLogMs = 0;
    c.idrEvent.clear();
    c.invalidations.initialize(kInvalidationListBound);
    c.fecStatuses.initialize(kFecStatusBound);
    c.callbacks.initialize(kCallbackQueueBound);
    c.lastSeenFrame = 0;
    c.lastGoodFrame = 0;
    c.frameSeen = false;
    {
        std::lock_guard<std::mutex> guard(c.hdrLock);
        c.hdrEnabled = false;
        c.hdrMetadata = HDR_METADATA{};
    }
    c.disconnectPending = false;
    c.interceptorInstalled = false;
    c.stopping = false;
    if (c.encrypted) {
        int ivLength = controlIvLength(c.encryptionV2);
        if (!c.encryptor.initialize(true, conn.settings.streamAesKey, ivLength) ||
            !c.decryptor.initialize(false, conn.settings.streamAesKey, ivLength)) {
            // Every send then fails with "Failed to encrypt control stream message".
            Log("Failed to initialize control stream encryption\n");
        }
    }
}

// Connects, starts the receive thread, sends start A and start B, then starts the loss statistics,
// IDR and callback threads. The invalidation thread starts only while reference frame invalidation
// is active. Any failure stops the threads started so far, releases the transports and returns the
// error.
int openControlStream()
{
    ControlState& c = s_control;
    int error = c.tcp ? connectTcp() : connectEnet();
    if (error != 0) {
        releaseTransports();
        return error;
    }

    auto fail = [&](int code) {
        stopControlThreads();
        releaseTransports();
        return code;
    };

    // Started before start A and B because on ENet it is the thread that services the host while
    // those messages go out.
    c.receiveThread = createNamedThread(receiveThreadMain, nullptr, "ControlRecv");
    if (c.receiveThread == nullptr) {
        return fail(-1);
    }
    if (sendTransaction(controlMessageType(c.generation, ROLE_START_A),
                        controlStartPayload(c.generation, ROLE_START_A), 0) != 0) {
        error = socketErrorOr(-1);
        Log("Start A failed: %d\n", error);
        return fail(error);
    }
    if (sendTransaction(controlMessageType(c.generation, ROLE_START_B),
                        controlStartPayload(c.generation, ROLE_START_B), 0) != 0) {
        error = socketErrorOr(-1);
        Log("Start B failed: %d\n", error);
        return fail(error);
    }

    c.lossStatsThread = createNamedThread(lossStatsThreadMain, nullptr, "LossStats");
    if (c.lossStatsThread == nullptr) {
        return fail(-1);
    }
    c.idrThread = createNamedThread(idrThreadMain, nullptr, "ReqIdrFrame");
    if (c.idrThread == nullptr) {
        return fail(-1);
    }
    c.callbackThread = createNamedThread(callbackThreadMain, nullptr, "CtrlAsyncCb");
    if (c.callbackThread == nullptr) {
        return fail(-1);
    }
    if (referenceFrameInvalidationActive()) {
        c.invalidationThread = createNamedThread(invalidationThreadMain, nullptr, "InvRefFrames");
        if (c.invalidationThread == nullptr) {
            return fail(-1);
        }
    }
    return 0;
}

// Threads stop first so none sends during the graceful disconnect, and the transports are released
// last.
void closeControlStream()
{
    stopControlThreads();
    gracefulEnetDisconnect();
    releaseTransports();
}

// Returns entries still queued after close to their pools and releases both ciphers.
void destroyControlStream()
{
    ControlState& c = s_control;
    c.encryptor.release();
    c.decryptor.release();
    freeInvalidationList(c.invalidations.flush());
    freeFecStatusList(c.fecStatuses.flush());
    freeCallbackList(c.callbacks.flush());
    c.idrEvent.clear();
}

// Queues a range from the frame after the last delivered one to endFrame. For example, last
// delivered 40 and endFrame 45 give 41..45. Falls back to a full IDR request when invalidation is
// inactive, the pool is empty or the queue is full. Any other refused offer just drops the entry.
void requestFrameRangeInvalidation(uint32_t endFrame)
{
    ControlState& c = s_control;
    if (!referenceFrameInvalidationActive()) {
        requestIdrFrame();
        return;
    }
    InvalidationEntry* entry = s_control.invalidationPool.take();
    if (entry == nullptr) {
        requestIdrFrame();
        return;
    }
    entry->firstFrame = c.lastGoodFrame + 1;
    entry->lastFrame = endFrame;
    entry->kind = INVALIDATION_RANGE;
    int result = c.invalidations.offer(&entry->entry, entry);
    if (result != QUEUE_OFFER_ADDED) {
        c.invalidationPool.give(entry);
        if (result == QUEUE_OFFER_FULL) {
            Log("RFI range list reached maximum size limit\n");
            requestIdrFrame();
        }
    }
}

// False for an empty pool or a full queue. Any other refusal still returns true after giving the
// entry back.
bool acknowledgeLtrFrame(uint32_t frame)
{
    InvalidationEntry* entry = s_control.invalidationPool.take();
    if (entry == nullptr) {
        return false;
    }
    entry->firstFrame = frame;
    entry->lastFrame = frame;
    entry->kind = LTR_ACKNOWLEDGEMENT;
    int result = s_control.invalidations.offer(&entry->entry, entry);
    if (result != QUEUE_OFFER_ADDED) {
        s_control.invalidationPool.give(entry);
        return result != QUEUE_OFFER_FULL;
    }
    return true;
}

// GFE hosts get no FEC status, so nothing is queued for them. Records are copied, and one is
// dropped silently when the pool is empty or the queue refuses it.
void submitFrameFecStatus(const uint8_t* record)
{
    if (g_connection.gfeHost) {
        return;
    }
    FecStatusEntry* entry = s_control.fecStatusPool.take();
    if (entry == nullptr) {
        return;
    }
    memcpy(entry->record, record, sizeof(entry->record));
    if (s_control.fecStatuses.offer(&entry->entry, entry) != QUEUE_OFFER_ADDED) {
        s_control.fecStatusPool.give(entry);
    }
}

// lastSeenFrame sets the IDR invalidation range, and frameSeen decides between graceful and early
// termination codes.
void recordVideoFrameSeen(uint32_t frame)
{
    s_control.lastSeenFrame = frame;
    s_control.frameSeen = true;
}

// Read by the loss statistics message and as the start of invalidation ranges.
void recordVideoFrameDelivered(uint32_t frame)
{
    s_control.lastGoodFrame = frame;
}

int sendInputPacketOnControlStream(const uint8_t* packet, size_t length, uint8_t channel, uint32_t flags,
                                   bool moreData)
{
    // Generations 3 and 4 have no input type, so they always get -1 here.
    uint16_t type = controlMessageType(s_control.generation, ROLE_INPUT_DATA);
    if (type == kControlTypeNone) {
        return -1;
    }
    return sendMessage(type, packet, length, channel, flags, moreData) == 0 ? 0 : -1;
}

void flushControlSends()
{
    // Majors up to 4 are the TCP generations and have no ENet host to flush.
    if (g_connection.hostVersion.major <= 4) {
        return;
    }
    std::lock_guard<std::mutex> guard(s_control.lock);
    if (s_control.host != nullptr) {
        enet_host_flush(s_control.host);
    }
}

bool controlReliableDataInTransit()
{
    std::lock_guard<std::mutex> guard(s_control.lock);
    return s_control.peer != nullptr && s_control.peer->reliableDataInTransit > 0;
}

// Drops queued invalidations and wakes the IDR thread. The thread clears the event after waking,
// so sets arriving before that clear fold into one request.
extern "C" void requestIdrFrame(void)
{
    freeInvalidationList(s_control.invalidations.flush());
    s_control.idrEvent.set();
}

extern "C" bool hostHdrModeEnabled(void)
{
    std::lock_guard<std::mutex> guard(s_control.hdrLock);
    return s_control.hdrEnabled;
}

// Only non-GFE hosts send metadata, so GFE hosts always get false. It is also false while HDR is
// off.
extern "C" bool hostHdrMetadata(HDR_METADATA* metadata)
{
    if (g_connection.gfeHost) {
        return false;
    }
    std::lock_guard<std::mutex> guard(s_control.hdrLock);
    if (!s_control.hdrEnabled) {
        return false;
    }
    *metadata = s_control.hdrMetadata;
    return true;
}

extern "C" bool controlRoundTripTime(uint32_t* rtt, uint32_t* variance)
{
    std::lock_guard<std::mutex> guard(s_control.lock);
    // Values are given only for a connected ENet peer. TCP generations never have one, so they
    // always get false.
    if (s_control.peer == nullptr || s_control.peer->state != ENET_PEER_STATE_CONNECTED) {
        return false;
    }
    *rtt = s_control.peer->roundTripTime;
    *variance = s_control.peer->roundTripTimeVariance;
    return true;
}
