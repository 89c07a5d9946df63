// The input stream: the queueing calls build one packet each (any thread, once stage 11 completed),
// "InputSend" merges, paces, encrypts and sends them in order. Stage hooks run on the session's
// starting/stopping thread. Files: InputPackets.cpp (the queueing calls and their records),
// InputSender.cpp ("InputSend"), this one (the state and the stage hooks), InputStreamState.h (what
// they share).
//
// Locks: s_input.mergeLock is taken before s_input.offerLock, which is taken before the queues' own
// locks (a controller-state or mouse packet is offered while the merge lock is held, so its reference
// is set before the sender can see the packet); the sender never holds the merge lock while it sends.
//
// Mouse motion merges into a waiting packet only while nothing else was queued behind it: merging
// past a later button or key would move the pointer before that click or key press at the host.
#include "InputStreamInternal.h"
#include "InputStreamState.h"

#include "StreamProtocol.h"

using namespace input_stream;

InputState input_stream::s_input;

namespace {

void clearMergeState()
{
    InputState& s = s_input;
    std::lock_guard<std::mutex> guard(s.mergeLock);
    s.openRelative = nullptr;
    s.openRelativeOffer = 0;
    s.openAbsolute = nullptr;
    s.openAbsoluteOffer = 0;
    for (auto& controller : s.motion) {
        for (MotionSample& sample : controller) {
            sample = MotionSample{};
        }
    }
    for (InputRecord*& queued : s.queuedState) {
        queued = nullptr;
    }
    s.lastPenButtons = 0;
    s.scrollAccumulator = 0;
}

} // namespace

void prepareInputStream()
{
    InputState& s = s_input;
    s.running = false;
    s.stopping = false;
    s.queue.initialize(kQueueBound);
    s.pool.initialize(kPoolBound);
    s.cipher.release();
    if (!initializeCipher()) {
        // Every send then fails with "Input: Encryption failed".
        Log("Failed to initialize input stream encryption\n");
    }
    s.lastMouseSendUs = s.lastPenSendUs = 0;
    s.mouseSent = s.penSent = false;
    clearMergeState();
}

int openInputStream()
{
    InputState& s = s_input;
    const ConnectionState& c = g_connection;
    if (hostMajor() < 5) {
        SOCKET socket = connectTcpSocket(&c.remoteAddress, c.remoteAddressLength, kInputTcpPort, 10);
        if (socket == INVALID_SOCKET) {
            return lastSocketError() != 0 ? lastSocketError() : -1;
        }
        enableNoDelay(socket);
        s.tcpSocket = socket;
    }
    s.stopping = false;
    s.thread = createNamedThread(inputSendThreadMain, nullptr, "InputSend");
    if (s.thread == nullptr) {
        closeSocket(s.tcpSocket);
        s.tcpSocket = INVALID_SOCKET;
        return -1;
    }
    s.running = true;
    if (hostVersionAtLeast(7, 1, 0)) {
        // Tells the host this client can play rumble; a full queue here is not fatal.
        queuePacket(kTypeHapticsEnable, 2, kChannelGeneric, true, [](PacketWriter& w) { w.le16(1); });
    }
    return 0;
}

void closeInputStream()
{
    InputState& s = s_input;
    s.running = false;
    s.stopping = true;
    s.queue.shutdown();
    s.pool.shutdown();
    // Wakes a sender blocked on a host that stopped reading.
    shutdownTcpSocket(s.tcpSocket);
    joinThread(s.thread);
    s.thread = nullptr;
    closeSocket(s.tcpSocket);
    s.tcpSocket = INVALID_SOCKET;
}

void destroyInputStream()
{
    InputState& s = s_input;
    clearMergeState();
    freeRecordList(s.queue.flush());
    freeRecordList(s.pool.flush());
    s.cipher.release();
    s.wire.clear();
    s.piece.clear();
}
