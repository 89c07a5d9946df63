/*
 * Wraps the Linux socket calls the protocol core needs and turns each failure into a
 * Winsock-numbered error that is kept per thread. Resolution runs through resolveInternal. When
 * there is a choice of addresses or a reason to doubt a lone IPv6 answer, it keeps the first
 * candidate that accepts a TCP connect on the test port, made through connectTcpSocket.
 * connectTcpSocket and recvUdpSocket wait through pollSockets, which retries after EINTR. Failing
 * helpers store their error with setLastSocketError or setSocketErrorFromErrno, so a caller must
 * read lastSocketError on the same thread before another helper overwrites it.
 */
#include "PlatformSockets.h"

#include "ConnectionState.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <unistd.h>

namespace {

// Per-thread slot behind lastSocketError. Because it is thread_local, connections running on
// different threads never overwrite each other's last failure.
thread_local int t_socketError = 0;

// setReceiveBufferSize lowers its request in multiples of this step. It gives up once the request
// falls below kSmallestReceiveBuffer.
constexpr int kReceiveBufferStep = 16384;
constexpr int kSmallestReceiveBuffer = 32768;

// Toggles only O_NONBLOCK and keeps the other status flags read with F_GETFL. Returns false when
// either fcntl call fails.
bool setNonBlocking(SOCKET socket, bool nonBlocking)
{
    int flags = fcntl(socket, F_GETFL, 0);
    if (flags < 0) {
        return false;
    }
    flags = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(socket, F_SETFL, flags) == 0;
}

// The private and shared ranges for which a NAT64 synthesis of an IPv4 literal is suspicious.
bool isPrivateIpv4Literal(const char* host)
{
    struct in_addr address;
    // Any host text that is not a dotted IPv4 literal, such as a name or IPv6 text, counts as not
    // private.
    if (inet_pton(AF_INET, host, &address) != 1) {
        return false;
    }
    uint32_t value = ntohl(address.s_addr);
    return (value & 0xFF000000u) == 0x0A000000u     // 10.0.0.0/8
           || (value & 0xFFF00000u) == 0xAC100000u  // 172.16.0.0/12
           || (value & 0xFFFF0000u) == 0xC0A80000u  // 192.168.0.0/16
           || (value & 0xFFFF0000u) == 0xA9FE0000u  // 169.254.0.0/16
           || (value & 0xFFC00000u) == 0x64400000u; // 100.64.0.0/10
}

// Copies one TCP address for host into the caller's storage. Returns 0, the mapped resolver error
// (also stored as the socket error), or -1. A test port of 0 disables the reachability test, so
// the first result wins.
int resolveInternal(const char* host, int family, int tcpTestPort, bool forceTest,
                    struct sockaddr_storage* address, socklen_t* addressLength)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    // AI_ADDRCONFIG drops address families for which the machine has no configured address.
    hints.ai_flags = AI_ADDRCONFIG;
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;

    struct addrinfo* results = nullptr;
    int result = getaddrinfo(host, nullptr, &hints, &results);
    if (result != 0) {
        int error = winsockErrorFromResolver(result);
        Log("getaddrinfo(%s) failed: %d\n", host, error);
        setLastSocketError(error);
        return error;
    }
    // Handles a resolver that reports success with an empty list. No socket error is stored in
    // this case.
    if (results == nullptr) {
        Log("getaddrinfo(%s) returned success without addresses\n", host);
        return -1;
    }

    // Treats the lone IPv6 answer as synthesized when no family was requested but the host text is
    // a private IPv4 literal. Such an address must then prove reachable before it is used.
    bool nat64Case = family == AF_UNSPEC && results->ai_next == nullptr && results->ai_family == AF_INET6 &&
                     isPrivateIpv4Literal(host);
    const struct addrinfo* chosen = nullptr;
    // The test needs a nonzero port and either several answers, the NAT64 case or a forced test.
    // Each candidate gets a 3-second TCP connect, tried in resolver order, and the first success
    // wins.
    if (tcpTestPort != 0 && (results->ai_next != nullptr || nat64Case || forceTest)) {
        for (const struct addrinfo* candidate = results; candidate != nullptr;
             candidate = candidate->ai_next) {
            // Skips entries whose address would overflow the copy below.
            if (candidate->ai_addrlen > sizeof(struct sockaddr_storage)) {
                continue;
            }
            struct sockaddr_storage candidateAddress;
            memset(&candidateAddress, 0, sizeof(candidateAddress));
            memcpy(&candidateAddress, candidate->ai_addr, candidate->ai_addrlen);
            SOCKET test =
                connectTcpSocket(&candidateAddress, candidate->ai_addrlen, (unsigned short)tcpTestPort, 3);
            if (test != INVALID_SOCKET) {
                // The test connection only proves reachability, so it is closed at once and only
                // the address is kept.
                closeSocket(test);
                chosen = candidate;
                break;
            }
        }
        if (chosen == nullptr) {
            freeaddrinfo(results);
            // Retries with AF_INET, which makes nat64Case false in the nested call, so the
            // recursion goes at most one level deep.
            if (nat64Case) {
                // The synthesized address does not answer: use the IPv4 literal itself.
                return resolveInternal(host, AF_INET, tcpTestPort, forceTest, address, addressLength);
            }
            Log("No working addresses found for host: %s\n", host);
            return -1;
        }
    } else {
        chosen = results;
    }

