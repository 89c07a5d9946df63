// The control stream: stage 5 (prepare), stage 8 (open), stop (close) and clean-up (destroy) run on
// the session's starting/stopping thread; the request calls may come from any thread while it runs.
#pragma once

#include <cstddef>
#include <cstdint>

void prepareControlStream();
int openControlStream();
void closeControlStream();
void destroyControlStream();

// From the video stream: invalidation from the frame after the last one handed to the decoder up to
// endFrame (or an IDR request without RFI or when the list is full).
void requestFrameRangeInvalidation(uint32_t endFrame);
// False when the list is full (or memory ran out).
bool acknowledgeLtrFrame(uint32_t frame);
// 21 bytes; compatible hosts only; dropped when the queue is full.
void submitFrameFecStatus(const uint8_t* record);
// The video stream reports the frames it sees and hands to the decoder.
void recordVideoFrameSeen(uint32_t frame);
void recordVideoFrameDelivered(uint32_t frame);

// From the input stream: one input packet as an input-data message. 0 or -1.
int sendInputPacketOnControlStream(const uint8_t* packet, size_t length, uint8_t channel, uint32_t flags,
                                   bool moreData);
// Transmits batched sends (hosts with major above 4).
void flushControlSends();
// True while the control peer still has reliable data in flight.
bool controlReliableDataInTransit();
