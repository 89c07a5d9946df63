#include "ReplayContext.h"

#include "CaptureRenderer.h"
#include "TimedSdlRenderer.h"

#include <SDL_log.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>

namespace {

// How long lockstep waits for a frame the decoder took but has not put out (held back or refused).
constexpr uint64_t kLockstepPatienceUs = 100000;
// How long it waits for a decoded frame to reach the renderer. Longer: the next frame would make the
// pacer drop this one, and on a loaded machine the draw can take a while to be scheduled.
constexpr uint64_t kLockstepDrawPatienceUs = 10000000;

} // namespace

void TimedSdlRenderer::drawFrame(AVFrame* frame)
{
    const uint64_t start = monotonicMicroseconds();
    SdlRenderer::drawFrame(frame);
    m_Context->frameDrawn(monotonicMicroseconds() - start);
}

ReplayContext::ReplayContext(const std::vector<ReplayFrame>& frames, ElementaryStream::Codec codec,
                             const Options& options)
    : m_Frames(frames), m_Codec(codec), m_Options(options)
{
    m_TotalFrames = static_cast<int>(frames.size()) * std::max(1, options.loops);
    if (options.maxFrames > 0 && (options.maxFrames < m_TotalFrames || options.fromCore)) {
        m_TotalFrames = options.maxFrames;
    }
}

ReplayContext::~ReplayContext() = default;

void ReplayContext::start()
{
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Started = true;
    m_StartUs = monotonicMicroseconds();
    m_Changed.notify_all();
}

IFFmpegRenderer* ReplayContext::createSoftwareRenderer()
{
    if (m_Options.capture) {
        return new CaptureRenderer(this);
    }
    return new TimedSdlRenderer(this);
}

void ReplayContext::frameDecoded(const FRAME_UNIT&, uint64_t decodeTimeUs)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Results.decodeTimesUs.push_back(decodeTimeUs);
    m_Decoded++;
}

void ReplayContext::frameDrawn(uint64_t drawTimeUs)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Results.drawTimesUs.push_back(drawTimeUs);
}

void ReplayContext::frameOutput(const AVFrame* frame)
{
    if (!m_Options.capture || !m_Options.checksum) {
        return;
    }
    int size = 0;
    const std::string md5 = CaptureRenderer::checksum(frame, &size);
    if (!md5.empty()) {
        frameCaptured(size, md5);
    }
}

void ReplayContext::framePresented(uint64_t, uint64_t endToEndUs)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    if (endToEndUs != 0) {
        m_Results.endToEndUs.push_back(endToEndUs);
    }
    m_Presented++;
    m_Changed.notify_all();
}

void ReplayContext::framesDropped(uint64_t, int count)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Dropped += count;
    m_Changed.notify_all();
}

void ReplayContext::frameCaptured(int size, const std::string& md5)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Results.captures.push_back(std::to_string(size) + ", " + md5);
}

ReplayContext::Results ReplayContext::results()
{
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_Results;
}

void ReplayContext::requestIdrFrame()
{
    if (m_Options.fromCore) {
        VideoPipelineContext::requestIdrFrame();
    }
    std::lock_guard<std::mutex> lock(m_Lock);
    m_SkipToIdr = true;
    m_Results.idrRequests++;
}

void ReplayContext::wakeVideoFrameWaiter()
{
    if (m_Options.fromCore) {
        VideoPipelineContext::wakeVideoFrameWaiter();
        return;
    }
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Woken = true;
    m_Changed.notify_all();
}

void ReplayContext::completeVideoFrame(PFRAME_UNIT frame, int result)
{
    if (m_Options.fromCore) {
        if (result == DECODE_NEED_IDR) {
            std::lock_guard<std::mutex> lock(m_Lock);
            m_Results.idrRequests++;
        }
        // The core asks the host for the IDR frame itself.
        VideoPipelineContext::completeVideoFrame(frame, result);
        return;
    }
    if (result == DECODE_NEED_IDR) {
        requestIdrFrame();
    }
    freeFrameUnit(frame);
}

