// Which of a host's well-known ports the client cannot reach, tested against a connection-test host
// that answers on the same ports. Runs on the caller's thread with its own sockets.
#include "ConnectionState.h"
#include "Platform.h"
#include "PlatformSockets.h"
#include "StreamProtocol.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <vector>

namespace {

// The flag mask has 32 bits. Bits below kFirstUdpBit are treated as TCP ports and the rest as UDP,
// both when formatting and when probing.
constexpr int kFlagBits = 32;
constexpr int kFirstUdpBit = 8;
// Each UDP probe sends three datagrams 50 ms apart, so losing one does not fail the port. Each
// poll round then waits up to kWaitMs.
constexpr int kUdpSends = 3;
constexpr int kUdpSendSpacingMs = 50;
constexpr int kWaitMs = 3000;

// 1040 bytes: the name, its terminator, then zeros.
constexpr char kTestName[] = "vantorell-ctest";
// Size of every UDP test datagram, and also of the buffer that receives the reply.
constexpr size_t kTestDatagramLength = 1040;

// One port under test. bit indexes the flag mask, and the socket is closed by closeAll. pending
// stays true until the port answers, its probe fails to start, or an event arrives.
struct PortProbe
{
    int bit;
    unsigned short port;
    bool udp;
    SOCKET socket;
    bool pending;
};

// Non-blocking, so TCP connects return at once and UDP reads never wait.
bool makeNonBlocking(SOCKET socket)
{
    int flags = fcntl(socket, F_GETFL, 0);
    return flags >= 0 && fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Starts the probe of one port; false when it already failed.
bool startProbe(PortProbe& probe, const struct sockaddr_storage& host, socklen_t hostLength,
                const std::vector<uint8_t>& datagram)
{
    struct sockaddr_storage target = host;
    setAddressPort(&target, probe.port);
    if (probe.udp) {
        // Connected, so only the test host's answer from that port counts and an ICMP refusal ends the
        // wait at once instead of after the time-out.
        if (connect(probe.socket, (struct sockaddr*)&target, hostLength) < 0) {
            Log("Failed to send test packet to UDP %u: %d\n", probe.port, setSocketErrorFromErrno());
            return false;
        }
        // The two sleeps block the caller for 100 ms per UDP port before the next probe starts.
        for (int i = 0; i < kUdpSends; i++) {
            if (i > 0) {
                sleepMilliseconds(kUdpSendSpacingMs);
            }
            if (send(probe.socket, datagram.data(), datagram.size(), 0) < 0) {
                Log("Failed to send test packet to UDP %u: %d\n", probe.port, setSocketErrorFromErrno());
                return false;
            }
        }
        return true;
    }
    // A non-blocking connect normally reports EINPROGRESS. The outcome is read later in
    // finishProbe.
    if (connect(probe.socket, (struct sockaddr*)&target, hostLength) < 0 && errno != EINPROGRESS &&
        errno != EWOULDBLOCK) {
        Log("Failed to start async connect to TCP %u: %d\n", probe.port, setSocketErrorFromErrno());
        return false;
    }
    return true;
}

// True when the ready socket shows the port answering.
bool finishProbe(const PortProbe& probe, short events)
{
    // Any datagram read from the connected port counts as success, and its content is not checked.
    // A recv error fails the port.
    if (probe.udp) {
        char reply[kTestDatagramLength];
        ssize_t received = recv(probe.socket, reply, sizeof(reply), MSG_DONTWAIT);
        if (received >= 0) {
            Log("UDP port %u test successful\n", probe.port);
            return true;
        }
        Log("UDP port %u test failed: %d\n", probe.port, setSocketErrorFromErrno());
        return false;
    }
    // As in connectTcpSocket, SO_ERROR gives the connect outcome. POLLERR or POLLHUP with no
    // stored error still fails and is logged as -1.
    int pending = 0;
    socklen_t length = sizeof(pending);
    if (getsockopt(probe.socket, SOL_SOCKET, SO_ERROR, &pending, &length) < 0) {
        pending = errno;
    }
    if (pending == 0 && (events & (POLLERR | POLLHUP)) == 0) {
        Log("TCP port %u test successful\n", probe.port);
        return true;
    }
    Log("TCP port %u test failed: %d\n", probe.port, pending != 0 ? winsockErrorFromErrno(pending) : -1);
    return false;
}

} // namespace

// Returns the ports whose blocking could explain a failure at the given stage. That is three ports
// for the handshake stage, one for the start of the control stream, and none for any other stage.
extern "C" unsigned int portsToTestForStage(int stage)
{
    switch (stage) {
    case STAGE_RTSP_HANDSHAKE:
        return (1u << ML_PORT_INDEX_TCP_48010) | (1u << ML_PORT_INDEX_UDP_48000) |
               (1u << ML_PORT_INDEX_UDP_48010);
    case STAGE_CONTROL_STREAM_START:
        return 1u << ML_PORT_INDEX_UDP_47999;
    default:
        return 0;
    }
}

// Only the no-video-traffic termination asks for ports to be tested.
extern "C" unsigned int portsToTestForTermination(int errorCode)
{
    if (errorCode == TERMINATED_NO_VIDEO_TRAFFIC) {
        return (1u << ML_PORT_INDEX_UDP_47998) | (1u << ML_PORT_INDEX_UDP_48000);
    }
    return 0;
}

// Returns 0 for any index that has no port listed here.
extern "C" unsigned short portNumberForFlagIndex(int bit)
{
    switch (bit) {
    case ML_PORT_INDEX_TCP_47984:
        return 47984;
    case ML_PORT_INDEX_TCP_47989:
        return 47989;
    case ML_PORT_INDEX_TCP_48010:
        return 48010;
    case ML_PORT_INDEX_UDP_47998:
        return 47998;
    case ML_PORT_INDEX_UDP_47999:
        return 47999;
    case ML_PORT_INDEX_UDP_48000:
        return 48000;
    case ML_PORT_INDEX_UDP_48010:
        return 48010;
    default:
        return 0;
    }
}

// Writes one entry per set bit in bit order, each as its protocol label and port, such as "TCP
// 48010". Entries are joined by separator, or by nothing when separator is null. A TCP bit
// followed by a UDP bit with ", " gives "TCP 48010, UDP 48000".
extern "C" void formatPortFlags(unsigned int flags, const char* separator, char* buffer, int size)
{
    if (buffer == nullptr || size <= 0) {
        return;
    }
    buffer[0] = '\0';
    int used = 0;
    bool first = true;
    for (int bit = 0; bit < kFlagBits; bit++) {
        if ((flags & (1u << bit)) == 0) {
            continue;
        }
        int written = snprintf(buffer + used, (size_t)(size - used), "%s%s %u",
                               first || separator == nullptr ? "" : separator,
                               bit >= kFirstUdpBit ? "UDP" : "TCP", portNumberForFlagIndex(bit));
        first = false;
        // A negative or truncated write ends the list before used can pass size.
        if (written < 0 || written >= size - used) {
            // snprintf kept what fit, terminated.
            return;
        }
        used += written;
    }
}

// Returns the subset of flags whose ports did not answer, or 0 when nothing was asked. Returns -1
// when the test host cannot be resolved or reached on referencePort, a socket cannot be made, or
// polling fails.
extern "C" int probeHostPorts(const char* testHost, unsigned short referencePort, unsigned int flags)
{
    // Bits outside ML_PORT_FLAG_ALL are dropped, so they are neither probed nor reported.
    flags &= ML_PORT_FLAG_ALL;
    if (flags == 0) {
        return 0;
    }
    // The socket library needs no start-up on this platform.
    struct sockaddr_storage host;
    socklen_t hostLength = 0;
    // The forced TCP test on referencePort picks an address of the test host that actually
    // answers. A null host is passed as an empty name.
    if (resolveHostAddressWithForcedTest(testHost != nullptr ? testHost : "", AF_UNSPEC, referencePort, &host,
                                         &hostLength) != 0) {
        return -1;
    }

    // One zero-filled datagram carrying the name is built once and shared by every UDP probe.
    std::vector<uint8_t> datagram(kTestDatagramLength, 0);
    memcpy(datagram.data(), kTestName, sizeof(kTestName) - 1);

    std::vector<PortProbe> probes;
    auto closeAll = [&]() {
        for (PortProbe& probe : probes) {
            closeSocket(probe.socket);
        }
    };
    // Every requested port starts out failed, and its bit is cleared only when its probe answers.
    // Ports still pending at a time-out therefore stay failed.
    unsigned int failed = flags;
    for (int bit = 0; bit < kFlagBits; bit++) {
        if ((flags & (1u << bit)) == 0) {
            continue;
        }
        PortProbe probe;
        probe.bit = bit;
        probe.port = portNumberForFlagIndex(bit);
        probe.udp = bit >= kFirstUdpBit;
        probe.pending = true;
        probe.socket = socket(host.ss_family, (probe.udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC,
                              probe.udp ? IPPROTO_UDP : IPPROTO_TCP);
        // On failure, every socket made so far is closed. closeSocket ignores the INVALID_SOCKET
        // of a failed socket() call.
        if (probe.socket < 0 || !makeNonBlocking(probe.socket)) {
            int error = setSocketErrorFromErrno();
            Log("socket() failed: %d\n", error);
            Log("Failed to create socket: %d\n", error);
            closeSocket(probe.socket);
            closeAll();
            return -1;
        }
        probes.push_back(probe);
        // A probe that failed to start stays in the list so its socket gets closed. It is never
        // polled, and its bit stays failed.
        if (!startProbe(probes.back(), host, hostLength, datagram)) {
            probes.back().pending = false;
        }
    }

    // Each round rebuilds the poll set from the probes still pending, and waiting[i] pairs entry i
    // with its probe.
    for (;;) {
        std::vector<struct pollfd> entries;
        std::vector<PortProbe*> waiting;
        for (PortProbe& probe : probes) {
            if (probe.pending) {
                entries.push_back({probe.socket, (short)(probe.udp ? POLLIN : POLLOUT), 0});
                waiting.push_back(&probe);
            }
        }
        if (entries.empty()) {
            break;
        }
        int ready = pollSockets(entries.data(), (int)entries.size(), kWaitMs);
        if (ready < 0) {
            Log("pollSockets() failed: %d\n", lastSocketError());
            closeAll();
            return -1;
        }
        // A round with no events ends the test, leaving every pending port failed.
        if (ready == 0) {
            Log("Connection timed out after %d seconds\n", kWaitMs / 1000);
            break;
        }
        for (size_t i = 0; i < entries.size(); i++) {
            if (entries[i].revents == 0) {
                continue;
            }
            // Any event ends a probe, whether it succeeded or not, so it is not polled again.
            PortProbe& probe = *waiting[i];
            probe.pending = false;
            if (finishProbe(probe, entries[i].revents)) {
                failed &= ~(1u << probe.bit);
            }
        }
    }
    closeAll();
    return (int)failed;
}
