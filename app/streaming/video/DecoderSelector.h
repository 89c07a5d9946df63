#pragma once

#include "IVideoDecoder.h"

#include <functional>
#include <memory>
#include <set>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

class IFFmpegRenderer;

// One way of decoding the stream: a decoder and the route its frames take to a renderer.
struct DecoderCandidate
{
    enum Route
    {
        // A decoder named by an environment hint; its hardware devices are tried before its formats.
        ROUTE_HINT,
        // A general decoder with one of its hardware devices, in hwaccel pass 0, 1 or 2.
        ROUTE_HWACCEL,
        // A decoder that runs only on hardware (first only those that put out hardware frames).
        ROUTE_DEDICATED_HARDWARE,
        // A general decoder whose frames go to the software renderer.
        ROUTE_SOFTWARE,
    };

    Route route = ROUTE_SOFTWARE;
    // Null only for a hint naming a decoder FFmpeg does not have.
    const AVCodec* codec = nullptr;
    int hwaccelPass = 0;
    const char* hintVariable = nullptr;
    const char* hintFamily = nullptr;
    const char* hintName = nullptr;
};

// Chooses how a stream is decoded: builds the ordered list of candidates for the stream's format and
// the user's decoder choice (hints, hardware passes, dedicated hardware decoders, software), and
// pairs each with the renderers that can take its frames until one pairing passes its test decode.
// The decoder being set up runs each trial; the running decode is no business of this class.
//
// Threads: the stream loop thread, during the decoder's initialisation.
class DecoderSelector
{
public:
    using RendererFactory = std::function<std::unique_ptr<IFFmpegRenderer>()>;

    // What the decoder being set up does for selection.
    class Trial
    {
    public:
        virtual ~Trial() = default;
        // Sets the decoder up on a renderer from factory and proves it with a test decode; true when
        // it works, else failureReason holds the renderer's setup failure kind (INIT_FAILURE_*).
        // requiredFormat is AV_PIX_FMT_NONE when the decoder or its hardware device decides.
        virtual bool initializeWithRenderer(const AVCodec* codec, AVPixelFormat requiredFormat,
                                            const AVCodecHWConfig* hwConfig, int* failureReason,
                                            const RendererFactory& factory) = 0;
        // The renderer that presents software-decoded frames; never null.
        virtual std::unique_ptr<IFFmpegRenderer> createSoftwareRenderer() = 0;
    };

    DecoderSelector(const DECODER_PARAMETERS& params, Trial& trial);

    // Every candidate for params, in the order they are tried.
    static std::vector<DecoderCandidate> buildCandidates(const DECODER_PARAMETERS& params);

    // Tries the candidates in order; false (logged) when none works.
    bool select();

    // Decoders that only run on hardware get their own passes and their own test-decode rules.
    static bool isHardwareOnly(const AVCodec* codec);

private:
    bool tryCandidate(const DecoderCandidate& candidate);
    bool tryHwAccelDecoder(const AVCodec* codec, int pass);
    bool canOpen(const AVCodec* codec);
    bool tryRendererForUnknownDecoder(const AVCodec* codec, bool tryHwAccel);
    bool tryRendererPasses(const AVCodec* codec, bool vulkan, bool sdl);
    // A running 10-bit stream whose decoder is rebuilt and that no renderer can show any more (the
    // Vulkan renderer lost its device too often) goes to the SDL renderer at 8 bits rather than lose its
    // picture.
    bool tryEightBitFallback(const std::vector<DecoderCandidate>& candidates);
    // The preferred- then compatible-format passes of one renderer (label null: the software renderer
    // names itself).
    bool tryFormatPasses(const AVCodec* codec, const char* label, const RendererFactory& factory);
    std::unique_ptr<IFFmpegRenderer> makeHardwareRenderer(const AVCodecHWConfig* config, int pass);

    const DECODER_PARAMETERS& m_Params;
    Trial& m_Trial;
    // Decoders whose hardware said it cannot decode the codec: no later hardware pass tries them.
    std::set<const AVCodec*> m_NoHardwareSupport;
    // Set for the last resort only: the SDL renderer then takes 10-bit frames.
    bool m_EightBitFallback = false;
};
