// The video stream's hooks for the connection stages. Starting/stopping thread only.
#pragma once

// Stage 6.
void prepareVideoStream();
// Stage 9: 0 or the renderer's setup result.
int openVideoStream(void* context, int flags);
// Stop of stage 9.
void closeVideoStream();
// Clean-up of stage 6.
void destroyVideoStream();
