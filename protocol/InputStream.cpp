// The input stream: the queueing calls build one packet each (any thread, once stage 11 completed),
// "InputSend" merges, paces, encrypts and sends them in order. Stage hooks run on the session's
// starting/stopping thread.
//
// Locks: s_input.mergeLock is taken before s_input.offerLock, which is taken before the queues' own
// locks (a controller-state or mouse packet is offered while the merge lock is held, so its reference
// is set before the sender can see the packet); the sender never holds the merge lock while it sends.
//
// Mouse motion merges into a waiting packet only while nothing else was queued behind it: merging
// past a later button or key would move the pointer before that click or key press at the host.
#include "InputStreamInternal.h"

#include "ConnectionState.h"
#include "ControlStream.h"
#include "Platform.h"
#include "PlatformSockets.h"
#include "StreamCipher.h"
#include "StreamProtocol.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <enet/enet.h>
#include <mutex>
#include <new>
#include <openssl/evp.h>
#include <thread>

namespace {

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

InputState s_input;

// Writes packet fields at a position it checks against the record's size.
class PacketWriter
{
public:
    PacketWriter(uint8_t* data, size_t size, size_t position = 0)
        : m_data(data), m_size(size), m_position(position)
    {
    }

    void u8(uint8_t value)
    {
        if (m_position < m_size) {
            m_data[m_position] = value;
        }
        m_position++;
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
    uint8_t* m_data;
    size_t m_size;
    size_t m_position;
};

int hostMajor()
{
    return g_connection.hostVersion.major;
}

bool compatibleHost()
{
    return !g_connection.gfeHost;
}

InputRecord* allocateRecord(size_t length)
{
    InputRecord* record = nullptr;
    if (length <= kFixedPacketBytes) {
        void* item = nullptr;
        record = s_input.pool.poll(&item) ? static_cast<InputRecord*>(item) : new (std::nothrow) InputRecord;
        if (record == nullptr) {
            return nullptr;
        }
        record->pooled = true;
        record->data = record->storage;
    } else {
        record = new (std::nothrow) InputRecord;
        uint8_t* data = new (std::nothrow) uint8_t[length];
        if (record == nullptr || data == nullptr) {
            delete record;
            delete[] data;
            return nullptr;
        }
        record->pooled = false;
        record->data = data;
    }
    record->kind = KIND_OTHER;
    record->channel = kChannelGeneric;
    record->reliable = true;
    record->controller = 0;
    record->buttonFlags = 0;
    record->gamepadMask = 0;
    record->motionType = 0;
    record->relativeX = 0;
    record->relativeY = 0;
    record->length = length;
    memset(record->data, 0, length);
    return record;
}

void freeRecord(InputRecord* record)
{
    if (!record->pooled) {
        delete[] record->data;
    }
    delete record;
}

void releaseRecord(InputRecord* record)
{
    if (record->pooled && s_input.pool.offer(&record->entry, record) == QUEUE_OFFER_ADDED) {
        return;
    }
    freeRecord(record);
}

void freeRecordList(QueueEntry* list)
{
    while (list != nullptr) {
        QueueEntry* next = list->next;
        freeRecord(static_cast<InputRecord*>(list->data));
        list = next;
    }
}

// A record holding a packet of the given type and payload size, the header written and the payload
// zeroed. nullptr when memory ran out.
InputRecord* newPacket(InputKind kind, uint32_t type, size_t payloadLength, uint8_t channel, bool reliable)
{
    InputRecord* record = allocateRecord(kHeaderBytes + payloadLength);
    if (record == nullptr) {
        return nullptr;
    }
    record->kind = kind;
    record->channel = channel;
    record->reliable = reliable;
    PacketWriter header(record->data, record->length);
    header.be32((uint32_t)(4 + payloadLength));
    header.le32(type);
    return record;
}

PacketWriter payloadWriter(InputRecord* record, size_t offset = 0)
{
    return PacketWriter(record->data, record->length, kHeaderBytes + offset);
}

// Queues a record; offerNumber (when given) receives its place in the count of queued packets.
int offerRecord(InputRecord* record, uint64_t* offerNumber = nullptr)
{
    int result;
    {
        std::lock_guard<std::mutex> guard(s_input.offerLock);
        result = s_input.queue.offer(&record->entry, record);
        if (result == QUEUE_OFFER_ADDED) {
            s_input.offered++;
            if (offerNumber != nullptr) {
                *offerNumber = s_input.offered;
            }
        }
    }
    if (result == QUEUE_OFFER_ADDED) {
        return 0;
    }
    if (result == QUEUE_OFFER_FULL) {
        Log("Input queue reached maximum size limit\n");
    }
    releaseRecord(record);
    return result == QUEUE_OFFER_FULL ? INPUT_QUEUE_FULL : INPUT_QUEUE_SHUT_DOWN;
}

// True while the packet with this offer number is the last one queued.
bool lastQueued(uint64_t offerNumber)
{
    std::lock_guard<std::mutex> guard(s_input.offerLock);
    return s_input.offered == offerNumber;
}

// The mouse packet that new motion may merge into, or nullptr. The caller holds the merge lock.
InputRecord* mergeableMousePacket(InputRecord* open, uint64_t openOffer)
{
    return open != nullptr && lastQueued(openOffer) ? open : nullptr;
}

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

bool unreliableEventType(uint8_t eventType)
{
    return eventType == 0 || eventType == 3;
}

uint8_t controllerSlot(unsigned int controllerNumber)
{
    return (uint8_t)(controllerNumber % (compatibleHost() ? kControllerSlots : 4));
}

// Trigger and stick values of a controller-state packet; the caller owns the record or holds the merge
// lock with the record still referenced as queued.
void writeControllerValues(InputRecord* record, unsigned char leftTrigger, unsigned char rightTrigger,
                           short leftStickX, short leftStickY, short rightStickX, short rightStickY)
{
    PacketWriter writer = payloadWriter(record, hostMajor() == 3 ? 4 : 10);
    writer.u8(leftTrigger);
    writer.u8(rightTrigger);
    writer.le16((uint16_t)leftStickX);
    writer.le16((uint16_t)leftStickY);
    writer.le16((uint16_t)rightStickX);
    writer.le16((uint16_t)rightStickY);
}

int queueScrollPacket(short amount)
{
    return queuePacket(hostMajor() < 5 ? 9 : 10, 6, kChannelMouse, true, [&](PacketWriter& w) {
        w.be16((uint16_t)amount);
        w.be16((uint16_t)amount);
        w.le16(0);
    });
}

// ---------------------------------------------------------------------------------------------------
// Sending ("InputSend")

bool initializeCipher()
{
    InputCipher& cipher = s_input.cipher;
    const STREAM_SETTINGS& settings = g_connection.settings;
    memcpy(cipher.iv, settings.streamAesIv, sizeof(cipher.iv));
    if (hostVersionAtLeast(7, 1, 431)) {
        // The control stream's encryption covers input on these hosts.
        return true;
    }
    cipher.gcm = hostMajor() == 7;
    if (cipher.gcm) {
        return cipher.gcmCipher.initialize(true, settings.streamAesKey, (int)sizeof(cipher.iv));
    }
    cipher.cbc = EVP_CIPHER_CTX_new();
    if (cipher.cbc == nullptr) {
        return false;
    }
    // One CBC chain for the whole stream: never finalised, padded by hand.
    if (EVP_EncryptInit_ex(cipher.cbc, EVP_aes_128_cbc(), nullptr, settings.streamAesKey, cipher.iv) != 1 ||
        EVP_CIPHER_CTX_set_padding(cipher.cbc, 0) != 1) {
        cipher.release();
        return false;
    }
    return true;
}

// The encrypted form: 32-bit big-endian output length, then the output.
bool encryptPacket(const uint8_t* data, size_t length, std::vector<uint8_t>* wire)
{
    InputCipher& cipher = s_input.cipher;
    if (cipher.gcm) {
        wire->assign(4 + 16 + length, 0);
        uint8_t* tag = wire->data() + 4;
        uint8_t* encrypted = tag + 16;
        if (!cipher.gcmCipher.encrypt(cipher.iv, data, length, encrypted, tag)) {
            return false;
        }
        size_t outputLength = 16 + length;
        if (outputLength >= 32) {
            memcpy(cipher.iv, wire->data() + 4 + outputLength - 16, 16);
        }
    } else {
        if (cipher.cbc == nullptr) {
            return false;
        }
        size_t padding = (16 - length % 16) % 16;
        size_t paddedLength = length + padding;
        std::vector<uint8_t> plain(data, data + length);
        plain.insert(plain.end(), padding, (uint8_t)padding);
        wire->assign(4 + paddedLength, 0);
        int produced = 0;
        if (paddedLength > INT32_MAX ||
            EVP_EncryptUpdate(cipher.cbc, wire->data() + 4, &produced, plain.data(), (int)paddedLength) !=
                1 ||
            (size_t)produced != paddedLength) {
            return false;
        }
    }
    uint32_t outputLength = (uint32_t)(wire->size() - 4);
    PacketWriter(wire->data(), 4).be32(outputLength);
    return true;
}

bool sendAllTcp(const uint8_t* data, size_t length)
{
    size_t sent = 0;
    while (sent < length) {
        ssize_t result = send(s_input.tcpSocket, data + sent, length - sent, MSG_NOSIGNAL);
        if (result < 0 && errno == EINTR) {
            continue;
        }
        if (result <= 0) {
            setSocketErrorFromErrno();
            return false;
        }
        sent += (size_t)result;
    }
    return true;
}

bool sendOnControlStream(const uint8_t* data, size_t length, uint8_t channel, bool reliable, bool moreData)
{
    if (sendInputPacketOnControlStream(data, length, channel, reliable ? ENET_PACKET_FLAG_RELIABLE : 0,
                                       moreData) != 0) {
        Log("Input: sendInputPacketOnControlStream() failed: %d\n", -1);
        reportConnectionTerminated(-1);
        return false;
    }
    return true;
}

// One packet from its size field on. False after the failure was reported.
bool sendPacket(const uint8_t* data, size_t length, uint8_t channel, bool reliable, bool moreData)
{
    if (hostVersionAtLeast(7, 1, 431)) {
        return sendOnControlStream(data, length, channel, reliable, moreData);
    }
    if (!encryptPacket(data, length, &s_input.wire)) {
        Log("Input: Encryption failed: %d\n", -1);
        reportConnectionTerminated(-1);
        return false;
    }
    if (hostMajor() < 5) {
        if (!sendAllTcp(s_input.wire.data(), s_input.wire.size())) {
            int error = lastSocketError() != 0 ? lastSocketError() : -1;
            Log("Input: send() failed: %d\n", error);
            reportConnectionTerminated(error);
            return false;
        }
        return true;
    }
    return sendOnControlStream(s_input.wire.data(), s_input.wire.size(), channel, reliable, moreData);
}

bool sendRecord(const InputRecord* record, bool moreData)
{
    return sendPacket(record->data, record->length, record->channel, record->reliable, moreData);
}

bool morePacketsQueued()
{
    return s_input.queue.count() > 0;
}

void sleepMicroseconds(uint64_t microseconds)
{
    std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
}

// Keeps packets of one kind at least 1 ms apart; batched sends leave first so the host is not starved
// while we wait.
void paceSend(uint64_t lastSendUs, bool sentBefore)
{
    if (!sentBefore) {
        return;
    }
    uint64_t elapsed = monotonicMicroseconds() - lastSendUs;
    if (elapsed < kPacingMicroseconds) {
        flushControlSends();
        sleepMicroseconds(kPacingMicroseconds - elapsed);
    }
}

// Takes a mouse packet out of reach of the producers: motion from here on queues a new packet. The
// caller holds the merge lock.
void closeMousePacket(InputRecord* record, InputRecord** open)
{
    if (*open == record) {
        *open = nullptr;
    }
}

bool sendRelativeMouse(InputRecord* record)
{
    InputState& s = s_input;
    // Motion keeps merging into this packet while we wait, as long as nothing is queued behind it.
    paceSend(s.lastMouseSendUs, s.mouseSent);
    int64_t totalX;
    int64_t totalY;
    {
        std::lock_guard<std::mutex> guard(s.mergeLock);
        closeMousePacket(record, &s.openRelative);
        totalX = record->relativeX;
        totalY = record->relativeY;
    }
    // Motion beyond 16 bits leaves as several packets, each axis clamped, the remainder in the next.
    for (;;) {
        int16_t x = (int16_t)std::clamp<int64_t>(totalX, INT16_MIN, INT16_MAX);
        int16_t y = (int16_t)std::clamp<int64_t>(totalY, INT16_MIN, INT16_MAX);
        totalX -= x;
        totalY -= y;
        bool remainder = totalX != 0 || totalY != 0;
        PacketWriter writer = payloadWriter(record);
        writer.be16((uint16_t)x);
        writer.be16((uint16_t)y);
        if (!sendRecord(record, remainder)) {
            return false;
        }
        if (!remainder) {
            break;
        }
    }
    s.lastMouseSendUs = monotonicMicroseconds();
    s.mouseSent = true;
    return true;
}

bool sendAbsoluteMouse(InputRecord* record)
{
    InputState& s = s_input;
    paceSend(s.lastMouseSendUs, s.mouseSent);
    {
        // From here on no producer may write into this packet: it is being read and sent.
        std::lock_guard<std::mutex> guard(s.mergeLock);
        closeMousePacket(record, &s.openAbsolute);
    }
    bool sent = sendRecord(record, morePacketsQueued());
    s.lastMouseSendUs = monotonicMicroseconds();
    s.mouseSent = true;
    return sent;
}

bool samePenStroke(const InputRecord* a, const InputRecord* b)
{
    // Event type and pen buttons are the first and third payload bytes.
    return b->kind == KIND_PEN && a->data[kHeaderBytes] == b->data[kHeaderBytes] &&
           a->data[kHeaderBytes + 2] == b->data[kHeaderBytes + 2];
}

// Hover and move events of a stroke: only the newest of a run waiting in the queue matters.
bool sendPenMove(InputRecord* record)
{
    InputState& s = s_input;
    paceSend(s.lastPenSendUs, s.penSent);
    void* next = nullptr;
    while (s.queue.peek(&next) && samePenStroke(record, static_cast<InputRecord*>(next))) {
        s.queue.poll(&next);
        releaseRecord(record);
        record = static_cast<InputRecord*>(next);
    }
    bool sent = sendRecord(record, morePacketsQueued());
    s.lastPenSendUs = monotonicMicroseconds();
    s.penSent = true;
    releaseRecord(record);
    return sent;
}

bool sendControllerMotion(InputRecord* record)
{
    InputState& s = s_input;
    {
        std::lock_guard<std::mutex> guard(s.mergeLock);
        MotionSample& sample = s.motion[record->controller][record->motionType];
        PacketWriter writer = payloadWriter(record, 4);
        writer.f32(sample.x);
        writer.f32(sample.y);
        writer.f32(sample.z);
        sample.pending = false;
        // A gyroscope at rest must reach the host, or it keeps turning the view.
        record->reliable =
            record->motionType == MOTION_TYPE_GYRO && sample.x == 0 && sample.y == 0 && sample.z == 0;
    }
    return sendRecord(record, morePacketsQueued());
}

bool sendControllerState(InputRecord* record)
{
    InputState& s = s_input;
    {
        // From here on no producer may write into this packet: it is being read and sent.
        std::lock_guard<std::mutex> guard(s.mergeLock);
        if (s.queuedState[record->controller] == record) {
            s.queuedState[record->controller] = nullptr;
        }
    }
    return sendRecord(record, morePacketsQueued());
}

void sleepUnlessStopping(int milliseconds)
{
    while (milliseconds > 0 && !s_input.stopping) {
        int step = std::min(milliseconds, 10);
        sleepMilliseconds(step);
        milliseconds -= step;
    }
}

bool sendText(const InputRecord* record)
{
    InputState& s = s_input;
    bool gfe = !compatibleHost();
    if (gfe) {
        // GFE hosts drop text that overtakes earlier reliable input still in flight.
        flushControlSends();
        while (controlReliableDataInTransit() && !s.stopping) {
            sleepMilliseconds(10);
        }
        sleepUnlessStopping(50);
    }
    std::vector<Utf8Piece> pieces;
    splitUtf8Text(record->data, record->length, kTextPieceBytes, gfe, &pieces);
    for (size_t i = 0; i < pieces.size(); i++) {
        const Utf8Piece& piece = pieces[i];
        s.piece.assign(kHeaderBytes + piece.length, 0);
        PacketWriter header(s.piece.data(), s.piece.size());
        header.be32((uint32_t)(4 + piece.length));
        header.le32(kTypeUtf8Text);
        memcpy(s.piece.data() + kHeaderBytes, record->data + piece.offset, piece.length);
        if (!sendPacket(s.piece.data(), s.piece.size(), record->channel, record->reliable,
                        i + 1 < pieces.size())) {
            return false;
        }
    }
    return true;
}

// Sends one record taken from the queue and releases it. False after a failure was reported.
bool processRecord(InputRecord* record)
{
    bool sent;
    switch (record->kind) {
    case KIND_CONTROLLER_STATE:
        sent = sendControllerState(record);
        break;
    case KIND_RELATIVE_MOUSE:
        sent = sendRelativeMouse(record);
        break;
    case KIND_ABSOLUTE_MOUSE:
        sent = sendAbsoluteMouse(record);
        break;
    case KIND_PEN:
        if (unreliableEventType(record->data[kHeaderBytes])) {
            return sendPenMove(record);
        }
        sent = sendRecord(record, morePacketsQueued());
        break;
    case KIND_CONTROLLER_MOTION:
        sent = sendControllerMotion(record);
        break;
    case KIND_TEXT:
        sent = sendText(record);
        break;
    default:
        sent = sendRecord(record, morePacketsQueued());
        break;
    }
    releaseRecord(record);
    return sent;
}

void inputSendThreadMain(void*)
{
    for (;;) {
        void* item = nullptr;
        if (!s_input.queue.waitForItem(&item)) {
            return;
        }
        if (!processRecord(static_cast<InputRecord*>(item))) {
            return;
        }
    }
}

void clearMergeState()
{
    InputState& s = s_input;
    std::lock_guard<std::mutex> guard(s.mergeLock);
    s.openRelative = nullptr;
    s.openRelativeOffer = 0;
    s.openAbsolute = nullptr;
    s.openAbsoluteOffer = 0;
    for (auto& controller : s.motion) {
        for (MotionSample& sample : controller) {
            sample = MotionSample{};
        }
    }
    for (InputRecord*& queued : s.queuedState) {
        queued = nullptr;
    }
    s.lastPenButtons = 0;
    s.scrollAccumulator = 0;
}

} // namespace

bool splitUtf8Text(const uint8_t* text, size_t length, size_t maxPieceBytes, bool onePerPiece,
                   std::vector<Utf8Piece>* pieces)
{
    maxPieceBytes = std::max<size_t>(maxPieceBytes, 4);
    size_t pieceStart = 0;
    size_t position = 0;
    auto closePiece = [&]() {
        if (position > pieceStart) {
            pieces->push_back(Utf8Piece{pieceStart, position - pieceStart});
        }
        pieceStart = position;
    };
    while (position < length) {
        uint8_t lead = text[position];
        size_t size = lead < 0x80             ? 1
                      : (lead & 0xE0) == 0xC0 ? 2
                      : (lead & 0xF0) == 0xE0 ? 3
                      : (lead & 0xF8) == 0xF0 ? 4
                                              : 0;
        if (size == 0) {
            Log("Invalid unicode code point starting byte: %02x\n", lead);
            closePiece();
            return false;
        }
        if (size > length - position) {
            Log("Unicode code point starting with %02x is cut off by the end of the text\n", lead);
            closePiece();
            return false;
        }
        if (onePerPiece || position + size - pieceStart > maxPieceBytes) {
            closePiece();
        }
        position += size;
        if (onePerPiece) {
            closePiece();
        }
    }
    closePiece();
    return true;
}

void prepareInputStream()
{
    InputState& s = s_input;
    s.running = false;
    s.stopping = false;
    s.queue.initialize(kQueueBound);
    s.pool.initialize(kPoolBound);
    s.cipher.release();
    if (!initializeCipher()) {
        // Every send then fails with "Input: Encryption failed".
        Log("Failed to initialize input stream encryption\n");
    }
    s.lastMouseSendUs = s.lastPenSendUs = 0;
    s.mouseSent = s.penSent = false;
    clearMergeState();
}

int openInputStream()
{
    InputState& s = s_input;
    const ConnectionState& c = g_connection;
    if (hostMajor() < 5) {
        SOCKET socket = connectTcpSocket(&c.remoteAddress, c.remoteAddressLength, kInputTcpPort, 10);
        if (socket == INVALID_SOCKET) {
            return lastSocketError() != 0 ? lastSocketError() : -1;
        }
        enableNoDelay(socket);
        s.tcpSocket = socket;
    }
    s.stopping = false;
    s.thread = createNamedThread(inputSendThreadMain, nullptr, "InputSend");
    if (s.thread == nullptr) {
        closeSocket(s.tcpSocket);
        s.tcpSocket = INVALID_SOCKET;
        return -1;
    }
    s.running = true;
    if (hostVersionAtLeast(7, 1, 0)) {
        // Tells the host this client can play rumble; a full queue here is not fatal.
        queuePacket(kTypeHapticsEnable, 2, kChannelGeneric, true, [](PacketWriter& w) { w.le16(1); });
    }
    return 0;
}

void closeInputStream()
{
    InputState& s = s_input;
    s.running = false;
    s.stopping = true;
    s.queue.shutdown();
    s.pool.shutdown();
    // Wakes a sender blocked on a host that stopped reading.
    shutdownTcpSocket(s.tcpSocket);
    joinThread(s.thread);
    s.thread = nullptr;
    closeSocket(s.tcpSocket);
    s.tcpSocket = INVALID_SOCKET;
}

void destroyInputStream()
{
    InputState& s = s_input;
    clearMergeState();
    freeRecordList(s.queue.flush());
    freeRecordList(s.pool.flush());
    s.cipher.release();
    s.wire.clear();
    s.piece.clear();
}

extern "C" {

int queueRelativeMouseMove(short deltaX, short deltaY)
{
    InputState& s = s_input;
    if (!s.running) {
        return INPUT_NOT_STREAMING;
    }
    if (deltaX == 0 && deltaY == 0) {
        return 0;
    }
    std::lock_guard<std::mutex> guard(s.mergeLock);
    // The values are taken at send time, so every move until then lands in one packet.
    if (InputRecord* open = mergeableMousePacket(s.openRelative, s.openRelativeOffer)) {
        open->relativeX += deltaX;
        open->relativeY += deltaY;
        return 0;
    }
    InputRecord* record = newPacket(KIND_RELATIVE_MOUSE, hostMajor() < 5 ? 6 : 7, 4, kChannelMouse, true);
    if (record == nullptr) {
        return INPUT_NO_MEMORY;
    }
    record->relativeX = deltaX;
    record->relativeY = deltaY;
    uint64_t offerNumber = 0;
    int result = offerRecord(record, &offerNumber);
    if (result == 0) {
        s.openRelative = record;
        s.openRelativeOffer = offerNumber;
    }
    return result;
}

int queueAbsoluteMousePosition(short x, short y, short referenceWidth, short referenceHeight)
{
    InputState& s = s_input;
    if (!s.running) {
        return INPUT_NOT_STREAMING;
    }
    auto fill = [&](InputRecord* record) {
        PacketWriter writer = payloadWriter(record);
        writer.be16((uint16_t)x);
        writer.be16((uint16_t)y);
        writer.le16(0);
        writer.be16((uint16_t)(referenceWidth - 1));
        writer.be16((uint16_t)(referenceHeight - 1));
    };
    std::lock_guard<std::mutex> guard(s.mergeLock);
    // Only the latest position of a run matters.
    if (InputRecord* open = mergeableMousePacket(s.openAbsolute, s.openAbsoluteOffer)) {
        fill(open);
        return 0;
    }
    InputRecord* record = newPacket(KIND_ABSOLUTE_MOUSE, kTypeAbsoluteMouse, 10, kChannelMouse, true);
    if (record == nullptr) {
        return INPUT_NO_MEMORY;
    }
    fill(record);
    uint64_t offerNumber = 0;
    int result = offerRecord(record, &offerNumber);
    if (result == 0) {
        s.openAbsolute = record;
        s.openAbsoluteOffer = offerNumber;
    }
    return result;
}

int queueMouseButton(char action, int button)
{
    if (!s_input.running) {
        return INPUT_NOT_STREAMING;
    }
    uint32_t type = (uint8_t)action + (hostMajor() < 5 ? 0 : 1);
    return queuePacket(type, 1, kChannelMouse, true, [&](PacketWriter& w) { w.u8((uint8_t)button); });
}

int queueKeyboardEvent(short keyCode, char keyAction, char modifiers, char keyFlags)
{
    if (!s_input.running) {
        return INPUT_NOT_STREAMING;
    }
    uint8_t mods = (uint8_t)modifiers;
    uint8_t flags = (uint8_t)keyFlags;
    if (!compatibleHost()) {
        // GFE hosts read the modifier state from these bits even for the modifier key itself.
        switch ((uint16_t)keyCode) {
        case 0x5B:
        case 0x5C:
            mods &= (uint8_t)~MODIFIER_META;
            break;
        case 0xA0:
            mods |= MODIFIER_SHIFT;
            break;
        case 0xA1:
            mods &= (uint8_t)~MODIFIER_SHIFT;
            break;
        case 0xA2:
            mods |= MODIFIER_CTRL;
            break;
        case 0xA3:
            mods &= (uint8_t)~MODIFIER_CTRL;
            break;
        case 0xA4:
            mods |= MODIFIER_ALT;
            break;
        case 0xA5:
            mods &= (uint8_t)~MODIFIER_ALT;
            break;
        default:
            break;
        }
        mods &= (uint8_t)~0x10;
        flags = 0;
    }
    return queuePacket((uint8_t)keyAction, 6, kChannelKeyboard, true, [&](PacketWriter& w) {
        w.u8(flags);
        w.le16((uint16_t)keyCode);
        w.u8(mods);
        w.le16(0);
    });
}

int queueUtf8Text(const char* text, unsigned int length)
{
    if (!s_input.running) {
        return INPUT_NOT_STREAMING;
    }
    if (text == nullptr || length == 0) {
        return 0;
    }
    // The record carries the bare text; the sender cuts it into packets.
    InputRecord* record = allocateRecord(length);
    if (record == nullptr) {
        return INPUT_NO_MEMORY;
    }
    record->kind = KIND_TEXT;
    record->channel = kChannelKeyboard;
    memcpy(record->data, text, length);
    return offerRecord(record);
}

int queueScroll(short amount)
{
    InputState& s = s_input;
    if (!s.running) {
        return INPUT_NOT_STREAMING;
    }
    if (amount == 0) {
        return 0;
    }
    if (compatibleHost() || !hostVersionAtLeast(7, 1, 409)) {
        return queueScrollPacket(amount);
    }
    // These hosts only understand whole notches.
    std::lock_guard<std::mutex> guard(s.mergeLock);
    if ((s.scrollAccumulator > 0 && amount < 0) || (s.scrollAccumulator < 0 && amount > 0)) {
        s.scrollAccumulator = 0;
    }
    s.scrollAccumulator += amount;
    int result = 0;
    while (s.scrollAccumulator >= 120 || s.scrollAccumulator <= -120) {
        short notch = s.scrollAccumulator > 0 ? 120 : -120;
        result = queueScrollPacket(notch);
        if (result != 0) {
            break;
        }
        s.scrollAccumulator -= notch;
    }
    return result;
}

int queueScrollClicks(signed char clicks)
{
    return queueScroll((short)(clicks * 120));
}

int queueHorizontalScroll(short amount)
{
    if (!s_input.running) {
        return INPUT_NOT_STREAMING;
    }
    if (!compatibleHost()) {
        return INPUT_NOT_SUPPORTED;
    }
    if (amount == 0) {
        return 0;
    }
    return queuePacket(kTypeHorizontalScroll, 2, kChannelMouse, true,
                       [&](PacketWriter& w) { w.be16((uint16_t)amount); });
}

int queueHorizontalScrollClicks(signed char clicks)
{
    return queueHorizontalScroll((short)(clicks * 120));
}

int queueTouchEvent(uint8_t eventType, uint32_t pointerId, float x, float y, float pressureOrDistance,
                    float contactAreaMajor, float contactAreaMinor, uint16_t rotation)
{
    if (!s_input.running) {
        return INPUT_NOT_STREAMING;
    }
    if ((hostFeatureFlags() & HOST_FEATURE_PEN_TOUCH_EVENTS) == 0) {
        return INPUT_NOT_SUPPORTED;
    }
    return queuePacket(kTypeTouch, 28, kChannelTouch, !unreliableEventType(eventType), [&](PacketWriter& w) {
        w.u8(eventType);
        w.u8(0);
        w.le16(rotation);
        w.le32(pointerId);
        w.f32(x);
        w.f32(y);
        w.f32(pressureOrDistance);
        w.f32(contactAreaMajor);
        w.f32(contactAreaMinor);
    });
}

int queuePenEvent(uint8_t eventType, uint8_t toolType, uint8_t penButtons, float x, float y,
                  float pressureOrDistance, float contactAreaMajor, float contactAreaMinor, uint16_t rotation,
                  uint8_t tilt)
{
    InputState& s = s_input;
    if (!s.running) {
        return INPUT_NOT_STREAMING;
    }
    if ((hostFeatureFlags() & HOST_FEATURE_PEN_TOUCH_EVENTS) == 0) {
        return INPUT_NOT_SUPPORTED;
    }
    bool reliable;
    {
        std::lock_guard<std::mutex> guard(s.mergeLock);
        // A button change inside a stroke must not be lost.
        reliable = !unreliableEventType(eventType) || penButtons != s.lastPenButtons;
        s.lastPenButtons = penButtons;
    }
    InputRecord* record = newPacket(KIND_PEN, kTypePen, 28, kChannelPen, reliable);
    if (record == nullptr) {
        return INPUT_NO_MEMORY;
    }
    PacketWriter w = payloadWriter(record);
    w.u8(eventType);
    w.u8(toolType);
    w.u8(penButtons);
    w.u8(0);
    w.f32(x);
    w.f32(y);
    w.f32(pressureOrDistance);
    w.le16(rotation);
    w.u8(tilt);
    w.u8(0);
    w.f32(contactAreaMajor);
    w.f32(contactAreaMinor);
    return offerRecord(record);
}

int queueControllerState(short controllerNumber, short activeGamepadMask, int buttonFlags,
                         unsigned char leftTrigger, unsigned char rightTrigger, short leftStickX,
                         short leftStickY, short rightStickX, short rightStickY)
{
    InputState& s = s_input;
    if (!s.running) {
        return INPUT_NOT_STREAMING;
    }
    uint8_t controller = controllerSlot((uint16_t)controllerNumber);
    uint32_t buttons = (uint32_t)buttonFlags;
    if (buttonFlags < 0) {
        buttons &= 0xFFFF;
    }
    uint16_t mask = (uint16_t)activeGamepadMask;
    bool gfe = !compatibleHost();
    if (gfe) {
        if ((buttons & 0x200000) != 0) {
            buttons |= 0x400;
        }
        mask &= 0xF;
    }

    std::lock_guard<std::mutex> guard(s.mergeLock);
    // The sender clears this reference (under the lock) before it reads the packet, so a packet
    // found here is still waiting and may take the newer values. A changed mask is news of its own.
    InputRecord* queued = s.queuedState[controller];
    if (queued != nullptr && queued->buttonFlags == buttons && queued->gamepadMask == mask) {
        writeControllerValues(queued, leftTrigger, rightTrigger, leftStickX, leftStickY, rightStickX,
                              rightStickY);
        return 0;
    }

    InputRecord* record;
    if (hostMajor() == 3) {
        record = newPacket(KIND_CONTROLLER_STATE, 10, 20, kChannelController + controller, true);
        if (record == nullptr) {
            return INPUT_NO_MEMORY;
        }
        PacketWriter w = payloadWriter(record);
        w.le16(0x1400);
        w.le16((uint16_t)buttons);
        PacketWriter tail = payloadWriter(record, 14);
        tail.le32(0x9C);
        tail.le16(0x55);
    } else {
        record = newPacket(KIND_CONTROLLER_STATE, hostMajor() == 4 ? 0x0D : 0x0C, 26,
                           kChannelController + controller, true);
        if (record == nullptr) {
            return INPUT_NO_MEMORY;
        }
        PacketWriter w = payloadWriter(record);
        w.le16(0x1A);
        w.le16(controller);
        w.le16(mask);
        w.le16(0x14);
        w.le16((uint16_t)buttons);
        PacketWriter tail = payloadWriter(record, 20);
        tail.le16(0x9C);
        tail.le16(gfe ? 0 : (uint16_t)(buttons >> 16));
        tail.le16(0x55);
    }
    writeControllerValues(record, leftTrigger, rightTrigger, leftStickX, leftStickY, rightStickX,
                          rightStickY);
    record->controller = controller;
    record->buttonFlags = buttons;
    record->gamepadMask = mask;
    int result = offerRecord(record);
    if (result == 0) {
        s.queuedState[controller] = record;
    }
    return result;
}

int queueControllerArrival(uint8_t controllerNumber, uint16_t activeGamepadMask, uint8_t type,
                           uint32_t supportedButtonFlags, uint16_t capabilities)
{
    if (!s_input.running) {
        return INPUT_NOT_STREAMING;
    }
    if (compatibleHost()) {
        uint8_t controller = controllerSlot(controllerNumber);
        uint16_t caps = capabilities;
        if ((caps & 0x100) != 0) {
            caps |= 0x08;
        }
        int result = queuePacket(kTypeControllerArrival, 8, kChannelController + controller, true,
                                 [&](PacketWriter& w) {
                                     w.u8(controller);
                                     w.u8(type);
                                     w.le16(caps);
                                     w.le32(supportedButtonFlags);
                                 });
        if (result != 0) {
            return result;
        }
    }
    // Every host learns of the new pad (and the new mask) from a neutral state.
    return queueControllerState(controllerNumber, (short)activeGamepadMask, 0, 0, 0, 0, 0, 0, 0);
}

int queueControllerTouch(uint8_t controllerNumber, uint8_t eventType, uint8_t touchpadIndex,
                         uint32_t pointerId, float x, float y, float pressure)
{
    if (!s_input.running) {
        return INPUT_NOT_STREAMING;
    }
    if ((hostFeatureFlags() & HOST_FEATURE_CONTROLLER_TOUCH_EVENTS) == 0) {
        return INPUT_NOT_SUPPORTED;
    }
    uint8_t controller = controllerSlot(controllerNumber);
    return queuePacket(kTypeControllerTouch, 20, kChannelController + controller,
                       !unreliableEventType(eventType), [&](PacketWriter& w) {
                           w.u8(controller);
                           w.u8(eventType);
                           w.u8(0);
                           w.u8(touchpadIndex);
                           w.le32(pointerId);
                           w.f32(x);
                           w.f32(y);
                           w.f32(pressure);
                       });
}

int queueControllerMotion(uint8_t controllerNumber, uint8_t motionType, float x, float y, float z)
{
    InputState& s = s_input;
    if (!s.running) {
        return INPUT_NOT_STREAMING;
    }
    if ((hostFeatureFlags() & HOST_FEATURE_CONTROLLER_TOUCH_EVENTS) == 0) {
        return INPUT_NOT_SUPPORTED;
    }
    if (motionType >= kMotionTypes) {
        return INPUT_INVALID_MOTION_TYPE;
    }
    uint8_t controller = controllerSlot(controllerNumber);
    std::lock_guard<std::mutex> guard(s.mergeLock);
    MotionSample& sample = s.motion[controller][motionType];
    sample.x = x;
    sample.y = y;
    sample.z = z;
    if (sample.pending) {
        return 0;
    }
    InputRecord* record =
        newPacket(KIND_CONTROLLER_MOTION, kTypeControllerMotion, 16, kChannelMotion + controller, false);
    if (record == nullptr) {
        return INPUT_NO_MEMORY;
    }
    record->controller = controller;
    record->motionType = motionType;
    PacketWriter w = payloadWriter(record);
    w.u8(controller);
    w.u8(motionType);
    sample.pending = true;
    int result = offerRecord(record);
    if (result != 0) {
        sample.pending = false;
    }
    return result;
}

int queueControllerBattery(uint8_t controllerNumber, uint8_t state, uint8_t percentage)
{
    if (!s_input.running) {
        return INPUT_NOT_STREAMING;
    }
    if (!compatibleHost()) {
        return INPUT_NOT_SUPPORTED;
    }
    uint8_t controller = controllerSlot(controllerNumber);
    return queuePacket(kTypeControllerBattery, 4, kChannelController + controller, true,
                       [&](PacketWriter& w) {
                           w.u8(controller);
                           w.u8(state);
                           w.u8(percentage);
                           w.u8(0);
                       });
}

} // extern "C"