    // The untested branch did not check the length, so it is checked here before copying.
    if (chosen->ai_addrlen > sizeof(struct sockaddr_storage)) {
        freeaddrinfo(results);
        return -1;
    }
    // The storage is zeroed first so that bytes past ai_addrlen read as zero. For example, a
    // 16-byte IPv4 address leaves the rest of the 128-byte storage clear.
    memset(address, 0, sizeof(*address));
    memcpy(address, chosen->ai_addr, chosen->ai_addrlen);
    *addressLength = chosen->ai_addrlen;
    freeaddrinfo(results);
    return 0;
}

} // namespace

// Gives each listed errno value its Winsock number. EWOULDBLOCK, which equals EAGAIN on Linux,
// also lands on 10035, the value named SOCKERR_WOULD_BLOCK.
int winsockErrorFromErrno(int error)
{
    switch (error) {
    case EINTR:
        return 10004;
    case EBADF:
        return 10009;
    case EACCES:
        return 10013;
    case EFAULT:
        return 10014;
    case EINVAL:
        return 10022;
    case EMFILE:
        return 10024;
    case EAGAIN:
        return 10035;
    case EINPROGRESS:
        return 10036;
    case EALREADY:
        return 10037;
    case ENOTSOCK:
        return 10038;
    case EDESTADDRREQ:
        return 10039;
    case EMSGSIZE:
        return 10040;
    case EPROTOTYPE:
        return 10041;
    case ENOPROTOOPT:
        return 10042;
    case EPROTONOSUPPORT:
        return 10043;
    case EOPNOTSUPP:
        return 10045;
    case EAFNOSUPPORT:
        return 10047;
    case EADDRINUSE:
        return 10048;
    case EADDRNOTAVAIL:
        return 10049;
    case ENETDOWN:
        return 10050;
    case ENETUNREACH:
        return 10051;
    case ENETRESET:
        return 10052;
    case ECONNABORTED:
        return 10053;
    case ECONNRESET:
        return 10054;
    case ENOBUFS:
        return 10055;
    case EISCONN:
        return 10056;
    case ENOTCONN:
        return 10057;
    case ESHUTDOWN:
        return 10058;
    case ETIMEDOUT:
        return 10060;
    case ECONNREFUSED:
        return 10061;
    case ELOOP:
        return 10062;
    case ENAMETOOLONG:
        return 10063;
    case EHOSTDOWN:
        return 10064;
    case EHOSTUNREACH:
        return 10065;
    default:
        return error;
    }
}

// Folds getaddrinfo codes into Winsock resolver numbers. Any unlisted code gets the same number as
// EAI_FAIL.
int winsockErrorFromResolver(int result)
{
    switch (result) {
    case EAI_NONAME:
        return 11001; // WSAHOST_NOT_FOUND
    case EAI_AGAIN:
        return 11002; // WSATRY_AGAIN
    case EAI_FAIL:
        return 11003; // WSANO_RECOVERY
#ifdef EAI_NODATA
    case EAI_NODATA:
        return 11004; // WSANO_DATA
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
        return 11004;
#endif
    case EAI_FAMILY:
        // This is the value named SOCKERR_ADDRESS_FAMILY.
        return 10047;
    case EAI_SOCKTYPE:
        return 10044;
    case EAI_MEMORY:
        return 8; // WSA_NOT_ENOUGH_MEMORY
    case EAI_SYSTEM:
        // EAI_SYSTEM means the real cause is in errno, so it goes through the errno mapping.
        return winsockErrorFromErrno(errno);
    default:
        return 11003;
    }
}

