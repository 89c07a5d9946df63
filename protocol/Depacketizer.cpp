#include "Depacketizer.h"

#include "ConnectionState.h"

#include <cstring>

namespace {

// A frame number (32-bit, wrapping) before another.
bool frameBefore(uint32_t a, uint32_t b)
{
    return (int32_t)(a - b) < 0;
}

constexpr int kConsecutiveDropLimit = 120;

// Start codes: 00 00 01, with a leading zero (00 00 00 01) counted as part of the start code.
int findStartCode(const uint8_t* data, int length, int from)
{
    for (int i = from; i + 2 < length; i++) {
        if (data[i + 2] > 1) {
            // Neither of the two positions after i can begin a match ending here.
            i += 2;
            continue;
        }
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            return i > from && data[i - 1] == 0 ? i - 1 : i;
        }
    }
    return -1;
}

int startCodeLength(const uint8_t* data, int length, int position)
{
    return position + 3 < length && data[position + 2] == 0 ? 4 : 3;
}

} // namespace

void Depacketizer::start(const VideoStreamParameters* parameters, VideoControl* control)
{
    m_parameters = parameters;
    m_control = control;
    m_queue.initialize(parameters->frameQueueBound);
    m_frame = nullptr;
    m_nextFrameNumber = 1;
    m_lastPacketIndex = 0;
    m_havePacketIndex = false;
    m_frameHeaderLength = 0;
    m_lastPayloadLength = 0;
    m_frameExtraFlags = 0;
    m_framesWereDropped = false;
    m_consecutiveDrops = 0;
    m_firstFrameSeen = false;
    m_firstFrameReceiveTimeUs = 0;
    m_deliveredFrames = 0;
    m_idrFrameQueued = false;
    {
        std::lock_guard<std::mutex> guard(m_flagLock);
        m_waitingForIdr = true;
        m_waitingForRfi = false;
        m_decoderWantsIdr = false;
    }
    m_idrDecoded = false;
}

bool Depacketizer::isH264() const
{
    return (m_parameters->videoFormat & VFMT_MASK_H264) != 0;
}

bool Depacketizer::isHevc() const
{
    return (m_parameters->videoFormat & VFMT_MASK_HEVC) != 0;
}

bool Depacketizer::isAv1() const
{
    return (m_parameters->videoFormat & VFMT_MASK_AV1) != 0;
}

int Depacketizer::frameHeaderLength(const uint8_t* payload, int length) const
{
    const VideoStreamParameters& p = *m_parameters;
    bool shortHeader = length > 0 && payload[0] == 1;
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
    std::lock_guard<std::mutex> guard(m_flagLock);
    m_waitingForIdr = false;
    m_waitingForRfi = false;
}

void Depacketizer::allocationFailed()
{
    Log("Video Receive: malloc() failed\n");
    reportConnectionTerminated(-1);
}

void Depacketizer::dropPartialFrame()
{
    bool wasIdr = m_frame != nullptr && m_frame->unit.frameType == FRAME_KIND_IDR;
    bool requestIdr = false;
    {
        std::lock_guard<std::mutex> guard(m_flagLock);
        if (!m_parameters->rfiActive || !m_idrDecoded || m_waitingForIdr || wasIdr) {
            m_waitingForIdr = true;
        } else {
            m_waitingForRfi = true;
        }
        if (++m_consecutiveDrops == kConsecutiveDropLimit) {
            m_consecutiveDrops = 0;
            m_waitingForIdr = true;
            requestIdr = true;
        }
    }
    if (requestIdr) {
        Log("Reached consecutive drop limit\n");
        m_control->requestIdr();
    }
    m_pool->releaseFrame(m_frame);
    m_frame = nullptr;
}

void Depacketizer::corruptFrame(uint32_t frame)
{
    m_nextFrameNumber = frame + 1;
    dropPartialFrame();
    bool waitingForIdr;
    {
        std::lock_guard<std::mutex> guard(m_flagLock);
        waitingForIdr = m_waitingForIdr;
    }
    if (waitingForIdr) {
        m_control->requestIdr();
    } else {
        m_control->requestInvalidation(frame);
    }
}

void Depacketizer::reportFrameLost(uint32_t frame)
{
    dropPartialFrame();
    bool waitingForIdr;
    {
        std::lock_guard<std::mutex> guard(m_flagLock);
        waitingForIdr = m_waitingForIdr;
    }
    if (!waitingForIdr) {
        Log("Sending RFI request for unrecoverable frame %d\n", (int)frame);
        m_nextFrameNumber = frame + 1;
        m_control->requestInvalidation(frame);
    }
}