bool ReplayContext::isCorrupt(int index) const
{
    return index >= m_Options.corruptStart && index < m_Options.corruptStart + m_Options.corruptCount;
}

PFRAME_UNIT ReplayContext::makeFrameUnit(const ReplayFrame& source, int frameNumber, uint64_t receiveTimeUs)
{
    auto* frame = new FRAME_UNIT{};
    frame->frameNumber = frameNumber;
    frame->frameType = source.frameType;
    frame->rtpTimestamp = static_cast<uint32_t>(static_cast<uint64_t>(frameNumber) * 1500);
    frame->enqueueTimeUs = monotonicMicroseconds();
    frame->receiveTimeUs =
        receiveTimeUs != 0 ? std::min(receiveTimeUs, frame->enqueueTimeUs) : frame->enqueueTimeUs;
    frame->presentationTimeUs = frame->rtpTimestamp * 1000ull / 90;

    PFRAME_BUFFER_ENTRY* tail = &frame->bufferList;
    for (const ReplayBuffer& buffer : source.buffers) {
        auto* entry = new FRAME_BUFFER_ENTRY{};
        entry->data = new char[buffer.data.size()];
        memcpy(entry->data, buffer.data.data(), buffer.data.size());
        entry->length = static_cast<int>(buffer.data.size());
        entry->bufferKind = buffer.kind;
        *tail = entry;
        tail = &entry->next;
        frame->fullLength += entry->length;
    }
    return frame;
}

void ReplayContext::freeFrameUnit(PFRAME_UNIT frame)
{
    for (PFRAME_BUFFER_ENTRY entry = frame->bufferList; entry != nullptr;) {
        PFRAME_BUFFER_ENTRY next = entry->next;
        delete[] entry->data;
        delete entry;
        entry = next;
    }
    delete frame;
}

PFRAME_UNIT ReplayContext::buildFrame(int index, uint64_t dueUs)
{
    m_Results.delivered++;
    if (!isCorrupt(index)) {
        return makeFrameUnit(m_Frames[static_cast<size_t>(index) % m_Frames.size()], index + 1, dueUs);
    }

    // An H.264 slice naming picture parameter set 300, which cannot exist: the decoder must refuse it
    // every time, the way a frame mangled in transit would be refused. Other codecs get noise.
    static const uint8_t kBadSlice[] = {0x00, 0x00, 0x00, 0x01, 0x41, 0xC0, 0x25, 0xB4, 0x00};
    static const uint8_t kGarbage[] = {0x00, 0x00, 0x00, 0x01, 0x7A, 0xFF, 0x13, 0x57, 0x9B, 0xDF};
    ReplayFrame damaged;
    // Marked as an IDR frame so that nothing skips it: the run stands for frames the decoder cannot
    // take however often the host resends.
    damaged.frameType = FRAME_KIND_IDR;
    const bool h264 = m_Codec == ElementaryStream::CODEC_H264;
    damaged.buffers.push_back(
        {NAL_PICTURE_DATA, h264 ? std::vector<uint8_t>(std::begin(kBadSlice), std::end(kBadSlice))
                                : std::vector<uint8_t>(std::begin(kGarbage), std::end(kGarbage))});
    m_Results.corrupted++;
    return makeFrameUnit(damaged, index + 1);
}

