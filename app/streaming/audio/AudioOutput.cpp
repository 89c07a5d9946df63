/*
 * Decodes Opus packets and hands the samples to an audio renderer, rebuilding both when the device
 * fails. init stores the layout and builds the pipeline. playPacket decodes each packet into the
 * renderer's buffer and queues it. It tears the pipeline down when queueing fails and retries the
 * build every kRebuildInterval packets; cleanup and the destructor release it. The renderer and
 * decoder are created and destroyed together, so a non-null renderer always has a decoder. The
 * static helpers open a throwaway renderer to test, before a stream starts, whether a layout can
 * play.
 */
#include "AudioOutput.h"

#include "SdlAudioRenderer.h"

#include <SDL.h>
#include <opus_multistream.h>

#include <algorithm>
#include <cctype>
#include <string>

AudioOutput::AudioOutput() = default;

AudioOutput::~AudioOutput()
{
    destroyPipeline();
}

std::unique_ptr<IAudioRenderer> AudioOutput::createAudioRenderer(const AUDIO_STREAM_LAYOUT& layout)
{
    const char* env = SDL_getenv("ML_AUDIO");
    std::string backend = env != nullptr ? env : "";
    // ML_AUDIO is compared case-insensitively: unset, empty or "sdl" selects the SDL renderer, and
    // any other value fails.
    std::transform(backend.begin(), backend.end(), backend.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });

    std::unique_ptr<IAudioRenderer> renderer;
    if (backend.empty() || backend == "sdl") {
        renderer = std::make_unique<SdlAudioRenderer>();
    } else {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Unknown audio backend: %s", env);
        return nullptr;
    }

    // A renderer whose device cannot be opened is discarded here, so callers get either an opened
    // renderer or nullptr.
    if (!renderer->openDevice(layout)) {
        return nullptr;
    }
    return renderer;
}

bool AudioOutput::testAudioLayout(int audioLayoutCode)
{
    AUDIO_STREAM_LAYOUT layout{};
    layout.sampleRate = 48000;
    layout.channelCount = AUDIO_LAYOUT_CHANNEL_COUNT(audioLayoutCode);
    layout.samplesPerFrame = 240;
    // The renderer opened for the test is destroyed as soon as the temporary pointer goes out of
    // scope.
    return createAudioRenderer(layout) != nullptr;
}

AudioOutput::LayoutCheck AudioOutput::checkAudioLayout(int& audioLayoutCode, bool (*canOpen)(int))
{
    if (canOpen(audioLayoutCode)) {
        return LAYOUT_OK;
    }
    // Only a surround layout gets the stereo retry: a failing 6-channel layout is replaced by
    // stereo if stereo opens, whereas a failing stereo layout is not tested a second time.
    if (AUDIO_LAYOUT_CHANNEL_COUNT(audioLayoutCode) > 2 && canOpen(AUDIO_LAYOUT_STEREO)) {
        audioLayoutCode = AUDIO_LAYOUT_STEREO;
        return LAYOUT_FELL_BACK_TO_STEREO;
    }
    return LAYOUT_UNAVAILABLE;
}

void AudioOutput::init(const AUDIO_STREAM_LAYOUT& layout)
{
    m_Layout = layout;
    m_PacketCount = 0;
    m_DropUntil = 0;
    // A failed build here is not reported; playPacket's periodic retry takes over.
    createAudioPipeline();
}

void AudioOutput::cleanup()
{
    destroyPipeline();
}

void AudioOutput::destroyPipeline()
{
    if (m_Decoder != nullptr) {
        opus_multistream_decoder_destroy(m_Decoder);
        m_Decoder = nullptr;
    }
    m_Renderer.reset();
}

bool AudioOutput::createAudioPipeline()
{
    m_Renderer = createAudioRenderer(m_Layout);
    if (!m_Renderer) {
        return false;
    }

    m_RendererLayout = m_Layout;
    // The renderer may reorder the mapping in its own copy, while m_Layout keeps the core's layout
    // for later rebuilds.
    m_Renderer->adjustChannelMapping(m_RendererLayout);

    int error = OPUS_OK;
    m_Decoder = opus_multistream_decoder_create(m_RendererLayout.sampleRate, m_RendererLayout.channelCount,
                                                m_RendererLayout.streams, m_RendererLayout.coupledStreams,
                                                m_RendererLayout.mapping, &error);
    if (m_Decoder == nullptr) {
        // Dropping the renderer when the decoder fails keeps the two in step; playPacket relies on
        // this, because it decodes whenever a renderer exists.
        m_Renderer.reset();
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to create decoder: %d", error);
        return false;
    }

    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Audio stream has %d channels", m_RendererLayout.channelCount);
    return true;
}

void AudioOutput::playPacket(const char* data, int length)
{
    // The priority is raised once, on the first counted packet, on the thread that delivers
    // packets; failure is only logged.
    if (m_PacketCount == 0 && SDL_SetThreadPriority(SDL_THREAD_PRIORITY_HIGH) != 0) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Unable to set audio thread to high priority: %s",
                    SDL_GetError());
    }

    // After a rebuild, audio that piled up meanwhile is discarded so that sound resumes in step.
    if (m_DropUntil != 0) {
        // Packets inside the drop window return before the count is incremented, so they do not
        // move the rebuild schedule.
        if (SDL_GetTicks64() < m_DropUntil) {
            return;
        }
        m_DropUntil = 0;
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Audio drop window has ended");
    }

    m_PacketCount++;
    // Muted packets still count, but they are neither decoded nor queued.
    if (m_MutedByFocus.load(std::memory_order_relaxed)) {
        return;
    }

    if (m_Renderer) {
        const bool useFloat = m_Renderer->sampleFormat() == IAudioRenderer::AUDIO_FORMAT_FLOAT;
        // Float stereo, for example, takes 8 bytes per frame, so 240 samples need a 1920-byte
        // buffer.
        const int bytesPerFrame = (useFloat ? 4 : 2) * m_RendererLayout.channelCount;
        int bufferSize = bytesPerFrame * m_RendererLayout.samplesPerFrame;
        void* buffer = m_Renderer->sampleBuffer(bufferSize);
        if (buffer == nullptr) {
            return;
        }

        const auto* packet = reinterpret_cast<const unsigned char*>(data);
        const int frameSize = bufferSize / bytesPerFrame;
        const int decoded = useFloat
                                ? opus_multistream_decode_float(m_Decoder, packet, length,
                                                                static_cast<float*>(buffer), frameSize, 0)
                                : opus_multistream_decode(m_Decoder, packet, length,
                                                          static_cast<opus_int16*>(buffer), frameSize, 0);
        // A decode error or an empty result queues 0 bytes rather than a negative size.
        const int bytes = decoded > 0 ? bytesPerFrame * decoded : 0;

        if (!m_Renderer->queueSamples(bytes)) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Reinitializing audio renderer after failure");
            destroyPipeline();
        }
    }

    // While the pipeline is missing, a rebuild is tried each time the count reaches a multiple of
    // 200, such as the 200th and the 400th counted packet.
    if (!m_Renderer && m_PacketCount % kRebuildInterval == 0) {
        const uint64_t t0 = SDL_GetTicks64();
        const bool rebuilt = createAudioPipeline();
        const uint64_t t1 = SDL_GetTicks64();
        if (rebuilt) {
            // The drop window lasts as long as the rebuild took, counted from its end: a rebuild
            // from tick 10000 to tick 10040 drops packets until tick 10080.
            m_DropUntil = t1 + (t1 - t0);
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION,
                        "Audio reinitialization took %d ms - starting drop window",
                        static_cast<int>(t1 - t0));
        }
    }
}
