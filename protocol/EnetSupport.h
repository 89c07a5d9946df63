// ENet helpers shared by the RTSP-over-ENet transport and the control stream. The caller serialises
// every call on one host (the control stream holds its ENet lock).
//
// Debian's libenet addresses peers by IPv4 only: hosts reached over IPv6 cannot use these transports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <enet/enet.h>
#include <enet/time.h>
#include <sys/socket.h>

// ENet hosts of the core announce this MTU in their connect command.
constexpr uint32_t kEnetMtu = 900;

// enet_initialize with ENet's memory served from free lists that keep what the stream has used, so a
// running stream's control traffic allocates nothing. Once per process, before any other ENet call.
int initializeEnetWithPooledMemory();

// Converts an address for ENet. False (with one log line naming `purpose`) when the address is not
// IPv4 or IPv4-mapped IPv6.
bool enetAddressFromSocketAddress(const struct sockaddr_storage* address, uint16_t port, const char* purpose,
                                  ENetAddress* enetAddress);

// A client host with one peer and the transport properties the host expects (MTU, buffers). Bound to
// localAddress (port 0) when given, so replies leave from the address the host contacted. nullptr on
// failure.
ENetHost* createEnetClientHost(const struct sockaddr_storage* localAddress, size_t channelLimit);

// Services the host for up to timeoutMs in slices of 100 ms, checking the interrupted flag before each
// slice. Returns > 0 with an event, 0 on time-out, < 0 on error or interruption (lastSocketError is
// then STREAM_ERROR_INTERRUPTED after "ENet wait interrupted\n").
int serviceEnetHostInterruptible(ENetHost* host, ENetEvent* event, uint32_t timeoutMs);
