// The input stream's private parts, shared by its files and by nothing else: the queued records, the
// stream's state, and the helpers of the packet builders (InputPackets.cpp), the sender
// (InputSender.cpp) and the stage hooks (InputStream.cpp). Threads and locks as InputStream.cpp says.
#pragma once

#include "AesGcmCipher.h"
#include "ConnectionState.h"
#include "Platform.h"
#include "PlatformSockets.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <openssl/evp.h>
#include <vector>

namespace input_stream {

constexpr int kQueueBound = 150;
constexpr int kPoolBound = 150;
// The largest fixed packet (touch and pen) is 36 bytes with its size field.
constexpr size_t kFixedPacketBytes = 40;
constexpr size_t kHeaderBytes = 8;
constexpr unsigned short kInputTcpPort = 35043;
constexpr size_t kTextPieceBytes = 32;
constexpr int kControllerSlots = 16;
constexpr int kMotionTypes = 3;
constexpr uint64_t kPacingMicroseconds = 1000;

constexpr uint8_t kChannelGeneric = 0;
constexpr uint8_t kChannelKeyboard = 2;
constexpr uint8_t kChannelMouse = 3;
constexpr uint8_t kChannelPen = 4;
constexpr uint8_t kChannelTouch = 5;
constexpr uint8_t kChannelController = 0x10;
constexpr uint8_t kChannelMotion = 0x20;

constexpr uint32_t kTypeAbsoluteMouse = 5;
constexpr uint32_t kTypeUtf8Text = 0x17;
constexpr uint32_t kTypeHapticsEnable = 0x0D;
constexpr uint32_t kTypeHorizontalScroll = 0x55000001;
constexpr uint32_t kTypeTouch = 0x55000002;
constexpr uint32_t kTypePen = 0x55000003;
constexpr uint32_t kTypeControllerArrival = 0x55000004;
constexpr uint32_t kTypeControllerTouch = 0x55000005;
constexpr uint32_t kTypeControllerMotion = 0x55000006;
constexpr uint32_t kTypeControllerBattery = 0x55000007;

enum InputKind : uint8_t
{
    KIND_RELATIVE_MOUSE,
    KIND_ABSOLUTE_MOUSE,
    KIND_TEXT,
    KIND_PEN,
    KIND_CONTROLLER_STATE,
    KIND_CONTROLLER_MOTION,
    KIND_OTHER,
};

// One queued packet, from its size field on. Fixed-size records live in the pool; a text longer than
// the fixed storage gets a record of its own that is freed after sending.
struct InputRecord
{
    QueueEntry entry;
    InputKind kind;
    uint8_t channel;
    bool reliable;
    bool pooled;
    // Controller state: what decides whether a newer state may be merged into this one.
    uint8_t controller;
    uint32_t buttonFlags;
    uint16_t gamepadMask;
    // Controller motion.
    uint8_t motionType;
    // Relative mouse: the motion this packet carries, taken at send time.
    int64_t relativeX;
    int64_t relativeY;
    size_t length;
    uint8_t* data;
    uint8_t storage[kFixedPacketBytes];
};

struct MotionSample
{
    float x;
    float y;
    float z;
    bool pending;
};

// Where each encryption scheme keeps its state between packets. "InputSend" only.
struct InputCipher
{
    bool gcm = false;
    AesGcmCipher gcmCipher;
    EVP_CIPHER_CTX* cbc = nullptr;
    uint8_t iv[16] = {};

    void release()
    {
        gcmCipher.release();
        if (cbc != nullptr) {
            EVP_CIPHER_CTX_free(cbc);
            cbc = nullptr;
        }
    }
};

struct InputState
{
    BoundedQueue queue;
    BoundedQueue pool;
    std::atomic<bool> running{false};
    std::atomic<bool> stopping{false};
    PlatformThread* thread = nullptr;
    SOCKET tcpSocket = INVALID_SOCKET; // written by the stage thread before "InputSend" starts/after it ends
    InputCipher cipher;                // "InputSend" only (set up and freed by the stage thread)
    std::vector<uint8_t> wire;         // "InputSend" only
    std::vector<uint8_t> piece;        // "InputSend" only
    uint64_t lastMouseSendUs = 0;      // "InputSend" only
    bool mouseSent = false;            // "InputSend" only
    uint64_t lastPenSendUs = 0;        // "InputSend" only
    bool penSent = false;              // "InputSend" only

