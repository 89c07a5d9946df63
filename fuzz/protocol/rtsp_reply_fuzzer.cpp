// RTSP replies as the host sends them: the encrypted frame checks, then the message parser.
#include <protocol/RtspMessage.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    unsigned int sequence = 0;
    size_t cipherLength = 0;
    if (checkEncryptedRtspFrame(data, size, &sequence, &cipherLength) == ENCRYPTED_RTSP_OK &&
        cipherLength + 24 != size) {
        __builtin_trap();
    }
    RtspMessage message;
    const char* why = nullptr;
    if (parseRtspMessage(reinterpret_cast<const char*>(data), size, &message, &why)) {
        // Whatever parsed must serialise again without reading outside the message.
        (void)serializeRtspMessage(message);
        (void)message.header("Transport");
        (void)message.header("Session");
    }
    return 0;
}
