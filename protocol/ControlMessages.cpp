/*
 * Maps a host version to one of five control generations, looks up each message's type code for a
 * generation, and builds and parses control messages in their plain, TCP and encrypted wire forms.
 * Sending takes a type from controlMessageType and wraps the payload with one of the encode
 * functions. Receiving turns a packet into a ControlMessageView with parsePlainControlPacket or
 * decryptControlPacket, then parseHostMessage reads it into a HostMessage, and
 * terminationCodeForReason maps a termination reason to a code. Both directions of the encrypted
 * form share one layout: marker, 16-bit length, 32-bit sequence, 16-byte tag, then the ciphertext
 * of an inner type, length and payload. The IV comes from controlIv, built from the sequence and
 * the direction.
 */
#include "ControlMessages.h"

#include "AesGcmCipher.h"
#include "ByteCursor.h"
#include "ConnectionState.h"

#include <cstring>

namespace {

// Short alias so the table rows below stay readable; a cell holding it means that generation has
// no message for that role.
constexpr uint16_t N = kControlTypeNone;

// Rows: generation 3, 4, 5, 7, 7-encrypted. Columns: ControlRole.
constexpr uint16_t kTypes[5][ROLE_COUNT] = {
    {0x1407, 0x1410, 0x1404, 0x140c, 0x1417, N, N, N, N, N, N, N, N},
    {0x0606, 0x0609, 0x0604, 0x060a, 0x0611, N, N, N, N, N, N, N, N},
    {0x0305, 0x0307, 0x0301, 0x0201, 0x0204, 0x0207, N, N, N, N, N, N, N},
    {0x0305, 0x0307, 0x0301, 0x0201, 0x0204, 0x0206, 0x010b, 0x0100, 0x010e, N, N, N, N},
    {0x0302, 0x0307, 0x0301, 0x0201, 0x0204, 0x0206, 0x010b, 0x0109, 0x010e, 0x5500, 0x5501, 0x5502, 0x5503},
};

} // namespace

// Majors 3, 4 and 5 map directly. Every other major falls through to the version test, so a major
// of 6 or below 3 also yields CONTROL_GEN_7.
ControlGeneration controlGenerationFor(const HOST_VERSION& version)
{
    if (version.major == 3) {
        return CONTROL_GEN_3;
    }
    if (version.major == 4) {
        return CONTROL_GEN_4;
    }
    if (version.major == 5) {
        return CONTROL_GEN_5;
    }
    // Lexicographic test against 7.1.431. For example, 7.1.430 gives CONTROL_GEN_7, while 7.1.431
    // and 7.2.0 give CONTROL_GEN_7_ENCRYPTED.
    bool atLeast7_1_431 =
        version.major > 7 ||
        (version.major == 7 && (version.minor > 1 || (version.minor == 1 && version.build >= 431)));
    return atLeast7_1_431 ? CONTROL_GEN_7_ENCRYPTED : CONTROL_GEN_7;
}

// No range check: generation and role must be real enum values below ROLE_COUNT, or the read runs
// outside the table.
uint16_t controlMessageType(ControlGeneration generation, ControlRole role)
{
    return kTypes[generation][role];
}

std::vector<uint8_t> controlStartPayload(ControlGeneration generation, ControlRole role)
{
    // Start A is two zero bytes in every generation. idrThreadMain resends this same payload as
    // its IDR request on generations 3, 4 and 7-encrypted.
    if (role == ROLE_START_A) {
        return {0x00, 0x00};
    }
    // Only start B reaches here. Generation 3 sends 16 zero bytes with byte 12 set, and every
    // other generation sends a single zero byte.
    if (generation == CONTROL_GEN_3) {
        std::vector<uint8_t> payload(16, 0);
        payload[12] = 0x0a;
        return payload;
    }
    return {0x00};
}

std::vector<uint8_t> encodePlainControlMessage(uint16_t type, const uint8_t* payload, size_t length)
{
    // Two bytes of little-endian type come first. The length test keeps memcpy from running with a
    // possibly null payload when the message is empty.
    std::vector<uint8_t> out(2 + length);
    out[0] = (uint8_t)(type & 0xFF);
    out[1] = (uint8_t)(type >> 8);
    if (length > 0) {
        memcpy(out.data() + 2, payload, length);
    }
    return out;
}

