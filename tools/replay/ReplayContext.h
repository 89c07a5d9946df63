#pragma once

#include "ElementaryStream.h"

#include <streaming/video/VideoPipelineContext.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

// Plays a recorded stream to the decoder as the protocol core would: frames are handed out through
// the pull-renderer calls, paced at a frame rate or as fast as the decoder takes them. A request
// for an IDR frame (or a frame refused with DECODE_NEED_IDR) skips ahead to the next IDR frame, as
// a host would answer it. Also records per-frame decode and draw times and, for the capture
// renderer, the frames' checksums. The decoder thread pulls; the replay's main thread starts and
// stops it; renderers report draws from their drawing thread.
class ReplayContext : public VideoPipelineContext
{
public:
    struct Options
    {
        double paceFps = 0;    // 0: as fast as the decoder takes frames
        int loops = 1;         // the recording is played this many times, numbered on
        int maxFrames = 0;     // 0: all
        int corruptStart = -1; // frames [corruptStart, corruptStart + corruptCount) are damaged
        int corruptCount = 0;
        bool capture = false;  // draw with the capture renderer instead of SDL
        bool checksum = true;  // the capture renderer checksums frames (off: it only counts them)
        bool lockstep = false; // hand out a frame only once the previous one was drawn
        bool hdr = false;      // the "host" streams HDR with mastering metadata of a 1000-nit display
        // Frames come from the protocol core's queue (a live stream from a host) instead of the
        // recording; the replay is drained once maxFrames of them were handed out.
        bool fromCore = false;
    };

    ReplayContext(const std::vector<ReplayFrame>& frames, ElementaryStream::Codec codec,
                  const Options& options);
    ~ReplayContext() override;

    // Starts the clock of a paced replay. Main thread, after the decoder is initialised.
    void start();
    // True once every frame was handed out and the decoder came back for more.
    bool drained() const { return m_Drained.load(); }

    bool waitForNextVideoFrame(PFRAME_UNIT* frame) override;
    bool pollNextVideoFrame(PFRAME_UNIT* frame) override;
    void completeVideoFrame(PFRAME_UNIT frame, int result) override;
    void wakeVideoFrameWaiter() override;
    void requestIdrFrame() override;
    bool hostHdrModeEnabled() override { return m_Options.hdr; }
    bool hostHdrMetadata(HDR_METADATA* metadata) override;
    bool controlRoundTripTime(uint32_t*, uint32_t*) override { return false; }
    IFFmpegRenderer* createSoftwareRenderer() override;
    void frameDecoded(const FRAME_UNIT& frame, uint64_t decodeTimeUs) override;
    void frameOutput(const AVFrame* frame) override;
    void framePresented(uint64_t presentedUs, uint64_t endToEndUs) override;
    void framesDropped(uint64_t nowUs, int count) override;

    // Renderer side (drawing thread).
    void frameDrawn(uint64_t drawTimeUs);
    void frameCaptured(int size, const std::string& md5);

    struct Results
    {
        int delivered = 0;
        int idrRequests = 0;
        int corrupted = 0;
        std::vector<uint64_t> decodeTimesUs;
        std::vector<uint64_t> drawTimesUs;
        // From the moment a frame was due (its packets' arrival) to the end of its present.
        std::vector<uint64_t> endToEndUs;
        std::vector<std::string> captures; // "size, md5" per captured frame
    };
    Results results();

    // A FRAME_UNIT holding copies of the frame's buffers, numbered and stamped as the core would (as
    // received at receiveTimeUs, 0: now); freed with freeFrameUnit. Any thread.
    static PFRAME_UNIT makeFrameUnit(const ReplayFrame& frame, int frameNumber, uint64_t receiveTimeUs = 0);
    static void freeFrameUnit(PFRAME_UNIT frame);

private:
    bool nextFrame(PFRAME_UNIT* frame, bool wait);
    bool coreFrame(PFRAME_UNIT* frame, bool wait);
    PFRAME_UNIT buildFrame(int index, uint64_t dueUs);
    bool isCorrupt(int index) const;

    const std::vector<ReplayFrame>& m_Frames;
    ElementaryStream::Codec m_Codec;
    Options m_Options;
    int m_TotalFrames;

    std::mutex m_Lock;
    std::condition_variable m_Changed;
    bool m_Woken = false;          // guarded by m_Lock
    bool m_Started = false;        // guarded by m_Lock
    uint64_t m_StartUs = 0;        // guarded by m_Lock
    int m_Next = 0;                // guarded by m_Lock
    bool m_SkipToIdr = false;      // guarded by m_Lock
    int m_Decoded = 0;             // guarded by m_Lock
    int m_Presented = 0;           // guarded by m_Lock
    int m_Dropped = 0;             // by the pacer; guarded by m_Lock
    uint64_t m_LastDeliveryUs = 0; // guarded by m_Lock
    Results m_Results;             // guarded by m_Lock
    std::atomic<bool> m_Drained{false};
};
