#pragma once

#include "IAudioRenderer.h"

#include <StreamProtocol.h>

#include <atomic>
#include <cstdint>
#include <memory>

struct OpusMSDecoder;

// The stream's sound: an Opus multistream decoder in front of an audio renderer, rebuilt after a
// device failure. The session forwards its AUDIO_CALLBACKS here. init, playPacket and cleanup run on
// the core's audio threads, one at a time; setMutedByFocus may be called from any thread.
class AudioOutput
{
public:
    AudioOutput();
    ~AudioOutput();

    // The init callback: keeps the core's layout and builds the pipeline. Audio problems never fail
    // the stream, so there is no result.
    void init(const AUDIO_STREAM_LAYOUT& layout);
    // The cleanup callback.
    void cleanup();
    // The playPacket callback; (nullptr, 0) conceals a lost packet.
    void playPacket(const char* data, int length);

    void setMutedByFocus(bool muted) { m_MutedByFocus.store(muted, std::memory_order_relaxed); }

    // The renderer named by ML_AUDIO, opened for this layout, or nullptr.
    static std::unique_ptr<IAudioRenderer> createAudioRenderer(const AUDIO_STREAM_LAYOUT& layout);

    // Whether a device can be opened for the configured layout (48 kHz, 240 samples per frame).
    static bool testAudioLayout(int audioLayoutCode);

    enum LayoutCheck
    {
        LAYOUT_OK,
        LAYOUT_FELL_BACK_TO_STEREO, // the surround layout failed, stereo works; the code is now stereo
        LAYOUT_UNAVAILABLE,         // no device at all; the stream runs silent
    };
    // The launch check: tests the layout and falls back to stereo when surround cannot be opened.
    // canOpen stands for the device test (tests give a device of their own).
    static LayoutCheck checkAudioLayout(int& audioLayoutCode, bool (*canOpen)(int) = testAudioLayout);

    // Packets since the stream started; the pipeline is retried every this many while it is missing.
    static constexpr uint32_t kRebuildInterval = 200;

    // For tests and the replay tool: the renderer in use (may be nullptr), and the packet count.
    IAudioRenderer* renderer() const { return m_Renderer.get(); }
    uint32_t packetCount() const { return m_PacketCount; }

private:
    bool createAudioPipeline();
    void destroyPipeline();

    AUDIO_STREAM_LAYOUT m_Layout{};
    AUDIO_STREAM_LAYOUT m_RendererLayout{};
    std::unique_ptr<IAudioRenderer> m_Renderer;
    OpusMSDecoder* m_Decoder = nullptr;
    uint32_t m_PacketCount = 0;
    uint64_t m_DropUntil = 0; // SDL ticks; 0 when no drop window runs
    std::atomic<bool> m_MutedByFocus{false};
};
