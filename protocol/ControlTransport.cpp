// The control stream's transport: ENet or TCP connect, send (encrypting where the host asks), and
// disconnect. Callers: the stage thread (connect, disconnect, release) and the control threads and API
// (send), all serialised by s_control.lock.
#include "ControlStreamState.h"

#include "ConnectionState.h"
#include "HostRepliesInternal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

using namespace control_stream;

namespace {

// Scans the peer's sentReliableCommands list, which holds reliable commands ENet has put on the
// wire that are not yet acknowledged, for the command carrying this packet.
bool inSentReliableCommands(ENetPeer* peer, ENetPacket* packet)
{
    for (ENetListIterator it = enet_list_begin(&peer->sentReliableCommands);
         it != enet_list_end(&peer->sentReliableCommands); it = enet_list_next(it)) {
        if (((ENetOutgoingCommand*)it)->packet == packet) {
            return true;
        }
    }
    return false;
}

// Sends one message over ENet; the caller holds the lock (released only during the 1 ms waits).
int sendEnetLocked(std::unique_lock<std::mutex>& held, uint16_t type, const uint8_t* payload, size_t length,
                   uint8_t channel, uint32_t flags, bool moreData)
{
    ControlState& c = s_control;
    if (c.host == nullptr || c.peer == nullptr) {
        return -1;
    }
    // For a GFE host every message is forced onto channel 0 as reliable, whatever the caller
    // asked. For other hosts only an out-of-range channel falls back to 0.
    if (g_connection.gfeHost) {
        flags = ENET_PACKET_FLAG_RELIABLE;
        channel = 0;
    } else if (channel >= c.peer->channelCount) {
        channel = 0;
    }

    // Encoded into a buffer kept with the stream (under the lock), which stops growing once it has
    // held the largest message.
    std::vector<uint8_t>& wire = c.wireBuffer;
    if (c.encrypted) {
        if (!encodeEncryptedControlMessage(c.encryptor, c.encryptionV2, c.sequence, type, payload, length,
                                           &wire)) {
            Log("Failed to encrypt control stream message\n");
            return -1;
        }
        // The sequence advances only after a successful encode, so each encrypted message carries
        // the next number and a failed encode uses none.
        c.sequence++;
    } else {
        // Unencrypted form: the type as two little-endian bytes, then the payload. For example,
        // type 0x0302 with 3 payload bytes gives 02 03 p0 p1 p2.
        wire.resize(2 + length);
        wire[0] = (uint8_t)(type & 0xFF);
        wire[1] = (uint8_t)(type >> 8);
        if (length > 0) {
            memcpy(wire.data() + 2, payload, length);
        }
    }

    // enet_packet_create copies the buffer, which is why the shared wireBuffer can be reused for
    // the next message.
    ENetPacket* packet = enet_packet_create(wire.data(), wire.size(), flags);
    if (packet == nullptr) {
        Log("Failed to send ENet control packet\n");
        return -1;
    }
    bool reliable = (flags & ENET_PACKET_FLAG_RELIABLE) != 0;
    // Our own reference keeps the packet alive after ENet drops it on acknowledgement, so its state
    // can be checked below.
    packet->referenceCount++;
    // Drops only our extra reference. The packet is destroyed here only when ENet has already let
    // go of it.
    auto release = [packet]() {
        if (--packet->referenceCount == 0) {
            enet_packet_destroy(packet);
        }
    };
    if (enet_peer_send(c.peer, channel, packet) < 0) {
        Log("Failed to send ENet control packet\n");
        release();
        return -1;
    }
    // With moreData the packet stays queued in ENet unflushed and the call returns at once,
    // without waiting.
    if (moreData) {
        release();
        return 0;
    }
    enet_host_flush(c.host);

    if (reliable) {
        // Keeps waiting while the peer is connected, ENet still holds its reference (not yet
        // acknowledged) and the packet is not yet in sentReliableCommands (not yet transmitted).
        // The loop therefore ends as soon as the packet has gone out or been acknowledged.
        auto waiting = [&]() {
            return c.peer->state == ENET_PEER_STATE_CONNECTED && packet->referenceCount > 1 &&
                   !inSentReliableCommands(c.peer, packet);
        };
        // At most ten 1 ms sleeps. The lock is dropped during each sleep so other senders and ENet
        // servicing can proceed.
        for (int i = 0; i < 10 && waiting(); i++) {
            held.unlock();
            sleepMilliseconds(1);
            held.lock();
            // While the lock was dropped, releaseTransports may have freed the host and peer. In
            // that case our reference is dropped and the send reports failure.
            if (c.host == nullptr || c.peer == nullptr) {
                release();
                return -1;
            }
            enet_host_flush(c.host);
        }
        if (waiting()) {
            // ENet scales packetLoss by 65536, hence the division.
            Log("Control message took over 10 ms to send (net latency: %u ms | packet loss: %f%%)\n",
                c.peer->roundTripTime, c.peer->packetLoss / 65536.0);
        }
    }
    release();
    return 0;
}

// Waits until the socket is ready for events or the deadline passes; false (with the time-out as the
// socket error) when it passed.
bool waitForTcpSocket(SOCKET socket, short events, uint64_t deadlineMs)
{
    for (;;) {
        uint64_t now = monotonicMilliseconds();
        if (now >= deadlineMs) {
            setLastSocketError(SOCKERR_TIMED_OUT);
            return false;
        }
        struct pollfd entry = {socket, events, 0};
        // Polls in slices of at most 1000 ms and rechecks the deadline after each. For example,
        // with 2500 ms left it polls for 1000, 1000 and then 500 ms. A zero result or EINTR just
        // loops.
        int ready = pollSockets(&entry, 1, (int)std::min<uint64_t>(deadlineMs - now, 1000));
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            setSocketErrorFromErrno();
            return false;
        }
    }
}

