/*
 * Runs the decode on the decoder thread. decoderThreadLoop blocks for a new frame unit only once
 * every packet sent has produced a picture, and otherwise polls, so the decoder is drained between
 * inputs. submitFrame joins each unit into one padded packet and sends it to libavcodec, saving
 * the unit's header. handleDecodedFrame pairs each picture with its saved header, fills in missing
 * colour and HDR details, and hands it to the pacer. Counters build up in m_ActiveWindow, which
 * the pacer also updates, and rotateStatsWindow folds each window of just over a second into the
 * totals and the performance overlay.
 */
#include "FFmpegVideoDecoder.h"

#include "FramePacer.h"
#include "H264SpsFixup.h"
#include "HdrMetadataCheck.h"
#include "ffmpeg-renderers/IFFmpegRenderer.h"

#include <SDL.h>

#include <algorithm>
#include <cstring>
#include <string>

extern "C" {
#include <libavutil/mastering_display_metadata.h>
}

// The running decode: frame units from the core into the decoder, decoded frames to the pacer, and the
// statistics. Set-up, selection trials and the test decode are in FFmpegVideoDecoder.cpp.

namespace {

// Turns a libavcodec error code into its message for the log lines below; av_strerror writes at
// most sizeof(text) bytes, so a long message is cut short.
std::string errorText(int err)
{
    char text[AV_ERROR_MAX_STRING_SIZE];
    av_strerror(err, text, sizeof(text));
    return text;
}

} // namespace

// Name shown on the performance overlay. The 10-bit formats say HDR or SDR from the host's current
// HDR mode, and with no pipeline context yet they read as SDR.
const char* FFmpegVideoDecoder::codecDisplayName()
{
    const bool hdr = m_Context != nullptr && m_Context->hostHdrModeEnabled();
    switch (m_VideoFormat) {
    case VFMT_H264:
        return "H.264";
    case VFMT_H264_444:
        return "H.264 4:4:4";
    case VFMT_HEVC:
        return "HEVC";
    case VFMT_HEVC_10BIT:
        return hdr ? "HEVC 10-bit HDR" : "HEVC 10-bit SDR";
    case VFMT_HEVC_444:
        return "HEVC 4:4:4";
    case VFMT_HEVC_444_10BIT:
        return hdr ? "HEVC 10-bit HDR 4:4:4" : "HEVC 10-bit SDR 4:4:4";
    case VFMT_AV1:
        return "AV1";
    case VFMT_AV1_10BIT:
        return hdr ? "AV1 10-bit HDR" : "AV1 10-bit SDR";
    case VFMT_AV1_444:
        return "AV1 4:4:4";
    case VFMT_AV1_444_10BIT:
        return hdr ? "AV1 10-bit HDR 4:4:4" : "AV1 10-bit SDR 4:4:4";
    default:
        return "UNKNOWN";
    }
}

// Closes the current window and opens the next one at nowUs, reading and resetting it within one
// update call. The overlay shows the last two windows merged, while m_GlobalStats gets only the
// closed window, so each window reaches the totals exactly once.
void FFmpegVideoDecoder::rotateStatsWindow(uint64_t nowUs)
{
    PipelineStats current;
    m_ActiveWindow.update([&](PipelineStats& stats) {
        current = stats;
        stats = PipelineStats();
        stats.windowStart = nowUs;
    });

    uint32_t rtt = 0;
    uint32_t variance = 0;
    // A failed query counts as a round trip of 0 with variance 0, not whatever the call left in
    // rtt and variance.
    if (!m_Context->controlRoundTripTime(&rtt, &variance)) {
        rtt = variance = 0;
    }

    if (m_Context->isOverlayEnabled(OVERLAY_PERFORMANCE)) {
        PipelineStats lastTwo;
        lastTwo.add(m_LastWindow, nowUs, rtt, variance);
        lastTwo.add(current, nowUs, rtt, variance);
        PipelineStats::StreamInfo info;
        info.hasCodecContext = m_CodecContext != nullptr;
        info.width = m_CodecContext->width;
        info.height = m_CodecContext->height;
        info.codecName = codecDisplayName();
        m_Context->setOverlayText(OVERLAY_PERFORMANCE, lastTwo.format(info, 1023).c_str());
    }

    m_GlobalStats.add(current, nowUs, rtt, variance);
    // Kept for the next rotation, so the overlay always spans the window just closed and the one
    // before it.
    m_LastWindow = current;
}

