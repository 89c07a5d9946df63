// The overlays as a person sees them: the SDL renderer draws frames through the pacer in a real window
// on an X server of the test's own, the performance overlay is switched on and off, and each state is
// photographed from the X server. The photographs are kept in TMPDIR as PNG files.

#include <streaming/overlay/OverlayPipelineContext.h>
#include <streaming/overlay/StatsOverlay.h>
#include <streaming/video/FramePacer.h>
#include <streaming/video/StreamUtils.h>
#include <streaming/video/ffmpeg-renderers/SdlRenderer.h>

#include <SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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

TEST(OverlayScreenshotTest, PerformanceOverlayTogglesInTheStreamWindow)
{
    OwnXServer xserver;
    ASSERT_TRUE(xserver.start()) << "Xvfb did not start";
    setenv("DISPLAY", xserver.display().c_str(), 1);
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    SDL_Window* window =
        SDL_CreateWindow("overlay", 0, 0, kWidth, kHeight, SDL_WINDOW_SHOWN | SDL_WINDOW_BORDERLESS);
    ASSERT_NE(window, nullptr) << SDL_GetError();

    StatsOverlay overlay;
    OverlayPipelineContext context(overlay);
    SdlRenderer renderer;
    DECODER_PARAMETERS params;
    params.window = window;
    params.videoFormat = VFMT_H264;
    params.width = kWidth;
    params.height = kHeight;
    params.frameRate = 60;
    params.context = &context;
    ASSERT_TRUE(renderer.setupRenderer(params));
    PipelineStatsWindow stats;
    auto pacer = std::make_unique<FramePacer>(&renderer, &stats, &context);
    ASSERT_TRUE(pacer->initialize(window, 60, false));

    // One frame through the pacer, drawn wherever the renderer wants it, then a moment for the X server.
    auto show = [&] {
        pacer->submitFrame(makeFrame(), monotonicMicroseconds());
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        while (std::chrono::steady_clock::now() < until) {
            SDL_Event event;
            if (SDL_WaitEventTimeout(&event, 10) && event.type == SDL_USEREVENT &&
                event.user.code == SUE_FRAME_READY) {
                pacer->drawPendingFrame();
            }
        }
    };

    const char* tmp = getenv("TMPDIR");
    const std::string dir = tmp != nullptr ? tmp : "/tmp";
    const int half = kHeight / 2;

    overlay.setOverlayEnabled(OVERLAY_PERFORMANCE, true);
    overlay.setOverlayText(OVERLAY_PERFORMANCE, kStatsText);
    overlay.setOverlayText(OVERLAY_STATUS, "Gamepad mouse mode active\nLong press Start to deactivate");
    overlay.setOverlayEnabled(OVERLAY_STATUS, true);
    show();
    const Image both = screenshot(xserver.display(), dir + "/overlay-on.png");
    ASSERT_FALSE(both.rgb.empty()) << "no screenshot";
    printf("screenshots in %s\n", dir.c_str());
    // Statistics in yellow at the top left, outlined in black; the notice in red at the bottom left.
    EXPECT_GT(countPixels(both, 0, 0, kWidth, half, isOverlayYellow), 1000);
    EXPECT_GT(countPixels(both, 0, 0, kWidth, half, isBlack), 1000);
    EXPECT_EQ(countPixels(both, 0, half, kWidth, kHeight, isOverlayYellow), 0);
    EXPECT_GT(countPixels(both, 0, half, kWidth, kHeight, isOverlayRed), 1000);
    EXPECT_EQ(countPixels(both, 0, 0, kWidth, half, isOverlayRed), 0);

    overlay.setOverlayEnabled(OVERLAY_PERFORMANCE, false);
    show();
    const Image statusOnly = screenshot(xserver.display(), dir + "/overlay-off.png");
    ASSERT_FALSE(statusOnly.rgb.empty());
    EXPECT_EQ(countPixels(statusOnly, 0, 0, kWidth, kHeight, isOverlayYellow), 0);
    EXPECT_EQ(countPixels(statusOnly, 0, 0, kWidth, half, isBlack), 0);
    EXPECT_GT(countPixels(statusOnly, 0, half, kWidth, kHeight, isOverlayRed), 1000);

    // Back on: the statistics return with the decoder's next text.
    overlay.setOverlayEnabled(OVERLAY_PERFORMANCE, true);
    overlay.setOverlayText(OVERLAY_PERFORMANCE, kStatsText);
    show();
    const Image again = screenshot(xserver.display(), dir + "/overlay-on-again.png");
    EXPECT_GT(countPixels(again, 0, 0, kWidth, half, isOverlayYellow), 1000);

    pacer.reset();
    SDL_DestroyWindow(window);
    SDL_Quit();
}

} // namespace
