// RTSP 1.0 messages: the request the client sends and the reply it parses. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct RtspHeader
{
    std::string name;
    std::string value;
};

struct RtspMessage
{
    bool isRequest = true;
    std::string method; // requests
    std::string target; // requests
    std::string protocol = "RTSP/1.0";
    int statusCode = 0;      // replies
    std::string reason;      // replies
    int sequenceNumber = -1; // "CSeq", -1 when absent
    std::vector<RtspHeader> headers;
    std::string payload;

    // Names compare case-insensitively; an existing header keeps its place and takes the new value.
    void setHeader(std::string_view name, std::string_view value);
    // nullptr when absent.
    const std::string* header(std::string_view name) const;
};

// Request line, headers in order, empty line, payload.
std::string serializeRtspMessage(const RtspMessage& message);

// More header lines than this fail the parse.
constexpr size_t kMaxRtspHeaders = 128;

// Parses a status or request line, headers up to the first empty line (CRLF or LF) and the payload.
// The input need not be terminated; nothing outside [data, data + length) is read. Returns false
// (with the reason in *why, a fixed text) on malformed input.
bool parseRtspMessage(const char* data, size_t length, RtspMessage* message, const char** why);

// Encrypted RTSP framing: 4-byte big-endian length with bit 31 set, 4-byte big-endian sequence number,
// 16-byte GCM tag, ciphertext.
constexpr size_t kEncryptedRtspHeaderSize = 24;

enum EncryptedRtspCheck
{
    ENCRYPTED_RTSP_OK = 0,
    ENCRYPTED_RTSP_TOO_SMALL,
    ENCRYPTED_RTSP_NOT_ENCRYPTED,
    ENCRYPTED_RTSP_PARTIAL,
    ENCRYPTED_RTSP_EXCESS_DATA,
};

// Checks the frame's header against the received size, in the order the host's replies are judged.
// On success *sequenceNumber and *cipherLength describe the frame; the tag is at data + 8 and the
// ciphertext at data + 24.
EncryptedRtspCheck checkEncryptedRtspFrame(const unsigned char* data, size_t length,
                                           unsigned int* sequenceNumber, size_t* cipherLength);
// The fixed log text for a failed check.
const char* encryptedRtspCheckText(EncryptedRtspCheck check);

// The 12-byte IV of an encrypted RTSP message: sequence number little-endian, six zero bytes, then
// 'C','R' for client messages or 'H','R' for host messages.
void encryptedRtspIv(unsigned int sequenceNumber, bool fromHost, unsigned char iv[12]);
