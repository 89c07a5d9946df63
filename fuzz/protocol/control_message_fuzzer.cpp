// Control packets as the host sends them. The first byte picks the path: the encrypted stream's frame
// checks and decryption, a correctly encrypted frame around hostile plaintext (the checks after
// decryption), or a plain packet; every message that passes is interpreted by each generation.
#include <protocol/AesGcmCipher.h>
#include <protocol/ControlMessages.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

const unsigned char kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

void interpret(const ControlMessageView& view)
{
    if (view.length > 0 && view.payload == nullptr) {
        __builtin_trap();
    }
    for (ControlGeneration generation :
         {CONTROL_GEN_3, CONTROL_GEN_4, CONTROL_GEN_5, CONTROL_GEN_7, CONTROL_GEN_7_ENCRYPTED}) {
        HostMessage message = parseHostMessage(generation, true, view);
        if (message.kind == HOST_MESSAGE_TERMINATION) {
            (void)terminationCodeForReason(message.terminationReason, message.terminationReason32, true);
        }
        (void)parseHostMessage(generation, false, view);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const uint8_t mode = data[0] % 3;
    const bool v2 = (data[0] & 0x80) != 0;
    data++;
    size--;

    ControlMessageView view;
    std::vector<uint8_t> plain;
    if (mode == 0) {
        AesGcmCipher decryptor;
        decryptor.initialize(false, kKey, controlIvLength(v2));
        if (decryptControlPacket(decryptor, v2, data, size, &plain, &view)) {
            interpret(view);
        }
    } else if (mode == 1) {
        // Seal the input as the plaintext of a host message, so the inner type/length checks run on
        // hostile bytes after a successful decryption.
        AesGcmCipher encryptor;
        AesGcmCipher decryptor;
        encryptor.initialize(true, kKey, controlIvLength(v2));
        decryptor.initialize(false, kKey, controlIvLength(v2));
        if (size > 0xFFFF - 24) {
            return 0;
        }
        std::vector<uint8_t> frame(24 + size);
        uint16_t total = (uint16_t)(20 + size);
        frame[0] = 0x01;
        frame[2] = (uint8_t)total;
        frame[3] = (uint8_t)(total >> 8);
        uint8_t iv[16];
        controlIv(0, v2, true, iv);
        if (!encryptor.encrypt(iv, data, size, frame.data() + 24, frame.data() + 8)) {
            return 0;
        }
        if (decryptControlPacket(decryptor, v2, frame.data(), frame.size(), &plain, &view)) {
            interpret(view);
        }
    } else {
        if (parsePlainControlPacket(data, size, &view)) {
            interpret(view);
        }
    }
    return 0;
}
