// Readers of what the host sends back during the start and on the TCP control connection, private to
// RtspHandshake.cpp and ControlTransport.cpp and exposed here only for their tests and fuzz targets.
// Pure functions and a plain state object; any thread.
#pragma once

#include "RtspMessage.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class AesGcmCipher;

// The whole reply as received: with a decryptor, an encrypted frame whose checks, decryption and
// plaintext must all pass; without, the plain text. False (logged) when the reply is unusable or is a
// request.
bool decodeRtspReply(const unsigned char* data, size_t length, AesGcmCipher* decryptor,
                     RtspMessage* response);

// The port after "server_port=" in the reply's "Transport" header (1 to 65535), or 0.
uint16_t rtspServerPort(const RtspMessage& response);

// The reply's "X-SS-Ping-Payload" when it is exactly 16 printable ASCII characters, else the empty
// string.
void rtspPingPayload(const RtspMessage& response, char payload[17]);

enum RtspSessionCheck
{
    RTSP_SESSION_OK = 0,
    RTSP_SESSION_MISSING,
    RTSP_SESSION_MALFORMED,
};

// The session id of a SETUP reply: the "Session" header up to its first ';', never empty when OK.
RtspSessionCheck rtspSessionId(const RtspMessage& response, std::string* sessionId);

// The value of "X-SS-Connect-Data" (decimal, 0x hexadecimal or 0 octal as the host writes it), 0 when
// absent.
uint32_t rtspConnectData(const RtspMessage& response);

// The reply to one TCP control transaction: a 4-byte header (type, then the payload length, both
// little-endian) and the payload, taken in whatever pieces the socket gives. Never read more than
// missing() bytes into next(): what follows belongs to no reply of ours.
class TcpControlReply
{
public:
    // Bytes still to come before the reply is whole; 0 once it is.
    size_t missing() const;
    // Where the next missing() bytes go.
    uint8_t* next();
    // count bytes (at most missing()) were written at next().
    void received(size_t count);
    bool complete() const { return missing() == 0; }
    uint16_t type() const;
    const std::vector<uint8_t>& payload() const { return payload_; }

private:
    uint8_t header_[4] = {};
    size_t headerReceived_ = 0;
    std::vector<uint8_t> payload_;
    size_t payloadReceived_ = 0;
};
