// vantorell-replay: plays a recorded elementary stream (and Opus audio) through the client's decoder,
// renderers and audio output, without a host, and prints the pipeline's statistics.

#include "ReplayRunner.h"

#include <streaming/video/IVideoDecoder.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// Prints the option summary to standard error. Most argument errors below print it and then return
// 64, but a missing option value exits with 64 from needValue without printing it.
void usage()
{
    fprintf(stderr,
            "usage: vantorell-replay [--video FILE --codec h264|hevc|av1 --size WxH] [options]\n"
            "  --format HEX          video format bit (default: the codec's 8-bit 4:2:0 format)\n"
            "  --fps N               stream frame rate given to the decoder (default 60)\n"
            "  --pace FPS|max        hand frames to the decoder at this rate (default max)\n"
            "  --loops N             play the recording N times   --frames N   stop after N frames\n"
            "  --window WxH          window size (default: the stream size)   --hidden\n"
            "  --decoder auto|hardware|software   --vsync   --pacing\n"
            "  --renderer auto|vulkan  renderer selection   --hdr   the stream is HDR, with host metadata\n"
            "  --capture             checksum frames instead of drawing them (implies lockstep)\n"
            "  --framemd5 FILE       write the captured checksums, one 'size, md5' line per frame\n"
            "  --corrupt START:COUNT replace COUNT frames from START with frames the decoder refuses\n"
            "  --ready-file FILE     created when the last frame is shown   --hold-ms N (SIGTERM ends it)\n"
            "  --audio FILE.opus     Ogg Opus packets to play through the audio output\n"
            "  --audio-first-device FILE   first audio device writes here (SDL disk driver)\n");
}

// Accepts "WxH" only when both numbers scan and both are positive, so "1280" alone and "0x720"
// both fail. A partial scan may already have written w, but every caller returns right away on
// false.
bool parseSize(const char* text, int& w, int& h)
{
    return sscanf(text, "%dx%d", &w, &h) == 2 && w > 0 && h > 0;
}

} // namespace

