// A host's RTSP reply as the handshake takes it: the received bytes decoded (plain, a raw encrypted
// frame, or a correctly encrypted frame around hostile text), then every field the start reads from
// it: the server port, the ping payload, the session id and the control connect data.
#include <protocol/AesGcmCipher.h>
#include <protocol/HostRepliesInternal.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

const unsigned char kKey[16] = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

// The frame the host would send for plain under kKey.
std::vector<unsigned char> sealAsHost(const uint8_t* plain, size_t length, unsigned int sequence)
{
    AesGcmCipher encryptor;
    std::vector<unsigned char> frame(kEncryptedRtspHeaderSize + length);
    if (!encryptor.initialize(true, kKey, 12)) {
        __builtin_trap();
    }
    const uint32_t word = (uint32_t)length | 0x80000000u;
    const unsigned char header[8] = {(unsigned char)(word >> 24),     (unsigned char)(word >> 16),
                                     (unsigned char)(word >> 8),      (unsigned char)word,
                                     (unsigned char)(sequence >> 24), (unsigned char)(sequence >> 16),
                                     (unsigned char)(sequence >> 8),  (unsigned char)sequence};
    memcpy(frame.data(), header, sizeof(header));
    unsigned char iv[12];
    encryptedRtspIv(sequence, true, iv);
    if (!encryptor.encrypt(iv, plain, length, frame.data() + kEncryptedRtspHeaderSize, frame.data() + 8)) {
        __builtin_trap();
    }
    return frame;
}

void readFields(const RtspMessage& response)
{
    const uint16_t port = rtspServerPort(response);
    const std::string* transport = response.header("Transport");
    if (port != 0 && (transport == nullptr || transport->find("server_port=") == std::string::npos)) {
        __builtin_trap();
    }
    char ping[17];
    memset(ping, 'x', sizeof(ping));
    rtspPingPayload(response, ping);
    const size_t pingLength = strnlen(ping, sizeof(ping));
    if (pingLength != 0 && pingLength != 16) {
        __builtin_trap();
    }
    std::string session;
    const RtspSessionCheck check = rtspSessionId(response, &session);
    if ((check == RTSP_SESSION_OK) != (!session.empty() && session.find(';') == std::string::npos)) {
        __builtin_trap();
    }
    if (check == RTSP_SESSION_MISSING && response.header("Session") != nullptr) {
        __builtin_trap();
    }
    (void)rtspConnectData(response);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const uint8_t mode = data[0] % 3;
    data++;
    size--;

    RtspMessage response;
    bool decoded = false;
    if (mode == 0) {
        decoded = decodeRtspReply(data, size, nullptr, &response);
    } else {
        AesGcmCipher decryptor;
        if (!decryptor.initialize(false, kKey, 12)) {
            __builtin_trap();
        }
        if (mode == 1) {
            decoded = decodeRtspReply(data, size, &decryptor, &response);
        } else {
            std::vector<unsigned char> frame = sealAsHost(data, size, (unsigned int)size * 2654435761u);
            decoded = decodeRtspReply(frame.data(), frame.size(), &decryptor, &response);
            RtspMessage plain;
            // The same text, sealed or not, reads the same.
            if (decoded != decodeRtspReply(data, size, nullptr, &plain)) {
                __builtin_trap();
            }
        }
    }
    if (decoded) {
        if (response.isRequest || response.headers.size() > kMaxRtspHeaders) {
            __builtin_trap();
        }
        readFields(response);
    }
    return 0;
}