// Joins the unit's buffer list into m_PacketBuffer in list order, with each SPS swapped for its
// rewritten form while m_NeedsSpsFixup is set, and reports the joined length without the padding.
// An entry with a negative length fails the whole unit before anything is copied.
bool FFmpegVideoDecoder::copyFrameToPacketBuffer(PFRAME_UNIT frame, size_t& length)
{
    // Rewritten SPSs may be longer than the originals (new VUI fields, more emulation-prevention
    // bytes), so every buffer's final size is known before anything is copied.
    std::vector<std::vector<uint8_t>> rewrittenSps;
    size_t total = 0;
    for (PFRAME_BUFFER_ENTRY entry = frame->bufferList; entry != nullptr; entry = entry->next) {
        if (entry->length < 0) {
            return false;
        }
        if (m_NeedsSpsFixup && entry->bufferKind == NAL_SPS) {
            rewrittenSps.emplace_back();
            H264SpsFixup::apply(reinterpret_cast<const uint8_t*>(entry->data),
                                static_cast<size_t>(entry->length), rewrittenSps.back());
            total += rewrittenSps.back().size();
        } else {
            total += static_cast<size_t>(entry->length);
        }
    }

    // The data must be followed by AV_INPUT_BUFFER_PADDING_SIZE zeroed bytes for libavcodec. The
    // buffer grows to at least double its size, e.g. 100 KB needing 150 KB becomes 200 KB, so
    // slowly growing frames don't reallocate each time.
    const size_t needed = total + AV_INPUT_BUFFER_PADDING_SIZE;
    if (m_PacketBuffer.size() < needed) {
        m_PacketBuffer.resize(std::max(needed, m_PacketBuffer.size() * 2));
    }

    size_t offset = 0;
    size_t spsIndex = 0;
    for (PFRAME_BUFFER_ENTRY entry = frame->bufferList; entry != nullptr; entry = entry->next) {
        if (m_NeedsSpsFixup && entry->bufferKind == NAL_SPS) {
            // The second pass meets the SPS buffers in the same order as the first, so spsIndex
            // lines up with rewrittenSps.
            const std::vector<uint8_t>& sps = rewrittenSps[spsIndex++];
            memcpy(m_PacketBuffer.data() + offset, sps.data(), sps.size());
            offset += sps.size();
        } else {
            memcpy(m_PacketBuffer.data() + offset, entry->data, static_cast<size_t>(entry->length));
            offset += static_cast<size_t>(entry->length);
        }
    }
    memset(m_PacketBuffer.data() + offset, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    length = offset;
    return true;
}

// Counts a send or receive failure; handleDecodedFrame clears the count on each good frame. The
// reset event is pushed only when the count reaches kFailuresBeforeReset exactly, so later
// failures push no more, and the decoder loop is told to stop.
void FFmpegVideoDecoder::countFailure()
{
    if (++m_ConsecutiveFailures == kFailuresBeforeReset) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Resetting decoder due to consistent failure");
        SDL_Event event{};
        event.type = SDL_RENDER_DEVICE_RESET;
        SDL_PushEvent(&event);
        m_DecoderThreadShouldQuit = true;
    }
}

