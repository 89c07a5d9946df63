// Receiving on the media (video and audio) sockets: a batch of datagrams per system call, each kept
// only when it came from the host's address. Anyone on the path can send to the client's media ports;
// only the host's datagrams may reach the FEC queues. The sockets are connected to the host's port
// (connectMediaSocket), so the system already drops the others; the address check stays as a second
// line should a socket ever be used unconnected. Also the pings each media socket sends the host.
//
// Threads: one receiving thread per MediaSocketReceiver; runMediaPing on the stream's ping thread.
#pragma once

#include "PlatformSockets.h"

#include <atomic>
#include <cstdint>
#include <sys/socket.h>

class MediaSocketReceiver
{
public:
    static constexpr int kMaxBatch = 32;

    // name is the stream's name for the log ("video", "audio").
    void initialize(SOCKET socket, const struct sockaddr_storage* host, const char* name, bool useWait);

    // Receives up to count datagrams into buffers[i] (capacity bytes each). Returns how many were kept
    // (0 when none arrived within the socket's receive time-out), with their lengths in lengths[]:
    // datagrams from elsewhere and truncated ones are left out, and buffers[] and owners[] are
    // reordered together so the kept ones come first. A negative value on a socket error
    // (lastSocketError).
    int receive(uint8_t** buffers, void** owners, int capacity, int count, int* lengths);

    uint64_t rejectedDatagrams() const { return m_Rejected.load(std::memory_order_relaxed); }

private:
    bool fromHost(const struct sockaddr_storage& source) const;

    SOCKET m_Socket = INVALID_SOCKET;
    struct sockaddr_storage m_Host = {};
    const char* m_Name = "";
    bool m_UseWait = false;
    bool m_LoggedForeign = false;
    std::atomic<uint64_t> m_Rejected{0}; // written by the receiving thread only
};

// Connects a media socket to the host's address and the stream's port, so the system drops datagrams
// from any other address or port before they reach us. Returns 0 or the socket error.
int connectMediaSocket(SOCKET socket, uint16_t port);

// The ping thread's loop for a media stream: until `stopping`, every intervalMs, sends the host's
// `port` a ping from `socket` so the host learns where to send and the path stays open. The ping is
// the 16-character payload from the handshake followed by a big-endian counter, or "PING" when the
// host gave none. logName starts the log line of a failed send ("Audio Ping").
void runMediaPing(SOCKET socket, uint16_t port, const char* payload, int intervalMs,
                  const std::atomic<bool>& stopping, const char* logName);
