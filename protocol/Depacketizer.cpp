/*
 * Reassembles video frames from the data packets of completed FEC blocks, on the receive thread.
 * processPacket checks frame order and packet-index continuity, then hands a frame's first packet
 * to beginFrame (header, timing, frame type) and splitFirstPacket (H.264/HEVC parameter sets), or
 * trims AV1's last packet, appending the rest to m_Frame. On the frame's last packet, finishFrame
 * uses the wait flags shared under m_FlagLock to submit or drop it. Loss, corruption and decoder
 * IDR requests set those flags and ask the host for an IDR frame or an invalidation. completeFrame
 * is the decoder's return path, and it releases each frame.
 */
#include "Depacketizer.h"

#include "ConnectionState.h"

#include <cstring>

namespace {

// A frame number (32-bit, wrapping) before another.
bool frameBefore(uint32_t a, uint32_t b)
{
    // Signed difference of the wrapping numbers: for a=0xFFFFFFFF and b=0, a-b is 0xFFFFFFFF,
    // which is -1 as int32, so a counts as before b.
    return (int32_t)(a - b) < 0;
}

constexpr int kConsecutiveDropLimit = 120;

// Start codes: 00 00 01, with a leading zero (00 00 00 01) counted as part of the start code.
int findStartCode(const uint8_t* data, int length, int from)
{
    // i + 2 < length keeps every read of data[i..i+2] inside the buffer; a match must fit wholly
    // between from and length.
    for (int i = from; i + 2 < length; i++) {
        if (data[i + 2] > 1) {
            // Neither of the two positions after i can begin a match ending here.
            i += 2;
            continue;
        }
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            // For 00 00 00 01 scanned from 0, the match is found at i=1 and i-1=0 is returned; i >
            // from keeps the result at or after from.
            return i > from && data[i - 1] == 0 ? i - 1 : i;
        }
    }
    return -1;
}

int startCodeLength(const uint8_t* data, int length, int position)
{
    // Works on positions from findStartCode: a zero third byte means the four-byte form 00 00 00
    // 01, otherwise the three-byte 00 00 01.
    return position + 3 < length && data[position + 2] == 0 ? 4 : 3;
}

} // namespace

void Depacketizer::start(const VideoStreamParameters* parameters, VideoControl* control)
{
    m_Parameters = parameters;
    m_Control = control;
    // The queue bound comes from the stream parameters; frames past it make submitFrame take its
    // overflow path.
    m_Queue.initialize(parameters->frameQueueBound);
    m_Frame = nullptr;
    // Frame numbers start at 1, so any earlier number is discarded as stale by processPacket.
    m_NextFrameNumber = 1;
    m_LastPacketIndex = 0;
    m_HavePacketIndex = false;
    m_FrameHeaderLength = 0;
    m_LastPayloadLength = 0;
    m_FrameExtraFlags = 0;
    m_FramesWereDropped = false;
    m_ConsecutiveDrops = 0;
    m_FirstFrameSeen = false;
    m_FirstFrameReceiveTimeUs = 0;
    m_DeliveredFrames = 0;
    m_IdrFrameQueued = false;
    {
        std::lock_guard<std::mutex> guard(m_FlagLock);
        // The stream cannot be decoded before a first IDR frame, so finishFrame drops every frame
        // until one clears this flag.
        m_WaitingForIdr = true;
        m_WaitingForRfi = false;
        m_DecoderWantsIdr = false;
    }
    m_IdrDecoded = false;
}

bool Depacketizer::isH264() const
{
    return (m_Parameters->videoFormat & VFMT_MASK_H264) != 0;
}

bool Depacketizer::isHevc() const
{
    return (m_Parameters->videoFormat & VFMT_MASK_HEVC) != 0;
}

bool Depacketizer::isAv1() const
{
    return (m_Parameters->videoFormat & VFMT_MASK_AV1) != 0;
}

