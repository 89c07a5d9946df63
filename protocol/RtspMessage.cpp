/*
 * Builds and parses RTSP 1.0 text messages and checks the binary header of encrypted RTSP frames.
 * Parsing walks a bounded string_view one line at a time. The first line decides between request
 * and reply. Each header line goes through setHeader, so a repeated name replaces the earlier
 * value in place. CSeq is read into sequenceNumber only after the empty line ends the headers.
 * Serializing writes the same shape back with the headers in stored order. The encrypted helpers
 * only validate the 24-byte header and build the IV; they do no decryption themselves.
 */
#include "RtspMessage.h"

#include <cstdint>
#include <cstring>
#include <strings.h>

namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b)
{
    // The sizes are compared first, so strncasecmp reads exactly size() bytes of each view and
    // needs no terminator.
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// A positive (or, when allowZero, non-negative) decimal without sign or trailing text, below 10^9.
bool parseDecimal(std::string_view text, bool allowZero, int* value)
{
    // At most nine digits keeps the result below 10^9, which is under INT_MAX, so the accumulation
    // cannot overflow. "007" parses as 7, and "0" passes only with allowZero.
    if (text.empty() || text.size() > 9) {
        return false;
    }
    int result = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        result = result * 10 + (c - '0');
    }
    if (result == 0 && !allowZero) {
        return false;
    }
    *value = result;
    return true;
}

// Splits the next line off `rest` (ending in LF, with an optional CR before it). False when no line end
// remains.
bool nextLine(std::string_view* rest, std::string_view* line)
{
    // A trailing line without LF is never returned, which is how parseRtspMessage detects headers
    // that are not closed by an empty line.
    size_t end = rest->find('\n');
    if (end == std::string_view::npos) {
        return false;
    }
    std::string_view found = rest->substr(0, end);
    if (!found.empty() && found.back() == '\r') {
        found.remove_suffix(1);
    }
    *line = found;
    rest->remove_prefix(end + 1);
    return true;
}

} // namespace

void RtspMessage::setHeader(std::string_view name, std::string_view value)
{
    // This is a linear case-insensitive search, so parsing cost grows with the header count that
    // kMaxRtspHeaders bounds.
    for (RtspHeader& existing : headers) {
        if (equalsIgnoreCase(existing.name, name)) {
            existing.value.assign(value);
            return;
        }
    }
    headers.push_back(RtspHeader{std::string(name), std::string(value)});
}

const std::string* RtspMessage::header(std::string_view name) const
{
    for (const RtspHeader& existing : headers) {
        if (equalsIgnoreCase(existing.name, name)) {
            return &existing.value;
        }
    }
    return nullptr;
}

std::string serializeRtspMessage(const RtspMessage& message)
{
    std::string text;
    if (message.isRequest) {
        text += message.method + " " + message.target + " " + message.protocol + "\r\n";
    } else {
        text += message.protocol + " " + std::to_string(message.statusCode) + " " + message.reason + "\r\n";
    }
    for (const RtspHeader& header : message.headers) {
        text += header.name + ": " + header.value + "\r\n";
    }
    // The empty line closes the header block. The payload is appended raw, and no Content-Length
    // is added here.
    text += "\r\n";
    text += message.payload;
    return text;
}

