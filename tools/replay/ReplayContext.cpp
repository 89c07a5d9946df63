#include "ReplayContext.h"

#include "CaptureRenderer.h"
#include "TimedSdlRenderer.h"

#include <SDL_log.h>

#include <chrono>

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
    if (options.maxFrames > 0 && options.maxFrames < m_TotalFrames) {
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
}

void ReplayContext::frameDrawn(uint64_t drawTimeUs)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Results.drawTimesUs.push_back(drawTimeUs);
    m_Drawn++;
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
    std::lock_guard<std::mutex> lock(m_Lock);
    m_SkipToIdr = true;
    m_Results.idrRequests++;
}

void ReplayContext::wakeVideoFrameWaiter()
{
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Woken = true;
    m_Changed.notify_all();
}

void ReplayContext::completeVideoFrame(PFRAME_UNIT frame, int result)
{
    if (result == DECODE_NEED_IDR) {
        requestIdrFrame();
    }
    for (PFRAME_BUFFER_ENTRY entry = frame->bufferList; entry != nullptr;) {
        PFRAME_BUFFER_ENTRY next = entry->next;
        delete[] entry->data;
        delete entry;
        entry = next;
    }
    delete frame;
}

PFRAME_UNIT ReplayContext::buildFrame(int index)
{
    const ReplayFrame& source = m_Frames[static_cast<size_t>(index) % m_Frames.size()];
    const bool corrupt = index >= m_Options.corruptStart && index < m_Options.corruptStart + m_Options.corruptCount;

    auto* frame = new FRAME_UNIT{};
    frame->frameNumber = index + 1;
    frame->frameType = source.frameType;
    frame->rtpTimestamp = static_cast<uint32_t>(static_cast<uint64_t>(index) * 1500);
    frame->receiveTimeUs = frame->enqueueTimeUs = monotonicMicroseconds();
    frame->presentationTimeUs = frame->rtpTimestamp * 1000ull / 90;

    PFRAME_BUFFER_ENTRY* tail = &frame->bufferList;
    auto append = [&](int kind, const uint8_t* data, size_t size) {
        auto* entry = new FRAME_BUFFER_ENTRY{};
        entry->data = new char[size];
        memcpy(entry->data, data, size);
        entry->length = static_cast<int>(size);
        entry->bufferKind = kind;
        *tail = entry;
        tail = &entry->next;
        frame->fullLength += entry->length;
    };

    if (corrupt) {
        // An H.264 slice naming picture parameter set 300, which cannot exist: the decoder must
        // refuse it every time, the way a frame mangled in transit would be refused.
        static const uint8_t kBadSlice[] = {0x00, 0x00, 0x00, 0x01, 0x41, 0xC0, 0x25, 0xB4, 0x00};
        static const uint8_t kGarbage[] = {0x00, 0x00, 0x00, 0x01, 0x7A, 0xFF, 0x13, 0x57, 0x9B, 0xDF};
        if (m_Codec == ElementaryStream::CODEC_H264) {
            append(NAL_PICTURE_DATA, kBadSlice, sizeof(kBadSlice));
        } else {
            append(NAL_PICTURE_DATA, kGarbage, sizeof(kGarbage));
        }
        frame->frameType = FRAME_KIND_P;
        m_Results.corrupted++;
    } else {
        for (const ReplayBuffer& buffer : source.buffers) {
            append(buffer.kind, buffer.data.data(), buffer.data.size());
        }
    }
    m_Results.delivered++;
    return frame;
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
            while (m_Next < m_TotalFrames &&
                   m_Frames[static_cast<size_t>(m_Next) % m_Frames.size()].frameType != FRAME_KIND_IDR) {
                m_Next++;
            }
            m_SkipToIdr = false;
        }

        bool due = m_Started && m_Next < m_TotalFrames;
        std::chrono::microseconds delay{0};
        if (due && m_Options.paceFps > 0) {
            const uint64_t dueUs = m_StartUs + static_cast<uint64_t>(m_Next * 1000000.0 / m_Options.paceFps);
            const uint64_t now = monotonicMicroseconds();
            if (now < dueUs) {
                due = false;
                delay = std::chrono::microseconds(dueUs - now);
            }
        }
        if (due && m_Options.lockstep && m_Drawn < m_Results.delivered - m_Results.corrupted) {
            due = false;
            delay = std::chrono::microseconds(200000);
        }

        if (due) {
            *frame = buildFrame(m_Next++);
            return true;
        }
        if (m_Started && m_Next >= m_TotalFrames) {
            m_Drained = true;
        }
        if (!wait) {
            return false;
        }
        if (delay.count() > 0) {
            const bool changed = m_Changed.wait_for(lock, delay) == std::cv_status::no_timeout;
            if (!changed && m_Options.lockstep && m_Drawn < m_Results.delivered - m_Results.corrupted) {
                // A frame that never came out (a decoder refusing it) must not stall the replay.
                m_Drawn = m_Results.delivered - m_Results.corrupted;
            }
        } else {
            m_Changed.wait(lock);
        }
    }
}

bool ReplayContext::waitForNextVideoFrame(PFRAME_UNIT* frame)
{
    return nextFrame(frame, true);
}

bool ReplayContext::pollNextVideoFrame(PFRAME_UNIT* frame)
{
    return nextFrame(frame, false);
}