int Depacketizer::frameHeaderLength(const uint8_t* payload, int length) const
{
    const VideoStreamParameters& p = *m_Parameters;
    // Hosts from 7.1.415 send a short 8-byte header when the first payload byte is 1; otherwise
    // the longer header applies.
    bool shortHeader = length > 0 && payload[0] == 1;
    // Versions are tested newest first, so the first threshold met wins: a 7.1.446 host sending a
    // first byte other than 1 gets 41 bytes.
    if (p.hostAtLeast(7, 1, 450)) {
        return shortHeader ? 8 : 44;
    }
    if (p.hostAtLeast(7, 1, 446)) {
        return shortHeader ? 8 : 41;
    }
    if (p.hostAtLeast(7, 1, 415)) {
        return shortHeader ? 8 : 24;
    }
    if (p.hostAtLeast(7, 1, 350)) {
        return 8;
    }
    if (p.hostAtLeast(7, 1, 320)) {
        return 12;
    }
    if (p.hostVersion.major >= 5) {
        return 8;
    }
    return 0;
}

void Depacketizer::clearWaits()
{
    // Called when a frame marked as IDR, or a frame type that resets the stream, arrives, so
    // finishFrame will submit it.
    std::lock_guard<std::mutex> guard(m_FlagLock);
    m_WaitingForIdr = false;
    m_WaitingForRfi = false;
}

void Depacketizer::allocationFailed()
{
    Log("Video Receive: malloc() failed\n");
    reportConnectionTerminated(-1);
}

void Depacketizer::dropPartialFrame()
{
    // Read before the frame is released, since losing an IDR frame itself means only another IDR
    // can recover.
    bool wasIdr = m_Frame != nullptr && m_Frame->unit.frameType == FRAME_KIND_IDR;
    bool requestIdr = false;
    {
        std::lock_guard<std::mutex> guard(m_FlagLock);
        // An invalidation request is only of use when the host supports it, an IDR frame has been
        // decoded and no IDR wait is pending; any other drop waits for IDR.
        if (!m_Parameters->rfiActive || !m_IdrDecoded || m_WaitingForIdr || wasIdr) {
            m_WaitingForIdr = true;
        } else {
            m_WaitingForRfi = true;
        }
        // Counts drops since the last delivered frame (submitFrame zeroes it); on the 120th one
        // the count restarts and an IDR is requested outright, whatever the chosen wait.
        if (++m_ConsecutiveDrops == kConsecutiveDropLimit) {
            m_ConsecutiveDrops = 0;
            m_WaitingForIdr = true;
            requestIdr = true;
        }
    }
    if (requestIdr) {
        Log("Reached consecutive drop limit\n");
        // The request is made after m_FlagLock is released, so the control path never runs under
        // the lock.
        m_Control->requestIdr();
    }
    m_Pool->releaseFrame(m_Frame);
    m_Frame = nullptr;
}

void Depacketizer::corruptFrame(uint32_t frame)
{
    // Advancing past this frame makes processPacket discard the rest of its packets as stale.
    m_NextFrameNumber = frame + 1;
    dropPartialFrame();
    bool waitingForIdr;
    {
        std::lock_guard<std::mutex> guard(m_FlagLock);
        waitingForIdr = m_WaitingForIdr;
    }
    if (waitingForIdr) {
        m_Control->requestIdr();
    } else {
        m_Control->requestInvalidation(frame);
    }
}

void Depacketizer::reportFrameLost(uint32_t frame)
{
    dropPartialFrame();
    bool waitingForIdr;
    {
        std::lock_guard<std::mutex> guard(m_FlagLock);
        waitingForIdr = m_WaitingForIdr;
    }
    // While an IDR is awaited an invalidation is pointless, and the next frame number is left as
    // it is.
    if (!waitingForIdr) {
        Log("Sending RFI request for unrecoverable frame %d\n", (int)frame);
        m_NextFrameNumber = frame + 1;
        m_Control->requestInvalidation(frame);
    }
}