int lastSocketError()
{
    return t_socketError;
}

void setLastSocketError(int error)
{
    t_socketError = error;
}

int setSocketErrorFromErrno()
{
    t_socketError = winsockErrorFromErrno(errno);
    return t_socketError;
}

void closeSocket(SOCKET socket)
{
    // INVALID_SOCKET is accepted and ignored, so cleanup paths may pass a socket that was never
    // opened.
    if (socket != INVALID_SOCKET) {
        close(socket);
    }
}

void shutdownTcpSocket(SOCKET socket)
{
    if (socket != INVALID_SOCKET) {
        // Only ends traffic in both directions; the descriptor stays open until closeSocket.
        shutdown(socket, SHUT_RDWR);
    }
}

int enableNoDelay(SOCKET socket)
{
    int on = 1;
    if (setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) < 0) {
        return setSocketErrorFromErrno();
    }
    return 0;
}

// Splits milliseconds into seconds and microseconds, so 2500 ms becomes 2 s plus 500000 µs. A
// value of 0 means receives never time out.
int setRecvTimeout(SOCKET socket, int milliseconds)
{
    struct timeval timeout;
    timeout.tv_sec = milliseconds / 1000;
    timeout.tv_usec = (milliseconds % 1000) * 1000;
    if (setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) < 0) {
        return setSocketErrorFromErrno();
    }
    return 0;
}

int setSocketTrafficClass(SOCKET socket, int family, int trafficClass)
{
    // The option level follows the family argument, not the socket, so the caller must pass the
    // socket's own family.
    int result = family == AF_INET6
                     ? setsockopt(socket, IPPROTO_IPV6, IPV6_TCLASS, &trafficClass, sizeof(trafficClass))
                     : setsockopt(socket, IPPROTO_IP, IP_TOS, &trafficClass, sizeof(trafficClass));
    if (result < 0) {
        return setSocketErrorFromErrno();
    }
    return 0;
}

int setReceiveBufferSize(SOCKET socket, int requestedBytes)
{
    // Reads back the effective size, halved. Returns 0 when the read fails, which counts as not
    // granted.
    auto granted = [socket]() {
        int value = 0;
        socklen_t length = sizeof(value);
        if (getsockopt(socket, SOL_SOCKET, SO_RCVBUF, &value, &length) < 0) {
            return 0;
        }
        // Linux reports twice the size it was asked for (the rest is its bookkeeping).
        return value / 2;
    };

    int request = requestedBytes;
    // Each round tries the privileged option first, then the ordinary one. It accepts the first
    // one whose read-back reaches the request.
    while (request >= kSmallestReceiveBuffer) {
        if (setsockopt(socket, SOL_SOCKET, SO_RCVBUFFORCE, &request, sizeof(request)) == 0 &&
            granted() >= request) {
            return request;
        }
        if (setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &request, sizeof(request)) == 0 &&
            granted() >= request) {
            return request;
        }
        // The kernel capped the request: go straight to the largest step at or below what it granted.
        int got = granted();
        // Example: the request is 262144 and the kernel grants 212992. Then steps = (49152 +
        // 16383) / 16384 = 3, and the next request is 212992. When the grant is unusable or not
        // below the request, the request drops by one step.
        int steps = got >= kSmallestReceiveBuffer && got < request
                        ? (request - got + kReceiveBufferStep - 1) / kReceiveBufferStep
                        : 1;
        request -= steps * kReceiveBufferStep;
    }
    // Reached once the request has fallen below 32768 without a grant. The current errno is mapped
    // if set; otherwise the message-size number is stored.
    setLastSocketError(errno != 0 ? winsockErrorFromErrno(errno) : SOCKERR_MESSAGE_SIZE);
    return 0;
}