int main(int argc, char** argv)
{
    ReplayRunner::Options options;
    std::string codecName;
    std::string framemd5Path;
    int format = 0;

    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        // The next argument is read ahead so that options taking no value (--hidden, --vsync) can
        // share the loop. needValue consumes it by advancing i, so the loop resumes after the
        // value.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        auto needValue = [&]() {
            if (value == nullptr) {
                fprintf(stderr, "%s needs a value\n", arg.c_str());
                exit(64);
            }
            i++;
            return value;
        };
        if (arg == "--video") {
            options.videoPath = needValue();
        } else if (arg == "--codec") {
            codecName = needValue();
        } else if (arg == "--format") {
            // Read as hexadecimal. Text that does not parse yields 0, which below means "use the
            // codec's default format".
            format = static_cast<int>(strtol(needValue(), nullptr, 16));
        } else if (arg == "--size") {
            if (!parseSize(needValue(), options.width, options.height)) {
                usage();
                return 64;
            }
        } else if (arg == "--window") {
            if (!parseSize(needValue(), options.windowWidth, options.windowHeight)) {
                usage();
                return 64;
            }
        } else if (arg == "--fps") {
            options.fps = atoi(needValue());
        } else if (arg == "--pace") {
            const std::string pace = needValue();
            // "max" gives 0, a number such as "30" gives 30.0, and other text also gives 0 through
            // atof.
            options.replay.paceFps = pace == "max" ? 0 : atof(pace.c_str());
        } else if (arg == "--loops") {
            options.replay.loops = atoi(needValue());
        } else if (arg == "--frames") {
            options.replay.maxFrames = atoi(needValue());
        } else if (arg == "--hidden") {
            options.hiddenWindow = true;
        } else if (arg == "--decoder") {
            const std::string selection = needValue();
            // Any other text, including "auto" or a misspelling, selects VDS_AUTO. --renderer
            // below works the same way with RS_AUTO.
            options.decoderSelection = selection == "hardware"   ? VDS_FORCE_HARDWARE
                                       : selection == "software" ? VDS_FORCE_SOFTWARE
                                                                 : VDS_AUTO;
        } else if (arg == "--renderer") {
            options.rendererSelection = std::string(needValue()) == "vulkan" ? RS_VULKAN : RS_AUTO;
        } else if (arg == "--hdr") {
            options.replay.hdr = true;
        } else if (arg == "--vsync") {
            options.vsync = true;
        } else if (arg == "--pacing") {
            options.framePacing = true;
        } else if (arg == "--capture") {
            // Capture also sets lockstep, so the two options never need to be given together.
            options.replay.capture = true;
            options.replay.lockstep = true;
        } else if (arg == "--framemd5") {
            framemd5Path = needValue();
        } else if (arg == "--corrupt") {
            // Both numbers must scan. For example "100:5" sets corruptStart 100 and corruptCount
            // 5, while "100" alone is rejected with the usage text.
            if (sscanf(needValue(), "%d:%d", &options.replay.corruptStart, &options.replay.corruptCount) !=
                2) {
                usage();
                return 64;
            }
        } else if (arg == "--ready-file") {
            options.readyFile = needValue();
        } else if (arg == "--hold-ms") {
            options.holdMs = atoi(needValue());
        } else if (arg == "--audio") {
            options.audioPath = needValue();
        } else if (arg == "--audio-first-device") {
            options.audioFirstDeviceFile = needValue();
        } else {
            usage();
            return 64;
        }
    }

    // A run needs video, audio or both. Audio alone skips the codec checks below.
    if (options.videoPath.empty() && options.audioPath.empty()) {
        usage();
        return 64;
    }
    if (!options.videoPath.empty()) {
        // Video needs a known codec name and --size. A width of 0 can only mean --size was never
        // given, because parseSize rejects 0.
        if (!ElementaryStream::codecFromName(codecName, options.codec) || options.width == 0) {
            usage();
            return 64;
        }
        // An explicit --format wins. Otherwise the codec chooses: --codec hevc without --format
        // gives VFMT_HEVC, and any codec other than H264 or HEVC falls through to VFMT_AV1.
        options.videoFormat = format != 0                                     ? format
                              : options.codec == ElementaryStream::CODEC_H264 ? VFMT_H264
                              : options.codec == ElementaryStream::CODEC_HEVC ? VFMT_HEVC
                                                                              : VFMT_AV1;
    }

    ReplayRunner runner;
    ReplayRunner::Results results;
    // Results are filled in even when status is nonzero, so the printing below goes by
    // decoderStarted and the given paths rather than by status.
    const int status = runner.run(options, results);

    if (!options.videoPath.empty() && results.decoderStarted) {
        // The samples are in microseconds and are divided by 1000 when printed, so 4200 us shows
        // as 4.200 ms.
        const Percentiles decode = percentiles(results.replay.decodeTimesUs);
        const Percentiles draw = percentiles(results.replay.drawTimesUs);
        printf("video: capabilities 0x%x, %s decoding\n", results.capabilities,
               results.hardware ? "hardware" : "software");
        printf("video: delivered %d, in %u, decoded %u, drawn %u, dropped by pacer %u, decoder resets %d, "
               "IDR requests %d\n",
               results.replay.delivered, results.framesIn, results.framesDecoded, results.framesDrawn,
               results.framesDroppedByPacer, results.decoderResets, results.replay.idrRequests);
        printf("video: decode ms median %.3f p99 %.3f max %.3f; render ms median %.3f p99 %.3f max %.3f; "
               "wall %.3f s\n",
               decode.median / 1000, decode.p99 / 1000, decode.max / 1000, draw.median / 1000,
               draw.p99 / 1000, draw.max / 1000, results.wallSeconds);
    }
    // Audio lines are printed whenever an audio path was given. The lost/rebuilt lists print one
    // line per entry, in stored order.
    if (!options.audioPath.empty()) {
        printf("audio: channels %d, packets %d, max queued %d ms\n", results.audio.channels,
               results.audio.packets, results.audio.maxQueuedMs);
        for (int packet : results.audio.lostAtPacket) {
            printf("audio: pipeline lost at packet %d\n", packet);
        }
        for (int packet : results.audio.rebuiltAtPacket) {
            printf("audio: pipeline rebuilt at packet %d\n", packet);
        }
    }
    // The checksums are written only after the whole run, one line per stored capture. The file is
    // created even if no captures were stored.
    if (!framemd5Path.empty()) {
        std::ofstream out(framemd5Path);
        for (const std::string& line : results.replay.captures) {
            out << line << "\n";
        }
    }
    fflush(stdout);
    // The exit status is the runner's, after all output has been flushed.
    return status;
}