void Depacketizer::resynchronize(uint32_t frame)
{
    dropPartialFrame();
    {
        std::lock_guard<std::mutex> guard(m_FlagLock);
        m_WaitingForIdr = true;
        m_WaitingForRfi = false;
    }
    // Set to the frame itself rather than frame + 1, so that frame's packets are still accepted.
    m_NextFrameNumber = frame;
    // Forgetting the last index keeps the jump in packet indices from being reported as
    // corruption.
    m_HavePacketIndex = false;
    // Makes finishFrame request an IDR once more when the first frame after the jump still finds
    // the IDR wait in place.
    m_FramesWereDropped = true;
    m_Control->requestIdr();
}

void Depacketizer::sendSpeculativeRfi(uint32_t frame)
{
    dropPartialFrame();
    bool waitingForIdr;
    {
        std::lock_guard<std::mutex> guard(m_FlagLock);
        waitingForIdr = m_WaitingForIdr;
    }
    if (!waitingForIdr) {
        Log("Sending speculative RFI request for predicted loss of frame %d\n", (int)frame);
        m_NextFrameNumber = frame + 1;
        m_Control->requestInvalidation(frame);
    }
}

bool Depacketizer::beginFrame(VideoPacket* packet, int* offset, int* length)
{
    uint32_t frame = packet->frameIndex;
    // Packets of a frame's tail may be lost without the FEC queue reporting it, leaving an
    // unfinished frame here.
    if (m_Frame != nullptr) {
        // A frame that never saw its last packet must not run into this one.
        dropPartialFrame();
    }
    // A gap between the expected number and this one means whole frames never arrived; e.g.
    // expecting 10 and getting 13 logs frames 10 to 12 as dropped.
    if (frameBefore(m_NextFrameNumber, frame)) {
        uint32_t dropped = frame - m_NextFrameNumber;
        if (dropped == 1) {
            Log("Network dropped 1 frame (frame %d)\n", (int)m_NextFrameNumber);
        } else {
            Log("Network dropped %d frames (frames %d to %d)\n", (int)dropped, (int)m_NextFrameNumber,
                (int)(frame - 1));
        }
        m_NextFrameNumber = frame;
        m_FramesWereDropped = true;
        // Counts as one drop and sets the wait flags for the lost frames, even when no frame was
        // being assembled.
        dropPartialFrame();
    }

    m_Frame = m_Pool->allocateFrame();
    if (m_Frame == nullptr) {
        m_Pool->releasePacket(packet);
        allocationFailed();
        return false;
    }
    m_Control->frameSeen(frame);
    FRAME_UNIT& unit = m_Frame->unit;
    unit.frameNumber = (int)frame;
    unit.frameType = FRAME_KIND_P;
    unit.receiveTimeUs = packet->receiveTimeUs;
    if (!m_FirstFrameSeen) {
        m_FirstFrameSeen = true;
        m_FirstFrameReceiveTimeUs = packet->receiveTimeUs;
    }
    unit.presentationTimeUs = packet->presentationTimeUs;
    // Without a host timestamp, the time since the first frame was received stands in; frame 0
    // keeps 0.
    if (unit.presentationTimeUs == 0 && frame != 0) {
        unit.presentationTimeUs = packet->receiveTimeUs - m_FirstFrameReceiveTimeUs;
    }
    unit.rtpTimestamp = packet->timestamp;
    m_FrameExtraFlags = packet->extraFlags;
    m_LastPayloadLength = 0;

    const uint8_t* payload = packet->rtp + *offset;
    int payloadLength = *length;
    m_FrameHeaderLength = frameHeaderLength(payload, payloadLength);
    // Returning false means the packet has already been released and no frame is left to append
    // to.
    if (payloadLength < m_FrameHeaderLength) {
        Log("Dropping frame %u: its first packet has %d payload bytes, less than the %d-byte frame header\n",
            frame, payloadLength, m_FrameHeaderLength);
        m_Pool->releasePacket(packet);
        dropPartialFrame();
        return false;
    }
    if (!m_Parameters->gfeHost && payloadLength >= 3) {
        // Two little-endian bytes: payload[1]=0x10 and payload[2]=0x02 give 0x0210, 528.
        unit.hostProcessingLatency = (uint16_t)(payload[1] | (payload[2] << 8));
    }
    if (m_Parameters->hostAtLeast(7, 1, 350) && payloadLength >= 4) {
        int frameType = payload[3];
        switch (frameType) {
        case 1:
        case 104:
            break;
        // Only AV1 takes its IDR marking from this byte; H.264 and HEVC IDR frames are found from
        // their NAL units in splitFirstPacket.
        case 2:
            if (isAv1()) {
                unit.frameType = FRAME_KIND_IDR;
                clearWaits();
            }
            break;
        case 4:
        // These types clear the waits without marking the frame as IDR.
        case 5:
            clearWaits();
            break;
        default:
            Log("Unrecognized frame type: %d", frameType);
            break;
        }
    }
    if (isAv1() && payloadLength >= 6) {
        // Little-endian byte count of the frame's last packet, used by processPacket to trim it.
        m_LastPayloadLength = (uint32_t)(payload[4] | (payload[5] << 8));
    }
    // Older hosts learn of a pending invalidation only when the next frame begins, and the request
    // names the frame before this one.
    if (!m_Parameters->hostAtLeast(7, 1, 350)) {
        bool requestInvalidation = false;
        {
            std::lock_guard<std::mutex> guard(m_FlagLock);
            if (m_WaitingForRfi) {
                m_WaitingForRfi = false;
                requestInvalidation = true;
            }
        }
        if (requestInvalidation) {
            m_Control->requestInvalidation(frame - 1);
        }
    }
    *offset += m_FrameHeaderLength;
    *length -= m_FrameHeaderLength;
    return true;
}