// Binds a UDP socket to a system-chosen port. It uses the IP of localAddress when that address
// matches the family, else the family's wildcard address. The receive buffer is sized only when a
// size is given. Returns INVALID_SOCKET on failure.
SOCKET bindUdpSocket(int family, const struct sockaddr_storage* localAddress, socklen_t addressLength,
                     int receiveBufferSize)
{
    SOCKET s = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (s < 0) {
        Log("socket() failed: %d\n", setSocketErrorFromErrno());
        return INVALID_SOCKET;
    }

    struct sockaddr_storage bindAddress;
    socklen_t bindLength;
    memset(&bindAddress, 0, sizeof(bindAddress));
    // A local address of a different family is ignored in favour of the wildcard.
    if (localAddress != nullptr && addressLength > 0 && localAddress->ss_family == family) {
        memcpy(&bindAddress, localAddress, addressLength);
        bindLength = addressLength;
        // Only the IP is reused; port 0 lets the kernel choose the port.
        setAddressPort(&bindAddress, 0);
    } else {
        // Storage that is all zero except the family is the wildcard address with port 0.
        bindAddress.ss_family = (sa_family_t)family;
        bindLength = family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
    }
    if (bind(s, (struct sockaddr*)&bindAddress, bindLength) < 0) {
        // The bind error is stored again after closeSocket so that it remains what lastSocketError
        // reports.
        int error = setSocketErrorFromErrno();
        Log("bind() failed: %d\n", error);
        closeSocket(s);
        setLastSocketError(error);
        return INVALID_SOCKET;
    }

    // Linux never reports ICMP port-unreachable on an unconnected UDP socket, so there is nothing to
    // switch off here.

    if (receiveBufferSize != 0) {
        int granted = setReceiveBufferSize(s, receiveBufferSize);
        // A buffer that cannot be sized is only logged; the socket is still returned.
        if (granted == 0) {
            Log("Set rcv buffer size failed: %d\n", lastSocketError());
        } else if (granted != receiveBufferSize) {
            Log("Receive buffer size: requested %d bytes, granted %d bytes\n", receiveBufferSize, granted);
        }
    }
    return s;
}

// Starts a non-blocking connect, polls for writability until the deadline, then reads SO_ERROR for
// the outcome. The socket is switched back to blocking mode before it is returned.
SOCKET connectTcpSocket(const struct sockaddr_storage* address, socklen_t addressLength, unsigned short port,
                        int timeoutSeconds)
{
    SOCKET s = socket(address->ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s < 0) {
        Log("socket() failed: %d\n", setSocketErrorFromErrno());
        return INVALID_SOCKET;
    }
    setNonBlocking(s, true);

    // Turns off path MTU discovery on the connection. A failure to set the option is logged and is
    // not fatal.
    int dont = IP_PMTUDISC_DONT;
    if (address->ss_family == AF_INET6) {
        if (setsockopt(s, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &dont, sizeof(dont)) < 0) {
            Log("setsockopt(IPV6_MTU_DISCOVER, IP_PMTUDISC_DONT) failed: %d\n", setSocketErrorFromErrno());
        }
    } else {
        if (setsockopt(s, IPPROTO_IP, IP_MTU_DISCOVER, &dont, sizeof(dont)) < 0) {
            Log("setsockopt(IP_MTU_DISCOVER, IP_PMTUDISC_DONT) failed: %d\n", setSocketErrorFromErrno());
        }
    }

    struct sockaddr_storage target;
    // Copies the whole storage, not just addressLength bytes, so the caller must pass a full
    // sockaddr_storage. The port is then overwritten.
    memcpy(&target, address, sizeof(target));
    setAddressPort(&target, port);
    // EINPROGRESS is the normal result of a non-blocking connect; only other errors fail at once.
    if (connect(s, (struct sockaddr*)&target, addressLength) < 0 && errno != EINPROGRESS &&
        errno != EWOULDBLOCK) {
        int error = setSocketErrorFromErrno();
        Log("connect() failed: %d\n", error);
        closeSocket(s);
        setLastSocketError(error);
        return INVALID_SOCKET;
    }

    struct pollfd entry;
    entry.fd = s;
    entry.events = POLLOUT;
    entry.revents = 0;
    // The time-out is given in seconds. The resolver's reachability test passes 3, which waits up
    // to 3000 ms.
    int ready = pollSockets(&entry, 1, timeoutSeconds * 1000);
    if (ready < 0) {
        int error = lastSocketError();
        Log("pollSockets() failed: %d\n", error);
        closeSocket(s);
        setLastSocketError(error);
        return INVALID_SOCKET;
    }
    if (ready == 0) {
        Log("Connection timed out after %d seconds (TCP port %u)\n", timeoutSeconds, port);
        closeSocket(s);
        setLastSocketError(SOCKERR_TIMED_OUT);
        return INVALID_SOCKET;
    }

    // Writability alone does not prove success, because SO_ERROR holds the connect result. POLLERR
    // or POLLHUP with no stored error is reported as -1.
    int pending = 0;
    socklen_t length = sizeof(pending);
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &pending, &length) < 0) {
        pending = errno;
    }
    int error = pending != 0 ? winsockErrorFromErrno(pending) : 0;
    if (error == 0 && (entry.revents & (POLLERR | POLLHUP)) != 0) {
        error = -1;
    }
    if (error != 0) {
        Log("connect() failed: %d\n", error);
        closeSocket(s);
        setLastSocketError(error);
        return INVALID_SOCKET;
    }

    // Restores blocking mode, since callers receive a blocking socket.
    setNonBlocking(s, false);
    return s;
}

