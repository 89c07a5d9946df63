#include "VideoReceiver.h"

#include "ByteCursor.h"
#include "ConnectionState.h"

#include <algorithm>

namespace {

constexpr int kEncryptionHeader = 32; // IV (12), frame index in clear (4), GCM tag (16)
constexpr int kVideoHeader = 16;
constexpr int kMaxShardsPerBlock = 255;

} // namespace

bool VideoReceiver::start(const VideoStreamParameters& parameters, VideoControl* control)
{
    release();
    m_Parameters = parameters;
    // Datagrams carry at most packetSize + 16 bytes of RTP packet, plus the encryption header.
    m_DatagramCapacity = parameters.packetSize + 16 + (parameters.encrypted ? kEncryptionHeader : 0);
    m_Pool.configure(m_DatagramCapacity);
    // The pools start with room for a few frames in flight at the stream's rate, parity included, so
    // that a stream under loss does not grow them while it runs.
    m_Pool.reserve(std::max(0, parameters.packetsPerFrame) * 6 + 512, 32);
    m_Accepted = 0;
    m_LastDecryptLogUs = 0;
    m_LastFecLogUs = 0;
    if (parameters.encrypted && !m_Cipher.initialize(false, parameters.key, 12)) {
        return false;
    }
    m_Depacketizer.start(&m_Parameters, control);
    m_FecQueue.start(&m_Parameters, control);
    return true;
}

void VideoReceiver::release()
{
    m_FecQueue.discardAll();
    m_Depacketizer.discardAll();
    m_Pool.configure(m_DatagramCapacity);
    m_Cipher.release();
}

bool VideoReceiver::rateLimitedLog(uint64_t* last, uint64_t nowUs)
{
    // Bad datagrams may keep coming; one line a second names them without flooding the log.
    if (*last != 0 && nowUs - *last < 1000000) {
        return false;
    }
    *last = nowUs == 0 ? 1 : nowUs;
    return true;
}

void VideoReceiver::processDatagram(VideoPacket* packet, int length, uint64_t nowUs)
{
    if (length <= 0 || length > m_DatagramCapacity) {
        m_Pool.releasePacket(packet);
        return;
    }
    if (m_Parameters.encrypted) {
        if (length < kEncryptionHeader + 12) {
            m_Pool.releasePacket(packet);
            return;
        }
        ByteCursor clear(packet->storage + 12, 4);
        uint32_t frameIndex = clear.u32le();
        if (frameIndex != 0 && m_FecQueue.started() &&
            (int32_t)(frameIndex - m_FecQueue.currentFrame()) < 0) {
            // An old frame's packet; not worth decrypting.
            m_Pool.releasePacket(packet);
            return;
        }
        uint8_t* body = packet->storage + kEncryptionHeader;
        if (!m_Cipher.decrypt(packet->storage, body, (size_t)(length - kEncryptionHeader),
                              packet->storage + 16, body)) {
            if (rateLimitedLog(&m_LastDecryptLogUs, nowUs)) {
                Log("Failed to decrypt video packet!\n");
            }
            m_Pool.releasePacket(packet);
            return;
        }
        packet->rtp = body;
        packet->length = length - kEncryptionHeader;
    } else {
        packet->rtp = packet->storage;
        packet->length = length;
    }

    ByteCursor cursor(packet->rtp, (size_t)packet->length);
    packet->rtpFlags = cursor.u8();
    packet->rtpHeaderLength = (packet->rtpFlags & 0x10) != 0 ? 16 : 12;
    if (packet->length < packet->rtpHeaderLength + kVideoHeader) {
        m_Pool.releasePacket(packet);
        return;
    }
    cursor.u8(); // payload type
    packet->sequence = (uint16_t)((cursor.u8() << 8) | cursor.u8());
    packet->timestamp = cursor.u32be();
    packet->ssrc = cursor.u32be();
    cursor.skip((size_t)packet->rtpHeaderLength - 12);
    packet->streamPacketIndex = cursor.u32le();
    packet->frameIndex = cursor.u32le();
    packet->flags = cursor.u8();
    packet->extraFlags = cursor.u8();
    packet->multiFecFlags = cursor.u8();
    packet->multiFecBlocks = cursor.u8();
    packet->fecInfo = cursor.u32le();
    if (!m_Parameters.hostAtLeast(7, 1, 431)) {
        // Older hosts send one FEC block per frame and leave these fields undefined.
        packet->multiFecFlags = 0x10;
        packet->multiFecBlocks = 0;
    }

    int dataShards = packet->dataShards();
    int parityShards = (dataShards * packet->fecPercentage() + 99) / 100;
    if (dataShards == 0 || dataShards + parityShards > kMaxShardsPerBlock ||
        packet->shardIndex() >= dataShards + parityShards ||
        packet->blockIndex() > packet->lastBlockIndex()) {
        if (rateLimitedLog(&m_LastFecLogUs, nowUs)) {
            Log("Ignoring video packet with invalid FEC fields: %d data and %d parity shards, shard %d, "
                "block %d of "
                "%d\n",
                dataShards, parityShards, packet->shardIndex(), packet->blockIndex(),
                packet->lastBlockIndex());
        }
        m_Pool.releasePacket(packet);
        return;
    }
    packet->receiveTimeUs = nowUs;
    m_Accepted.store(m_Accepted.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    m_FecQueue.addPacket(packet);
}