bool Depacketizer::splitFirstPacket(VideoPacket* packet, int offset, int length)
{
    const bool hevc = isHevc();
    const uint8_t* data = packet->rtp + offset;
    auto nalType = [&](int position) -> int {
        int header = position + startCodeLength(data, length, position);
        if (header >= length) {
            return -1;
        }
        // HEVC keeps the NAL type in bits 1 to 6 of the first header byte, H.264 in its low five
        // bits: 0x67 gives H.264 type 7 and 0x40 gives HEVC type 32.
        return hevc ? (data[header] >> 1) & 0x3F : data[header] & 0x1F;
    };
    auto isDelimiterOrSei = [&](int type) {
        return hevc ? (type == 35 || type == 39) : (type == 9 || type == 6);
    };
    auto isIdrSlice = [&](int type) { return hevc ? (type >= 16 && type <= 21) : type == 5; };
    auto nextNal = [&](int position) {
        int next = findStartCode(data, length, position + startCodeLength(data, length, position));
        // A missing next start code makes the unit run to the end of the payload.
        return next < 0 ? length : next;
    };
    auto bufferKind = [&](int type) {
        if (hevc) {
            return type == 32 ? NAL_VPS : type == 33 ? NAL_SPS : type == 34 ? NAL_PPS : NAL_PICTURE_DATA;
        }
        return type == 7 ? NAL_SPS : type == 8 ? NAL_PPS : NAL_PICTURE_DATA;
    };

    // A first packet without a start code gives no unit boundaries, so the whole frame is dropped.
    int position = findStartCode(data, length, 0);
    if (position < 0) {
        Log("Dropping frame %d: its first packet holds no start code\n", m_Frame->unit.frameNumber);
        m_Pool->releasePacket(packet);
        dropPartialFrame();
        return false;
    }
    // Access unit delimiters and SEI units are passed over and never reach the decoder.
    while (position < length && isDelimiterOrSei(nalType(position))) {
        position = nextNal(position);
    }
    // Only delimiters or SEI were present: the packet is released but the frame goes on, and later
    // packets append to it.
    if (position >= length) {
        m_Pool->releasePacket(packet);
        return true;
    }

    int type = nalType(position);
    if (type == (hevc ? 32 : 7)) {
        // Parameter sets come first in an IDR frame: each is copied into a buffer of its own, so the
        // decoder can tell them apart, up to the IDR slice, which stays in the packet.
        m_Frame->unit.frameType = FRAME_KIND_IDR;
        clearWaits();
        while (position < length) {
            int nal = nalType(position);
            // The IDR slice and all that follows it are appended in place, without a copy.
            if (isIdrSlice(nal)) {
                VideoPacketPool::appendPacket(m_Frame, packet, offset + position, length - position);
                return true;
            }
            int end = nextNal(position);
            if (!isDelimiterOrSei(nal) &&
                !VideoPacketPool::appendCopy(m_Frame, data + position, end - position, bufferKind(nal))) {
                m_Pool->releasePacket(packet);
                allocationFailed();
                return false;
            }
            position = end;
        }
        // No IDR slice was found in this packet; the parameter sets already copied stay in the
        // frame.
        m_Pool->releasePacket(packet);
        return true;
    }
    if (type == (hevc ? 34 : 8)) {
        // A picture parameter set without its sequence parameter set is of no use to the decoder.
        position = nextNal(position);
    } else if (isIdrSlice(type)) {
        m_Frame->unit.frameType = FRAME_KIND_IDR;
        clearWaits();
    }
    // The packet is released on every path that does not append it here.
    VideoPacketPool::appendPacket(m_Frame, packet, offset + position, length - position);
    return true;
}

