/*
 * Carves packets and frames out of 64-byte-aligned slabs and keeps them on singly linked free
 * lists, so allocating and releasing are pointer swaps under one mutex. A packet slab holds 256
 * packets, each a header followed by storage of the configured capacity. A frame slab holds 8
 * frames. Slabs are freed only in freeAll, which configure and the destructor call, so configure
 * must come before reserve or allocatePacket, which fail while the capacity is not positive.
 * appendCopy and appendPacket build a frame's buffer list through linkEntry, and releaseFrame
 * returns the frame's packets in one splice.
 */
#include "VideoPacketPool.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr int kPacketsPerSlab = 256;
constexpr int kFramesPerSlab = 8;
constexpr size_t kAlignment = 64;

// Rounds up to the next multiple of 64, so 100 becomes (100 + 63) / 64 * 64 = 128 and 128 stays
// 128; this keeps every header and storage start on the slab's alignment.
size_t roundUp(size_t value)
{
    return (value + kAlignment - 1) / kAlignment * kAlignment;
}

} // namespace

// Holds one copy that does not fit in the frame's inline area: the list link, the buffer entry,
// and the copied bytes trailing in the same malloc block.
struct VideoFrameCopy
{
    VideoFrameCopy* next;
    FRAME_BUFFER_ENTRY entry;
    uint8_t data[];
};

VideoPacketPool::~VideoPacketPool()
{
    freeAll();
}

// Runs under m_Lock from configure, or from the destructor. Every slab is freed at once, so any
// packet or frame still out would dangle. The counts are reset so that reserve grows again from
// zero.
void VideoPacketPool::freeAll()
{
    for (void* slab : m_Slabs) {
        free(slab);
    }
    m_Slabs.clear();
    m_FreePackets = nullptr;
    m_FreeFrames = nullptr;
    m_PacketCount = 0;
    m_FrameCount = 0;
}

bool VideoPacketPool::reserve(int packets, int frames)
{
    std::lock_guard<std::mutex> guard(m_Lock);
    // Until configure sets a positive capacity, no packet could hold a datagram, so nothing is
    // reserved.
    if (m_Capacity <= 0) {
        return false;
    }
    // Room in the slab list too: growing it later would allocate.
    m_Slabs.reserve(m_Slabs.size() + (size_t)(packets / kPacketsPerSlab + frames / kFramesPerSlab) + 64);
    // Counts grow by whole slabs. For example, reserve(600, 32) ends with 768 packets (three
    // slabs) and 32 frames (four slabs).
    while (m_PacketCount < packets) {
        if (!growPackets()) {
            return false;
        }
    }
    while (m_FrameCount < frames) {
        if (!growFrames()) {
            return false;
        }
    }
    return true;
}

void VideoPacketPool::configure(int capacity)
{
    std::lock_guard<std::mutex> guard(m_Lock);
    freeAll();
    m_Capacity = capacity;
}

size_t VideoPacketPool::slabCount()
{
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_Slabs.size();
}

bool VideoPacketPool::growPackets()
{
    size_t headerSize = roundUp(sizeof(VideoPacket));
    // Capacity 1424 rounds to 1472 bytes of storage per packet; header and storage are both
    // multiples of 64, so every packet header in the slab stays aligned.
    size_t stride = headerSize + roundUp((size_t)m_Capacity);
    // aligned_alloc wants a size that is a multiple of the alignment, and stride times 256 always
    // is.
    uint8_t* slab = (uint8_t*)aligned_alloc(kAlignment, stride * kPacketsPerSlab);
    if (slab == nullptr) {
        return false;
    }
    // The slab is recorded before any packet is carved so that freeAll can reclaim it; if
    // recording throws, the slab is freed and the pool is unchanged.
    try {
        m_Slabs.push_back(slab);
    } catch (const std::bad_alloc&) {
        free(slab);
        return false;
    }
    // Each packet is pushed on the free-list head, so the last one carved is handed out first; its
    // storage starts right after its own header.
    for (int i = 0; i < kPacketsPerSlab; i++) {
        VideoPacket* packet = new (slab + stride * (size_t)i) VideoPacket();
        packet->storage = slab + stride * (size_t)i + headerSize;
        packet->capacity = m_Capacity;
        packet->next = m_FreePackets;
        m_FreePackets = packet;
    }
    m_PacketCount += kPacketsPerSlab;
    return true;
}

bool VideoPacketPool::growFrames()
{
    // A frame embeds its copy area and has no separate storage, so the stride only rounds the
    // struct itself.
    size_t stride = roundUp(sizeof(VideoFrame));
    uint8_t* slab = (uint8_t*)aligned_alloc(kAlignment, stride * kFramesPerSlab);
    if (slab == nullptr) {
        return false;
    }
    try {
        m_Slabs.push_back(slab);
    } catch (const std::bad_alloc&) {
        free(slab);
        return false;
    }
    for (int i = 0; i < kFramesPerSlab; i++) {
        VideoFrame* frame = new (slab + stride * (size_t)i) VideoFrame();
        frame->nextFree = m_FreeFrames;
        m_FreeFrames = frame;
    }
    m_FrameCount += kFramesPerSlab;
    return true;
}

