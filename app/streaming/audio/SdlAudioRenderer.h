#pragma once

#include "IAudioRenderer.h"

#include <SDL_audio.h>

// Plays decoded samples through SDL's queueing audio API, keeping SDL's queue short. Created,
// used and destroyed on one thread (the core's audio thread during a stream).
class SdlAudioRenderer : public IAudioRenderer
{
public:
    // How much audio waits in the protocol core for decoding, in milliseconds.
    using PendingAudioFunction = int (*)();

    explicit SdlAudioRenderer(PendingAudioFunction pendingAudio = &pendingAudioMilliseconds);
    ~SdlAudioRenderer() override;

    bool openDevice(const AUDIO_STREAM_LAYOUT& layout) override;
    void* sampleBuffer(int& size) override;
    bool queueSamples(int bytes) override;
    AudioFormat sampleFormat() override { return AUDIO_FORMAT_FLOAT; }

    // Audio waiting in SDL's queue, as queueSamples measures it.
    int queuedMilliseconds() const;

    // Past the core's backlog, samples are discarded rather than queued.
    static constexpr int kMaxPendingCoreMs = 30;
    // queueSamples waits until SDL's queue is at most this long before adding a packet.
    static constexpr int kMaxQueuedMs = 50;

private:
    PendingAudioFunction m_PendingAudio;
    bool m_SubsystemStarted = false;
    SDL_AudioDeviceID m_Device = 0;
    void* m_Buffer = nullptr;
    int m_BytesPerPacket = 0;
    int m_PacketDurationMs = 0;
};