void Depacketizer::resynchronize(uint32_t frame)
{
    dropPartialFrame();
    {
        std::lock_guard<std::mutex> guard(m_flagLock);
        m_waitingForIdr = true;
        m_waitingForRfi = false;
    }
    m_nextFrameNumber = frame;
    m_havePacketIndex = false;
    m_framesWereDropped = true;
    m_control->requestIdr();
}

void Depacketizer::sendSpeculativeRfi(uint32_t frame)
{
    dropPartialFrame();
    bool waitingForIdr;
    {
        std::lock_guard<std::mutex> guard(m_flagLock);
        waitingForIdr = m_waitingForIdr;
    }
    if (!waitingForIdr) {
        Log("Sending speculative RFI request for predicted loss of frame %d\n", (int)frame);
        m_nextFrameNumber = frame + 1;
        m_control->requestInvalidation(frame);
    }
}

bool Depacketizer::beginFrame(VideoPacket* packet, int* offset, int* length)
{
    uint32_t frame = packet->frameIndex;
    if (m_frame != nullptr) {
        // A frame that never saw its last packet must not run into this one.
        dropPartialFrame();
    }
    if (frameBefore(m_nextFrameNumber, frame)) {
        uint32_t dropped = frame - m_nextFrameNumber;
        if (dropped == 1) {
            Log("Network dropped 1 frame (frame %d)\n", (int)m_nextFrameNumber);
        } else {
            Log("Network dropped %d frames (frames %d to %d)\n", (int)dropped, (int)m_nextFrameNumber,
                (int)(frame - 1));
        }
        m_nextFrameNumber = frame;
        m_framesWereDropped = true;
        dropPartialFrame();
    }

    m_frame = m_pool->allocateFrame();
    if (m_frame == nullptr) {
        m_pool->releasePacket(packet);
        allocationFailed();
        return false;
    }
    m_control->frameSeen(frame);
    FRAME_UNIT& unit = m_frame->unit;
    unit.frameNumber = (int)frame;
    unit.frameType = FRAME_KIND_P;
    unit.receiveTimeUs = packet->receiveTimeUs;
    if (!m_firstFrameSeen) {
        m_firstFrameSeen = true;
        m_firstFrameReceiveTimeUs = packet->receiveTimeUs;
    }
    unit.presentationTimeUs = packet->presentationTimeUs;
    if (unit.presentationTimeUs == 0 && frame != 0) {
        unit.presentationTimeUs = packet->receiveTimeUs - m_firstFrameReceiveTimeUs;
    }
    unit.rtpTimestamp = packet->timestamp;
    m_frameExtraFlags = packet->extraFlags;
    m_lastPayloadLength = 0;

    const uint8_t* payload = packet->rtp + *offset;
    int payloadLength = *length;
    m_frameHeaderLength = frameHeaderLength(payload, payloadLength);
    if (payloadLength < m_frameHeaderLength) {
        Log("Dropping frame %u: its first packet has %d payload bytes, less than the %d-byte frame header\n",
            frame, payloadLength, m_frameHeaderLength);
        m_pool->releasePacket(packet);
        dropPartialFrame();
        return false;
    }
    if (!m_parameters->gfeHost && payloadLength >= 3) {
        unit.hostProcessingLatency = (uint16_t)(payload[1] | (payload[2] << 8));
    }
    if (m_parameters->hostAtLeast(7, 1, 350) && payloadLength >= 4) {
        int frameType = payload[3];
        switch (frameType) {
        case 1:
        case 104:
            break;
        case 2:
            if (isAv1()) {
                unit.frameType = FRAME_KIND_IDR;
                clearWaits();
            }
            break;
        case 4:
        case 5:
            clearWaits();
            break;
        default:
            Log("Unrecognized frame type: %d", frameType);
            break;
        }
    }
    if (isAv1() && payloadLength >= 6) {
        m_lastPayloadLength = (uint32_t)(payload[4] | (payload[5] << 8));
    }
    if (!m_parameters->hostAtLeast(7, 1, 350)) {
        bool requestInvalidation = false;
        {
            std::lock_guard<std::mutex> guard(m_flagLock);
            if (m_waitingForRfi) {
                m_waitingForRfi = false;
                requestInvalidation = true;
            }
        }
        if (requestInvalidation) {
            m_control->requestInvalidation(frame - 1);
        }
    }
    *offset += m_frameHeaderLength;
    *length -= m_frameHeaderLength;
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
        return hevc ? (data[header] >> 1) & 0x3F : data[header] & 0x1F;
    };
    auto isDelimiterOrSei = [&](int type) {
        return hevc ? (type == 35 || type == 39) : (type == 9 || type == 6);
    };
    auto isIdrSlice = [&](int type) { return hevc ? (type >= 16 && type <= 21) : type == 5; };
    auto nextNal = [&](int position) {
        int next = findStartCode(data, length, position + startCodeLength(data, length, position));
        return next < 0 ? length : next;
    };
    auto bufferKind = [&](int type) {
        if (hevc) {
            return type == 32 ? NAL_VPS : type == 33 ? NAL_SPS : type == 34 ? NAL_PPS : NAL_PICTURE_DATA;
        }
        return type == 7 ? NAL_SPS : type == 8 ? NAL_PPS : NAL_PICTURE_DATA;
    };

    int position = findStartCode(data, length, 0);
    if (position < 0) {
        Log("Dropping frame %d: its first packet holds no start code\n", m_frame->unit.frameNumber);
        m_pool->releasePacket(packet);
        dropPartialFrame();
        return false;
    }
    while (position < length && isDelimiterOrSei(nalType(position))) {
        position = nextNal(position);
    }
    if (position >= length) {
        m_pool->releasePacket(packet);
        return true;
    }

    int type = nalType(position);
    if (type == (hevc ? 32 : 7)) {
        // Parameter sets come first in an IDR frame: each is copied into a buffer of its own, so the
        // decoder can tell them apart, up to the IDR slice, which stays in the packet.
        m_frame->unit.frameType = FRAME_KIND_IDR;
        clearWaits();
        while (position < length) {
            int nal = nalType(position);
            if (isIdrSlice(nal)) {
                VideoPacketPool::appendPacket(m_frame, packet, offset + position, length - position);
                return true;
            }
            int end = nextNal(position);
            if (!isDelimiterOrSei(nal) &&
                !VideoPacketPool::appendCopy(m_frame, data + position, end - position, bufferKind(nal))) {
                m_pool->releasePacket(packet);
                allocationFailed();
                return false;
            }
            position = end;
        }
        m_pool->releasePacket(packet);
        return true;
    }
    if (type == (hevc ? 34 : 8)) {
        // A picture parameter set without its sequence parameter set is of no use to the decoder.
        position = nextNal(position);
    } else if (isIdrSlice(type)) {
        m_frame->unit.frameType = FRAME_KIND_IDR;
        clearWaits();
    }
    VideoPacketPool::appendPacket(m_frame, packet, offset + position, length - position);
    return true;
}

