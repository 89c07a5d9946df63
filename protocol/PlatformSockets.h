// Socket helpers of the protocol core (Linux). Reentrant; every failure is logged through the
// connection's log callback and leaves a Winsock-numbered error in the calling thread's socket error
// slot (lastSocketError), because those numbers are what the core reports to the session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <poll.h>
#include <sys/socket.h>

using SOCKET = int;
constexpr SOCKET INVALID_SOCKET = -1;

// Winsock error numbers as the session sees them.
constexpr int SOCKERR_INTERRUPTED = 10004;
constexpr int SOCKERR_WOULD_BLOCK = 10035;
constexpr int SOCKERR_MESSAGE_SIZE = 10040;
constexpr int SOCKERR_ADDRESS_FAMILY = 10047;
constexpr int SOCKERR_CONNECTION_RESET = 10054;
constexpr int SOCKERR_TIMED_OUT = 10060;
constexpr int SOCKERR_CONNECTION_REFUSED = 10061;

// The Winsock number for an errno value (values without a counterpart pass through).
int winsockErrorFromErrno(int error);
// The Winsock number for a getaddrinfo result.
int winsockErrorFromResolver(int result);

// The error left by the last failing helper (or system call mapped through setSocketErrorFromErrno)
// on this thread.
int lastSocketError();
void setLastSocketError(int error);
// Stores winsockErrorFromErrno(errno) and returns it.
int setSocketErrorFromErrno();

void closeSocket(SOCKET socket);
// Wakes a thread blocked on the socket (both directions).
void shutdownTcpSocket(SOCKET socket);
int enableNoDelay(SOCKET socket);
// SO_RCVTIMEO; 0 or the socket error.
int setRecvTimeout(SOCKET socket, int milliseconds);
// IP_TOS / IPV6_TCLASS with the DSCP in the upper six bits and the ECN codepoint in the lower two.
int setSocketTrafficClass(SOCKET socket, int family, int trafficClass);

// Sets the receive buffer as close to the request as the system grants: SO_RCVBUFFORCE first (works
// with CAP_NET_ADMIN), else SO_RCVBUF, reading back what the kernel granted (Linux silently caps the
// request) and settling on the largest value, in 16384-byte steps down from the request, that it
// grants. Returns the granted size, or 0 when nothing at or above 32768 was granted.
int setReceiveBufferSize(SOCKET socket, int requestedBytes);

SOCKET bindUdpSocket(int family, const struct sockaddr_storage* localAddress, socklen_t addressLength,
                     int receiveBufferSize);
// A connected blocking socket, or INVALID_SOCKET with the error in lastSocketError.
SOCKET connectTcpSocket(const struct sockaddr_storage* address, socklen_t addressLength, unsigned short port,
                        int timeoutSeconds);
// poll() with a negative time-out waiting for ever. Returns ready count, 0 on time-out, negative on
// error (error in lastSocketError).
int pollSockets(struct pollfd* entries, int count, int timeoutMs);
// Byte count, 0 when nothing was received yet, negative on error.
int recvUdpSocket(SOCKET socket, char* buffer, int size, bool useWait);
// 0 or an error (resolver or socket error number, or -1).
int resolveHostAddress(const char* host, int family, int tcpTestPort, struct sockaddr_storage* address,
                       socklen_t* addressLength);
// As resolveHostAddress, but the reachability test runs even for a single address.
int resolveHostAddressWithForcedTest(const char* host, int family, int tcpTestPort,
                                     struct sockaddr_storage* address, socklen_t* addressLength);
bool isNat64HostAddress(const struct sockaddr_storage* address);
// Numeric text; IPv6 in brackets. Returns false when it does not fit.
bool formatAddressForUrl(const struct sockaddr_storage* address, char* text, size_t size);
// Numeric text without brackets.
bool formatAddressNumeric(const struct sockaddr_storage* address, char* text, size_t size);
void setAddressPort(struct sockaddr_storage* address, unsigned short port);
// True for IPv4, and for IPv6 that maps an IPv4 address (then ipv4 receives it in network order).
bool addressAsIpv4(const struct sockaddr_storage* address, uint32_t* ipv4);
