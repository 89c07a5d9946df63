// The video stream's hooks for the connection stages. Starting/stopping thread only.
#pragma once

#include <cstddef>
#include <cstdint>

// Stage 6.
void prepareVideoStream();
// Stage 9: 0, the renderer's setup result, or a socket error.
int openVideoStream(void* context, int flags);
// Stop of stage 9.
void closeVideoStream();
// Clean-up of stage 6.
void destroyVideoStream();

// Counters of the running (or last) video stream, for benchmarks and diagnostics; any thread.
struct VideoReceiveStatistics
{
    uint64_t datagramsAccepted;
    uint64_t datagramsRejected;
    uint64_t packetsRecovered;
    uint32_t framesDelivered;
    size_t poolSlabs;
};
VideoReceiveStatistics videoReceiveStatistics();
