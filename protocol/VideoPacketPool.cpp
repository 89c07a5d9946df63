#include "VideoPacketPool.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr int kPacketsPerSlab = 256;
constexpr int kFramesPerSlab = 8;
constexpr size_t kAlignment = 64;

size_t roundUp(size_t value)
{
    return (value + kAlignment - 1) / kAlignment * kAlignment;
}

} // namespace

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

void VideoPacketPool::freeAll()
{
    for (void* slab : m_slabs) {
        free(slab);
    }
    m_slabs.clear();
    m_freePackets = nullptr;
    m_freeFrames = nullptr;
    m_packetCount = 0;
    m_frameCount = 0;
}

bool VideoPacketPool::reserve(int packets, int frames)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_capacity <= 0) {
        return false;
    }
    // Room in the slab list too: growing it later would allocate.
    m_slabs.reserve(m_slabs.size() + (size_t)(packets / kPacketsPerSlab + frames / kFramesPerSlab) + 64);
    while (m_packetCount < packets) {
        if (!growPackets()) {
            return false;
        }
    }
    while (m_frameCount < frames) {
        if (!growFrames()) {
            return false;
        }
    }
    return true;
}

void VideoPacketPool::configure(int capacity)
{
    std::lock_guard<std::mutex> guard(m_lock);
    freeAll();
    m_capacity = capacity;
}

size_t VideoPacketPool::slabCount()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_slabs.size();
}

bool VideoPacketPool::growPackets()
{
    size_t headerSize = roundUp(sizeof(VideoPacket));
    size_t stride = headerSize + roundUp((size_t)m_capacity);
    uint8_t* slab = (uint8_t*)aligned_alloc(kAlignment, stride * kPacketsPerSlab);
    if (slab == nullptr) {
        return false;
    }
    try {
        m_slabs.push_back(slab);
    } catch (const std::bad_alloc&) {
        free(slab);
        return false;
    }
    for (int i = 0; i < kPacketsPerSlab; i++) {
        VideoPacket* packet = new (slab + stride * (size_t)i) VideoPacket();
        packet->storage = slab + stride * (size_t)i + headerSize;
        packet->capacity = m_capacity;
        packet->next = m_freePackets;
        m_freePackets = packet;
    }
    m_packetCount += kPacketsPerSlab;
    return true;
}

bool VideoPacketPool::growFrames()
{
    size_t stride = roundUp(sizeof(VideoFrame));
    uint8_t* slab = (uint8_t*)aligned_alloc(kAlignment, stride * kFramesPerSlab);
    if (slab == nullptr) {
        return false;
    }
    try {
        m_slabs.push_back(slab);
    } catch (const std::bad_alloc&) {
        free(slab);
        return false;
    }
    for (int i = 0; i < kFramesPerSlab; i++) {
        VideoFrame* frame = new (slab + stride * (size_t)i) VideoFrame();
        frame->nextFree = m_freeFrames;
        m_freeFrames = frame;
    }
    m_frameCount += kFramesPerSlab;
    return true;
}

VideoPacket* VideoPacketPool::allocatePacket()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_freePackets == nullptr && (m_capacity <= 0 || !growPackets())) {
        return nullptr;
    }
    VideoPacket* packet = m_freePackets;
    m_freePackets = packet->next;
    packet->next = nullptr;
    packet->rtp = packet->storage;
    packet->length = 0;
    packet->parity = false;
    packet->recovered = false;
    return packet;
}

void VideoPacketPool::releasePacket(VideoPacket* packet)
{
    if (packet == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    packet->next = m_freePackets;
    m_freePackets = packet;
}

void VideoPacketPool::releasePackets(VideoPacket* list)
{
    if (list == nullptr) {
        return;
    }
    VideoPacket* last = list;
    while (last->next != nullptr) {
        last = last->next;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    last->next = m_freePackets;
    m_freePackets = list;
}

VideoFrame* VideoPacketPool::allocateFrame()
{
    VideoFrame* frame;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_freeFrames == nullptr && !growFrames()) {
            return nullptr;
        }
        frame = m_freeFrames;
        m_freeFrames = frame->nextFree;
    }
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
    for (VideoFrameCopy* o = frame->overflow; o != nullptr;) {
        VideoFrameCopy* next = o->next;
        free(o);
        o = next;
    }
    frame->overflow = nullptr;
    VideoPacket* packets = frame->packets;
    frame->packets = nullptr;
    std::lock_guard<std::mutex> guard(m_lock);
    if (packets != nullptr) {
        frame->lastPacket->next = m_freePackets;
        m_freePackets = packets;
    }
    frame->nextFree = m_freeFrames;
    m_freeFrames = frame;
}

namespace {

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
    packet->entry.data = (char*)packet->rtp + offset;
    packet->entry.length = length;
    packet->entry.bufferKind = NAL_PICTURE_DATA;
    linkEntry(frame, &packet->entry);
}
