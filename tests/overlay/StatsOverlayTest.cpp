// The overlay's text rendering and its hand-over of surfaces to the registered renderer, with the
// program's own font (compiled into the resources) and a renderer that records what it is told.

#include <streaming/overlay/StatsOverlay.h>
#include <streaming/video/ffmpeg-renderers/IFFmpegRenderer.h>

#include <SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Stands in for a video renderer: it renders nothing and only counts the refreshOverlay calls it
// receives for each overlay type, plus the calls that arrive after the test has marked it
// unregistered.
class NotifiedRenderer : public IFFmpegRenderer
{
public:
    NotifiedRenderer() : IFFmpegRenderer(RT_UNKNOWN) {}
    bool setupRenderer(const DECODER_PARAMETERS&) override { return true; }
    bool configureCodecContext(AVCodecContext*, AVDictionary**) override { return true; }
    void drawFrame(AVFrame*) override {}
    // The counters are atomics because the overlay calls this from whichever test thread changed
    // it, which in the concurrency test is the decoder thread or the loop thread.
    void refreshOverlay(OverlayType type) override
    {
        refreshes[type]++;
        if (unregistered.load()) {
            lateRefreshes++;
        }
    }

    // Indexed by OverlayType and zero-initialised, so an overlay that never refreshed reads 0.
    std::atomic<int> refreshes[OVERLAY_MAX] = {};
    // Set by the test right after it unregistered this renderer.
    std::atomic<bool> unregistered{false};
    std::atomic<int> lateRefreshes{0};
};

// Holds every SDL log message of the suite so tests can check what was logged. The lock keeps
// captureLog and countLogged apart when overlay calls log from several test threads.
std::mutex g_LogLock;
std::vector<std::string> g_Log; // guarded by g_LogLock

// Matches SDL's log output callback signature. Category and priority are ignored and every message
// is stored verbatim, never cleared between tests.
void captureLog(void*, int, SDL_LogPriority, const char* message)
{
    std::lock_guard<std::mutex> lock(g_LogLock);
    g_Log.emplace_back(message);
}

// Counts exact whole-line matches. Because g_Log accumulates across the suite, callers compare
// counts taken before and after an action rather than absolute values.
int countLogged(const std::string& text)
{
    std::lock_guard<std::mutex> lock(g_LogLock);
    int count = 0;
    for (const std::string& line : g_Log) {
        count += line == text ? 1 : 0;
    }
    return count;
}

// Summary of an overlay surface's opaque pixels.
struct PixelCounts
{
    int colored = 0; // opaque, close to the overlay's colour
    int black = 0;   // opaque black: the outline
    // Stays true only if, in every row that has an opaque pixel, the leftmost one is black, i.e.
    // the outline reaches further left than the coloured glyphs.
    bool leftEdgeOnlyOutline = true;
};

// Converts to RGBA32 so the bytes read R, G, B, A whatever the source format. A pixel counts as
// the colour when each channel is within 0x0F of it; for example, against kPerformanceColor,
// (0xC8, 0xD4, 0x05) counts. The caller keeps ownership of surface; only the converted copy is
// freed here.
PixelCounts countPixels(SDL_Surface* surface, SDL_Color color)
{
    PixelCounts counts;
    SDL_Surface* rgba = SDL_ConvertSurfaceFormat(surface, SDL_PIXELFORMAT_RGBA32, 0);
    for (int y = 0; y < rgba->h; y++) {
        const auto* row = static_cast<const uint8_t*>(rgba->pixels) + y * rgba->pitch;
        bool seenOpaque = false;
        for (int x = 0; x < rgba->w; x++) {
            const uint8_t* p = row + 4 * x;
            // Translucent anti-aliased edge pixels are neither colour nor outline, so they are
            // skipped entirely.
            if (p[3] < 0xF0) {
                continue;
            }
            const bool isBlack = p[0] < 0x10 && p[1] < 0x10 && p[2] < 0x10;
            const bool isColor =
                abs(p[0] - color.r) < 0x10 && abs(p[1] - color.g) < 0x10 && abs(p[2] - color.b) < 0x10;
            counts.black += isBlack ? 1 : 0;
            counts.colored += isColor ? 1 : 0;
            // Only the first opaque pixel of each row decides leftEdgeOnlyOutline.
            if (!seenOpaque) {
                seenOpaque = true;
                counts.leftEdgeOnlyOutline = counts.leftEdgeOnlyOutline && isBlack;
            }
        }
    }
    SDL_FreeSurface(rgba);
    return counts;
}