void Depacketizer::processPacket(VideoPacket* packet)
{
    const uint32_t frame = packet->frameIndex;
    const bool first = (packet->flags & VIDEO_FLAG_START) != 0 && packet->blockIndex() == 0;
    const bool last =
        (packet->flags & VIDEO_FLAG_END) != 0 && packet->blockIndex() == packet->lastBlockIndex();

    if (frameBefore(frame, m_nextFrameNumber)) {
        m_pool->releasePacket(packet);
        return;
    }
    uint32_t index = (packet->streamPacketIndex >> 8) & 0xFFFFFF;
    if (!first && m_havePacketIndex && index != ((m_lastPacketIndex + 1) & 0xFFFFFF)) {
        Log("Depacketizer detected corrupt frame: %d", (int)frame);
        m_lastPacketIndex = index;
        m_pool->releasePacket(packet);
        corruptFrame(frame);
        return;
    }
    m_lastPacketIndex = index;
    m_havePacketIndex = true;

    int offset = packet->payloadOffset();
    int length = packet->length - offset;
    if (length < 0) {
        m_pool->releasePacket(packet);
        return;
    }
    if (first) {
        if (!beginFrame(packet, &offset, &length)) {
            return;
        }
    } else if (m_frame == nullptr || (uint32_t)m_frame->unit.frameNumber != frame) {
        // The rest of a frame whose first packet was dropped.
        m_pool->releasePacket(packet);
        return;
    }

    if (isAv1()) {
        if (last) {
            uint32_t valid = m_lastPayloadLength;
            if (first) {
                if (valid <= (uint32_t)m_frameHeaderLength) {
                    Log("Invalid last payload length for header on frame %u: %u <= %u", frame, valid,
                        (unsigned)m_frameHeaderLength);
                    m_pool->releasePacket(packet);
                    corruptFrame(frame);
                    return;
                }
                valid -= (uint32_t)m_frameHeaderLength;
            }
            if (valid > (uint32_t)length) {
                Log("Invalid last payload length for packet size on frame %u: %u > %u", frame, valid,
                    (unsigned)length);
                m_pool->releasePacket(packet);
                corruptFrame(frame);
                return;
            }
            length = (int)valid;
        }
        VideoPacketPool::appendPacket(m_frame, packet, offset, length);
    } else if (first) {
        if (!splitFirstPacket(packet, offset, length)) {
            return;
        }
    } else {
        VideoPacketPool::appendPacket(m_frame, packet, offset, length);
    }

    if (last && m_frame != nullptr) {
        finishFrame();
    }
}

