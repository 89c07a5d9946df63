// The input stream's packet builders: each queueing call builds one packet in a record and queues it
// (any thread, once stage 11 completed), merging mouse motion, controller state and motion where the
// sender has not taken the earlier packet yet. Locks as InputStream.cpp says.
#include "InputStreamState.h"

#include "ControlStream.h"
#include "StreamProtocol.h"

#include <algorithm>
#include <new>

using namespace input_stream;

namespace input_stream {

// Gives the host's major version; packet types and payload layouts below branch on it (3, 4, below
// 5, 7).
int hostMajor()
{
    return g_connection.hostVersion.major;
}

// True for every host not flagged gfeHost. Only these hosts get horizontal scroll, arrival and
// battery packets, kControllerSlots slots and the caller's key flags.
bool compatibleHost()
{
    return !g_connection.gfeHost;
}

// A length up to kFixedPacketBytes reuses a pooled record, or makes a new one, and writes into its
// inline storage. A longer length gets a separate buffer and is marked pooled=false so freeRecord
// deletes it. Every field is reset and the data zeroed, so a reused record carries nothing from
// its previous packet.
InputRecord* allocateRecord(size_t length)
{
    InputRecord* record = nullptr;
    if (length <= kFixedPacketBytes) {
        void* item = nullptr;
        // An empty pool falls back to a fresh record, which becomes pooled once it is released.
        record = s_input.pool.poll(&item) ? static_cast<InputRecord*>(item) : new (std::nothrow) InputRecord;
        if (record == nullptr) {
            return nullptr;
        }
        record->pooled = true;
        record->data = record->storage;
    } else {
        record = new (std::nothrow) InputRecord;
        uint8_t* data = new (std::nothrow) uint8_t[length];
        // Either allocation may fail; both are deleted (deleting nullptr does nothing), so a
        // half-built record never leaks.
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
    // Only non-pooled records own their data array; a pooled record's data points into its own
    // storage.
    if (!record->pooled) {
        delete[] record->data;
    }
    delete record;
}

void releaseRecord(InputRecord* record)
{
    // A pooled record goes back to the pool unless the pool refuses it, and is then freed like any
    // other.
    if (record->pooled && s_input.pool.offer(&record->entry, record) == QUEUE_OFFER_ADDED) {
        return;
    }
    freeRecord(record);
}

void freeRecordList(QueueEntry* list)
{
    // Reads next before freeing, because each entry is a member of the record being freed.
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
    // The size field counts the type word plus the payload, so a 4-byte payload gives 8. It is
    // big-endian and the type that follows is little-endian.
    header.be32((uint32_t)(4 + payloadLength));
    header.le32(type);
    return record;
}

PacketWriter payloadWriter(InputRecord* record, size_t offset)
{
    // offset counts from the start of the payload, past the header.
    return PacketWriter(record->data, record->length, kHeaderBytes + offset);
}

// Queues a record; offerNumber (when given) receives its place in the count of queued packets.
int offerRecord(InputRecord* record, uint64_t* offerNumber)
{
    int result;
    {
        // The counter moves under the same lock as the offer, so offer numbers follow queue order
        // and lastQueued can compare with the newest one.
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
    // A refused record is released here, so after a non-zero return the caller must not touch it.
    // A full queue and a shut-down queue map to different codes.
    releaseRecord(record);
    return result == QUEUE_OFFER_FULL ? INPUT_QUEUE_FULL : INPUT_QUEUE_SHUT_DOWN;
}

// True while the packet with this offer number is the last one queued.
bool lastQueued(uint64_t offerNumber)
{
    std::lock_guard<std::mutex> guard(s_input.offerLock);
    // Once anything is queued after it, merging into it would move input past later packets, so
    // merging stops.
    return s_input.offered == offerNumber;
}

// The mouse packet that new motion may merge into, or nullptr. The caller holds the merge lock.
InputRecord* mergeableMousePacket(InputRecord* open, uint64_t openOffer)
{
    // Merging needs both: the packet is still open (the sender has not closed it) and nothing was
    // queued after it.
    return open != nullptr && lastQueued(openOffer) ? open : nullptr;
}

bool unreliableEventType(uint8_t eventType)
{
    // Touch, pen and controller-touch packets with event type 0 or 3 are sent without the reliable
    // flag; all other types are sent reliably.
    return eventType == 0 || eventType == 3;
}

uint8_t controllerSlot(unsigned int controllerNumber)
{
    // Compatible hosts have kControllerSlots slots, the others 4. For example, controller 5 maps
    // to slot 1 on a 4-slot host.
    return (uint8_t)(controllerNumber % (compatibleHost() ? kControllerSlots : 4));
}

// Trigger and stick values of a controller-state packet; the caller owns the record or holds the merge
// lock with the record still referenced as queued.
void writeControllerValues(InputRecord* record, unsigned char leftTrigger, unsigned char rightTrigger,
                           short leftStickX, short leftStickY, short rightStickX, short rightStickY)
{
    // Major 3 puts the values at payload offset 4 and later hosts at 10, right after the words
    // queueControllerState writes first. The 10 bytes written here end where its tail writer
    // starts (14 or 20).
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
    // Type 9 below major 5, 10 otherwise. The 6-byte payload carries the amount twice, big-endian,
    // then two zero bytes.
    return queuePacket(hostMajor() < 5 ? 9 : 10, 6, kChannelMouse, true, [&](PacketWriter& w) {
        w.be16((uint16_t)amount);
        w.be16((uint16_t)amount);
        w.le16(0);
    });
}

} // namespace input_stream

extern "C" {

int queueRelativeMouseMove(short deltaX, short deltaY)
{
    InputState& s = s_input;
    if (!s.running) {
        return INPUT_NOT_STREAMING;
    }
    // A zero move would only queue an empty packet, so it is dropped as a success.
    if (deltaX == 0 && deltaY == 0) {
        return 0;
    }
    std::lock_guard<std::mutex> guard(s.mergeLock);
    // The values are taken at send time, so every move until then lands in one packet.
    if (InputRecord* open = mergeableMousePacket(s.openRelative, s.openRelativeOffer)) {
        // The sums go into relativeX/Y rather than the payload. The sender writes the payload at
        // send time and splits totals that do not fit 16 bits.
        open->relativeX += deltaX;
        open->relativeY += deltaY;
        return 0;
    }
    // Type 6 below major 5, 7 otherwise. The 4-byte payload stays zero until the sender fills it.
    InputRecord* record = newPacket(KIND_RELATIVE_MOUSE, hostMajor() < 5 ? 6 : 7, 4, kChannelMouse, true);
    if (record == nullptr) {
        return INPUT_NO_MEMORY;
    }
    record->relativeX = deltaX;
    record->relativeY = deltaY;
    uint64_t offerNumber = 0;
    int result = offerRecord(record, &offerNumber);
    // Only a packet that was actually queued becomes the open one. Its offer number lets later
    // moves check that nothing was queued after it.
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
    // Coordinates are big-endian, then two zero bytes, then the reference size minus one: a 1920
    // by 1080 reference is sent as 1919 and 1079.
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
        // Overwrites the waiting packet in place, so a run of positions costs one send.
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
    // The action byte is the packet type itself, raised by one on hosts of major 5 and later.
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
        // These hosts never receive bit 0x10 of the modifiers or any key flags, whatever the
        // caller passed.
        mods &= (uint8_t)~0x10;
        flags = 0;
    }
    // The key action byte is used as the packet type. The payload holds flags, the key code
    // (little-endian), the modifiers and two zero bytes.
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
    // Null or empty text queues nothing and reports success.
    if (text == nullptr || length == 0) {
        return 0;
    }
    // The record carries the bare text; the sender cuts it into packets.
    InputRecord* record = allocateRecord(length);
    if (record == nullptr) {
        return INPUT_NO_MEMORY;
    }
    // KIND_TEXT tells the sender to cut the data into text packets. No header is written here, so
    // the data is the text alone.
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
    // Compatible hosts and hosts older than 7.1.409 take the raw amount in one packet.
    if (compatibleHost() || !hostVersionAtLeast(7, 1, 409)) {
        return queueScrollPacket(amount);
    }
    // These hosts only understand whole notches.
    std::lock_guard<std::mutex> guard(s.mergeLock);
    // A reversal drops the unfinished part of a notch in the old direction: +100 followed by -30
    // leaves -30, not +70.
    if ((s.scrollAccumulator > 0 && amount < 0) || (s.scrollAccumulator < 0 && amount > 0)) {
        s.scrollAccumulator = 0;
    }
    s.scrollAccumulator += amount;
    int result = 0;
    // Each full 120 goes out as its own packet: an accumulator of 250 sends two notches and keeps
    // 10. When an offer fails, the loop stops with the unsent notch still counted.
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
    // One click is 120 units. A signed char's range of -128 to 127 gives at most -15360, which
    // fits a short.
    return queueScroll((short)(clicks * 120));
}

int queueHorizontalScroll(short amount)
{
    if (!s_input.running) {
        return INPUT_NOT_STREAMING;
    }
    // Hosts flagged gfeHost get no horizontal scroll at all.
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
    // Touch and pen packets need the host to advertise HOST_FEATURE_PEN_TOUCH_EVENTS.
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
    // Pen packets are never merged while queued. The sender instead skips older queued moves of
    // the same stroke (sendPenMove).
    InputRecord* record = newPacket(KIND_PEN, kTypePen, 28, kChannelPen, reliable);
    if (record == nullptr) {
        return INPUT_NO_MEMORY;
    }
    PacketWriter w = payloadWriter(record);
    // The event type at payload byte 0 and the buttons at byte 2 are what samePenStroke compares.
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
    // The number is reduced to a slot before any per-slot state is indexed, so queuedState and
    // motion stay in range.
    uint8_t controller = controllerSlot((uint16_t)controllerNumber);
    uint32_t buttons = (uint32_t)buttonFlags;
    // A negative value keeps only its low 16 bits: -1 becomes 0xFFFF.
    if (buttonFlags < 0) {
        buttons &= 0xFFFF;
    }
    uint16_t mask = (uint16_t)activeGamepadMask;
    bool gfe = !compatibleHost();
    // For hosts flagged gfeHost, flag 0x200000 also sets 0x400, and only the mask's low four bits
    // are kept.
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
    // Only triggers and sticks are overwritten; different buttons need a new packet so the press
    // or release is not lost.
    if (queued != nullptr && queued->buttonFlags == buttons && queued->gamepadMask == mask) {
        writeControllerValues(queued, leftTrigger, rightTrigger, leftStickX, leftStickY, rightStickX,
                              rightStickY);
        return 0;
    }

    InputRecord* record;
    // Major 3 uses a 20-byte payload with the buttons at offset 2 and fixed words from 14. Other
    // hosts use a 26-byte payload (type 0x0D for major 4, 0x0C otherwise) with slot, mask and
    // buttons; at offset 22 go the high button bits, sent as zero to hosts flagged gfeHost.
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
    // These copies let a later call compare without parsing the wire bytes, and tell the sender
    // which queuedState slot to clear.
    record->controller = controller;
    record->buttonFlags = buttons;
    record->gamepadMask = mask;
    int result = offerRecord(record);
    if (result == 0) {
        // Registered only after a successful offer; sendControllerState clears it under mergeLock
        // before sending.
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
        // Capability bit 0x100 also sets bit 0x08 in what is sent.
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
        // When the arrival packet cannot be queued, no state packet follows.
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
    // Controller touch and motion both need HOST_FEATURE_CONTROLLER_TOUCH_EVENTS.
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
    // motionType indexes s.motion, so values from kMotionTypes up are refused before any state is
    // touched.
    if (motionType >= kMotionTypes) {
        return INPUT_INVALID_MOTION_TYPE;
    }
    uint8_t controller = controllerSlot(controllerNumber);
    std::lock_guard<std::mutex> guard(s.mergeLock);
    // The newest sample is stored per slot and type; the queued packet carries only slot and type
    // until the sender copies the sample in.
    MotionSample& sample = s.motion[controller][motionType];
    sample.x = x;
    sample.y = y;
    sample.z = z;
    // A packet for this slot and type is already waiting and will carry these values, so a second
    // packet is not queued.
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
    // Set under mergeLock before the offer, because sendControllerMotion clears it when it reads
    // the sample. A failed offer clears it here so the next sample queues again.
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
    // Only hosts not flagged gfeHost take battery reports.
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