// Each retry after EINTR restarts the full timeoutMs. Any negative value becomes -1, which waits
// without limit.
int pollSockets(struct pollfd* entries, int count, int timeoutMs)
{
    for (;;) {
        int result = poll(entries, (nfds_t)count, timeoutMs < 0 ? -1 : timeoutMs);
        if (result < 0 && errno == EINTR) {
            // A signal is not a socket event; the caller's deadline is approximate anyway.
            continue;
        }
        if (result < 0) {
            setSocketErrorFromErrno();
        }
        return result;
    }
}

// With useWait, it waits up to 100 ms for data, then reads without blocking. Without it, recv
// blocks, limited only by any SO_RCVTIMEO on the socket.
int recvUdpSocket(SOCKET socket, char* buffer, int size, bool useWait)
{
    for (;;) {
        if (useWait) {
            struct pollfd entry;
            entry.fd = socket;
            entry.events = POLLIN;
            entry.revents = 0;
            int ready = pollSockets(&entry, 1, 100);
            // 0 means the 100 ms passed with nothing to read. A negative value is a poll failure
            // whose error is already stored.
            if (ready <= 0) {
                return ready;
            }
        }
        ssize_t received = recv(socket, buffer, (size_t)size, useWait ? MSG_DONTWAIT : 0);
        if (received >= 0) {
            return (int)received;
        }
        if (errno == ECONNREFUSED || errno == ECONNRESET) {
            // A late ICMP error from an earlier send, not a failure of this socket.
            continue;
        }
        // A receive time-out from SO_RCVTIMEO appears as EAGAIN. It is reported, like an
        // interruption, as nothing received yet.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ETIMEDOUT) {
            return 0;
        }
        setSocketErrorFromErrno();
        return -1;
    }
}

int resolveHostAddress(const char* host, int family, int tcpTestPort, struct sockaddr_storage* address,
                       socklen_t* addressLength)
{
    return resolveInternal(host, family, tcpTestPort, false, address, addressLength);
}

int resolveHostAddressWithForcedTest(const char* host, int family, int tcpTestPort,
                                     struct sockaddr_storage* address, socklen_t* addressLength)
{
    // With forceTest, even a single resolved address must accept the TCP test. An unreachable host
    // therefore fails instead of being returned.
    return resolveInternal(host, family, tcpTestPort, true, address, addressLength);
}