std::vector<uint8_t> encodeTcpControlMessage(uint16_t type, const uint8_t* payload, size_t length)
{
    // Four-byte header: little-endian type, then little-endian payload length, so the receiver can
    // split messages on a byte stream.
    std::vector<uint8_t> out(4 + length);
    out[0] = (uint8_t)(type & 0xFF);
    out[1] = (uint8_t)(type >> 8);
    out[2] = (uint8_t)(length & 0xFF);
    out[3] = (uint8_t)((length >> 8) & 0xFF);
    if (length > 0) {
        memcpy(out.data() + 4, payload, length);
    }
    return out;
}

int controlIvLength(bool v2)
{
    return v2 ? 12 : 16;
}

void controlIv(uint32_t sequence, bool v2, bool fromHost, uint8_t iv[16])
{
    // The whole 16 bytes are zeroed first. In the V2 scheme only the first 12 are used, as
    // controlIvLength says, and bytes 4 to 9 stay zero.
    memset(iv, 0, 16);
    if (v2) {
        // Little-endian sequence. For example, 0x01020304 puts 04 03 02 01 in bytes 0 to 3.
        iv[0] = (uint8_t)sequence;
        iv[1] = (uint8_t)(sequence >> 8);
        iv[2] = (uint8_t)(sequence >> 16);
        iv[3] = (uint8_t)(sequence >> 24);
        // The direction byte is 'H' for host-sent and 'C' for client-sent, so the same sequence
        // number yields different IVs in the two directions.
        iv[10] = fromHost ? 'H' : 'C';
        iv[11] = 'C';
    } else {
        // The older scheme carries only the low byte of the sequence, so sequences 5 and 261
        // produce the same IV.
        iv[0] = (uint8_t)sequence;
    }
}

bool encodeEncryptedControlMessage(AesGcmCipher& cipher, bool v2, uint32_t sequence, uint16_t type,
                                   const uint8_t* payload, size_t length, std::vector<uint8_t>* out)
{
    // The 16-bit length field covers sequence, tag and the inner type, length and payload.
    if (length > 0xFFFF - 24) {
        // With length at most 0xFFFF - 24, the total written below (24 + length) still fits the
        // 16-bit field. For example, a 65511-byte payload gives exactly 0xFFFF.
        return false;
    }
    // The inner message is built in a buffer this thread keeps, so that sending allocates nothing once
    // the buffers have grown to the largest message.
    thread_local std::vector<uint8_t> inner;
    // The inner message uses the same type-and-length layout as encodeTcpControlMessage. It is the
    // plaintext that gets encrypted.
    inner.resize(4 + length);
    inner[0] = (uint8_t)(type & 0xFF);
    inner[1] = (uint8_t)(type >> 8);
    inner[2] = (uint8_t)(length & 0xFF);
    inner[3] = (uint8_t)((length >> 8) & 0xFF);
    if (length > 0) {
        memcpy(inner.data() + 4, payload, length);
    }
    // Output size is the 24-byte header plus the ciphertext, which is as long as the inner
    // message. assign zero-fills the tag area before the cipher writes into it.
    out->assign(kEncryptedControlHeader + inner.size(), 0);
    uint8_t* p = out->data();
    // Counts sequence (4), tag (16) and inner message. With a 2-byte payload the inner message is
    // 6 bytes, so total is 26.
    uint16_t total = (uint16_t)(4 + 16 + inner.size());
    p[0] = (uint8_t)(kControlTypeEncrypted & 0xFF);
    p[1] = (uint8_t)(kControlTypeEncrypted >> 8);
    p[2] = (uint8_t)(total & 0xFF);
    p[3] = (uint8_t)(total >> 8);
    // The sequence is sent in clear at bytes 4 to 7 so the host can rebuild the IV before
    // decrypting.
    p[4] = (uint8_t)sequence;
    p[5] = (uint8_t)(sequence >> 8);
    p[6] = (uint8_t)(sequence >> 16);
    p[7] = (uint8_t)(sequence >> 24);
    uint8_t iv[16];
    controlIv(sequence, v2, false, iv);
    // The ciphertext goes after the 24-byte header and the tag to offset 8. decryptControlPacket
    // reads these back from the same offsets.
    return cipher.encrypt(iv, inner.data(), inner.size(), p + kEncryptedControlHeader, p + 8);
}

