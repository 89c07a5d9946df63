// Receive buffers and frame records of the video stream. Every datagram is received straight into a
// packet buffer that later becomes part of its frame (the decoder reads picture data in place), and
// frames come from a pool too, so a running stream allocates nothing per packet or per frame once the
// pools have grown to the stream's working set.
//
// Threads: allocation on the video receive thread; release from any thread (the decoder completes
// frames on its own).
#pragma once

#include "Platform.h"
#include "StreamProtocol.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

// Video packet flags (the video header's flags byte).
constexpr uint8_t VIDEO_FLAG_PICTURE_DATA = 0x01;
constexpr uint8_t VIDEO_FLAG_END = 0x02;
constexpr uint8_t VIDEO_FLAG_START = 0x04;

struct VideoPacket
{
    VideoPacket* next; // free list, or the FEC queue's completed list, or the frame's packet list
    // The RTP packet (plain text) inside storage and its length.
    uint8_t* rtp;
    int length;
    // RTP header, host order.
    uint8_t rtpFlags;
    int rtpHeaderLength; // 12, or 16 with the extension
    uint16_t sequence;
    uint32_t timestamp;
    uint32_t ssrc;
    // Video header.
    uint32_t streamPacketIndex;
    uint32_t frameIndex;
    uint8_t flags;
    uint8_t extraFlags;
    uint8_t multiFecFlags;
    uint8_t multiFecBlocks;
    uint32_t fecInfo;
    // Set by the FEC queue.
    bool parity;
    bool recovered;
    uint64_t receiveTimeUs;
    uint64_t presentationTimeUs;
    // The payload's place in a frame's buffer list (picture data points into rtp).
    FRAME_BUFFER_ENTRY entry;
    uint8_t* storage;
    int capacity;

    int payloadOffset() const { return rtpHeaderLength + 16; }
    uint8_t blockIndex() const { return (multiFecBlocks >> 4) & 0x3; }
    uint8_t lastBlockIndex() const { return (multiFecBlocks >> 6) & 0x3; }
    int dataShards() const { return (int)(fecInfo >> 22); }
    int shardIndex() const { return (int)((fecInfo >> 12) & 0x3FF); }
    int fecPercentage() const { return (int)((fecInfo >> 4) & 0xFF); }
};

// A reassembled frame. FRAME_UNIT comes first: the decoder gets its address and hands it back.
struct VideoFrame
{
    FRAME_UNIT unit;
    QueueEntry queueEntry;
    // The packets whose bytes the picture-data buffers point into.
    VideoPacket* packets;
    VideoPacket* lastPacket;
    FRAME_BUFFER_ENTRY* lastEntry;
    // Parameter sets and other NAL units split off the first packet are copied here; a copy that does
    // not fit goes into a block of its own in the overflow list.
    static constexpr size_t kCopyBytes = 2048;
    static constexpr int kCopyEntries = 16;
    uint8_t copies[kCopyBytes];
    size_t copiedBytes;
    FRAME_BUFFER_ENTRY copyEntries[kCopyEntries];
    int copyEntryCount;
    struct VideoFrameCopy* overflow;
    VideoFrame* nextFree;
};

class VideoPacketPool
{
public:
    VideoPacketPool() = default;
    VideoPacketPool(const VideoPacketPool&) = delete;
    VideoPacketPool& operator=(const VideoPacketPool&) = delete;
    ~VideoPacketPool();

    // Sets the storage size of every packet (the largest datagram or shard the stream can carry) and
    // drops what was pooled before. Not while packets or frames are out.
    void configure(int capacity);
    // Grows the pool to at least this many packets and frames; false when memory runs out.
    bool reserve(int packets, int frames);

    // nullptr when memory runs out.
    VideoPacket* allocatePacket();
    void releasePacket(VideoPacket* packet);
    // Releases a whole next-linked list.
    void releasePackets(VideoPacket* list);

    // A cleared frame, or nullptr when memory runs out.
    VideoFrame* allocateFrame();
    // Releases the frame, its packets and its copies.
    void releaseFrame(VideoFrame* frame);

    // Adds a copy of length bytes to the frame's buffer list; false when memory runs out.
    static bool appendCopy(VideoFrame* frame, const uint8_t* data, int length, int bufferKind);
    // Makes the packet's bytes [offset, offset + length) the frame's next picture-data buffer; the frame
    // now owns the packet.
    static void appendPacket(VideoFrame* frame, VideoPacket* packet, int offset, int length);

    // Blocks allocated so far (slabs of packets and frames), for the benchmarks' allocation counts.
    size_t slabCount();

private:
    bool growPackets();
    bool growFrames();
    void freeAll();

    std::mutex m_Lock;
    int m_Capacity = 0;                   // guarded by m_Lock
    VideoPacket* m_FreePackets = nullptr; // guarded by m_Lock
    VideoFrame* m_FreeFrames = nullptr;   // guarded by m_Lock
    std::vector<void*> m_Slabs;           // guarded by m_Lock
    int m_PacketCount = 0;                // guarded by m_Lock
    int m_FrameCount = 0;                 // guarded by m_Lock
};
