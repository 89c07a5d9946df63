// "InputSend": takes the queued records in order, merges what may still merge, paces mouse and pen
// packets, encrypts and sends them on the control stream or the input TCP socket.
#include "InputStreamInternal.h"
#include "InputStreamState.h"

#include "ControlStream.h"
#include "StreamProtocol.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <enet/enet.h>
#include <thread>

namespace input_stream {

namespace {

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

} // namespace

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

} // namespace input_stream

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