bool parseRtspMessage(const char* data, size_t length, RtspMessage* message, const char** why)
{
    *message = RtspMessage();
    // A null data pointer is treated as empty input, so the parse fails with "no complete first
    // line".
    std::string_view rest(data, data == nullptr ? 0 : length);
    std::string_view line;
    if (!nextLine(&rest, &line)) {
        *why = "no complete first line";
        return false;
    }

    // Status line "RTSP/1.0 200 OK" or request line "OPTIONS rtsp://... RTSP/1.0".
    size_t firstSpace = line.find(' ');
    if (firstSpace == std::string_view::npos) {
        *why = "malformed first line";
        return false;
    }
    std::string_view first = line.substr(0, firstSpace);
    std::string_view afterFirst = line.substr(firstSpace + 1);
    size_t secondSpace = afterFirst.find(' ');
    // Without a second space, second holds the rest of the line and third is empty. A reply
    // "RTSP/1.0 200" then gets an empty reason, and a request fails as "unsupported protocol".
    std::string_view second = afterFirst.substr(0, secondSpace);
    std::string_view third =
        secondSpace == std::string_view::npos ? std::string_view() : afterFirst.substr(secondSpace + 1);
    // Only the exact token "RTSP/1.0" marks a reply; any other first token is taken as a request
    // method.
    if (first == "RTSP/1.0") {
        message->isRequest = false;
        message->protocol.assign(first);
        if (!parseDecimal(second, false, &message->statusCode)) {
            *why = "malformed status code";
            return false;
        }
        message->reason.assign(third);
    } else {
        message->isRequest = true;
        message->method.assign(first);
        message->target.assign(second);
        if (third != "RTSP/1.0") {
            *why = "unsupported protocol";
            return false;
        }
        message->protocol.assign(third);
    }

    for (;;) {
        if (!nextLine(&rest, &line)) {
            *why = "headers not terminated by an empty line";
            return false;
        }
        if (line.empty()) {
            break;
        }
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            *why = "header line without a colon";
            return false;
        }
        std::string_view name = trim(line.substr(0, colon));
        std::string_view value = trim(line.substr(colon + 1));
        if (name.empty()) {
            *why = "empty header name";
            return false;
        }
        // Hosts send about ten; each new name is looked up among the earlier ones.
        if (message->headers.size() >= kMaxRtspHeaders) {
            *why = "too many header lines";
            return false;
        }
        // Repeated names overwrite, so headers.size() counts distinct names. The limit check above
        // runs before the merge, so once 128 names are stored even a repeated name fails the
        // parse.
        message->setHeader(name, value);
    }

    // When CSeq is absent, sequenceNumber stays -1. A value of "0" is accepted.
    if (const std::string* cseq = message->header("CSeq")) {
        if (!parseDecimal(*cseq, true, &message->sequenceNumber)) {
            *why = "malformed CSeq";
            return false;
        }
    }
    // Everything after the empty line becomes the payload, including any bytes of a following
    // message.
    message->payload.assign(rest);
    return true;
}

EncryptedRtspCheck checkEncryptedRtspFrame(const unsigned char* data, size_t length,
                                           unsigned int* sequenceNumber, size_t* cipherLength)
{
    // A frame needs at least one ciphertext byte, so exactly 24 bytes counts as too small.
    if (length <= kEncryptedRtspHeaderSize) {
        return ENCRYPTED_RTSP_TOO_SMALL;
    }
    if ((data[0] & 0x80) == 0) {
        return ENCRYPTED_RTSP_NOT_ENCRYPTED;
    }
    // Bit 31 is masked off, so declared is at most 2^31-1 and the 64-bit sum cannot wrap. For
    // example, declared 100 needs 124 bytes: 120 received is partial and 130 is excess.
    uint32_t declared = ((uint32_t)(data[0] & 0x7F) << 24) | ((uint32_t)data[1] << 16) |
                        ((uint32_t)data[2] << 8) | (uint32_t)data[3];
    uint64_t needed = (uint64_t)declared + kEncryptedRtspHeaderSize;
    if (needed > length) {
        return ENCRYPTED_RTSP_PARTIAL;
    }
    if (needed < length) {
        return ENCRYPTED_RTSP_EXCESS_DATA;
    }
    *sequenceNumber =
        ((uint32_t)data[4] << 24) | ((uint32_t)data[5] << 16) | ((uint32_t)data[6] << 8) | (uint32_t)data[7];
    *cipherLength = declared;
    return ENCRYPTED_RTSP_OK;
}

const char* encryptedRtspCheckText(EncryptedRtspCheck check)
{
    switch (check) {
    case ENCRYPTED_RTSP_TOO_SMALL:
        return "RTSP encrypted header too small\n";
    case ENCRYPTED_RTSP_NOT_ENCRYPTED:
        return "Rejecting unencrypted RTSP message\n";
    case ENCRYPTED_RTSP_PARTIAL:
        return "Rejecting partial encrypted RTSP message\n";
    case ENCRYPTED_RTSP_EXCESS_DATA:
        return "Rejecting encrypted RTSP message with excess data\n";
    // ENCRYPTED_RTSP_OK falls here and gets the empty text.
    default:
        return "";
    }
}

void encryptedRtspIv(unsigned int sequenceNumber, bool fromHost, unsigned char iv[12])
{
    memset(iv, 0, 12);
    // For example, sequence 0x01020304 gives bytes 04 03 02 01, then six zeros, then 'C' or 'H'
    // and 'R'.
    iv[0] = (unsigned char)(sequenceNumber & 0xFF);
    iv[1] = (unsigned char)((sequenceNumber >> 8) & 0xFF);
    iv[2] = (unsigned char)((sequenceNumber >> 16) & 0xFF);
    iv[3] = (unsigned char)((sequenceNumber >> 24) & 0xFF);
    iv[10] = fromHost ? 'H' : 'C';
    iv[11] = 'R';
}