void Depacketizer::processPacket(VideoPacket* packet)
{
    const uint32_t frame = packet->frameIndex;
    // A packet opens a frame only when it carries the start flag and is block 0; it closes one
    // only when it carries the end flag and is in the last block.
    const bool first = (packet->flags & VIDEO_FLAG_START) != 0 && packet->blockIndex() == 0;
    const bool last =
        (packet->flags & VIDEO_FLAG_END) != 0 && packet->blockIndex() == packet->lastBlockIndex();

    // Packets of frames already finished, dropped or skipped by resynchronize are discarded.
    if (frameBefore(frame, m_NextFrameNumber)) {
        m_Pool->releasePacket(packet);
        return;
    }
    // Bits 8 to 31 hold a 24-bit packet counter; after 0xFFFFFF the next expected value is 0.
    uint32_t index = (packet->streamPacketIndex >> 8) & 0xFFFFFF;
    // A frame's first packet is exempt, so a new frame after lost frames is not itself marked
    // corrupt.
    if (!first && m_HavePacketIndex && index != ((m_LastPacketIndex + 1) & 0xFFFFFF)) {
        Log("Depacketizer detected corrupt frame: %d", (int)frame);
        // Recorded even on a gap, so the packets after it are checked against the new index.
        m_LastPacketIndex = index;
        m_Pool->releasePacket(packet);
        corruptFrame(frame);
        return;
    }
    m_LastPacketIndex = index;
    m_HavePacketIndex = true;

    int offset = packet->payloadOffset();
    int length = packet->length - offset;
    if (length < 0) {
        m_Pool->releasePacket(packet);
        return;
    }
    if (first) {
        if (!beginFrame(packet, &offset, &length)) {
            return;
        }
    } else if (m_Frame == nullptr || (uint32_t)m_Frame->unit.frameNumber != frame) {
        // The rest of a frame whose first packet was dropped.
        m_Pool->releasePacket(packet);
        return;
    }

    if (isAv1()) {
        if (last) {
            uint32_t valid = m_LastPayloadLength;
            if (first) {
                // When the last packet is also the first, the length from the header includes the
                // header just skipped: 108 with an 8-byte header leaves 100, and 8 or less is
                // corrupt.
                if (valid <= (uint32_t)m_FrameHeaderLength) {
                    Log("Invalid last payload length for header on frame %u: %u <= %u", frame, valid,
                        (unsigned)m_FrameHeaderLength);
                    m_Pool->releasePacket(packet);
                    corruptFrame(frame);
                    return;
                }
                valid -= (uint32_t)m_FrameHeaderLength;
            }
            if (valid > (uint32_t)length) {
                Log("Invalid last payload length for packet size on frame %u: %u > %u", frame, valid,
                    (unsigned)length);
                m_Pool->releasePacket(packet);
                corruptFrame(frame);
                return;
            }
            // Bytes past the stated length are cut off the appended data.
            length = (int)valid;
        }
        VideoPacketPool::appendPacket(m_Frame, packet, offset, length);
    } else if (first) {
        if (!splitFirstPacket(packet, offset, length)) {
            return;
        }
    } else {
        VideoPacketPool::appendPacket(m_Frame, packet, offset, length);
    }

    // Checked again because splitFirstPacket may have dropped the frame without returning false.
    if (last && m_Frame != nullptr) {
        finishFrame();
    }
}