void Depacketizer::finishFrame()
{
    uint32_t frame = (uint32_t)m_frame->unit.frameNumber;
    bool idr = m_frame->unit.frameType == FRAME_KIND_IDR;
    m_nextFrameNumber = frame + 1;

    enum
    {
        SUBMIT,
        WAIT_IDR,
        WAIT_RFI,
        DROP,
    } decision = SUBMIT;
    {
        std::lock_guard<std::mutex> guard(m_flagLock);
        if (m_waitingForIdr) {
            decision = WAIT_IDR;
        } else if (m_waitingForRfi) {
            decision = WAIT_RFI;
        } else if (m_decoderWantsIdr) {
            if (idr) {
                m_decoderWantsIdr = false;
            } else {
                decision = DROP;
            }
        }
    }
    switch (decision) {
    case WAIT_IDR:
        Log("Waiting for IDR frame\n");
        if (m_framesWereDropped) {
            m_framesWereDropped = false;
            m_control->requestIdr();
        }
        dropPartialFrame();
        return;
    case WAIT_RFI:
        Log("Waiting for RFI frame\n");
        m_control->requestInvalidation(frame);
        dropPartialFrame();
        return;
    case DROP:
        dropPartialFrame();
        return;
    case SUBMIT:
        break;
    }
    VideoFrame* complete = m_frame;
    m_frame = nullptr;
    submitFrame(complete);
}

void Depacketizer::submitFrame(VideoFrame* frame)
{
    FRAME_UNIT& unit = frame->unit;
    unit.enqueueTimeUs = monotonicMicroseconds();
    bool hdr = m_control->hdrActive();
    unit.hdrActive = hdr ? 1 : 0;
    unit.colorspace = hdr ? 2 : m_parameters->colorSpace;
    // The decoder may complete (and so free) the frame as soon as it has it.
    const uint32_t frameNumber = (uint32_t)unit.frameNumber;
    const bool idr = unit.frameType == FRAME_KIND_IDR;

    if ((m_parameters->capabilities & CAPABILITY_DIRECT_SUBMIT) != 0) {
        int result = m_parameters->submitDecodeUnit(&unit);
        completeFrame(&unit, result);
    } else {
        int offered = m_queue.offer(&frame->queueEntry, frame);
        if (offered == QUEUE_OFFER_FULL) {
            Log("Video decode unit queue overflow\n");
            m_pool->releaseFrame(frame);
            {
                std::lock_guard<std::mutex> guard(m_flagLock);
                m_waitingForIdr = true;
            }
            flushQueue();
            m_control->requestIdr();
            return;
        }
        if (offered != QUEUE_OFFER_ADDED) {
            m_pool->releaseFrame(frame);
            return;
        }
    }

    m_deliveredFrames.store(m_deliveredFrames.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    m_control->frameDelivered(frameNumber);
    m_consecutiveDrops = 0;
    if (idr) {
        m_idrFrameQueued = true;
    }
    if (!m_parameters->gfeHost && m_parameters->rfiActive && (m_frameExtraFlags & 0x1) != 0 &&
        !m_control->acknowledgeLtr(frameNumber)) {
        Log("Couldn't queue LTR ACK because the list has reached maximum size limit\n");
        m_control->requestIdr();
    }
}

void Depacketizer::flushQueue()
{
    for (QueueEntry* entry = m_queue.flush(); entry != nullptr;) {
        QueueEntry* next = entry->next;
        m_pool->releaseFrame(static_cast<VideoFrame*>(entry->data));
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
    if (result == DECODE_NEED_IDR) {
        Log("Requesting IDR frame on behalf of DR\n");
        {
            std::lock_guard<std::mutex> guard(m_flagLock);
            m_waitingForIdr = true;
            m_decoderWantsIdr = true;
        }
        flushQueue();
        m_control->requestIdr();
    } else if (result == DECODE_OK && unit->frameType == FRAME_KIND_IDR) {
        m_idrDecoded = true;
    }
    m_pool->releaseFrame(frame);
}

bool Depacketizer::waitForFrame(PFRAME_UNIT* frame)
{
    void* data = nullptr;
    if (!m_queue.waitForItem(&data)) {
        return false;
    }
    *frame = &static_cast<VideoFrame*>(data)->unit;
    return true;
}

bool Depacketizer::pollFrame(PFRAME_UNIT* frame)
{
    void* data = nullptr;
    if (!m_queue.poll(&data)) {
        return false;
    }
    *frame = &static_cast<VideoFrame*>(data)->unit;
    return true;
}

void Depacketizer::wakeWaiter()
{
    m_queue.wake();
}

void Depacketizer::shutdownQueue()
{
    m_queue.shutdown();
}

void Depacketizer::discardAll()
{
    if (m_frame != nullptr) {
        m_pool->releaseFrame(m_frame);
        m_frame = nullptr;
    }
    flushQueue();
}