int FFmpegVideoDecoder::submitFrame(PFRAME_UNIT frame)
{
    // Until a packet has been sent, the decoder has no reference picture, so anything but an IDR
    // frame is refused with DECODE_NEED_IDR.
    if (m_PacketsSent == 0 && frame->frameType != FRAME_KIND_IDR) {
        return DECODE_NEED_IDR;
    }

    const uint64_t now = monotonicMicroseconds();
    uint32_t lost = 0;
    // A frame number that goes backwards (a restarted host encoder) starts counting afresh.
    if (m_HaveLastFrameNumber && frame->frameNumber > m_LastFrameNumber) {
        // For example, after frame 10, frame 14 gives lost = 14 - 10 - 1 = 3, for frames 11 to 13.
        // A repeated number counts no loss.
        lost = static_cast<uint32_t>(static_cast<int64_t>(frame->frameNumber) - m_LastFrameNumber - 1);
    }
    const bool firstFrame = !m_HaveLastFrameNumber;
    m_LastFrameNumber = frame->frameNumber;
    m_HaveLastFrameNumber = true;

    uint64_t windowStart = 0;
    m_ActiveWindow.update([&](PipelineStats& stats) {
        if (firstFrame) {
            stats.windowStart = now;
        }
        stats.framesLostInNetwork += lost;
        stats.framesExpected += lost;
        windowStart = stats.windowStart;
    });
    // Rotation runs once a unit arrives more than a second (1,000,000 us) after the window opened.
    // This unit's loss lands in the old window, but its other counters below land in the new one.
    if (now - windowStart > 1000000) {
        rotateStatsWindow(now);
    }

    m_ActiveWindow.update([&](PipelineStats& stats) {
        // A latency of 0 counts as no sample, and a hostLatencyMin of 0 means none yet, so the
        // first non-zero latency always sets the minimum.
        const uint16_t latency = frame->hostProcessingLatency;
        if (latency != 0) {
            stats.hostLatencySamples++;
            if (stats.hostLatencyMin == 0 || latency < stats.hostLatencyMin) {
                stats.hostLatencyMin = latency;
            }
        }
        stats.hostLatencyMax = std::max(stats.hostLatencyMax, latency);
        stats.hostLatencySum += latency;
        stats.framesIn++;
        stats.framesExpected++;
        // An enqueue time not after the receive time adds nothing, so the unsigned difference
        // never wraps.
        if (frame->enqueueTimeUs > frame->receiveTimeUs) {
            stats.reassemblyTimeSum += frame->enqueueTimeUs - frame->receiveTimeUs;
        }
    });

    size_t length = 0;
    if (!copyFrameToPacketBuffer(frame, length)) {
        return DECODE_NEED_IDR;
    }

    m_Packet->data = m_PacketBuffer.data();
    m_Packet->size = static_cast<int>(length);
    m_Packet->flags = frame->frameType == FRAME_KIND_IDR ? AV_PKT_FLAG_KEY : 0;
    // The frame number travels with the picture so that its header is found again however many
    // packets the decoder swallows or reorders.
    m_Packet->pts = frame->frameNumber;

    const int err = avcodec_send_packet(m_CodecContext, m_Packet);
    if (err < 0) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "avcodec_send_packet() failed: %s (frame %d)",
                    errorText(err).c_str(), frame->frameNumber);
        countFailure();
        return DECODE_NEED_IDR;
    }

    // Headers are saved only after a successful send, with bufferList cleared so nothing later
    // follows the core's buffers. Only the newest kMaxPendingFrameInfo stay: a 33rd waiting header
    // drops the oldest.
    m_PendingFrameInfo.push_back(*frame);
    m_PendingFrameInfo.back().bufferList = nullptr;
    while (m_PendingFrameInfo.size() > kMaxPendingFrameInfo) {
        m_PendingFrameInfo.pop_front();
    }
    m_PacketsSent++;
    return DECODE_OK;
}

// SDL thread entry; context is the FFmpegVideoDecoder whose loop runs here, so it must outlive the
// thread.
int FFmpegVideoDecoder::decoderThreadProc(void* context)
{
    static_cast<FFmpegVideoDecoder*>(context)->decoderThreadLoop();
    return 0;
}

void FFmpegVideoDecoder::decoderThreadLoop()
{
    while (!m_DecoderThreadShouldQuit) {
        // Every packet sent has produced its frame: nothing can come out before the next one.
        if (m_FramesReceived >= m_PacketsSent) {
            PFRAME_UNIT frame = nullptr;
            if (!m_Context->waitForNextVideoFrame(&frame)) {
                // Woken to stop, or the queue is shutting down: don't spin while it does.
                if (!m_DecoderThreadShouldQuit) {
                    SDL_Delay(10);
                }
                continue;
            }
            // The unit goes back to the core with submitFrame's result, whether it was accepted or
            // refused.
            m_Context->completeVideoFrame(frame, submitFrame(frame));
        }

        // A fresh AVFrame for each attempt; on success it goes to handleDecodedFrame and is not
        // freed here, and on EAGAIN or an error it is freed in this loop.
        AVFrame* decoded = av_frame_alloc();
        if (decoded == nullptr) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Failed to allocate frame");
            SDL_Delay(10);
            continue;
        }

        const int err = avcodec_receive_frame(m_CodecContext, decoded);
        if (err == 0) {
            handleDecodedFrame(decoded);
        } else if (err == AVERROR(EAGAIN)) {
            av_frame_free(&decoded);
            PFRAME_UNIT frame = nullptr;
            if (m_Context->pollNextVideoFrame(&frame)) {
                m_Context->completeVideoFrame(frame, submitFrame(frame));
            } else {
                SDL_Delay(2);
            }
        } else {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "avcodec_receive_frame() failed: %s (frame %d)",
                        errorText(err).c_str(),
                        m_PendingFrameInfo.empty() ? -1 : m_PendingFrameInfo.front().frameNumber);
            av_frame_free(&decoded);
            countFailure();
            // Besides counting the failure, an IDR frame is requested so decoding can restart from
            // a fresh reference; the logged frame number is the oldest waiting header's, or -1
            // when none waits.
            m_Context->requestIdrFrame();
        }
    }
}

