#pragma once

#include <cstdint>
#include <mutex>
#include <string>

// Counters and times of the video pipeline over one window of time (or the whole stream). Times are
// microseconds of the core's monotonic clock; host latency is in tenths of a millisecond.
struct PipelineStats
{
    uint32_t framesIn = 0;
    uint32_t framesDecoded = 0;
    uint32_t framesDrawn = 0;
    uint32_t framesExpected = 0;
    uint32_t framesLostInNetwork = 0;
    uint32_t framesDroppedByPacer = 0;
    uint16_t hostLatencyMin = 0; // 0 means unset
    uint16_t hostLatencyMax = 0;
    uint32_t hostLatencySum = 0;
    uint32_t hostLatencySamples = 0;
    uint64_t reassemblyTimeSum = 0;
    uint64_t decodeTimeSum = 0;
    uint64_t queueTimeSum = 0;
    uint64_t drawTimeSum = 0;
    uint64_t decodeTimeMax = 0;
    uint64_t queueTimeMax = 0;
    uint64_t drawTimeMax = 0;
    uint64_t drawIntervalMax = 0;
    // End-to-end latency of each drawn frame, from its first packet's arrival to its present, in
    // buckets of kLatencyBucketUs; the last bucket holds everything longer.
    static constexpr int kLatencyBuckets = 200;
    static constexpr uint64_t kLatencyBucketUs = 500;
    uint32_t endToEndHistogram[kLatencyBuckets] = {};
    uint32_t endToEndSamples = 0;
    uint32_t rttMs = 0;
    uint32_t rttVarianceMs = 0;
    double expectedFps = 0;
    double inFps = 0;
    double decodeFps = 0;
    double drawFps = 0;
    uint64_t windowStart = 0;

    // this += source, with the link's round-trip time (0 when unknown) and the rates over the time
    // since the window started.
    void add(const PipelineStats& source, uint64_t nowUs, uint32_t rtt, uint32_t rttVariance);

    void addEndToEndLatency(uint64_t latencyUs);
    // The latency under which `percent` of the drawn frames were presented, in microseconds (the upper
    // edge of its bucket); 0 without samples.
    uint64_t endToEndPercentile(int percent) const;

    struct StreamInfo
    {
        bool hasCodecContext = false;
        int width = 0;
        int height = 0;
        const char* codecName = "UNKNOWN";
    };
    // The statistics text of the overlay and the end-of-stream log, at most maxLength bytes; each part
    // is left out when it no longer fits.
    std::string format(const StreamInfo& info, size_t maxLength) const;
};

// The current window, which the decoder thread and the pacer's drawing thread both write.
class PipelineStatsWindow
{
public:
    template <typename F>
    void update(F&& change)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        change(m_Stats);
    }

private:
    std::mutex m_Lock;
    PipelineStats m_Stats; // guarded by m_Lock
};