// The colours the overlay is expected to draw, compared within countPixels' tolerance.
constexpr SDL_Color kPerformanceColor = {0xD0, 0xD0, 0x00, 0xFF};
constexpr SDL_Color kStatusColor = {0xCC, 0x00, 0x00, 0xFF};
const char* const kGamepadNotice = "Gamepad mouse mode active\nLong press Start to deactivate";

class StatsOverlayTest : public ::testing::Test
{
protected:
    // Runs once before any test, so messages logged during every test reach captureLog. It lowers
    // the threshold to INFO so messages at INFO priority and above are passed on.
    static void SetUpTestSuite()
    {
        SDL_LogSetOutputFunction(captureLog, nullptr);
        SDL_LogSetAllPriority(SDL_LOG_PRIORITY_INFO);
    }

    // Shows text on an overlay and takes the surface the renderer would pick up.
    static SDL_Surface* renderShown(StatsOverlay& overlay, OverlayType type, const char* text)
    {
        overlay.setOverlayText(type, text);
        overlay.setOverlayEnabled(type, true);
        return overlay.takeOverlaySurface(type);
    }
};

// Two refreshes are expected: one from enabling and one from the new text, with the performance
// overlay untouched. The height bounds say two lines, e.g. a 20-pixel line gives a surface between
// 30 and 50 pixels tall.
TEST_F(StatsOverlayTest, StatusNoticeIsTwoRedLinesWithABlackOutline)
{
    StatsOverlay overlay;
    NotifiedRenderer renderer;
    overlay.setOverlayRenderer(&renderer);

    SDL_Surface* oneLine = renderShown(overlay, OVERLAY_STATUS, "Gamepad mouse mode active");
    ASSERT_NE(oneLine, nullptr) << "the font compiled into the resources did not load";
    overlay.setOverlayText(OVERLAY_STATUS, kGamepadNotice);
    SDL_Surface* twoLines = overlay.takeOverlaySurface(OVERLAY_STATUS);
    ASSERT_NE(twoLines, nullptr);
    EXPECT_EQ(renderer.refreshes[OVERLAY_STATUS].load(), 2);
    EXPECT_EQ(renderer.refreshes[OVERLAY_PERFORMANCE].load(), 0);

    EXPECT_GT(twoLines->h, oneLine->h * 3 / 2);
    EXPECT_LT(twoLines->h, oneLine->h * 5 / 2);
    const PixelCounts counts = countPixels(twoLines, kStatusColor);
    EXPECT_GT(counts.colored, 500);
    EXPECT_GT(counts.black, 500);
    EXPECT_TRUE(counts.leftEdgeOnlyOutline) << "the red text is not surrounded by its outline";
    SDL_FreeSurface(oneLine);
    SDL_FreeSurface(twoLines);
}

// Disabling counts as a change and refreshes again (count 2), while a repeated disable does not.
TEST_F(StatsOverlayTest, HidingEmptiesTheTextAndLeavesNothingToDraw)
{
    StatsOverlay overlay;
    NotifiedRenderer renderer;
    overlay.setOverlayRenderer(&renderer);
    overlay.setOverlayText(OVERLAY_PERFORMANCE, "Decoding frame rate: 59.94 FPS");
    overlay.setOverlayEnabled(OVERLAY_PERFORMANCE, true);
    EXPECT_EQ(renderer.refreshes[OVERLAY_PERFORMANCE].load(), 1);

    // Hidden before the renderer took the surface: the pending one is freed and none replaces it.
    overlay.setOverlayEnabled(OVERLAY_PERFORMANCE, false);
    EXPECT_EQ(renderer.refreshes[OVERLAY_PERFORMANCE].load(), 2);
    EXPECT_EQ(overlay.takeOverlaySurface(OVERLAY_PERFORMANCE), nullptr);
    EXPECT_EQ(overlay.overlayText(OVERLAY_PERFORMANCE), "");
    EXPECT_FALSE(overlay.isOverlayEnabled(OVERLAY_PERFORMANCE));

    // Setting the same state again changes nothing.
    overlay.setOverlayEnabled(OVERLAY_PERFORMANCE, false);
    EXPECT_EQ(renderer.refreshes[OVERLAY_PERFORMANCE].load(), 2);
}

