/*
 * Accumulates per-window pipeline counters into a running total, sorts end-to-end latencies into a
 * fixed histogram and turns the totals into the overlay text. add merges a source window, keeping
 * sums, maxima and the earliest start, and recomputes the rates from that start to now. format
 * reads only the merged fields and the percentile lookup, and shows each part only when its
 * counters have samples.
 */
#include "PipelineStats.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

void PipelineStats::add(const PipelineStats& source, uint64_t nowUs, uint32_t rtt, uint32_t rttVariance)
{
    framesIn += source.framesIn;
    framesDecoded += source.framesDecoded;
    framesDrawn += source.framesDrawn;
    framesExpected += source.framesExpected;
    framesLostInNetwork += source.framesLostInNetwork;
    framesDroppedByPacer += source.framesDroppedByPacer;
    reassemblyTimeSum += source.reassemblyTimeSum;
    decodeTimeSum += source.decodeTimeSum;
    queueTimeSum += source.queueTimeSum;
    drawTimeSum += source.drawTimeSum;
    decodeTimeMax = std::max(decodeTimeMax, source.decodeTimeMax);
    queueTimeMax = std::max(queueTimeMax, source.queueTimeMax);
    drawTimeMax = std::max(drawTimeMax, source.drawTimeMax);
    drawIntervalMax = std::max(drawIntervalMax, source.drawIntervalMax);
    for (int i = 0; i < kLatencyBuckets; i++) {
        endToEndHistogram[i] += source.endToEndHistogram[i];
    }
    endToEndSamples += source.endToEndSamples;

    // hostLatencyMin uses 0 as unset, so a source with no samples leaves it alone and the first
    // real minimum replaces 0.
    if (source.hostLatencyMin != 0 && (hostLatencyMin == 0 || source.hostLatencyMin < hostLatencyMin)) {
        hostLatencyMin = source.hostLatencyMin;
    }
    hostLatencyMax = std::max(hostLatencyMax, source.hostLatencyMax);
    hostLatencySum += source.hostLatencySum;
    hostLatencySamples += source.hostLatencySamples;

    // The round-trip time is the link's current value, replaced on each call rather than summed.
    rttMs = rtt;
    rttVarianceMs = rttVariance;

    // The total keeps the start of the first merged window that had one.
    if (windowStart == 0) {
        windowStart = source.windowStart;
    }
    // Example: a start 2,000,000 us before now and 120 frames in give inFps 60; no start, or a
    // clock not past it, gives all rates 0.
    const double seconds = nowUs > windowStart && windowStart != 0 ? (nowUs - windowStart) / 1000000.0 : 0;
    if (seconds > 0) {
        expectedFps = framesExpected / seconds;
        inFps = framesIn / seconds;
        decodeFps = framesDecoded / seconds;
        drawFps = framesDrawn / seconds;
    } else {
        expectedFps = inFps = decodeFps = drawFps = 0;
    }
}

void PipelineStats::addEndToEndLatency(uint64_t latencyUs)
{
    // 1,234 us lands in bucket 2; 150,000 us would be bucket 300 and is clamped into the last,
    // 199.
    const uint64_t bucket = std::min<uint64_t>(latencyUs / kLatencyBucketUs, kLatencyBuckets - 1);
    endToEndHistogram[bucket]++;
    endToEndSamples++;
}

uint64_t PipelineStats::endToEndPercentile(int percent) const
{
    if (endToEndSamples == 0) {
        return 0;
    }
    // The smallest bucket at which at least percent % of the samples have been counted.
    const uint64_t needed = (static_cast<uint64_t>(endToEndSamples) * percent + 99) / 100;
    // Ceiling division: 10 samples at 99 % need all 10, and at 50 % need 5.
    uint64_t seen = 0;
    for (int i = 0; i < kLatencyBuckets; i++) {
        seen += endToEndHistogram[i];
        // seen > 0 keeps a 0 % request from returning an empty first bucket.
        if (seen >= needed && seen > 0) {
            // Bucket 2 reports 1,500 us, its upper edge.
            return (static_cast<uint64_t>(i) + 1) * kLatencyBucketUs;
        }
    }
    // Reached only when percent exceeds 100.
    return kLatencyBuckets * kLatencyBucketUs;
}

