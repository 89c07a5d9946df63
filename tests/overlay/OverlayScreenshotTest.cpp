// The overlays as a person sees them: the SDL renderer, and the Vulkan renderer on Mesa's software
// device, draw frames through the pacer in a real window on an X server of the test's own, the
// performance overlay is switched on and off, and each state is photographed from the X server and its
// text read back with tesseract. The photographs are kept in TMPDIR as PNG files.

#include <streaming/overlay/OverlayPipelineContext.h>
#include <streaming/overlay/StatsOverlay.h>
#include <streaming/video/FramePacer.h>
#include <streaming/video/StreamUtils.h>
#include <streaming/video/ffmpeg-renderers/PlVkRenderer.h>
#include <streaming/video/ffmpeg-renderers/SdlRenderer.h>

#include <SDL.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr int kWidth = 960;
constexpr int kHeight = 540;

// An Xvfb of the test's own, so that no other window can cover the one photographed.
class OwnXServer
{
public:
    bool start()
    {
        int fds[2];
        if (pipe(fds) != 0) {
            return false;
        }
        const std::string fd = std::to_string(fds[1]);
        const char* argv[] = {"Xvfb",        "-displayfd", fd.c_str(), "-screen", "0",
                              "1024x768x24", "-nolisten",  "tcp",      nullptr};
        if (posix_spawnp(&m_Pid, "Xvfb", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
            return false;
        }
        close(fds[1]);
        char buffer[32] = {};
        size_t got = 0;
        while (got < sizeof(buffer) - 1) {
            const ssize_t n = read(fds[0], buffer + got, 1);
            if (n <= 0 || buffer[got] == '\n') {
                break;
            }
            got++;
        }
        close(fds[0]);
        if (got == 0) {
            return false;
        }
        m_Display = ":";
        m_Display.append(buffer, got);
        return true;
    }
    ~OwnXServer()
    {
        if (m_Pid > 0) {
            kill(m_Pid, SIGTERM);
            waitpid(m_Pid, nullptr, 0);
        }
    }
    const std::string& display() const { return m_Display; }

private:
    pid_t m_Pid = -1;
    std::string m_Display;
};

struct Image
{
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;

