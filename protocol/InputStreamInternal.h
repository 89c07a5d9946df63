// The input stream's hooks for the connection stages. Starting/stopping thread only.
#pragma once

// Stage 7.
void prepareInputStream();
// Stage 11: 0 or an error.
int openInputStream();
// Stop of stage 11.
void closeInputStream();
// Clean-up of stage 7.
void destroyInputStream();