VideoPacket* VideoPacketPool::allocatePacket()
{
    std::lock_guard<std::mutex> guard(m_Lock);
    // Packets grow on demand one slab at a time, but only once a capacity is configured.
    if (m_FreePackets == nullptr && (m_Capacity <= 0 || !growPackets())) {
        return nullptr;
    }
    VideoPacket* packet = m_FreePackets;
    m_FreePackets = packet->next;
    packet->next = nullptr;
    // rtp goes back to the start of storage because decryption in the receiver moves it past the
    // encryption header.
    packet->rtp = packet->storage;
    packet->length = 0;
    packet->parity = false;
    packet->recovered = false;
    return packet;
}

void VideoPacketPool::releasePacket(VideoPacket* packet)
{
    // Releasing nullptr does nothing, so a failed allocation can be passed straight back.
    if (packet == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> guard(m_Lock);
    packet->next = m_FreePackets;
    m_FreePackets = packet;
}

void VideoPacketPool::releasePackets(VideoPacket* list)
{
    if (list == nullptr) {
        return;
    }
    // The tail is found before locking so that the lock covers only the splice; the list must end
    // in nullptr.
    VideoPacket* last = list;
    while (last->next != nullptr) {
        last = last->next;
    }
    std::lock_guard<std::mutex> guard(m_Lock);
    last->next = m_FreePackets;
    m_FreePackets = list;
}

VideoFrame* VideoPacketPool::allocateFrame()
{
    VideoFrame* frame;
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        // Unlike packets, frames grow without a configured capacity.
        if (m_FreeFrames == nullptr && !growFrames()) {
            return nullptr;
        }
        frame = m_FreeFrames;
        m_FreeFrames = frame->nextFree;
    }
    // Clearing happens outside the lock because the frame is already off the free list and belongs
    // to the caller.
    memset(&frame->unit, 0, sizeof(frame->unit));
    memset(&frame->queueEntry, 0, sizeof(frame->queueEntry));
    frame->packets = nullptr;
    frame->lastPacket = nullptr;
    frame->lastEntry = nullptr;
    frame->copiedBytes = 0;
    frame->copyEntryCount = 0;
    frame->overflow = nullptr;
    frame->nextFree = nullptr;
    return frame;
}

void VideoPacketPool::releaseFrame(VideoFrame* frame)
{
    if (frame == nullptr) {
        return;
    }
    // Only overflow blocks need freeing; inline copies are reset by the next allocateFrame.
    for (VideoFrameCopy* o = frame->overflow; o != nullptr;) {
        VideoFrameCopy* next = o->next;
        free(o);
        o = next;
    }
    frame->overflow = nullptr;
    VideoPacket* packets = frame->packets;
    frame->packets = nullptr;
    std::lock_guard<std::mutex> guard(m_Lock);
    // appendPacket keeps lastPacket as the tail whenever packets is set, so the whole chain
    // rejoins the free list in one step.
    if (packets != nullptr) {
        frame->lastPacket->next = m_FreePackets;
        m_FreePackets = packets;
    }
    frame->nextFree = m_FreeFrames;
    m_FreeFrames = frame;
}

namespace {

// Appends the entry at the tail of unit.bufferList, keeping order, and adds its length to
// fullLength; a null lastEntry means this is the first entry.
void linkEntry(VideoFrame* frame, FRAME_BUFFER_ENTRY* entry)
{
    entry->next = nullptr;
    if (frame->lastEntry == nullptr) {
        frame->unit.bufferList = entry;
    } else {
        frame->lastEntry->next = entry;
    }
    frame->lastEntry = entry;
    frame->unit.fullLength += entry->length;
}

} // namespace

bool VideoPacketPool::appendCopy(VideoFrame* frame, const uint8_t* data, int length, int bufferKind)
{
    FRAME_BUFFER_ENTRY* entry;
    uint8_t* copy;
    // A copy goes inline only if both a slot and enough bytes remain. For example, with 2000 bytes
    // used, a 100-byte copy goes to overflow even if slots remain. Overflow blocks are prepended,
    // but the buffer order still comes from linkEntry.
    if (frame->copyEntryCount < VideoFrame::kCopyEntries &&
        frame->copiedBytes + (size_t)length <= VideoFrame::kCopyBytes) {
        entry = &frame->copyEntries[frame->copyEntryCount++];
        copy = frame->copies + frame->copiedBytes;
        frame->copiedBytes += (size_t)length;
    } else {
        VideoFrameCopy* block = (VideoFrameCopy*)malloc(sizeof(VideoFrameCopy) + (size_t)length);
        if (block == nullptr) {
            return false;
        }
        block->next = frame->overflow;
        frame->overflow = block;
        entry = &block->entry;
        copy = block->data;
    }
    memcpy(copy, data, (size_t)length);
    entry->data = (char*)copy;
    entry->length = length;
    entry->bufferKind = bufferKind;
    linkEntry(frame, entry);
    return true;
}

void VideoPacketPool::appendPacket(VideoFrame* frame, VideoPacket* packet, int offset, int length)
{
    // The packet joins the frame's packet list even when length <= 0, so releaseFrame still
    // returns it; only a positive length adds a buffer entry.
    packet->next = nullptr;
    if (frame->lastPacket == nullptr) {
        frame->packets = packet;
    } else {
        frame->lastPacket->next = packet;
    }
    frame->lastPacket = packet;
    if (length <= 0) {
        return;
    }
    // offset counts from rtp, not from storage.
    packet->entry.data = (char*)packet->rtp + offset;
    packet->entry.length = length;
    packet->entry.bufferKind = NAL_PICTURE_DATA;
    linkEntry(frame, &packet->entry);
}