bool parsePlainControlPacket(const uint8_t* data, size_t length, ControlMessageView* view)
{
    if (length < 2) {
        Log("Discarding runt control packet: %d < %d\n", (int)length, 2);
        return false;
    }
    // Little-endian type. The payload view points into the caller's buffer, so it is valid only
    // while that buffer lives. The sequence keeps its default of 0.
    view->type = (uint16_t)(data[0] | (data[1] << 8));
    view->payload = data + 2;
    view->length = length - 2;
    return true;
}

bool decryptControlPacket(AesGcmCipher& cipher, bool v2, const uint8_t* data, size_t length,
                          std::vector<uint8_t>* plain, ControlMessageView* view)
{
    if (length < 2) {
        Log("Discarding runt control packet: %d < %d\n", (int)length, 2);
        return false;
    }
    ByteCursor cursor(data, length);
    // The first two bytes must be the encrypted marker. Any plain message on an encrypted stream
    // is rejected before the length is read.
    uint16_t type = cursor.u16le();
    if (type != kControlTypeEncrypted) {
        Log("Discarding unencrypted packet on encrypted control stream: %04x\n", type);
        return false;
    }
    if (length < 8) {
        Log("Discarding runt encrypted control packet: %d < %d\n", (int)length, 8);
        return false;
    }
    uint16_t declared = cursor.u16le();
    // The declared length excludes the 4 bytes of marker and length field. For example, declared
    // 26 needs a packet of at least 30 bytes. Extra trailing bytes are ignored.
    if (length < (size_t)declared + 4) {
        Log("Length exceeds packet boundary (needed %d, got %d)\n", declared + 4, (int)length);
        return false;
    }
    // 24 is the sequence and tag (20) plus an inner type and length (4), so at least 4 bytes of
    // ciphertext remain to hold the inner header.
    if (declared < 24) {
        Log("Received runt packet (%d). Unable to decrypt.\n", declared);
        return false;
    }
    uint32_t sequence = cursor.u32le();
    const uint8_t* tag = cursor.current();
    cursor.skip(16);
    // Everything the declared length covers after sequence and tag. For example, declared 26
    // leaves 6 bytes.
    size_t cipherLength = (size_t)declared - 4 - 16;
    const uint8_t* cipherText = cursor.current();

    // plain is caller-owned and resized here. On success, view->payload points into it, so the
    // caller must keep plain alive and unchanged while using the view.
    plain->assign(cipherLength, 0);
    uint8_t iv[16];
    controlIv(sequence, v2, true, iv);
    if (!cipher.decrypt(iv, cipherText, cipherLength, tag, plain->data())) {
        Log("Failed to decrypt control packet of size %d\n", (int)length);
        return false;
    }

    ByteCursor inner(plain->data(), plain->size());
    view->type = inner.u16le();
    uint16_t innerLength = inner.u16le();
    // The inner length may be shorter than the decrypted bytes, and then only its length is
    // exposed. A longer one is rejected.
    if (innerLength > inner.remaining()) {
        Log("Decrypted control message length exceeds its packet (needed %d, got %d)\n", innerLength,
            (int)inner.remaining());
        return false;
    }
    view->payload = inner.current();
    view->length = innerLength;
    view->sequence = sequence;
    return true;
}