// A TCP transaction: send, then read and discard the reply, all within kTcpTransactionTimeoutMs: a host
// that stops answering without closing the connection ends the stream instead of holding it. The
// caller holds the lock.
int transactTcpLocked(uint16_t type, const uint8_t* payload, size_t length)
{
    // The atomic socket is read once. If stop shuts it down meanwhile, the next poll, send or recv
    // fails and the transaction ends.
    const SOCKET socket = s_control.tcpSocket;
    // One deadline covers both the send phase and the reply phase together.
    const uint64_t deadline = monotonicMilliseconds() + kTcpTransactionTimeoutMs;
    std::vector<uint8_t> wire = encodeTcpControlMessage(type, payload, length);
    size_t sent = 0;
    while (sent < wire.size()) {
        if (!waitForTcpSocket(socket, POLLOUT, deadline)) {
            if (lastSocketError() == SOCKERR_TIMED_OUT) {
                Log("Control stream: the host took no control message 0x%04x within %d ms\n", (unsigned)type,
                    kTcpTransactionTimeoutMs);
            }
            return -1;
        }
        // MSG_NOSIGNAL keeps a closed connection from raising SIGPIPE. Partial sends advance
        // `sent` and loop.
        ssize_t result = send(socket, wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (result < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            setSocketErrorFromErrno();
            return -1;
        }
        sent += (size_t)result;
    }
    TcpControlReply reply;
    while (!reply.complete()) {
        if (!waitForTcpSocket(socket, POLLIN, deadline)) {
            if (lastSocketError() == SOCKERR_TIMED_OUT) {
                Log("Control stream: no reply to control message 0x%04x within %d ms\n", (unsigned)type,
                    kTcpTransactionTimeoutMs);
            }
            return -1;
        }
        ssize_t result = recv(socket, reply.next(), reply.missing(), MSG_DONTWAIT);
        // Readiness from poll can still yield EAGAIN, so those results just retry.
        if (result < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        // A zero-byte read means the host closed the connection, which is reported as a reset.
        if (result <= 0) {
            if (result < 0) {
                setSocketErrorFromErrno();
            } else {
                setLastSocketError(SOCKERR_CONNECTION_RESET);
            }
            return -1;
        }
        reply.received((size_t)result);
    }
    // The reply's content is not used: it only confirms the host took the message.
    return 0;
}

int ENET_CALLBACK interceptDisconnect(ENetHost* host, ENetEvent*)
{
    ControlState& c = s_control;
    // Only the connected host may announce its disconnect; a stray datagram from elsewhere is left
    // to ENet, which ignores it.
    if (host->receivedDataLength == 12 &&
        (host->receivedData[4] & 0x0F) == ENET_PROTOCOL_COMMAND_DISCONNECT && c.peer != nullptr &&
        host->receivedAddress.host == c.peer->address.host &&
        host->receivedAddress.port == c.peer->address.port) {
        Log("ENet disconnect event pending\n");
        c.disconnectPending = true;
        // Returning 1 tells ENet the datagram was handled, so ENet does not process the disconnect
        // itself. disconnectPending records it instead.
        return 1;
    }
    return 0;
}

} // namespace

size_t TcpControlReply::missing() const
{
    // The header is filled first. Only after it is complete does the count come from the payload
    // size it announced.
    if (headerReceived_ < sizeof(header_)) {
        return sizeof(header_) - headerReceived_;
    }
    return payload_.size() - payloadReceived_;
}

uint8_t* TcpControlReply::next()
{
    // Returns where the next received bytes belong: inside the header until it is full, then
    // inside the payload.
    return headerReceived_ < sizeof(header_) ? header_ + headerReceived_ : payload_.data() + payloadReceived_;
}

void TcpControlReply::received(size_t count)
{
    // Clamps so that bytes beyond the current part are never counted. The header can therefore
    // never overrun its size.
    count = std::min(count, missing());
    if (headerReceived_ < sizeof(header_)) {
        headerReceived_ += count;
        if (headerReceived_ == sizeof(header_)) {
            // The payload length is header bytes 2 and 3, little-endian. For example, bytes 0x10
            // 0x00 size the payload to 16 bytes.
            payload_.resize((size_t)(header_[2] | (header_[3] << 8)));
        }
        return;
    }
    payloadReceived_ += count;
}

uint16_t TcpControlReply::type() const
{
    // The reply type is header bytes 0 and 1, little-endian.
    return (uint16_t)(header_[0] | (header_[1] << 8));
}

namespace control_stream {

int sendMessage(uint16_t type, const uint8_t* payload, size_t length, uint8_t channel, uint32_t flags,
                bool moreData)
{
    std::unique_lock<std::mutex> held(s_control.lock);
    // The TCP path ignores channel, flags and moreData. Every message there is a full
    // send-and-reply transaction.
    if (s_control.tcp) {
        return s_control.tcpSocket == INVALID_SOCKET ? -1 : transactTcpLocked(type, payload, length);
    }
    return sendEnetLocked(held, type, payload, length, channel, flags, moreData);
}

int sendTransaction(uint16_t type, const std::vector<uint8_t>& payload, uint8_t channel)
{
    // Always reliable and never batched, so an ENet send is flushed and waited on before this
    // returns.
    return sendMessage(type, payload.data(), payload.size(), channel, ENET_PACKET_FLAG_RELIABLE, false);
}

int socketErrorOr(int fallback)
{
    int error = lastSocketError();
    return error != 0 ? error : fallback;
}

void releaseTransports()
{
    ControlState& c = s_control;
    std::lock_guard<std::mutex> guard(c.lock);
    // enet_host_destroy also frees the peers the host owns, so peer is cleared along with host.
    if (c.host != nullptr) {
        enet_host_destroy(c.host);
        c.host = nullptr;
        c.peer = nullptr;
    }
    // The exchange leaves INVALID_SOCKET behind, so a later call or a racing stop sees no socket
    // to use.
    closeSocket(c.tcpSocket.exchange(INVALID_SOCKET));
}

int connectEnet()
{
    ControlState& c = s_control;
    ConnectionState& conn = g_connection;
    ENetAddress address;
    // An address that cannot be converted to an ENet address fails before any host is created.
    if (!enetAddressFromSocketAddress(&conn.remoteAddress, conn.controlPort, "The control stream",
                                      &address)) {
        return SOCKERR_ADDRESS_FAMILY;
    }

    std::unique_lock<std::mutex> held(c.lock);
    // The host binds to the configured local address when one was set, otherwise to none.
    c.host =
        createEnetClientHost(conn.localAddressLength > 0 ? &conn.localAddress : nullptr, kControlChannels);
    if (c.host == nullptr) {
        Log("Failed to create ENet host\n");
        return -1;
    }
    // The interceptor is installed before connecting, so a disconnect from the peer is caught for
    // the whole session. A failed traffic-class mark is only logged.
    c.host->intercept = interceptDisconnect;
    c.interceptorInstalled = true;
    if (setSocketTrafficClass(c.host->socket, AF_INET, kControlTrafficClass) != 0) {
        Log("Failed to mark control stream traffic: %d\n", lastSocketError());
    }
    // On this and the later failures c.host stays set in s_control. releaseTransports is what
    // frees it.
    c.peer = enet_host_connect(c.host, &address, kControlChannels, conn.controlConnectData);
    if (c.peer == nullptr) {
        Log("Failed to establish ENet connection on UDP port %u: error %d\n", conn.controlPort, -1);
        return -1;
    }

    ENetEvent event;
    // The lock is held for the whole connect wait, up to kConnectTimeoutMs. A negative result is
    // an error or an interruption, zero is a time-out, and a positive result is one event.
    int result = serviceEnetHostInterruptible(c.host, &event, kConnectTimeoutMs);
    if (result < 0) {
        int error = lastSocketError();
        // An interruption is returned as its error code but not logged.
        if (error != STREAM_ERROR_INTERRUPTED) {
            Log("Failed to establish ENet connection on UDP port %u: error %d\n", conn.controlPort, error);
        }
        return error != 0 ? error : -1;
    }
    if (result == 0) {
        Log("Failed to establish ENet connection on UDP port %u: timed out\n", conn.controlPort);
        return SOCKERR_TIMED_OUT;
    }
    if (event.type != ENET_EVENT_TYPE_CONNECT) {
        Log("Failed to establish ENet connection on UDP port %u: unexpected event %d (error: %d)\n",
            conn.controlPort, (int)event.type, lastSocketError());
        // An unexpected receive event carries a packet that would otherwise leak.
        if (event.type == ENET_EVENT_TYPE_RECEIVE) {
            enet_packet_destroy(event.packet);
        }
        return -1;
    }
    enet_host_flush(c.host);
    // After connecting, the peer times out once 10 s pass without acknowledgement, with the
    // minimum and maximum timeouts both set to 10000 ms.
    enet_peer_timeout(c.peer, 2, 10000, 10000);
    return 0;
}

int connectTcp()
{
    ControlState& c = s_control;
    // The socket is published under the lock only after it has connected, so transactions never
    // see a half-set-up socket.
    SOCKET socket =
        connectTcpSocket(&g_connection.remoteAddress, g_connection.remoteAddressLength, kTcpControlPort, 10);
    if (socket == INVALID_SOCKET) {
        return socketErrorOr(-1);
    }
    enableNoDelay(socket);
    std::lock_guard<std::mutex> guard(c.lock);
    c.tcpSocket = socket;
    return 0;
}

void gracefulEnetDisconnect()
{
    ControlState& c = s_control;
    std::lock_guard<std::mutex> guard(c.lock);
    if (c.host == nullptr || c.peer == nullptr) {
        return;
    }
    // Removing the interceptor lets ENet itself process the host's disconnect reply and raise the
    // DISCONNECT event that ends the loop below.
    c.host->intercept = nullptr;
    if (c.peer->state != ENET_PEER_STATE_CONNECTED) {
        Log("ENet peer is already disconnected\n");
        enet_peer_disconnect_now(c.peer, 0);
        return;
    }
    // With nothing queued the disconnect goes out at once. Otherwise enet_peer_disconnect_later
    // lets queued commands go first.
    if (enet_list_empty(&c.peer->outgoingCommands)) {
        enet_peer_disconnect(c.peer, 0);
    } else {
        enet_peer_disconnect_later(c.peer, 0);
    }
    // Ignores the interrupted flag: stop always gives the host its chance to acknowledge.
    uint64_t deadline = monotonicMilliseconds() + 2000;
    for (;;) {
        uint64_t now = monotonicMilliseconds();
        if (now >= deadline) {
            Log("Timed out waiting for ENet peer to acknowledge disconnection\n");
            return;
        }
        ENetEvent event;
        // The host is serviced in slices of at most 100 ms, with the lock held throughout. Data
        // arriving meanwhile is destroyed unread.
        int result = enet_host_service(c.host, &event, (enet_uint32)std::min<uint64_t>(deadline - now, 100));
        if (result < 0) {
            Log("Failed to receive ENet peer disconnection acknowledgement: %d\n", setSocketErrorFromErrno());
            return;
        }
        if (result > 0 && event.type == ENET_EVENT_TYPE_RECEIVE) {
            enet_packet_destroy(event.packet);
        } else if (result > 0 && event.type == ENET_EVENT_TYPE_DISCONNECT) {
            Log("ENet peer acknowledged disconnection\n");
            return;
        }
    }
}

} // namespace control_stream