// Setting text twice before the renderer takes anything leaves only the last rendering pending.
// Taking it empties the slot, so a second take returns null.
TEST_F(StatsOverlayTest, OnlyTheNewestSurfaceWaitsForTheRenderer)
{
    StatsOverlay overlay;
    NotifiedRenderer renderer;
    overlay.setOverlayRenderer(&renderer);
    SDL_Surface* shortText = renderShown(overlay, OVERLAY_PERFORMANCE, "1 FPS");
    ASSERT_NE(shortText, nullptr);

    overlay.setOverlayText(OVERLAY_PERFORMANCE, "1 FPS");
    overlay.setOverlayText(OVERLAY_PERFORMANCE, "Rendering frame rate: 120.00 FPS");
    SDL_Surface* newest = overlay.takeOverlaySurface(OVERLAY_PERFORMANCE);
    ASSERT_NE(newest, nullptr);
    EXPECT_GT(newest->w, shortText->w * 3);
    EXPECT_EQ(overlay.takeOverlaySurface(OVERLAY_PERFORMANCE), nullptr);
    SDL_FreeSurface(shortText);
    SDL_FreeSurface(newest);
}

// Two hundred W's exceed one line, so the text is wrapped to at most 1024 pixels over more than
// two line heights, and the wrapped rendering carries no black outline at all.
TEST_F(StatsOverlayTest, ALineTooLongIsWrappedWithoutTheOutline)
{
    StatsOverlay overlay;
    NotifiedRenderer renderer;
    overlay.setOverlayRenderer(&renderer);
    SDL_Surface* oneLine = renderShown(overlay, OVERLAY_PERFORMANCE, "WWWW");
    ASSERT_NE(oneLine, nullptr);
    SDL_Surface* wrapped = renderShown(overlay, OVERLAY_PERFORMANCE, std::string(200, 'W').c_str());
    ASSERT_NE(wrapped, nullptr);

    EXPECT_LE(wrapped->w, 1024);
    EXPECT_GT(wrapped->h, oneLine->h * 2);
    const PixelCounts counts = countPixels(wrapped, kPerformanceColor);
    EXPECT_GT(counts.colored, 1000);
    EXPECT_EQ(counts.black, 0);
    SDL_FreeSurface(oneLine);
    SDL_FreeSurface(wrapped);
}

// Frames 21 to 26 are skipped, so the gap from frame 20 to 27 is 7 × 16667 = 116669 µs, at about
// 1.45 s. Skipping frames 178 and 179 makes frame 180 arrive 50001 µs after frame 177.
TEST_F(StatsOverlayTest, PerformanceGraphShowsTheLastSecondsOfFrameTimesAndDrops)
{
    StatsOverlay overlay;
    NotifiedRenderer renderer;
    overlay.setOverlayRenderer(&renderer);
    SDL_Surface* textOnly = renderShown(overlay, OVERLAY_PERFORMANCE, "Rendering frame rate: 59.94 FPS");
    ASSERT_NE(textOnly, nullptr);

    // Five seconds at 60 Hz from 1 s on; frames 178 and 179 missing (a 50 ms frame), two frames dropped
    // at 2 s, and a 100 ms frame in the first second, which has scrolled out of the graph.
    constexpr uint64_t kBase = 1000000;
    constexpr uint64_t kFrameUs = 16667;
    for (uint64_t k = 0; k < 300; k++) {
        if (k == 178 || k == 179 || (k > 20 && k < 27)) {
            continue;
        }
        overlay.recordPresent(kBase + k * kFrameUs);
    }
    overlay.recordDrops(kBase + 2000000, 2);
    overlay.recordPresent(kBase + 300 * kFrameUs);
    overlay.setOverlayText(OVERLAY_PERFORMANCE, "Rendering frame rate: 59.94 FPS");
    SDL_Surface* graphed = overlay.takeOverlaySurface(OVERLAY_PERFORMANCE);
    ASSERT_NE(graphed, nullptr);
    // The graph is stacked under the text with 4 rows of spacing, so only the height grows by a
    // fixed amount.
    EXPECT_EQ(graphed->h, textOnly->h + 4 + StatsOverlay::kGraphHeight);
    EXPECT_GE(graphed->w, StatsOverlay::kGraphWidth);

    SDL_Surface* rgba = SDL_ConvertSurfaceFormat(graphed, SDL_PIXELFORMAT_RGBA32, 0);
    const int top = rgba->h - StatsOverlay::kGraphHeight;
    const auto pixel = [&](int x, int y) {
        const auto* p = static_cast<const uint8_t*>(rgba->pixels) + y * rgba->pitch + 4 * x;
        return SDL_Color{p[0], p[1], p[2], p[3]};
    };
    const auto isYellow = [](SDL_Color c) { return c.r == 0xD0 && c.g == 0xD0 && c.b == 0 && c.a == 0xFF; };
    const uint64_t end = kBase + 300 * kFrameUs;
    // Maps a timestamp linearly to a graph column: end − kGraphSpanUs gives column 0 and end gives
    // kGraphWidth − 1. Because the arithmetic is unsigned, it is only meaningful for times inside
    // the span.
    const auto column = [&](uint64_t at) {
        return static_cast<int>((at - (end - StatsOverlay::kGraphSpanUs)) * (StatsOverlay::kGraphWidth - 1) /
                                StatsOverlay::kGraphSpanUs);
    };
    // A 60 Hz frame reaches a third of the height; the 50 ms frame the whole of it.
    const int frameHeight = static_cast<int>(kFrameUs * StatsOverlay::kGraphHeight / StatsOverlay::kGraphFullScaleUs);
    const int steady = column(kBase + 250 * kFrameUs);
    EXPECT_TRUE(isYellow(pixel(steady, rgba->h - 1)));
    EXPECT_TRUE(isYellow(pixel(steady, rgba->h - frameHeight)));
    EXPECT_FALSE(isYellow(pixel(steady, rgba->h - frameHeight - 2)));
    // Frame 180 closes the 50 ms gap, so its column must reach the graph's top row.
    EXPECT_TRUE(isYellow(pixel(column(kBase + 180 * kFrameUs), top)));
    // The drop: a red column from top to bottom.
    const SDL_Color drop = pixel(column(kBase + 2000000), top);
    EXPECT_TRUE(drop.r > 0xC0 && drop.g < 0x40 && drop.a == 0xFF);
    // The 100 ms frame is older than the graph's span: nothing reaches the top but the two marks.
    int tallColumns = 0;
    for (int x = 0; x < StatsOverlay::kGraphWidth; x++) {
        tallColumns += pixel(x, top).a == 0xFF ? 1 : 0;
    }
    EXPECT_LE(tallColumns, 1 + (column(kBase + 180 * kFrameUs) - column(kBase + 177 * kFrameUs)));
    SDL_FreeSurface(rgba);
    SDL_FreeSurface(graphed);
    SDL_FreeSurface(textOnly);
}

