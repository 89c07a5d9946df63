#pragma once

#include <QHostAddress>
#include <QString>

#include <cstdint>

// The two network probes the computer manager makes outside the host API: the STUN query for a
// host's WAN address and the port-blocking test. Both servers come from settings, so a test can point
// them at loopback or turn them off. Blocking; worker threads only.
namespace NetworkProbes {

// Settings key and default of the STUN server (an empty value turns the query off).
extern const char* const kStunServerKey;
// Settings key and default of the connection-test host (an empty value turns the test off).
extern const char* const kConnectionTestHostKey;

QString stunServer();
QString connectionTestHost();

// 0 with the reflexive IPv4 address in `wanAddress`, or a non-zero error.
int queryStunExternalIPv4(const QString& server, uint16_t port, QHostAddress& wanAddress);

// A bit mask of the blocked ports among `portFlags`, 0 when nothing is blocked, -1 when the test
// could not run.
int probeHostPorts(const QString& testHost, uint16_t referencePort, uint32_t portFlags);

} // namespace NetworkProbes
