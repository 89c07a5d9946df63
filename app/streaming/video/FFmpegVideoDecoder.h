#pragma once

#include "DecoderSelector.h"
#include "IVideoDecoder.h"
#include "PipelineStats.h"

#include <SDL_thread.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

class FramePacer;
class IFFmpegRenderer;

// Turns the core's frame units into decoded frames: sets up the decoder and renderer that
// DecoderSelector picks for the stream's format, proves each pairing with a built-in test frame, runs the
// "FFDecoder" thread that pulls frames from the core, and keeps the stream statistics. Threads as for
// IVideoDecoder. Split by phase: FFmpegVideoDecoder.cpp (set-up, selection trials, test decode) and
// FFmpegVideoDecoderRun.cpp (the running decode).
class FFmpegVideoDecoder : public IVideoDecoder, private DecoderSelector::Trial
{
public:
    explicit FFmpegVideoDecoder(bool testOnly);
    ~FFmpegVideoDecoder() override;

    // A decoder initialised for params, or null when none could be (both logged).
    static std::unique_ptr<IVideoDecoder> create(const DECODER_PARAMETERS& params);

    bool initializeDecoder(const DECODER_PARAMETERS& params) override;
    bool usesHardwareDecoding() override;
    bool requiresFullScreen() override;
    bool canRenderHdr() override;
    int capabilityBits() override;
    int streamColorSpace() override;
    int streamColorRange() override;
    VideoSize maxDecodeResolution() override;
    int submitFrame(PFRAME_UNIT frame) override;
    void drawPendingFrame() override;
    void applyHdrMode(bool enabled) override;
    bool handleWindowChange(const WindowChangeNotice& notice) override;
    IFFmpegRenderer* decodingRenderer() override { return m_BackendRenderer.get(); }

    // Consecutive send or receive failures after which the session is asked to rebuild the decoder.
    static constexpr int kFailuresBeforeReset = 20;
    // Frame headers waiting for their decoded frame; older ones belong to packets that yielded none.
    static constexpr size_t kMaxPendingFrameInfo = 32;

    // Totals since the decoder started, for the replay tool and tests (decoder thread, or after it
    // stopped).
    PipelineStats globalStats();

private:
    enum TestMode
    {
        TEST_NONE = 0,
        TEST_ONLY = 1,
        TEST_AND_KEEP = 2,
    };

    // DecoderSelector::Trial, during initializeDecoder.
    bool initializeWithRenderer(const AVCodec* codec, AVPixelFormat requiredFormat,
                                const AVCodecHWConfig* hwConfig, int* failureReason,
                                const DecoderSelector::RendererFactory& factory) override;
    std::unique_ptr<IFFmpegRenderer> createSoftwareRenderer() override;

    bool initializeRendererInternal(IFFmpegRenderer* renderer, const DECODER_PARAMETERS& params);
    bool finishDecoderSetup(const AVCodec* codec, AVPixelFormat requiredFormat,
                            const DECODER_PARAMETERS& params, TestMode testMode);
    bool runTestDecode(TestMode testMode);
    void resetDecoder();

    static AVPixelFormat getFormat(AVCodecContext* context, const AVPixelFormat* formats);
    static int decoderThreadProc(void* context);
    void decoderThreadLoop();
    void handleDecodedFrame(AVFrame* frame);
    void countFailure();
    bool copyFrameToPacketBuffer(PFRAME_UNIT frame, size_t& length);
    void rotateStatsWindow(uint64_t nowUs);
    const char* codecDisplayName();

    AVPacket* m_Packet;
    AVCodecContext* m_CodecContext = nullptr;
    AVPixelFormat m_RequiredPixelFormat = AV_PIX_FMT_NONE;
    const AVCodecHWConfig* m_HwDecodeConfig = nullptr;
    // The renderer the decoder works with, and, when that one cannot present, the SDL renderer that
    // presents its frames. m_FrontendRenderer is whichever of the two presents, owned by one of them.
    std::unique_ptr<IFFmpegRenderer> m_BackendRenderer;
    std::unique_ptr<IFFmpegRenderer> m_SdlFrontend;
    IFFmpegRenderer* m_FrontendRenderer = nullptr;
    std::unique_ptr<FramePacer> m_Pacer;
    std::vector<uint8_t> m_PacketBuffer;
    std::vector<uint8_t> m_SpsScratch;
    std::set<int> m_FailedRenderers;
    VideoPipelineContext* m_Context = nullptr;
    const DECODER_PARAMETERS* m_Params = nullptr; // the parameters being selected for, during selection
    int m_VideoFormat = 0;
    int m_StreamWidth = 0;
    int m_StreamHeight = 0;
    int m_StreamFps = 0;
    TestMode m_TestMode = TEST_NONE;
    bool m_NeedsSpsFixup = false;
    bool m_TestOnly;
    bool m_CropLogged = false;
    bool m_HdrMetadataRejected = false; // logged once per decoder

    SDL_Thread* m_DecoderThread = nullptr;
    std::atomic<bool> m_DecoderThreadShouldQuit{false};

    // Touched by the decoder thread only while it runs.
    uint32_t m_PacketsSent = 0;
    uint32_t m_FramesReceived = 0;
    int m_ConsecutiveFailures = 0;
    int m_LastFrameNumber = 0;
    bool m_HaveLastFrameNumber = false;
    std::deque<FRAME_UNIT> m_PendingFrameInfo;

    PipelineStatsWindow m_ActiveWindow; // the pacer adds its counters from its drawing thread
    PipelineStats m_LastWindow;
    PipelineStats m_GlobalStats;
};
