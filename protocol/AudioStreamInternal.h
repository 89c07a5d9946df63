// The audio stream's hooks for the connection stages. Starting/stopping thread only.
#pragma once

// Stage 3.
void prepareAudioStream();
// During the RTSP SETUP of the audio stream: the audio socket (and its keep-alive). Not fatal.
void startAudioSocketAndPing();
// Stage 10: 0 or the renderer's init result.
int openAudioStream(void* context, int flags);
// Stop of stage 10.
void closeAudioStream();
// Clean-up of stage 3.
void destroyAudioStream();