// Resolves a name whose IPv6 answers are taken as synthesized and finds which prefix length embeds
// one of two known IPv4 addresses in an answer. Then checks that the given address matches that
// answer outside the embedded IPv4 bytes. Returns false for any non-IPv6 address.
bool isNat64HostAddress(const struct sockaddr_storage* address)
{
    if (address->ss_family != AF_INET6) {
        return false;
    }
    const uint8_t* host = ((const struct sockaddr_in6*)address)->sin6_addr.s6_addr;

    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_flags = AI_ADDRCONFIG;
    hints.ai_family = AF_INET6;
    struct addrinfo* results = nullptr;
    int result = getaddrinfo("ipv4only.arpa.", nullptr, &hints, &results);
    // A resolver failure is read as no NAT64 in the path, not as an error, and no socket error is
    // stored.
    if (result != 0) {
        Log("Client is not running in NAT64 environment (%d)\n", winsockErrorFromResolver(result));
        return false;
    }
    if (results == nullptr) {
        Log("getaddrinfo(ipv4only.arpa.) returned success without addresses\n");
        return false;
    }

    // These are the two addresses the name resolves to in IPv4. The prefix lengths are those at
    // which an answer may embed them.
    static const uint8_t wellKnown[2][4] = {{192, 0, 0, 170}, {192, 0, 0, 171}};
    static const int prefixBits[] = {32, 40, 48, 56, 64, 96};
    bool nat64 = false;
    for (const struct addrinfo* candidate = results; candidate != nullptr && !nat64;
         candidate = candidate->ai_next) {
        if (candidate->ai_family != AF_INET6 || candidate->ai_addrlen < sizeof(struct sockaddr_in6)) {
            continue;
        }
        const uint8_t* synthesized = ((const struct sockaddr_in6*)candidate->ai_addr)->sin6_addr.s6_addr;
        int matchedStart = -1;
        int matches = 0;
        for (int bits : prefixBits) {
            // RFC 6052: the embedded IPv4 address starts after the prefix, skipping byte 8 (bits 64-71).
            int positions[4];
            // Examples: for /96 the IPv4 bytes sit at 12-15; for /64 the start is 8, which is
            // skipped, giving 9-12; for /56 the positions are 7, 9, 10 and 11.
            int start = bits / 8;
            for (int i = 0, p = start; i < 4; i++, p++) {
                if (p == 8) {
                    p++;
                }
                positions[i] = p;
            }
            for (const auto& known : wellKnown) {
                bool same = true;
                for (int i = 0; i < 4; i++) {
                    same = same && synthesized[positions[i]] == known[i];
                }
                if (same) {
                    matches++;
                    matchedStart = start;
                }
            }
        }
        // Exactly one match across all prefix lengths and both addresses is required, so an answer
        // that fits more than one layout is ignored.
        if (matches != 1) {
            continue;
        }
        int positions[4];
        for (int i = 0, p = matchedStart; i < 4; i++, p++) {
            if (p == 8) {
                p++;
            }
            positions[i] = p;
        }
        // The address must equal the answer in the prefix bytes and in every byte after the last
        // embedded one. For /96 that means bytes 0-11 only. For /40 to /56, byte 8 lies between
        // the embedded bytes and is not compared.
        bool same = memcmp(host, synthesized, (size_t)matchedStart) == 0;
        for (int p = positions[3] + 1; p < 16 && same; p++) {
            same = host[p] == synthesized[p];
        }
        nat64 = same;
    }
    freeaddrinfo(results);
    return nat64;
}

// Returns false for any family other than IPv4 or IPv6, or when inet_ntop finds the buffer too
// small.
bool formatAddressNumeric(const struct sockaddr_storage* address, char* text, size_t size)
{
    if (address->ss_family == AF_INET6) {
        return inet_ntop(AF_INET6, &((const struct sockaddr_in6*)address)->sin6_addr, text,
                         (socklen_t)size) != nullptr;
    }
    if (address->ss_family == AF_INET) {
        return inet_ntop(AF_INET, &((const struct sockaddr_in*)address)->sin_addr, text, (socklen_t)size) !=
               nullptr;
    }
    return false;
}

bool formatAddressForUrl(const struct sockaddr_storage* address, char* text, size_t size)
{
    // INET6_ADDRSTRLEN holds the longest numeric IPv6 text, so the size limit that matters is the
    // caller's buffer.
    char numeric[INET6_ADDRSTRLEN];
    if (!formatAddressNumeric(address, numeric, sizeof(numeric))) {
        return false;
    }
    int written = address->ss_family == AF_INET6 ? snprintf(text, size, "[%s]", numeric)
                                                 : snprintf(text, size, "%s", numeric);
    // snprintf returns the length it needed, so a value at or above size means the text was
    // truncated. For example, "[::1]" needs a size of at least 6.
    return written > 0 && (size_t)written < size;
}

void setAddressPort(struct sockaddr_storage* address, unsigned short port)
{
    // Any family other than IPv6 is written as IPv4, so the family must already be set.
    if (address->ss_family == AF_INET6) {
        ((struct sockaddr_in6*)address)->sin6_port = htons(port);
    } else {
        ((struct sockaddr_in*)address)->sin_port = htons(port);
    }
}

// IPv4 is copied as stored, in network order. For a mapped IPv6 address, the last four bytes are
// the IPv4 address.
bool addressAsIpv4(const struct sockaddr_storage* address, uint32_t* ipv4)
{
    if (address->ss_family == AF_INET) {
        *ipv4 = ((const struct sockaddr_in*)address)->sin_addr.s_addr;
        return true;
    }
    if (address->ss_family == AF_INET6) {
        const struct in6_addr* v6 = &((const struct sockaddr_in6*)address)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(v6)) {
            memcpy(ipv4, &v6->s6_addr[12], 4);
            return true;
        }
    }
    return false;
}
