#pragma once

#include "ElementaryStream.h"
#include "ReplayContext.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// One replay: a recorded video stream through the decoder and a renderer in an SDL window (or the
// capture renderer), and recorded Opus packets through the audio output, on the calling thread's
// SDL event loop. Used by the replay tool and the benchmarks; main thread only.
class ReplayRunner
{
public:
    struct Options
    {
        std::string videoPath;
        ElementaryStream::Codec codec = ElementaryStream::CODEC_H264;
        int videoFormat = 0;
        int width = 0;
        int height = 0;
        int fps = 60;
        int windowWidth = 0; // 0: the stream size
        int windowHeight = 0;
        bool hiddenWindow = false;
        int decoderSelection = 0;
        int rendererSelection = 0; // RS_AUTO or RS_VULKAN
        bool vsync = false;
        bool framePacing = false;
        ReplayContext::Options replay;
        std::string readyFile; // touched when the last frame is shown
        int holdMs = 0;        // keep the window up this long after the last frame
        // Called once every frame is shown, before the decoder and its threads go away (for
        // measurements of those threads).
        std::function<void()> beforeTeardown;
        // A live stream (replay.fromCore): started once the window exists, before the decoder is built
        // (false: it failed), and stopped after the decoder is gone.
        std::function<bool()> startLive;
        std::function<void()> stopLive;

        std::string audioPath;
        // Open the first audio device with SDL's disk driver writing here (for example /dev/full to
        // make it fail), later ones with the original SDL_DISKAUDIOFILE.
        std::string audioFirstDeviceFile;
    };

    struct AudioResults
    {
        int packets = 0;
        int maxQueuedMs = 0;
        int channels = 0;
        std::vector<int> lostAtPacket;    // packet counts at which the pipeline was torn down
        std::vector<int> rebuiltAtPacket; // and at which it was built again
    };

    struct Results
    {
        bool decoderStarted = false;
        int decoderResets = 0;
        int capabilities = 0;
        bool hardware = false;
        double wallSeconds = 0;
        uint32_t framesIn = 0;
        uint32_t framesDecoded = 0;
        uint32_t framesDrawn = 0;
        uint32_t framesDroppedByPacer = 0;
        uint64_t drawTimeSumUs = 0; // every renderer's drawFrame calls, as the pacer timed them
        ReplayContext::Results replay;
        AudioResults audio;
    };

    // 0 on success; otherwise a message was printed to standard error.
    int run(const Options& options, Results& results);
};

// Median and 99th percentile of a sample, in the sample's units.
struct Percentiles
{
    double median = 0;
    double p99 = 0;
    double max = 0;
};
Percentiles percentiles(std::vector<uint64_t> samples);
