/*
 * Plays float samples through SDL's queueing audio API. The constructor starts SDL's audio
 * subsystem, and the destructor stops it if that worked. openDevice opens the default device and
 * allocates a single packet buffer; sampleBuffer hands that buffer out and queueSamples pushes it
 * to SDL. queueSamples keeps latency down by discarding packets while the core has a backlog and
 * by waiting until SDL's queue shrinks to kMaxQueuedMs.
 */
#include "SdlAudioRenderer.h"

#include <SDL.h>

#include <algorithm>

SdlAudioRenderer::SdlAudioRenderer(PendingAudioFunction pendingAudio) : m_PendingAudio(pendingAudio)
{
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_InitSubSystem(SDL_INIT_AUDIO) failed: %s",
                     SDL_GetError());
    } else {
        m_SubsystemStarted = true;
    }
}

SdlAudioRenderer::~SdlAudioRenderer()
{
    if (m_Device != 0) {
        SDL_PauseAudioDevice(m_Device, 1);
        SDL_CloseAudioDevice(m_Device);
    }
    SDL_free(m_Buffer);
    if (m_SubsystemStarted) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
}

bool SdlAudioRenderer::openDevice(const AUDIO_STREAM_LAYOUT& layout)
{
    // The packet duration divides by the rate in kHz; a layout that would make it meaningless is
    // refused here rather than dividing by zero below.
    if (layout.sampleRate < 1000 || layout.channelCount < 1 || layout.channelCount > 8 ||
        layout.samplesPerFrame <= 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION,
                     "Invalid audio layout: %d Hz, %d channels, %d samples per frame", layout.sampleRate,
                     layout.channelCount, layout.samplesPerFrame);
        return false;
    }

    SDL_AudioSpec want{};
    want.freq = layout.sampleRate;
    want.format = AUDIO_F32LSB;
    want.channels = static_cast<Uint8>(layout.channelCount);
    // SDL's buffer is three packets long, and at least 480 samples: 240 samples per frame give
    // 720.
    want.samples = static_cast<Uint16>(std::max(layout.samplesPerFrame * 3, 480));

    // Integer division truncates: 240 samples at 48000 Hz give 240 / 48 = 5 ms.
    m_PacketDurationMs = layout.samplesPerFrame / (layout.sampleRate / 1000);
    m_BytesPerPacket = layout.channelCount * layout.samplesPerFrame * static_cast<int>(sizeof(float));

    SDL_AudioSpec have{};
    m_Device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (m_Device == 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to open audio device: %s", SDL_GetError());
        return false;
    }

    m_Buffer = SDL_malloc(static_cast<size_t>(m_BytesPerPacket));
    if (m_Buffer == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to allocate audio buffer");
        return false;
    }

    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Desired audio buffer: %u samples (%u bytes)", want.samples,
                want.samples * want.channels * static_cast<unsigned>(sizeof(float)));
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Obtained audio buffer: %u samples (%u bytes)", have.samples,
                have.size);
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "SDL audio driver: %s", SDL_GetCurrentAudioDriver());

    SDL_PauseAudioDevice(m_Device, 0);
    return true;
}

// Always the single buffer from openDevice, sized for one full packet of floats; size is left as
// requested.
void* SdlAudioRenderer::sampleBuffer(int& size)
{
    (void)size;
    return m_Buffer;
}

int SdlAudioRenderer::queuedMilliseconds() const
{
    if (m_Device == 0 || m_BytesPerPacket == 0) {
        return 0;
    }
    // Counts the whole packets in SDL's queue and multiplies by the packet duration: 10000 queued
    // bytes of stereo 240-sample packets (1920 bytes each) make 5 packets, or 25 ms.
    return static_cast<int>(SDL_GetQueuedAudioSize(m_Device) / static_cast<Uint32>(m_BytesPerPacket)) *
           m_PacketDurationMs;
}

bool SdlAudioRenderer::queueSamples(int bytes)
{
    // An empty decode is not a device failure.
    if (bytes <= 0) {
        return true;
    }

    // A backlog in the core means we are behind already; queueing more would only add latency.
    if (m_PendingAudio != nullptr && m_PendingAudio() > kMaxPendingCoreMs) {
        return true;
    }

    // Waits 1 ms at a time, about 100 ms at most, for SDL's queue to shrink, and queues the packet
    // anyway after that. A stopped device reports failure so that the pipeline is rebuilt.
    for (int i = 0; i < 100; i++) {
        if (SDL_GetAudioDeviceStatus(m_Device) == SDL_AUDIO_STOPPED) {
            return false;
        }
        if (queuedMilliseconds() <= kMaxQueuedMs) {
            break;
        }
        SDL_Delay(1);
    }

    // Never queues more than one packet's buffer.
    if (SDL_QueueAudio(m_Device, m_Buffer, static_cast<Uint32>(std::min(bytes, m_BytesPerPacket))) != 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to queue audio sample: %s", SDL_GetError());
        return false;
    }
    return true;
}