void FFmpegVideoDecoder::handleDecodedFrame(AVFrame* frame)
{
    // Counted for every picture, matched or not, which lets the loop in decoderThreadLoop catch up
    // with m_PacketsSent.
    m_FramesReceived++;

    HDR_METADATA metadata;
    const char* unusable = nullptr;
    bool haveMetadata = m_Context->hostHdrMetadata(&metadata);
    if (haveMetadata && !hdrMetadataUsable(metadata, &unusable)) {
        // Out-of-range values would reach the tone mapping as they are; the stream's own say is safer.
        if (!m_HdrMetadataRejected) {
            m_HdrMetadataRejected = true;
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Ignoring the host's HDR metadata: %s", unusable);
        }
        haveMetadata = false;
    }
    // Host metadata is attached only where the frame carries none of its own, so the bitstream's
    // values win. A white point x of 15635 becomes the rational 15635/50000 = 0.3127, and a
    // minimum luminance of 50 becomes 50/10000 = 0.005, while the maximum stays a whole number.
    if (haveMetadata) {
        if (av_frame_get_side_data(frame, AV_FRAME_DATA_MASTERING_DISPLAY_METADATA) == nullptr) {
            AVMasteringDisplayMetadata* mastering = av_mastering_display_metadata_create_side_data(frame);
            if (mastering != nullptr) {
                for (int i = 0; i < 3; i++) {
                    mastering->display_primaries[i][0] = av_make_q(metadata.displayPrimaries[i].x, 50000);
                    mastering->display_primaries[i][1] = av_make_q(metadata.displayPrimaries[i].y, 50000);
                }
                mastering->white_point[0] = av_make_q(metadata.whitePoint.x, 50000);
                mastering->white_point[1] = av_make_q(metadata.whitePoint.y, 50000);
                mastering->min_luminance = av_make_q(metadata.minDisplayLuminance, 10000);
                mastering->max_luminance = av_make_q(metadata.maxDisplayLuminance, 1);
                // A zero first primary x or a zero maximum luminance marks that part as absent.
                mastering->has_primaries = metadata.displayPrimaries[0].x != 0;
                mastering->has_luminance = metadata.maxDisplayLuminance != 0;
            }
        }
        // Light levels are added only when at least one of them is non-zero.
        if (av_frame_get_side_data(frame, AV_FRAME_DATA_CONTENT_LIGHT_LEVEL) == nullptr &&
            (metadata.maxContentLightLevel != 0 || metadata.maxFrameAverageLightLevel != 0)) {
            AVContentLightMetadata* light = av_content_light_metadata_create_side_data(frame);
            if (light != nullptr) {
                light->MaxCLL = metadata.maxContentLightLevel;
                light->MaxFALL = metadata.maxFrameAverageLightLevel;
            }
        }
    }

    // Encoders pad to whole macroblocks or superblocks; the padding is not part of the picture.
    const int extraWidth = frame->width - m_StreamWidth;
    const int extraHeight = frame->height - m_StreamHeight;
    // Only padding of 0 to 63 pixels in each direction is trimmed: a 1920x1088 frame for a
    // 1920x1080 stream becomes 1920x1080 (extraHeight 8), while a smaller frame, or one 64 or more
    // larger, is left alone.
    if (extraWidth >= 0 && extraWidth < 64 && extraHeight >= 0 && extraHeight < 64 &&
        (extraWidth != 0 || extraHeight != 0)) {
        if (!m_CropLogged) {
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Cropping incoming frames from (%d, %d) to (%d, %d)",
                        frame->width, frame->height, m_StreamWidth, m_StreamHeight);
            m_CropLogged = true;
        }
        frame->width = m_StreamWidth;
        frame->height = m_StreamHeight;
    }

    // Unspecified colour fields are filled in order: range, then colour space (BT.2020 whenever
    // the host is in HDR mode), then primaries and transfer derived from that colour space. Fields
    // the frame already sets are never overwritten.
    const bool hdr = m_Context->hostHdrModeEnabled();
    if (frame->color_range == AVCOL_RANGE_UNSPECIFIED) {
        frame->color_range = streamColorRange() == COLOR_RANGE_LIMITED ? AVCOL_RANGE_MPEG : AVCOL_RANGE_JPEG;
    }
    if (frame->colorspace == AVCOL_SPC_UNSPECIFIED) {
        if (hdr) {
            frame->colorspace = AVCOL_SPC_BT2020_NCL;
        } else {
            switch (streamColorSpace()) {
            case COLORSPACE_REC_709:
                frame->colorspace = AVCOL_SPC_BT709;
                break;
            case COLORSPACE_REC_2020:
                frame->colorspace = AVCOL_SPC_BT2020_NCL;
                break;
            default:
                frame->colorspace = AVCOL_SPC_SMPTE170M;
                break;
            }
        }
    }
    if (frame->color_primaries == AVCOL_PRI_UNSPECIFIED) {
        switch (frame->colorspace) {
        case AVCOL_SPC_BT709:
            frame->color_primaries = AVCOL_PRI_BT709;
            break;
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL:
            frame->color_primaries = AVCOL_PRI_BT2020;
            break;
        case AVCOL_SPC_SMPTE170M:
            frame->color_primaries = AVCOL_PRI_SMPTE170M;
            break;
        default:
            break;
        }
    }
    if (frame->color_trc == AVCOL_TRC_UNSPECIFIED) {
        // In HDR mode the transfer is always SMPTE 2084, whatever the colour space; an SDR frame
        // with Rec. 709 gets BT.709 primaries and transfer.
        if (hdr) {
            frame->color_trc = AVCOL_TRC_SMPTE2084;
        } else {
            switch (frame->colorspace) {
            case AVCOL_SPC_BT709:
                frame->color_trc = AVCOL_TRC_BT709;
                break;
            case AVCOL_SPC_BT2020_NCL:
            case AVCOL_SPC_BT2020_CL:
                frame->color_trc = AVCOL_TRC_BT2020_10;
                break;
            case AVCOL_SPC_SMPTE170M:
                frame->color_trc = AVCOL_TRC_SMPTE170M;
                break;
            default:
                break;
            }
        }
    }

    // A good frame ends the failure streak counted by countFailure.
    m_ConsecutiveFailures = 0;
    av_log_set_level(AV_LOG_INFO);

    const uint64_t now = monotonicMicroseconds();
    bool found = false;
    FRAME_UNIT info{};
    // The header is found by the frame number sent as pts; if pts is missing or matches none, the
    // oldest waiting header is used. With headers 7, 8 and 9 and a pts of 8, header 8 is taken and
    // 7 waits for a later unmatched frame or the cap in submitFrame.
    if (frame->pts != AV_NOPTS_VALUE) {
        for (auto it = m_PendingFrameInfo.begin(); it != m_PendingFrameInfo.end(); ++it) {
            if (it->frameNumber == frame->pts) {
                info = *it;
                m_PendingFrameInfo.erase(it);
                found = true;
                break;
            }
        }
    }
    if (!found && !m_PendingFrameInfo.empty()) {
        info = m_PendingFrameInfo.front();
        m_PendingFrameInfo.pop_front();
        found = true;
    }
    if (found) {
        // From here pts holds the unit's RTP timestamp, not its frame number; decode time runs
        // from the unit's enqueue time to now.
        frame->pts = info.rtpTimestamp;
        m_Context->frameDecoded(info, now > info.enqueueTimeUs ? now - info.enqueueTimeUs : 0);
    }
    const uint64_t decodeTime = found && now > info.enqueueTimeUs ? now - info.enqueueTimeUs : 0;
    m_ActiveWindow.update([&](PipelineStats& stats) {
        if (found) {
            stats.decodeTimeSum += decodeTime;
            stats.decodeTimeMax = std::max(stats.decodeTimeMax, decodeTime);
        }
        stats.framesDecoded++;
    });

    m_Context->frameOutput(frame);
    // The pacer gets the unit's receive time, or 0 when no header matched.
    m_Pacer->submitFrame(frame, now, found ? info.receiveTimeUs : 0);
}