bool ReplayContext::nextFrame(PFRAME_UNIT* frame, bool wait)
{
    std::unique_lock<std::mutex> lock(m_Lock);
    for (;;) {
        if (m_Woken) {
            m_Woken = false;
            return false;
        }

        if (m_SkipToIdr) {
            // A host answers an IDR request with an IDR frame; the recording's next one stands in.
            while (m_Next < m_TotalFrames && !isCorrupt(m_Next) &&
                   m_Frames[static_cast<size_t>(m_Next) % m_Frames.size()].frameType != FRAME_KIND_IDR) {
                m_Next++;
            }
            m_SkipToIdr = false;
        }

        bool due = m_Started && m_Next < m_TotalFrames;
        std::chrono::microseconds delay{0};
        // A paced frame arrives when it is due, whether or not the decoder is ready for it: the time it
        // then waits counts towards its latency.
        uint64_t dueUs = 0;
        if (due && m_Options.paceFps > 0) {
            dueUs = m_StartUs + static_cast<uint64_t>(m_Next * 1000000.0 / m_Options.paceFps);
            const uint64_t now = monotonicMicroseconds();
            if (now < dueUs) {
                due = false;
                delay = std::chrono::microseconds(dueUs - now);
            }
        }
        // Lockstep counts presents, not draws: the pacer reports a present only once it is done with
        // the frame, so the next one cannot reach its queue while it still decides what to keep. A
        // frame the pacer dropped is as done as a presented one: waiting for its present would hold
        // every later frame for the long patience (a decoder that outputs two pictures at once lets
        // two frames reach the pacer, and it drops one).
        const int finished = m_Presented + m_Dropped;
        if (due && m_Options.lockstep && finished < m_Results.delivered - m_Results.corrupted) {
            // A frame the decoder holds back (B-frame reordering) or refuses never gets drawn; after a
            // while without a draw the next one goes out anyway. A frame already decoded is waited for
            // much longer.
            const uint64_t patience = m_Decoded > finished ? kLockstepDrawPatienceUs : kLockstepPatienceUs;
            const uint64_t now = monotonicMicroseconds();
            if (now - m_LastDeliveryUs < patience) {
                due = false;
                delay = std::chrono::microseconds(
                    std::min<uint64_t>(m_LastDeliveryUs + patience - now, kLockstepPatienceUs));
            }
        }

        if (due) {
            *frame = buildFrame(m_Next++, dueUs);
            m_LastDeliveryUs = monotonicMicroseconds();
            return true;
        }
        if (m_Started && m_Next >= m_TotalFrames) {
            m_Drained = true;
        }
        if (!wait) {
            return false;
        }
        if (delay.count() > 0) {
            m_Changed.wait_for(lock, delay);
        } else {
            m_Changed.wait(lock);
        }
    }
}

bool ReplayContext::waitForNextVideoFrame(PFRAME_UNIT* frame)
{
    return m_Options.fromCore ? coreFrame(frame, true) : nextFrame(frame, true);
}

bool ReplayContext::pollNextVideoFrame(PFRAME_UNIT* frame)
{
    return m_Options.fromCore ? coreFrame(frame, false) : nextFrame(frame, false);
}

bool ReplayContext::coreFrame(PFRAME_UNIT* frame, bool wait)
{
    if (m_Drained) {
        return false;
    }
    const bool got = wait ? VideoPipelineContext::waitForNextVideoFrame(frame)
                          : VideoPipelineContext::pollNextVideoFrame(frame);
    if (got) {
        std::lock_guard<std::mutex> lock(m_Lock);
        if (++m_Results.delivered >= m_TotalFrames && m_Options.maxFrames > 0) {
            m_Drained = true;
        }
    }
    return got;
}

bool ReplayContext::hostHdrMetadata(HDR_METADATA* metadata)
{
    if (!m_Options.hdr) {
        return false;
    }
    // BT.2020 primaries and D65 white in 0.00002 units, a 1000-nit mastering display.
    *metadata = HDR_METADATA{};
    metadata->displayPrimaries[0] = {35400, 14600};
    metadata->displayPrimaries[1] = {8500, 39850};
    metadata->displayPrimaries[2] = {6550, 2300};
    metadata->whitePoint = {15635, 16450};
    metadata->maxDisplayLuminance = 1000;
    metadata->minDisplayLuminance = 50;
    metadata->maxContentLightLevel = 1000;
    metadata->maxFrameAverageLightLevel = 400;
    return true;
}