    const uint8_t* at(int x, int y) const { return &rgb[3 * (static_cast<size_t>(y) * width + x)]; }
};

// Photographs the whole screen, keeps a PNG of it at pngPath and returns its pixels.
Image screenshot(const std::string& display, const std::string& pngPath)
{
    Image image;
    const std::string grab =
        "xwd -root -silent -display " + display + " | xwdtopnm 2>/dev/null | pnmdepth 255";
    FILE* pipe = popen(grab.c_str(), "r");
    if (pipe == nullptr) {
        return image;
    }
    int maxValue = 0;
    if (fscanf(pipe, "P6 %d %d %d", &image.width, &image.height, &maxValue) == 3 && maxValue == 255) {
        fgetc(pipe);
        image.rgb.resize(static_cast<size_t>(image.width) * image.height * 3);
        if (fread(image.rgb.data(), 1, image.rgb.size(), pipe) != image.rgb.size()) {
            image.rgb.clear();
        }
    }
    pclose(pipe);
    if (!image.rgb.empty()) {
        const std::string ppmPath = pngPath + ".ppm";
        if (FILE* ppm = fopen(ppmPath.c_str(), "wb")) {
            fprintf(ppm, "P6\n%d %d\n255\n", image.width, image.height);
            fwrite(image.rgb.data(), 1, image.rgb.size(), ppm);
            fclose(ppm);
            const std::string convert = "pnmtopng " + ppmPath + " > " + pngPath + " 2>/dev/null";
            if (system(convert.c_str()) == 0) {
                unlink(ppmPath.c_str());
            }
        }
    }
    return image;
}

// Pixels of a region of the window (at the screen's top-left) that match a predicate.
template <typename Predicate>
int countPixels(const Image& image, int x0, int y0, int x1, int y1, Predicate matches)
{
    int count = 0;
    for (int y = y0; y < y1 && y < image.height; y++) {
        for (int x = x0; x < x1 && x < image.width; x++) {
            count += matches(image.at(x, y)) ? 1 : 0;
        }
    }
    return count;
}

// The text tesseract reads in a region, from a black-on-white copy of its yellow scaled up three times (the
// overlay's font is small for it), kept beside the photographs.
std::string readText(const Image& image, int x0, int y0, int x1, int y1, const std::string& path)
{
    constexpr int kScale = 3;
    const int w = x1 - x0;
    const int h = y1 - y0;
    FILE* pgm = fopen(path.c_str(), "wb");
    if (pgm == nullptr) {
        return {};
    }
    fprintf(pgm, "P5\n%d %d\n255\n", w * kScale, h * kScale);
    std::vector<uint8_t> row(static_cast<size_t>(w) * kScale);
    for (int y = y0; y < y1; y++) {
        for (int x = x0; x < x1; x++) {
            const uint8_t* p = image.at(x, y);
            // The statistics' yellow as black on white, which tesseract reads best; the outline and the
            // picture behind it become paper.
            const uint8_t grey = (p[0] > 0x80 && p[1] > 0x80 && p[2] < 0x60) ? 0 : 255;
            for (int i = 0; i < kScale; i++) {
                row[static_cast<size_t>(x - x0) * kScale + i] = grey;
            }
        }
        for (int i = 0; i < kScale; i++) {
            fwrite(row.data(), 1, row.size(), pgm);
        }
    }
    fclose(pgm);
    std::string text;
    FILE* pipe = popen(("tesseract " + path + " - --psm 6 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) {
        return text;
    }
    char buffer[512];
    size_t got = 0;
    while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        text.append(buffer, got);
    }
    pclose(pipe);
    return text;
}

bool isOverlayYellow(const uint8_t* p)
{
    return p[0] > 0xB0 && p[1] > 0xB0 && p[2] < 0x40;
}
bool isOverlayRed(const uint8_t* p)
{
    return p[0] > 0xB0 && p[1] < 0x30 && p[2] < 0x30;
}
bool isBlack(const uint8_t* p)
{
    return p[0] < 0x10 && p[1] < 0x10 && p[2] < 0x10;
}

// A dark blue 4:2:0 picture in limited range.
AVFrame* makeFrame()
{
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = kWidth;
    frame->height = kHeight;
    frame->color_range = AVCOL_RANGE_MPEG;
    frame->colorspace = AVCOL_SPC_BT709;
    if (av_frame_get_buffer(frame, 0) != 0) {
        av_frame_free(&frame);
        return nullptr;
    }
    for (int y = 0; y < kHeight; y++) {
        memset(frame->data[0] + y * frame->linesize[0], 50, kWidth);
    }
    for (int y = 0; y < kHeight / 2; y++) {
        memset(frame->data[1] + y * frame->linesize[1], 170, kWidth / 2);
        memset(frame->data[2] + y * frame->linesize[2], 120, kWidth / 2);
    }
    return frame;
}

const char* const kStatsText = "Video stream: 960x540 60.00 FPS (Codec: H.264)\n"
                               "Incoming frame rate from network: 60.00 FPS\n"
                               "Decoding frame rate: 60.00 FPS\n"
                               "Rendering frame rate: 60.00 FPS\n";

struct RendererCase
{
    const char* name;
    bool vulkan;
};

class OverlayScreenshotTest : public testing::TestWithParam<RendererCase>
{
};

TEST_P(OverlayScreenshotTest, PerformanceOverlayTogglesInTheStreamWindow)
{
    const RendererCase& param = GetParam();
    OwnXServer xserver;
    ASSERT_TRUE(xserver.start()) << "Xvfb did not start";
    setenv("DISPLAY", xserver.display().c_str(), 1);
    if (param.vulkan) {
        // Mesa's software device, the only Vulkan device here, has to be allowed explicitly.
        setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
        setenv("PLVK_ALLOW_SOFTWARE", "1", 1);
    }
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    const Uint32 flags = SDL_WINDOW_SHOWN | SDL_WINDOW_BORDERLESS | (param.vulkan ? SDL_WINDOW_VULKAN : 0);
    SDL_Window* window = SDL_CreateWindow("overlay", 0, 0, kWidth, kHeight, flags);
    ASSERT_NE(window, nullptr) << SDL_GetError();

    StatsOverlay overlay;
    OverlayPipelineContext context(overlay);
    std::unique_ptr<IFFmpegRenderer> renderer;
    if (param.vulkan) {
        renderer = std::make_unique<PlVkRenderer>();
    } else {
        renderer = std::make_unique<SdlRenderer>();
    }
    DECODER_PARAMETERS params;
    params.window = window;
    params.videoFormat = VFMT_H264;
    params.width = kWidth;
    params.height = kHeight;
    params.frameRate = 60;
    params.context = &context;
    ASSERT_TRUE(renderer->setupRenderer(params));
    PipelineStatsWindow stats;
    auto pacer = std::make_unique<FramePacer>(renderer.get(), &stats, &context);
    ASSERT_TRUE(pacer->initialize(window, 60, false));

    const char* tmp = getenv("TMPDIR");
    const std::string dir = tmp != nullptr ? tmp : "/tmp";
    const std::string prefix = dir + "/overlay-" + param.name + "-";
    const int half = kHeight / 2;

    // Frames through the pacer, drawn wherever the renderer wants them, until the photograph shows what
    // is expected (the software Vulkan device under the sanitizers may take seconds over its first frame)
    // or a minute passed; the last photograph is returned either way.
    auto show = [&](const std::string& name, const std::function<bool(const Image&)>& expected) {
        Image image;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        do {
            pacer->submitFrame(makeFrame(), monotonicMicroseconds());
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
            while (std::chrono::steady_clock::now() < until) {
                SDL_Event event;
                if (SDL_WaitEventTimeout(&event, 10) && event.type == SDL_USEREVENT &&
                    event.user.code == SUE_FRAME_READY) {
                    pacer->drawPendingFrame();
                }
            }
            image = screenshot(xserver.display(), prefix + name + ".png");
        } while (!(image.rgb.empty() || expected(image)) && std::chrono::steady_clock::now() < deadline);
        return image;
    };

    overlay.setOverlayEnabled(OVERLAY_PERFORMANCE, true);
    overlay.setOverlayText(OVERLAY_PERFORMANCE, kStatsText);
    overlay.setOverlayText(OVERLAY_STATUS, "Gamepad mouse mode active\nLong press Start to deactivate");
    overlay.setOverlayEnabled(OVERLAY_STATUS, true);
    const Image both = show("on", [&](const Image& image) {
        return countPixels(image, 0, 0, kWidth, half, isOverlayYellow) > 1000 &&
               countPixels(image, 0, half, kWidth, kHeight, isOverlayRed) > 1000;
    });
    ASSERT_FALSE(both.rgb.empty()) << "no screenshot";
    printf("screenshots in %s\n", dir.c_str());
    // Statistics in yellow at the top left, outlined in black; the notice in red at the bottom left.
    EXPECT_GT(countPixels(both, 0, 0, kWidth, half, isOverlayYellow), 1000);
    EXPECT_GT(countPixels(both, 0, 0, kWidth, half, isBlack), 1000);
    EXPECT_EQ(countPixels(both, 0, half, kWidth, kHeight, isOverlayYellow), 0);
    EXPECT_GT(countPixels(both, 0, half, kWidth, kHeight, isOverlayRed), 1000);
    EXPECT_EQ(countPixels(both, 0, 0, kWidth, half, isOverlayRed), 0);
    // And a person can read them.
    const std::string text = readText(both, 0, 0, kWidth / 2 + 80, 100, prefix + "ocr.pgm");
    for (const char* line : {"Incoming frame rate from network: 60.00 FPS", "Decoding frame rate: 60.00 FPS",
                             "Rendering frame rate: 60.00 FPS"}) {
        EXPECT_NE(text.find(line), std::string::npos) << "'" << line << "' not read in:\n" << text;
    }

    overlay.setOverlayEnabled(OVERLAY_PERFORMANCE, false);
    const Image statusOnly = show("off", [&](const Image& image) {
        return countPixels(image, 0, 0, kWidth, kHeight, isOverlayYellow) == 0;
    });
    ASSERT_FALSE(statusOnly.rgb.empty());
    EXPECT_EQ(countPixels(statusOnly, 0, 0, kWidth, kHeight, isOverlayYellow), 0);
    EXPECT_EQ(countPixels(statusOnly, 0, 0, kWidth, half, isBlack), 0);
    EXPECT_GT(countPixels(statusOnly, 0, half, kWidth, kHeight, isOverlayRed), 1000);

    // Back on: the statistics return with the decoder's next text.
    overlay.setOverlayEnabled(OVERLAY_PERFORMANCE, true);
    overlay.setOverlayText(OVERLAY_PERFORMANCE, kStatsText);
    const Image again = show("on-again", [&](const Image& image) {
        return countPixels(image, 0, 0, kWidth, half, isOverlayYellow) > 1000;
    });
    EXPECT_GT(countPixels(again, 0, 0, kWidth, half, isOverlayYellow), 1000);

    pacer.reset();
    renderer.reset();
    SDL_DestroyWindow(window);
    SDL_Quit();
}

INSTANTIATE_TEST_SUITE_P(Renderers, OverlayScreenshotTest,
                         testing::Values(RendererCase{"sdl", false}, RendererCase{"vulkan", true}),
                         [](const testing::TestParamInfo<RendererCase>& rendererCase) {
                             return rendererCase.param.name;
                         });

} // namespace