void Depacketizer::finishFrame()
{
    uint32_t frame = (uint32_t)m_Frame->unit.frameNumber;
    bool idr = m_Frame->unit.frameType == FRAME_KIND_IDR;
    // Set before the decision, so packets of this frame arriving later are stale whether it is
    // submitted or dropped.
    m_NextFrameNumber = frame + 1;

    enum
    {
        SUBMIT,
        WAIT_IDR,
        WAIT_RFI,
        DROP,
    } decision = SUBMIT;
    {
        std::lock_guard<std::mutex> guard(m_FlagLock);
        if (m_WaitingForIdr) {
            decision = WAIT_IDR;
        } else if (m_WaitingForRfi) {
            decision = WAIT_RFI;
        } else if (m_DecoderWantsIdr) {
            // After the decoder asked for an IDR frame, non-IDR frames are dropped until an IDR
            // frame is submitted, which clears the request.
            if (idr) {
                m_DecoderWantsIdr = false;
            } else {
                decision = DROP;
            }
        }
    }
    switch (decision) {
    case WAIT_IDR:
        Log("Waiting for IDR frame\n");
        // The request is made once per loss episode; further frames while waiting are dropped
        // silently.
        if (m_FramesWereDropped) {
            m_FramesWereDropped = false;
            m_Control->requestIdr();
        }
        dropPartialFrame();
        return;
    case WAIT_RFI:
        Log("Waiting for RFI frame\n");
        // Each frame finished during an RFI wait asks again for invalidation, naming that frame.
        m_Control->requestInvalidation(frame);
        dropPartialFrame();
        return;
    case DROP:
        dropPartialFrame();
        return;
    case SUBMIT:
        break;
    }
    VideoFrame* complete = m_Frame;
    m_Frame = nullptr;
    submitFrame(complete);
}

