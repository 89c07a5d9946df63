#pragma once

#include <QHostAddress>
#include <QString>

#include <cstdint>

// The two network probes the computer manager makes outside the host API, the STUN query for a host's
// WAN address and the port-blocking test, with their servers taken from settings so a test can point
// them at loopback or turn them off (an empty value). Blocking; worker threads only.
namespace NetworkProbes {

// Settings keys of the STUN server and of the connection-test host.
extern const char* const kStunServerKey;
extern const char* const kConnectionTestHostKey;

QString stunServer();
QString connectionTestHost();

// 0 with the reflexive IPv4 address in `wanAddress`, or a non-zero error.
int queryStunExternalIPv4(const QString& server, uint16_t port, QHostAddress& wanAddress);

// A bit mask of the blocked ports among `portFlags`, 0 when nothing is blocked, -1 when the test
// could not run.
int probeHostPorts(const QString& testHost, uint16_t referencePort, uint32_t portFlags);

} // namespace NetworkProbes
