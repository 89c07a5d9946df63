// The window helpers the renderers and the session share.

#include <streaming/video/StreamUtils.h>

#include <gtest/gtest.h>

// Worked numbers: 1280x720 into 640x480 scales by 0.5 to 640x360, centred with (480 - 360) / 2 =
// 60 above; 640x480 into 1280x720 scales by 1.5 to 960x720, with (1280 - 960) / 2 = 160 at the
// left. A zero width or height on either side leaves the box as it was.
TEST(StreamUtils, AspectRatioFitCentresThePictureAndLeavesEmptyRectanglesAlone)
{
    struct Case
    {
        SDL_Rect source;
        SDL_Rect box;
        SDL_Rect expected;
    };
    const Case cases[] = {
        {{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, {0, 0, 1920, 1080}},   // same shape
        {{0, 0, 1280, 720}, {0, 0, 640, 480}, {0, 60, 640, 360}},       // letterbox
        {{0, 0, 640, 480}, {0, 0, 1280, 720}, {160, 0, 960, 720}},      // pillarbox
        {{0, 0, 1920, 1080}, {10, 20, 1366, 768}, {10, 20, 1366, 768}}, // rounding up keeps the full box
        {{0, 0, 0, 0}, {0, 0, 800, 600}, {0, 0, 800, 600}},             // no picture yet
        {{0, 0, 1280, 720}, {0, 0, 0, 0}, {0, 0, 0, 0}},                // minimised window
        {{0, 0, 1280, 0}, {0, 0, 800, 600}, {0, 0, 800, 600}},
    };
    for (const Case& c : cases) {
        // The function writes its result into the box it is given, so each case works on a copy.
        SDL_Rect box = c.box;
        StreamUtils::scaleSourceToDestinationSurface(c.source, box);
        EXPECT_EQ(box.x, c.expected.x);
        EXPECT_EQ(box.y, c.expected.y);
        EXPECT_EQ(box.w, c.expected.w);
        EXPECT_EQ(box.h, c.expected.h);
    }
}

// True only when the first rate is a whole multiple of the second and neither rate is zero.
TEST(StreamUtils, AnUnknownRefreshRateIsAMultipleOfNothing)
{
    EXPECT_TRUE(StreamUtils::isRefreshRateMultipleOf(120, 60));
    EXPECT_TRUE(StreamUtils::isRefreshRateMultipleOf(60, 60));
    EXPECT_FALSE(StreamUtils::isRefreshRateMultipleOf(60, 120));
    EXPECT_FALSE(StreamUtils::isRefreshRateMultipleOf(75, 60));
    EXPECT_FALSE(StreamUtils::isRefreshRateMultipleOf(0, 60)); // Xvfb reports 0 Hz
    EXPECT_FALSE(StreamUtils::isRefreshRateMultipleOf(60, 0));
}