void Depacketizer::submitFrame(VideoFrame* frame)
{
    FRAME_UNIT& unit = frame->unit;
    unit.enqueueTimeUs = monotonicMicroseconds();
    bool hdr = m_Control->hdrActive();
    unit.hdrActive = hdr ? 1 : 0;
    // HDR forces colour space 2; otherwise the stream parameters' colour space is used.
    unit.colorspace = hdr ? 2 : m_Parameters->colorSpace;
    // The decoder may complete (and so free) the frame as soon as it has it.
    const uint32_t frameNumber = (uint32_t)unit.frameNumber;
    // Read before submission because the frame may be released during it.
    const bool idr = unit.frameType == FRAME_KIND_IDR;

    if ((m_Parameters->capabilities & CAPABILITY_DIRECT_SUBMIT) != 0) {
        int result = m_Parameters->submitDecodeUnit(&unit);
        // Direct submission decodes on this thread and then releases the frame through
        // completeFrame.
        completeFrame(&unit, result);
    } else {
        int offered = m_Queue.offer(&frame->queueEntry, frame);
        if (offered == QUEUE_OFFER_FULL) {
            Log("Video decode unit queue overflow\n");
            m_Pool->releaseFrame(frame);
            {
                std::lock_guard<std::mutex> guard(m_FlagLock);
                // An overflowing queue means the decoder is behind: queued frames are dropped and
                // the stream restarts from a new IDR frame.
                m_WaitingForIdr = true;
            }
            flushQueue();
            m_Control->requestIdr();
            return;
        }
        if (offered != QUEUE_OFFER_ADDED) {
            m_Pool->releaseFrame(frame);
            return;
        }
    }

    // Only the receive thread writes the counter, so a relaxed load and store are enough; the
    // atomic lets other threads read it.
    m_DeliveredFrames.store(m_DeliveredFrames.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    m_Control->frameDelivered(frameNumber);
    m_ConsecutiveDrops = 0;
    if (idr) {
        m_IdrFrameQueued = true;
    }
    // Bit 0 of the frame's extra flags asks for an acknowledgement, sent only to non-GFE hosts
    // with invalidation active.
    if (!m_Parameters->gfeHost && m_Parameters->rfiActive && (m_FrameExtraFlags & 0x1) != 0 &&
        !m_Control->acknowledgeLtr(frameNumber)) {
        Log("Couldn't queue LTR ACK because the list has reached maximum size limit\n");
        m_Control->requestIdr();
    }
}

void Depacketizer::flushQueue()
{
    for (QueueEntry* entry = m_Queue.flush(); entry != nullptr;) {
        // The entry is a member of the frame being released, so its successor is read first.
        QueueEntry* next = entry->next;
        m_Pool->releaseFrame(static_cast<VideoFrame*>(entry->data));
        entry = next;
    }
}

void Depacketizer::completeFrame(PFRAME_UNIT unit, int result)
{
    if (unit == nullptr) {
        return;
    }
    // FRAME_UNIT is the first member of VideoFrame.
    VideoFrame* frame = reinterpret_cast<VideoFrame*>(unit);
    // The decoder cannot go on: frames still queued are dropped, and non-IDR frames are dropped
    // until an IDR frame arrives.
    if (result == DECODE_NEED_IDR) {
        Log("Requesting IDR frame on behalf of DR\n");
        {
            std::lock_guard<std::mutex> guard(m_FlagLock);
            m_WaitingForIdr = true;
            m_DecoderWantsIdr = true;
        }
        flushQueue();
        m_Control->requestIdr();
    } else if (result == DECODE_OK && unit->frameType == FRAME_KIND_IDR) {
        // Once an IDR frame has decoded, dropPartialFrame may choose an invalidation wait instead
        // of an IDR wait.
        m_IdrDecoded = true;
    }
    // Every frame handed to the decoder comes back here once and is released here, whatever the
    // result.
    m_Pool->releaseFrame(frame);
}

bool Depacketizer::waitForFrame(PFRAME_UNIT* frame)
{
    void* data = nullptr;
    if (!m_Queue.waitForItem(&data)) {
        return false;
    }
    *frame = &static_cast<VideoFrame*>(data)->unit;
    return true;
}

bool Depacketizer::pollFrame(PFRAME_UNIT* frame)
{
    void* data = nullptr;
    if (!m_Queue.poll(&data)) {
        return false;
    }
    *frame = &static_cast<VideoFrame*>(data)->unit;
    return true;
}

void Depacketizer::wakeWaiter()
{
    m_Queue.wake();
}

void Depacketizer::shutdownQueue()
{
    m_Queue.shutdown();
}

void Depacketizer::discardAll()
{
    // Frees the frames only; the wait flags and counters stay as they are until start resets them.
    if (m_Frame != nullptr) {
        m_Pool->releaseFrame(m_Frame);
        m_Frame = nullptr;
    }
    flushQueue();
}