// An empty font buffer makes every render attempt fail. Both the enable and the text change try to
// render and each logs once, leaving no surface and no refresh.
TEST_F(StatsOverlayTest, WithoutAFontEveryRenderSaysSoAndDrawsNothing)
{
    StatsOverlay overlay{QByteArray()};
    NotifiedRenderer renderer;
    overlay.setOverlayRenderer(&renderer);
    const int before = countLogged("SDL overlay font failed to load");
    overlay.setOverlayEnabled(OVERLAY_STATUS, true);
    overlay.setOverlayText(OVERLAY_STATUS, "Poor connection to PC");
    EXPECT_EQ(countLogged("SDL overlay font failed to load") - before, 2);
    EXPECT_EQ(overlay.takeOverlaySurface(OVERLAY_STATUS), nullptr);
    EXPECT_EQ(renderer.refreshes[OVERLAY_STATUS].load(), 0);
}

// Without a registered renderer, neither the text nor the enabling produces a surface. The one
// refresh comes from the text change made after registration.
TEST_F(StatsOverlayTest, TextWaitsUntilARendererIsRegistered)
{
    StatsOverlay overlay;
    overlay.setOverlayText(OVERLAY_STATUS, "Poor connection to PC");
    overlay.setOverlayEnabled(OVERLAY_STATUS, true);
    EXPECT_EQ(overlay.takeOverlaySurface(OVERLAY_STATUS), nullptr);

    NotifiedRenderer renderer;
    overlay.setOverlayRenderer(&renderer);
    overlay.setOverlayText(OVERLAY_STATUS, "Slow connection to PC\nReduce your bitrate");
    SDL_Surface* surface = overlay.takeOverlaySurface(OVERLAY_STATUS);
    EXPECT_NE(surface, nullptr);
    SDL_FreeSurface(surface);

    // Unregistered: changes are kept but no longer rendered or announced.
    overlay.setOverlayRenderer(nullptr);
    overlay.setOverlayText(OVERLAY_STATUS, "Poor connection to PC");
    EXPECT_EQ(overlay.takeOverlaySurface(OVERLAY_STATUS), nullptr);
    EXPECT_EQ(renderer.refreshes[OVERLAY_STATUS].load(), 1);
    EXPECT_EQ(overlay.overlayText(OVERLAY_STATUS), "Poor connection to PC");
}