    // Counts the packets queued, so a producer can tell whether its packet is still the last one.
    std::mutex offerLock;
    uint64_t offered = 0; // guarded by offerLock

    std::mutex mergeLock;
    // The mouse packets that later motion may still merge into: queued, not yet taken by the sender,
    // and (while their offer number is the last) with nothing queued behind them.
    InputRecord* openRelative = nullptr;                      // guarded by mergeLock
    uint64_t openRelativeOffer = 0;                           // guarded by mergeLock
    InputRecord* openAbsolute = nullptr;                      // guarded by mergeLock
    uint64_t openAbsoluteOffer = 0;                           // guarded by mergeLock
    MotionSample motion[kControllerSlots][kMotionTypes] = {}; // guarded by mergeLock
    InputRecord* queuedState[kControllerSlots] = {};          // guarded by mergeLock
    uint8_t lastPenButtons = 0;                               // guarded by mergeLock
    int scrollAccumulator = 0;                                // guarded by mergeLock
};

extern InputState s_input;

// Writes packet fields at a position it checks against the record's size.
class PacketWriter
{
public:
    PacketWriter(uint8_t* data, size_t size, size_t position = 0)
        : m_Data(data), m_Size(size), m_Position(position)
    {
    }

    void u8(uint8_t value)
    {
        if (m_Position < m_Size) {
            m_Data[m_Position] = value;
        }
        m_Position++;
    }
    void le16(uint16_t value)
    {
        u8((uint8_t)value);
        u8((uint8_t)(value >> 8));
    }
    void be16(uint16_t value)
    {
        u8((uint8_t)(value >> 8));
        u8((uint8_t)value);
    }
    void le32(uint32_t value)
    {
        le16((uint16_t)value);
        le16((uint16_t)(value >> 16));
    }
    void be32(uint32_t value)
    {
        be16((uint16_t)(value >> 16));
        be16((uint16_t)value);
    }
    void f32(float value)
    {
        uint32_t bits;
        memcpy(&bits, &value, sizeof(bits));
        le32(bits);
    }
    void zeros(size_t count)
    {
        for (size_t i = 0; i < count; i++) {
            u8(0);
        }
    }

private:
    uint8_t* m_Data;
    size_t m_Size;
    size_t m_Position;
};

int hostMajor();
bool compatibleHost();
// Records come from the pool (fixed size) or the heap (long text); freed or recycled after sending.
InputRecord* allocateRecord(size_t length);
void freeRecord(InputRecord* record);
void releaseRecord(InputRecord* record);
void freeRecordList(QueueEntry* list);
// A record holding a packet of the given type and payload size, the header written and the payload
// zeroed. nullptr when memory ran out.
InputRecord* newPacket(InputKind kind, uint32_t type, size_t payloadLength, uint8_t channel, bool reliable);
PacketWriter payloadWriter(InputRecord* record, size_t offset = 0);
// Queues a record; offerNumber (when given) receives its place in the count of queued packets.
int offerRecord(InputRecord* record, uint64_t* offerNumber = nullptr);
// True while the packet with this offer number is the last one queued.
bool lastQueued(uint64_t offerNumber);
// Touch, pen and touchpad event types that are sent unreliably.
bool unreliableEventType(uint8_t eventType);

// Builds, fills and queues a packet whose payload needs nothing from the merge state.
template <typename Fill>
int queuePacket(uint32_t type, size_t payloadLength, uint8_t channel, bool reliable, Fill fill)
{
    InputRecord* record = newPacket(KIND_OTHER, type, payloadLength, channel, reliable);
    if (record == nullptr) {
        return INPUT_NO_MEMORY;
    }
    PacketWriter writer = payloadWriter(record);
    fill(writer);
    return offerRecord(record);
}

// The sender (InputSender.cpp): the cipher set up by the stage thread before "InputSend" starts, and
// the thread itself.
bool initializeCipher();
void inputSendThreadMain(void*);

} // namespace input_stream
