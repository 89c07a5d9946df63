// The CPU work of showing one full-range BT.709 4:2:0 picture through the SDL renderer, per picture size:
// the RGB conversion it used to take (swscale into a BGR0 texture, one thread) against rescaling the
// three planes to limited range for SDL's BT.709 YUV mode, in the same run. Needs no X server.

#include <streaming/video/ffmpeg-renderers/RangeConversion.h>

#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Builds a full-range BT.709 YUV420P frame of the given size whose planes hold a fixed gradient,
// so every benchmark here converts the same pixel data; the caller frees it with av_frame_free.
AVFrame* makeFrame(int width, int height)
{
    AVFrame* frame = av_frame_alloc();
    frame->width = width;
    frame->height = height;
    frame->format = AV_PIX_FMT_YUV420P;
    frame->color_range = AVCOL_RANGE_JPEG;
    frame->colorspace = AVCOL_SPC_BT709;
    // Allocates the three planes with 64-byte alignment, so each linesize may be wider than the
    // visible width.
    av_frame_get_buffer(frame, 64);
    for (int plane = 0; plane < 3; plane++) {
        const int rows = plane == 0 ? height : height / 2;
        for (int y = 0; y < rows; y++) {
            uint8_t* row = frame->data[plane] + static_cast<ptrdiff_t>(y) * frame->linesize[plane];
            // Writes the whole linesize, padding included, and the value wraps modulo 256: at x =
            // 100, y = 2 on the luma plane, 300 + 10 = 310 is stored as 54.
            for (int x = 0; x < frame->linesize[plane]; x++) {
                row[x] = static_cast<uint8_t>(x * 3 + y * 5 + plane * 40);
            }
        }
    }
    return frame;
}

// Times the swscale path from the full-range planes into a packed BGR0 buffer of width*4 bytes per
// row, on a single thread.
void BM_RgbConversion(benchmark::State& state)
{
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    AVFrame* frame = makeFrame(width, height);
    SwsContext* sws = sws_alloc_context();
    av_opt_set_int(sws, "srcw", width, 0);
    av_opt_set_int(sws, "srch", height, 0);
    av_opt_set_int(sws, "src_format", AV_PIX_FMT_YUV420P, 0);
    // A range of 1 means full (JPEG) range, set here on both source and destination.
    av_opt_set_int(sws, "src_range", 1, 0);
    av_opt_set_int(sws, "dstw", width, 0);
    av_opt_set_int(sws, "dsth", height, 0);
    av_opt_set_int(sws, "dst_format", AV_PIX_FMT_BGR0, 0);
    av_opt_set_int(sws, "dst_range", 1, 0);
    av_opt_set_int(sws, "threads", 1, 0);
    if (sws_init_context(sws, nullptr, nullptr) < 0) {
        state.SkipWithError("sws_init_context failed");
        sws_freeContext(sws);
        av_frame_free(&frame);
        return;
    }
    int* inverse = nullptr;
    int* table = nullptr;
    int srcRange = 0;
    int dstRange = 0;
    int brightness = 0;
    int contrast = 0;
    int saturation = 0;
    // Reads the context's current colour details so that the destination table, brightness,
    // contrast and saturation carry over unchanged, while the source coefficients become BT.709
    // and both ranges stay full.
    sws_getColorspaceDetails(sws, &inverse, &srcRange, &table, &dstRange, &brightness, &contrast,
                             &saturation);
    sws_setColorspaceDetails(sws, sws_getCoefficients(SWS_CS_ITU709), 1, table, 1, brightness, contrast,
                             saturation);
    const int pitch = width * 4;
    // At 1280x720 this is 5120 * 720 = 3,686,400 bytes.
    std::vector<uint8_t> texture(static_cast<size_t>(pitch) * height);
    for (auto _ : state) {
        uint8_t* const dst[4] = {texture.data(), nullptr, nullptr, nullptr};
        const int dstStride[4] = {pitch, 0, 0, 0};
        sws_scale(sws, frame->data, frame->linesize, 0, height, dst, dstStride);
        benchmark::DoNotOptimize(texture.data());
    }
    sws_freeContext(sws);
    av_frame_free(&frame);
}

// Times rescaling the same planes to limited range into one contiguous YV12 buffer, one call per
// plane, with no colour conversion.
void BM_RangeRescale(benchmark::State& state)
{
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    AVFrame* frame = makeFrame(width, height);
    // A locked YV12 texture: luma, then V and U at half the pitch.
    const int pitch = width;
    const int chromaPitch = pitch / 2;
    std::vector<uint8_t> texture(static_cast<size_t>(pitch) * height * 3 / 2);
    for (auto _ : state) {
        // At 1280x720, V starts at 1280 * 720 = 921,600 and U at 921,600 + 640 * 360 = 1,152,000,
        // in a 1,382,400-byte buffer.
        uint8_t* v = texture.data() + static_cast<ptrdiff_t>(pitch) * height;
        uint8_t* u = v + static_cast<ptrdiff_t>(chromaPitch) * (height / 2);
        RangeConversion::lumaPlaneToLimited(frame->data[0], frame->linesize[0], texture.data(), pitch, width,
                                            height);
        // The frame's first chroma plane (U) goes to u, which lies after v in YV12 order.
        RangeConversion::chromaPlaneToLimited(frame->data[1], frame->linesize[1], u, chromaPitch, width / 2,
                                              height / 2);
        RangeConversion::chromaPlaneToLimited(frame->data[2], frame->linesize[2], v, chromaPitch, width / 2,
                                              height / 2);
        benchmark::DoNotOptimize(texture.data());
    }
    av_frame_free(&frame);
}

// The copy SDL makes of a limited-range picture anyway (SDL_UpdateYUVTexture into its staging buffer).
void BM_PlainCopy(benchmark::State& state)
{
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    AVFrame* frame = makeFrame(width, height);
    std::vector<uint8_t> texture(static_cast<size_t>(width) * height * 3 / 2);
    // Copies each visible row into a tightly packed buffer and drops the frame's padding, so out
    // advances by the plane width rather than the linesize.
    for (auto _ : state) {
        uint8_t* out = texture.data();
        for (int plane = 0; plane < 3; plane++) {
            const int w = plane == 0 ? width : width / 2;
            const int rows = plane == 0 ? height : height / 2;
            for (int y = 0; y < rows; y++) {
                memcpy(out, frame->data[plane] + static_cast<ptrdiff_t>(y) * frame->linesize[plane],
                       static_cast<size_t>(w));
                out += w;
            }
        }
        benchmark::DoNotOptimize(texture.data());
    }
    av_frame_free(&frame);
}

} // namespace

// Each benchmark runs at 1280x720 and 1920x1080, passed as range(0) and range(1), and reports
// microseconds.
BENCHMARK(BM_RgbConversion)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RangeRescale)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainCopy)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);
// Supplies main, which parses the benchmark flags and runs every registered benchmark.
BENCHMARK_MAIN();