HostMessage parseHostMessage(ControlGeneration generation, bool compatibleHost,
                             const ControlMessageView& view)
{
    HostMessage message;
    ByteCursor cursor(view.payload, view.length);
    // Matches only roles the generation defines, so a None cell never matches a received type,
    // even 0xFFFF.
    auto is = [&](ControlRole role) {
        uint16_t type = controlMessageType(generation, role);
        return type != kControlTypeNone && type == view.type;
    };

    if (is(ROLE_TERMINATION)) {
        message.kind = HOST_MESSAGE_TERMINATION;
        // Payloads under 4 bytes carry a 16-bit little-endian reason. Otherwise the first 4 bytes
        // are read big-endian as a 32-bit reason, unlike every other field here.
        if (view.length < 4) {
            message.terminationReason = cursor.u16le();
            message.terminationReason32 = false;
        } else {
            message.terminationReason = cursor.u32be();
            message.terminationReason32 = true;
        }
    } else if (is(ROLE_HDR_MODE)) {
        message.kind = HOST_MESSAGE_HDR_MODE;
        message.hdrEnabled = cursor.u8() != 0;
        // Without compatibleHost only the enabled flag is taken, and hdrMetadataPresent stays
        // false so callers keep their earlier metadata.
        if (compatibleHost) {
            HDR_METADATA& m = message.hdrMetadata;
            for (auto& primary : m.displayPrimaries) {
                primary.x = cursor.u16le();
                primary.y = cursor.u16le();
            }
            m.whitePoint.x = cursor.u16le();
            m.whitePoint.y = cursor.u16le();
            m.maxDisplayLuminance = cursor.u16le();
            m.minDisplayLuminance = cursor.u16le();
            m.maxContentLightLevel = cursor.u16le();
            m.maxFrameAverageLightLevel = cursor.u16le();
            m.maxFullFrameLuminance = cursor.u16le();
            message.hdrMetadataPresent = true;
        }
    } else if (is(ROLE_RUMBLE)) {
        message.kind = HOST_MESSAGE_RUMBLE;
        // Four leading bytes before the controller number are skipped in the rumble payload only.
        cursor.skip(4);
        message.controllerNumber = cursor.u16le();
        message.first = cursor.u16le();
        message.second = cursor.u16le();
    } else if (is(ROLE_RUMBLE_TRIGGERS)) {
        message.kind = HOST_MESSAGE_RUMBLE_TRIGGERS;
        message.controllerNumber = cursor.u16le();
        message.first = cursor.u16le();
        message.second = cursor.u16le();
    } else if (is(ROLE_SET_MOTION_EVENT)) {
        message.kind = HOST_MESSAGE_SET_MOTION_EVENT;
        message.controllerNumber = cursor.u16le();
        message.reportRateHz = cursor.u16le();
        message.motionType = cursor.u8();
    } else if (is(ROLE_SET_RGB_LED)) {
        message.kind = HOST_MESSAGE_SET_RGB_LED;
        message.controllerNumber = cursor.u16le();
        message.red = cursor.u8();
        message.green = cursor.u8();
        message.blue = cursor.u8();
    } else if (is(ROLE_ADAPTIVE_TRIGGERS)) {
        message.kind = HOST_MESSAGE_ADAPTIVE_TRIGGERS;
        message.controllerNumber = cursor.u16le();
        message.eventFlags = cursor.u8();
        message.typeLeft = cursor.u8();
        message.typeRight = cursor.u8();
        cursor.bytes(message.left, sizeof(message.left));
        cursor.bytes(message.right, sizeof(message.right));
    }
    return message;
}

// The graceful code depends on whether a frame arrived. For example, a 16-bit reason of 0x0100
// before any frame yields TERMINATED_EARLY_BY_HOST.
int terminationCodeForReason(uint32_t reason, bool reason32, bool frameSeen)
{
    int graceful = frameSeen ? TERMINATED_GRACEFULLY : TERMINATED_EARLY_BY_HOST;
    if (!reason32) {
        // Only 0x0100 is special among 16-bit reasons. Any other value is passed back as the code
        // itself.
        return reason == 0x0100 ? graceful : (int)reason;
    }
    // Three 32-bit reasons map to named codes. Any other is cast to int, so reasons with the top
    // bit set come back negative.
    switch (reason) {
    case 0x80030023u:
        return graceful;
    case 0x800E9302u:
        return TERMINATED_HOST_CONTENT_PROTECTION;
    case 0x800E9403u:
        return TERMINATED_HOST_ENCODER_ERROR;
    default:
        return (int)reason;
    }
}