namespace {

// Appends one formatted part only when all of it fits.
void appendPart(std::string& out, size_t maxLength, const char* format, ...)
{
    char part[1024];
    va_list args;
    va_start(args, format);
    const int length = vsnprintf(part, sizeof(part), format, args);
    va_end(args);
    // A truncated or overlong part is dropped whole, while a later, shorter part may still fit.
    if (length < 0 || static_cast<size_t>(length) >= sizeof(part) || out.size() + length > maxLength) {
        return;
    }
    out.append(part, static_cast<size_t>(length));
}

double ratio(double numerator, double denominator)
{
    // An empty denominator shows as 0 instead of dividing by zero.
    return denominator > 0 ? numerator / denominator : 0;
}

} // namespace

std::string PipelineStats::format(const StreamInfo& info, size_t maxLength) const
{
    std::string out;
    if (inFps > 0 && info.hasCodecContext) {
        appendPart(out, maxLength, "Video stream: %dx%d %.2f FPS (Codec: %s)\n", info.width, info.height,
                   expectedFps, info.codecName);
        appendPart(out, maxLength,
                   "Incoming frame rate from network: %.2f FPS\nDecoding frame rate: %.2f FPS\n"
                   "Rendering frame rate: %.2f FPS\n",
                   inFps, decodeFps, drawFps);
    }
    if (hostLatencySamples > 0) {
        // Host latency is in tenths of a millisecond, hence the divisions by 10.
        appendPart(out, maxLength, "Host processing latency min/max/average: %.1f/%.1f/%.1f ms\n",
                   hostLatencyMin / 10.0, hostLatencyMax / 10.0,
                   static_cast<double>(hostLatencySum) / 10.0 / hostLatencySamples);
    }
    if (framesDrawn > 0) {
        char latency[64];
        // An RTT of 0 means unknown and prints as N/A.
        if (rttMs != 0) {
            snprintf(latency, sizeof(latency), "%u ms (variance: %u ms)", rttMs, rttVarianceMs);
        } else {
            snprintf(latency, sizeof(latency), "N/A");
        }
        // Time sums are in microseconds, divided by 1000 for milliseconds and averaged per frame
        // decoded or drawn.
        appendPart(out, maxLength,
                   "Frames dropped by your network connection: %.2f%%\n"
                   "Frames dropped due to network jitter: %.2f%%\n"
                   "Average network latency: %s\n"
                   "Average decoding time: %.2f ms\n"
                   "Average frame queue delay: %.2f ms\n"
                   "Average rendering time (including monitor V-sync latency): %.2f ms\n",
                   ratio(framesLostInNetwork, framesExpected) * 100,
                   ratio(framesDroppedByPacer, framesDecoded) * 100, latency,
                   ratio(decodeTimeSum / 1000.0, framesDecoded), ratio(queueTimeSum / 1000.0, framesDrawn),
                   ratio(drawTimeSum / 1000.0, framesDrawn));
    }
    if (endToEndSamples > 0) {
        // Beyond the histogram's last bucket only a lower bound is known.
        const auto latencyText = [this](int percent, char* text, size_t size) {
            const uint64_t us = endToEndPercentile(percent);
            // A percentile in the last bucket returns 100,000 us and prints as >99.5.
            if (us >= kLatencyBuckets * kLatencyBucketUs) {
                snprintf(text, size, ">%.1f", (kLatencyBuckets - 1) * kLatencyBucketUs / 1000.0);
            } else {
                snprintf(text, size, "%.1f", us / 1000.0);
            }
            return text;
        };
        char p50[16];
        char p99[16];
        // Each percentile is formatted into its own buffer because both strings are passed to the
        // same call.
        appendPart(out, maxLength, "End-to-end latency (first packet to present) p50/p99: %s/%s ms\n",
                   latencyText(50, p50, sizeof(p50)), latencyText(99, p99, sizeof(p99)));
    }
    return out;
}
