/*
 * Runs one replay: reads and parses the recorded video and the Opus audio, starts SDL, plays the
 * audio on a thread of its own at the pace the packets' durations give, and on the calling thread
 * drives a decoder fed by a ReplayContext through an SDL event loop until the context has drained
 * and stayed quiet. The loop draws pending frames, rebuilds the decoder after a render device
 * reset or a window change it cannot handle, and asks the context for an IDR frame after each
 * rebuild. Counters from the context, the decoder and the audio thread go into results, and the
 * video side is torn down before the audio thread is joined and SDL quits. Status 1 means an
 * input, SDL, window or live-start failure, 2 no decoder, 3 a failed rebuild.
 */
#include "ReplayRunner.h"

#include "OggOpusReader.h"

#include <streaming/audio/AudioOutput.h>
#include <streaming/audio/SdlAudioRenderer.h>
#include <streaming/video/FFmpegVideoDecoder.h>

#include <SDL.h>
#include <opus_multistream.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

namespace {

bool readFile(const std::string& path, std::vector<uint8_t>& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    // An empty file gives an empty buffer and true; the parsers decide what that means.
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Opus files carry Vorbis channel order; SDL (like the host's layouts) wants FL FR FC LFE BL BR SL SR.
void remapToSdlOrder(AUDIO_STREAM_LAYOUT& layout)
{
    // order[i] names the Vorbis position that fills SDL position i: for 5.1, Vorbis FL FC FR BL BR
    // LFE becomes FL FR FC LFE BL BR, so SDL slot 1 takes Vorbis slot 2 and slot 3 takes the LFE
    // from slot 5. Other channel counts are left as they are.
    static const int k51[] = {0, 2, 1, 5, 3, 4};
    static const int k71[] = {0, 2, 1, 7, 5, 6, 3, 4};
    const int* order = layout.channelCount == 6 ? k51 : layout.channelCount == 8 ? k71 : nullptr;
    if (order == nullptr) {
        return;
    }
    unsigned char vorbis[8];
    // The mapping is permuted in place, so it is read from a copy; reading it while writing would
    // pick up entries already moved.
    memcpy(vorbis, layout.mapping, sizeof(vorbis));
    for (int i = 0; i < layout.channelCount; i++) {
        layout.mapping[i] = vorbis[order[i]];
    }
}

std::unique_ptr<FFmpegVideoDecoder> makeDecoder(const DECODER_PARAMETERS& params)
{
    auto decoder = std::make_unique<FFmpegVideoDecoder>(false);
    if (!decoder->initializeDecoder(params)) {
        return nullptr;
    }
    return decoder;
}

} // namespace

Percentiles percentiles(std::vector<uint64_t> samples)
{
    Percentiles p;
    if (samples.empty()) {
        return p;
    }
    std::sort(samples.begin(), samples.end());
    // Nearest rank on a sorted copy: for 10 samples the median is index 5, and p99 is index min(9,
    // 990 / 100 = 9) = 9, the maximum. Empty input leaves the defaults.
    p.median = static_cast<double>(samples[samples.size() / 2]);
    p.p99 = static_cast<double>(samples[std::min(samples.size() - 1, samples.size() * 99 / 100)]);
    p.max = static_cast<double>(samples.back());
    return p;
}

int ReplayRunner::run(const Options& options, Results& results)
{
    std::vector<uint8_t> videoBytes;
    ElementaryStream stream;
    // Without a video path the stream stays empty; a fromCore replay still has video, taken from
    // the core's queue.
    if (!options.videoPath.empty()) {
        if (!readFile(options.videoPath, videoBytes)) {
            fprintf(stderr, "cannot read %s\n", options.videoPath.c_str());
            return 1;
        }
        if (!stream.parse(options.codec, videoBytes.data(), videoBytes.size())) {
            fprintf(stderr, "%s: %s\n", options.videoPath.c_str(), stream.error().c_str());
            return 1;
        }
    }

    OggOpusReader opus;
    if (!options.audioPath.empty()) {
        std::vector<uint8_t> audioBytes;
        if (!readFile(options.audioPath, audioBytes) || !opus.parse(audioBytes.data(), audioBytes.size())) {
            fprintf(stderr, "%s: %s\n", options.audioPath.c_str(), opus.error().c_str());
            return 1;
        }
    }

    // A capture replay draws nothing on screen, so SDL video is initialised only when a window
    // will be made.
    const bool video = !options.videoPath.empty() || options.replay.fromCore;
    const bool needWindow = video && !options.replay.capture;
    if (SDL_Init(SDL_INIT_EVENTS | (needWindow ? SDL_INIT_VIDEO : 0)) != 0) {
        fprintf(stderr, "SDL_Init failed: %s\n", SDL_GetError());
        return 1;
    }

    // Audio plays on its own thread, as on the core's audio thread.
    std::atomic<bool> stopAudio{false};
    std::thread audioThread;
    if (!options.audioPath.empty()) {
        AUDIO_STREAM_LAYOUT layout{};
        layout.sampleRate = 48000;
        layout.channelCount = opus.channelCount();
        layout.streams = opus.streams();
        layout.coupledStreams = opus.coupledStreams();
        memcpy(layout.mapping, opus.mapping(), sizeof(layout.mapping));
        remapToSdlOrder(layout);
        // The first packet's sample count at 48 kHz sets samplesPerFrame, 960 for a 20 ms packet;
        // with no packets or a negative count it falls back to 240, which is 5 ms.
        const int samples =
            opus.packets().empty()
                ? 0
                : opus_packet_get_nb_samples(opus.packets()[0].data(),
                                             static_cast<opus_int32>(opus.packets()[0].size()), 48000);
        layout.samplesPerFrame = samples > 0 ? samples : 240;
        results.audio.channels = layout.channelCount;

        // options, opus and results are captured by reference and outlive the thread because run
        // joins it before returning.
        audioThread = std::thread([&options, &opus, layout, &stopAudio, &results] {
            // SDL keeps per-thread data (its error text) for threads it did not start; this one frees
            // it on its way out, after the audio output is gone.
            struct SdlThreadData
            {
                ~SdlThreadData() { SDL_TLSCleanup(); }
            } sdlThreadData;
            // SDL_DISKAUDIOFILE points at the given file only while the first device opens and is
            // then put back, so devices rebuilt later get the earlier value, or an empty one if
            // none was set.
            const char* original = SDL_getenv("SDL_DISKAUDIOFILE");
            const std::string laterDevices = original != nullptr ? original : "";
            if (!options.audioFirstDeviceFile.empty()) {
                SDL_setenv("SDL_DISKAUDIOFILE", options.audioFirstDeviceFile.c_str(), 1);
            }
            AudioOutput output;
            output.init(layout);
            if (!options.audioFirstDeviceFile.empty()) {
                SDL_setenv("SDL_DISKAUDIOFILE", laterDevices.c_str(), 1);
            }
            // Packets arrive at the pace the host sends them, one packet duration apart.
            const uint64_t packetUs = static_cast<uint64_t>(layout.samplesPerFrame) * 1000000 / 48000;
            const uint64_t startUs = monotonicMicroseconds();
            uint64_t index = 0;
            for (const std::vector<uint8_t>& packet : opus.packets()) {
                if (stopAudio) {
                    break;
                }
                const uint64_t dueUs = startUs + index++ * packetUs;
                const uint64_t now = monotonicMicroseconds();
                if (now < dueUs) {
                    std::this_thread::sleep_for(std::chrono::microseconds(dueUs - now));
                }
                // Comparing the renderer before and after each packet records where the output
                // lost its device or built a new one, at the packet count of that moment.
                const bool hadRenderer = output.renderer() != nullptr;
                output.playPacket(reinterpret_cast<const char*>(packet.data()),
                                  static_cast<int>(packet.size()));
                results.audio.packets++;
                if (hadRenderer != (output.renderer() != nullptr)) {
                    (hadRenderer ? results.audio.lostAtPacket : results.audio.rebuiltAtPacket)
                        .push_back(static_cast<int>(output.packetCount()));
                }
                // Queue depth is sampled only when the renderer is the SDL one.
                if (auto* sdl = dynamic_cast<SdlAudioRenderer*>(output.renderer())) {
                    results.audio.maxQueuedMs =
                        std::max(results.audio.maxQueuedMs, sdl->queuedMilliseconds());
                }
            }
            // Let the device play out what is queued before it closes.
            if (auto* sdl = dynamic_cast<SdlAudioRenderer*>(output.renderer())) {
                // Run sets stopAudio only after a failure, so a normal run waits here until the
                // queue is empty.
                while (!stopAudio && sdl->queuedMilliseconds() > 0) {
                    SDL_Delay(5);
                }
            }
            output.cleanup();
        });
    }

    // Wall time counts from here: window, decoder setup, playback, hold and teardown, but not file
    // parsing or SDL_Init.
    const uint64_t startUs = monotonicMicroseconds();
    int status = 0;
    bool liveStarted = false;
    if (video) {
        SDL_Window* window = nullptr;
        if (needWindow) {
            const int w = options.windowWidth > 0 ? options.windowWidth : options.width;
            const int h = options.windowHeight > 0 ? options.windowHeight : options.height;
            const Uint32 flags = options.hiddenWindow ? SDL_WINDOW_HIDDEN : SDL_WINDOW_SHOWN;
            // A Vulkan window, as the stream's, so that the Vulkan renderer can present on it.
            window = SDL_CreateWindow("Vantorell replay", 0, 0, w, h, flags | SDL_WINDOW_VULKAN);
            if (window == nullptr) {
                // Without Vulkan support the window is made again without the flag.
                window = SDL_CreateWindow("Vantorell replay", 0, 0, w, h, flags);
            }
            if (window == nullptr) {
                fprintf(stderr, "SDL_CreateWindow failed: %s\n", SDL_GetError());
                status = 1;
            }
        }

        // The context refers to stream's frames and outlives the decoder, which is declared after
        // it and reset explicitly before the context's results are read.
        ReplayContext context(stream.frames(), options.codec, options.replay);
        DECODER_PARAMETERS params;
        params.window = window;
        params.videoDecoderSelection = options.decoderSelection;
        params.rendererSelection = options.rendererSelection;
        params.videoFormat = options.videoFormat;
        params.width = options.width;
        params.height = options.height;
        params.frameRate = options.fps;
        params.enableVsync = options.vsync;
        params.enableFramePacing = options.framePacing;
        params.context = &context;

        // The live stream starts only once the window exists and before the decoder is built; once
        // started, stopLive runs further down even when no decoder came up.
        if (status == 0 && options.startLive) {
            liveStarted = options.startLive();
            if (!liveStarted) {
                fprintf(stderr, "the live stream did not start\n");
                status = 1;
            }
        }

        std::unique_ptr<FFmpegVideoDecoder> decoder;
        if (status == 0) {
            decoder = makeDecoder(params);
            if (!decoder) {
                fprintf(stderr, "no decoder could be initialised for format 0x%x\n", options.videoFormat);
                status = 2;
            }
        }

        if (decoder) {
            results.decoderStarted = true;
            results.capabilities = decoder->capabilityBits();
            results.hardware = decoder->usesHardwareDecoding();
            context.start();

            uint64_t idleSinceUs = 0;
            bool done = false;
            bool quitRequested = false;
            while (!done) {
                SDL_Event event;
                // The 10 ms timeout lets the loop check for drain while no events come; any event
                // restarts the idle timer.
                if (SDL_WaitEventTimeout(&event, 10)) {
                    idleSinceUs = 0;
                    if (event.type == SDL_USEREVENT && event.user.code == 0 && decoder) {
                        decoder->drawPendingFrame();
                    } else if (event.type == SDL_RENDER_DEVICE_RESET) {
                        // As the session does: a new decoder, and the host is asked for an IDR frame.
                        results.decoderResets++;
                        // The old decoder is destroyed before the new one is built; params.rebuild
                        // stays set for every later rebuild.
                        decoder.reset();
                        params.rebuild = true;
                        decoder = makeDecoder(params);
                        if (!decoder) {
                            fprintf(stderr, "decoder could not be rebuilt after a reset\n");
                            status = 3;
                            break;
                        }
                        context.requestIdrFrame();
                    } else if (event.type == SDL_WINDOWEVENT &&
                               event.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
                        WindowChangeNotice notice;
                        notice.flags = WindowChangeNotice::WINDOW_SIZE_CHANGED;
                        notice.width = event.window.data1;
                        notice.height = event.window.data2;
                        // A false return means the decoder cannot take the new size and is rebuilt
                        // as after a reset, though without a message or a decoderResets count.
                        if (!decoder->handleWindowChange(notice)) {
                            decoder.reset();
                            params.rebuild = true;
                            decoder = makeDecoder(params);
                            if (!decoder) {
                                status = 3;
                                break;
                            }
                            context.requestIdrFrame();
                        }
                    } else if (event.type == SDL_QUIT) {
                        quitRequested = true;
                        break;
                    }
                    continue;
                }
                // Done once the context has drained and 300 ms then pass with no event.
                if (context.drained()) {
                    const uint64_t now = monotonicMicroseconds();
                    if (idleSinceUs == 0) {
                        idleSinceUs = now;
                    } else if (now - idleSinceUs > 300000) {
                        done = true;
                    }
                }
            }

            // An empty file marks that the event loop has ended; it is written before the hold.
            if (!options.readyFile.empty()) {
                FILE* ready = fopen(options.readyFile.c_str(), "w");
                if (ready != nullptr) {
                    fclose(ready);
                }
            }
            // The decoder and window stay up for holdMs, unless a quit already ended the loop.
            if (options.holdMs > 0 && !quitRequested) {
                const uint64_t until = SDL_GetTicks64() + static_cast<uint64_t>(options.holdMs);
                while (SDL_GetTicks64() < until) {
                    // SIGINT or SIGTERM (SDL turns them into SDL_QUIT) ends the hold early.
                    SDL_Event event;
                    if (SDL_WaitEventTimeout(&event, 20) && event.type == SDL_QUIT) {
                        break;
                    }
                }
            }

            // beforeTeardown runs after the hold, while the decoder still exists.
            if (options.beforeTeardown) {
                options.beforeTeardown();
            }
            // After a failed rebuild the decoder is null and no pipeline stats are taken.
            if (decoder) {
                const PipelineStats stats = decoder->globalStats();
                results.framesIn = stats.framesIn;
                results.framesDecoded = stats.framesDecoded;
                results.framesDrawn = stats.framesDrawn;
                results.framesDroppedByPacer = stats.framesDroppedByPacer;
                results.drawTimeSumUs = stats.drawTimeSum;
            }
            decoder.reset();
        }
        // The live stream is stopped only after the decoder is gone.
        if (liveStarted && options.stopLive) {
            options.stopLive();
        }
        // Read after the decoder is destroyed, so its callbacks can add nothing further.
        results.replay = context.results();
        if (window != nullptr) {
            SDL_DestroyWindow(window);
        }
    }
    results.wallSeconds = (monotonicMicroseconds() - startUs) / 1e6;

    if (audioThread.joinable()) {
        // After a failure the audio thread stops at its next packet; otherwise the join waits for
        // all audio to play out.
        if (status != 0) {
            stopAudio = true;
        }
        audioThread.join();
    }
    // SDL quits only after the join, so the audio thread has cleaned up its output first.
    SDL_Quit();
    return status;
}
