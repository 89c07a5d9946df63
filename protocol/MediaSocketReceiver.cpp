/*
 * Receives datagrams from a media socket in batches with recvmmsg, keeps only untruncated ones
 * from the host's address, and sends the host periodic pings from the same socket. initialize must
 * run before receive. receive fills the caller's buffers, moves the kept ones to the front and
 * counts the others in m_Rejected. connectMediaSocket and runMediaPing take the host address from
 * g_connection and replace its port with the stream's port.
 */
#include "MediaSocketReceiver.h"

#include "ConnectionState.h"
#include "Platform.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>

void MediaSocketReceiver::initialize(SOCKET socket, const struct sockaddr_storage* host, const char* name,
                                     bool useWait)
{
    m_Socket = socket;
    m_Host = *host;
    m_Name = name;
    m_UseWait = useWait;
    // The foreign-source log line appears at most once per initialize, and the rejected count
    // restarts at zero.
    m_LoggedForeign = false;
    m_Rejected = 0;
}

bool MediaSocketReceiver::fromHost(const struct sockaddr_storage& source) const
{
    uint32_t hostV4 = 0;
    uint32_t sourceV4 = 0;
    // Ports are never compared, only addresses. An IPv4 pair is compared as 32-bit values when
    // addressAsIpv4 succeeds for both, two IPv6 addresses are compared byte by byte, and any other
    // mix counts as foreign.
    if (addressAsIpv4(&m_Host, &hostV4) && addressAsIpv4(&source, &sourceV4)) {
        return hostV4 == sourceV4;
    }
    if (m_Host.ss_family == AF_INET6 && source.ss_family == AF_INET6) {
        const struct sockaddr_in6* a = (const struct sockaddr_in6*)&m_Host;
        const struct sockaddr_in6* b = (const struct sockaddr_in6*)&source;
        return memcmp(&a->sin6_addr, &b->sin6_addr, sizeof(a->sin6_addr)) == 0;
    }
    return false;
}

int MediaSocketReceiver::receive(uint8_t** buffers, void** owners, int capacity, int count, int* lengths)
{
    // The batch arrays hold kMaxBatch entries on the stack, so a larger count is cut to 32.
    if (count > kMaxBatch) {
        count = kMaxBatch;
    }
    struct mmsghdr messages[kMaxBatch];
    struct iovec vectors[kMaxBatch];
    struct sockaddr_storage sources[kMaxBatch];
    for (int i = 0; i < count; i++) {
        vectors[i].iov_base = buffers[i];
        vectors[i].iov_len = (size_t)capacity;
        memset(&messages[i], 0, sizeof(messages[i]));
        messages[i].msg_hdr.msg_name = &sources[i];
        messages[i].msg_hdr.msg_namelen = sizeof(sources[i]);
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }

    int received;
    for (;;) {
        // With waiting on, poll gives up after 100 ms and its 0 or negative result is returned as
        // is, and recvmmsg then takes only what is already there. Without it, MSG_WAITFORONE
        // blocks for the first datagram and then also takes whatever else is waiting.
        if (m_UseWait) {
            struct pollfd entry = {m_Socket, POLLIN, 0};
            int ready = pollSockets(&entry, 1, 100);
            if (ready <= 0) {
                return ready;
            }
        }
        received =
            recvmmsg(m_Socket, messages, (unsigned)count, m_UseWait ? MSG_DONTWAIT : MSG_WAITFORONE, nullptr);
        if (received >= 0) {
            break;
        }
        if (errno == ECONNREFUSED || errno == ECONNRESET) {
            // A late ICMP error from one of our pings, not a failure of this socket.
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ETIMEDOUT) {
            return 0;
        }
        setSocketErrorFromErrno();
        return -1;
    }

    int accepted = 0;
    for (int i = 0; i < received; i++) {
        bool truncated = (messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
        if (!fromHost(sources[i]) || truncated) {
            // The receiving thread is the only writer, so a plain load and store replaces an
            // atomic increment. Truncated datagrams are counted but never logged.
            m_Rejected.store(m_Rejected.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            if (!truncated && !m_LoggedForeign) {
                m_LoggedForeign = true;
                char text[64] = "";
                formatAddressNumeric(&sources[i], text, sizeof(text));
                Log("Ignoring %s datagrams from %s, which is not the host\n", m_Name, text);
            }
            continue;
        }
        // Swapping keeps each buffer paired with its owner. Example: 3 received, the first
        // foreign: buffer 1 moves to slot 0, buffer 2 to slot 1, the foreign buffer ends in slot
        // 2, and 2 is returned.
        if (accepted != i) {
            uint8_t* buffer = buffers[accepted];
            buffers[accepted] = buffers[i];
            buffers[i] = buffer;
            void* owner = owners[accepted];
            owners[accepted] = owners[i];
            owners[i] = owner;
        }
        lengths[accepted] = (int)messages[i].msg_len;
        accepted++;
    }
    return accepted;
}

int connectMediaSocket(SOCKET socket, uint16_t port)
{
    const ConnectionState& c = g_connection;
    struct sockaddr_storage target = c.remoteAddress;
    setAddressPort(&target, port);
    if (connect(socket, (const struct sockaddr*)&target, c.remoteAddressLength) < 0) {
        int error = setSocketErrorFromErrno();
        Log("connect() of a media socket to port %u failed: %d\n", (unsigned)port, error);
        // An error value of 0 becomes -1, so a failure is never reported as 0.
        return error != 0 ? error : -1;
    }
    return 0;
}

void runMediaPing(SOCKET socket, uint16_t port, const char* payload, int intervalMs,
                  const std::atomic<bool>& stopping, const char* logName)
{
    const ConnectionState& c = g_connection;
    struct sockaddr_storage target = c.remoteAddress;
    setAddressPort(&target, port);
    // Only a payload of exactly 16 characters is used; any other length sends "PING". The counter
    // rises before each send, so the first ping carries 1, and 258 goes out as 00 00 01 02.
    bool withPayload = strlen(payload) == 16;
    uint32_t counter = 0;
    while (!stopping) {
        uint8_t ping[20];
        size_t length;
        if (withPayload) {
            counter++;
            memcpy(ping, payload, 16);
            ping[16] = (uint8_t)(counter >> 24);
            ping[17] = (uint8_t)(counter >> 16);
            ping[18] = (uint8_t)(counter >> 8);
            ping[19] = (uint8_t)counter;
            length = 20;
        } else {
            memcpy(ping, "PING", 4);
            length = 4;
        }
        if (sendto(socket, ping, length, 0, (const struct sockaddr*)&target, c.remoteAddressLength) < 0) {
            Log("%s: send() failed: %d\n", logName, setSocketErrorFromErrno());
        }
        // Sleeping in 50 ms steps notices stopping within about 50 ms, but rounds the interval up
        // to a multiple of 50: 120 ms waits 150 ms.
        for (int slept = 0; slept < intervalMs && !stopping; slept += 50) {
            sleepMilliseconds(50);
        }
    }
}
