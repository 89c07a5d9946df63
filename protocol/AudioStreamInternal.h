// The audio stream's hooks for the connection stages. Starting/stopping thread only.
#pragma once

#include <cstdint>

// Stage 3.
void prepareAudioStream();
// During the RTSP SETUP of the audio stream: the audio socket and its keep-alive pings. Not fatal.
void startAudioSocketAndPing();
// Stage 10: 0, the renderer's init result, or -1.
int openAudioStream(void* context, int flags);
// Stop of stage 10.
void closeAudioStream();
// Clean-up of stage 3.
void destroyAudioStream();

// Counters of the running (or last) audio stream; any thread.
struct AudioReceiveStatistics
{
    uint64_t datagramsRejected;
};
AudioReceiveStatistics audioReceiveStatistics();