// Stored text is limited to 1023 bytes and is cut back to the last whole UTF-8 sequence: 511
// two-byte sequences make 1022 bytes and 255 four-byte sequences make 1020. Building each input
// past 1200 bytes guarantees the limit is hit.
TEST_F(StatsOverlayTest, TextIsCutOnlyBetweenWholeUtf8Sequences)
{
    struct Case
    {
        const char* name;
        std::string unit; // repeated past the capacity
        size_t expectedBytes;
    };
    const Case cases[] = {
        {"ascii", "a", 1023},
        {"two-byte", "\xC3\xA9", 1022},          // é
        {"three-byte", "\xE2\x82\xAC", 1023},    // €, 341 whole sequences
        {"four-byte", "\xF0\x9F\x98\x80", 1020}, // 😀
    };
    StatsOverlay overlay;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text;
        while (text.size() < 1200) {
            text += c.unit;
        }
        overlay.setOverlayText(OVERLAY_PERFORMANCE, text.c_str());
        const std::string stored = overlay.overlayText(OVERLAY_PERFORMANCE);
        EXPECT_EQ(stored.size(), c.expectedBytes);
        EXPECT_EQ(stored, text.substr(0, c.expectedBytes));
    }
    // A short text after a cut one is stored whole, with nothing left over from the longer value.
    overlay.setOverlayText(OVERLAY_PERFORMANCE, "short");
    EXPECT_EQ(overlay.overlayText(OVERLAY_PERFORMANCE), "short");
}

// The decoder thread writes statistics, the loop thread switches overlays and their texts and
// re-registers renderers as decoders are rebuilt, and the render thread takes surfaces, all at once.
// Each surface has one owner, and no renderer is told about a change after it was unregistered.
TEST_F(StatsOverlayTest, DecoderLoopAndRenderThreadsShareTheOverlay)
{
    // Two renderers alternate so that each rebuild unregisters one and registers the other.
    StatsOverlay overlay;
    NotifiedRenderer renderers[2];
    overlay.setOverlayRenderer(&renderers[0]);
    overlay.setOverlayEnabled(OVERLAY_PERFORMANCE, true);

    std::atomic<bool> stop{false};
    std::atomic<int> taken{0};
    std::thread decoder([&] {
        for (int i = 0; !stop.load(); i++) {
            const std::string text =
                "Rendering frame rate: " + std::to_string(i) + " FPS\nframes " + std::to_string(i);
            overlay.setOverlayText(OVERLAY_PERFORMANCE, text.c_str());
        }
    });
    // Each surface taken is freed here exactly once; a surface handed out twice would be a double
    // free under the sanitizers.
    std::thread render([&] {
        while (!stop.load()) {
            for (int type = 0; type < OVERLAY_MAX; type++) {
                if (SDL_Surface* surface = overlay.takeOverlaySurface(static_cast<OverlayType>(type))) {
                    taken++;
                    SDL_FreeSurface(surface);
                }
            }
        }
    });

    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // This thread plays the event loop: it flips the status text every iteration, hides the status
    // on every third and toggles the performance overlay on every tenth.
    for (int i = 0; std::chrono::steady_clock::now() < until; i++) {
        overlay.setOverlayText(OVERLAY_STATUS, i % 2 ? kGamepadNotice : "Poor connection to PC");
        overlay.setOverlayEnabled(OVERLAY_STATUS, i % 3 != 0);
        if (i % 10 == 0) {
            overlay.setOverlayEnabled(OVERLAY_PERFORMANCE, !overlay.isOverlayEnabled(OVERLAY_PERFORMANCE));
        }
        if (i % 5 == 0) {
            // The pacer of a rebuilt decoder: the old renderer goes, then the new one comes.
            NotifiedRenderer& old = renderers[(i / 5) % 2];
            NotifiedRenderer& next = renderers[(i / 5 + 1) % 2];
            // The flag is set only after unregistering returns, so any refresh counted as late
            // reached the old renderer after its removal. The next renderer's flag is cleared
            // before it is registered, so its legitimate refreshes are never miscounted.
            overlay.setOverlayRenderer(nullptr);
            old.unregistered = true;
            next.unregistered = false;
            overlay.setOverlayRenderer(&next);
        }
    }
    stop = true;
    decoder.join();
    render.join();

    // A positive count shows that the render thread really competed for surfaces during the run.
    EXPECT_GT(taken.load(), 0);
    EXPECT_EQ(renderers[0].lateRefreshes.load() + renderers[1].lateRefreshes.load(), 0);
}

} // namespace
