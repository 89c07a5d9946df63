// Control stream messages: the per-generation type tables, the wire forms the client sends, and the
// decoding of what the host sends. Pure functions (the ciphers belong to the caller); any thread.
#pragma once

#include "StreamProtocol.h"

#include <cstddef>
#include <cstdint>
#include <vector>

class AesGcmCipher;

enum ControlGeneration
{
    CONTROL_GEN_3,
    CONTROL_GEN_4,
    CONTROL_GEN_5,
    CONTROL_GEN_7,
    CONTROL_GEN_7_ENCRYPTED,
};

enum ControlRole
{
    ROLE_START_A,
    ROLE_START_B,
    ROLE_INVALIDATE_REFERENCE_FRAMES,
    ROLE_LOSS_STATS,
    ROLE_FRAME_STATS,
    ROLE_INPUT_DATA,
    ROLE_RUMBLE,
    ROLE_TERMINATION,
    ROLE_HDR_MODE,
    ROLE_RUMBLE_TRIGGERS,
    ROLE_SET_MOTION_EVENT,
    ROLE_SET_RGB_LED,
    ROLE_ADAPTIVE_TRIGGERS,
    ROLE_COUNT
};

constexpr uint16_t kControlTypeNone = 0xFFFF;
constexpr uint16_t kControlTypeEncrypted = 0x0001;
constexpr uint16_t kControlTypePeriodicPing = 0x0200;
constexpr uint16_t kControlTypeFrameFecStatus = 0x5502;
constexpr uint16_t kControlTypeLtrAck = 0x0350;
constexpr size_t kFrameFecStatusLength = 21;
// Marker (2) + length (2) + sequence (4) + tag (16).
constexpr size_t kEncryptedControlHeader = 24;

ControlGeneration controlGenerationFor(const HOST_VERSION& version);
// kControlTypeNone when the generation has no such message.
uint16_t controlMessageType(ControlGeneration generation, ControlRole role);
// The fixed payload of start A or start B for the generation.
std::vector<uint8_t> controlStartPayload(ControlGeneration generation, ControlRole role);

// Plain ENet form: 16-bit little-endian type, payload.
std::vector<uint8_t> encodePlainControlMessage(uint16_t type, const uint8_t* payload, size_t length);
// TCP form: 16-bit little-endian type, 16-bit little-endian payload length, payload.
std::vector<uint8_t> encodeTcpControlMessage(uint16_t type, const uint8_t* payload, size_t length);

// The IV of an encrypted control message: with the V2 scheme 12 bytes (sequence little-endian, six
// zero bytes, 'C'/'H' and 'C'); otherwise 16 bytes (low byte of the sequence, fifteen zeros).
int controlIvLength(bool v2);
void controlIv(uint32_t sequence, bool v2, bool fromHost, uint8_t iv[16]);

// Encrypted form; false when the cipher fails.
bool encodeEncryptedControlMessage(AesGcmCipher& cipher, bool v2, uint32_t sequence, uint16_t type,
                                   const uint8_t* payload, size_t length, std::vector<uint8_t>* out);

// One received message after the transport and encryption layers.
struct ControlMessageView
{
    uint16_t type = 0;
    const uint8_t* payload = nullptr;
    size_t length = 0;
    uint32_t sequence = 0; // the host's sequence number (encrypted streams)
};

// Checks a received packet of an unencrypted stream; false (logged) for a runt.
bool parsePlainControlPacket(const uint8_t* data, size_t length, ControlMessageView* view);

// Checks and decrypts a packet of an encrypted stream into plain (resized to the plaintext), then reads
// the inner type and length. False (with one log line) for anything malformed or unauthentic.
bool decryptControlPacket(AesGcmCipher& cipher, bool v2, const uint8_t* data, size_t length,
                          std::vector<uint8_t>* plain, ControlMessageView* view);

// What a host message asks of the client.
enum HostMessageKind
{
    HOST_MESSAGE_NONE,
    HOST_MESSAGE_TERMINATION,
    HOST_MESSAGE_HDR_MODE,
    HOST_MESSAGE_RUMBLE,
    HOST_MESSAGE_RUMBLE_TRIGGERS,
    HOST_MESSAGE_SET_MOTION_EVENT,
    HOST_MESSAGE_SET_RGB_LED,
    HOST_MESSAGE_ADAPTIVE_TRIGGERS,
};

struct HostMessage
{
    HostMessageKind kind = HOST_MESSAGE_NONE;
    // Termination: the host's reason and whether it came as a 32-bit value.
    uint32_t terminationReason = 0;
    bool terminationReason32 = false;
    // HDR mode.
    bool hdrEnabled = false;
    bool hdrMetadataPresent = false;
    HDR_METADATA hdrMetadata = {};
    uint16_t controllerNumber = 0;
    // Rumble: low/high frequency motors; rumble triggers: left/right.
    uint16_t first = 0;
    uint16_t second = 0;
    // Motion event.
    uint16_t reportRateHz = 0;
    uint8_t motionType = 0;
    // LED.
    uint8_t red = 0;
    uint8_t green = 0;
    uint8_t blue = 0;
    // Adaptive triggers.
    uint8_t eventFlags = 0;
    uint8_t typeLeft = 0;
    uint8_t typeRight = 0;
    uint8_t left[10] = {};
    uint8_t right[10] = {};
};

// Interprets a message by the generation's host-to-client types; values beyond the end of the payload
// read as 0. compatibleHost selects the HDR metadata that only compatible hosts send.
HostMessage parseHostMessage(ControlGeneration generation, bool compatibleHost,
                             const ControlMessageView& view);

// The termination code for a host's reason (TERMINATED_* or the reason itself); frameSeen tells
// whether a video frame has arrived.
int terminationCodeForReason(uint32_t reason, bool reason32, bool frameSeen);
