// Full-range pictures rescaled to limited range on upload: every sample value lands where the real
// transform rounds it, and the plane loops touch nothing outside the picture.

#include <streaming/video/ffmpeg-renderers/RangeConversion.h>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

// The reference is the exact formula, rounded half up. Luma maps 0..255 onto 16..235 by scaling
// with 219/255. Chroma scales its distance from 128 by 224/255. For example, luma 128 gives 16 +
// 109.93 = 125.93, which rounds to 126, and chroma 0 gives 128 - 112.44 = 15.56, which rounds to
// 16.
TEST(RangeConversion, EverySampleRoundsToTheNearestLimitedRangeValue)
{
    for (int v = 0; v < 256; v++) {
        const double luma = 16 + v * 219.0 / 255;
        const double chroma = 128 + (v - 128) * 224.0 / 255;
        EXPECT_EQ(RangeConversion::lumaToLimited(static_cast<uint8_t>(v)), std::floor(luma + 0.5)) << v;
        EXPECT_EQ(RangeConversion::chromaToLimited(static_cast<uint8_t>(v)), std::floor(chroma + 0.5)) << v;
    }
    // The ends of both ranges and the chroma midpoint are pinned as plain numbers, so an error
    // shared by the loop's reference and the code would still show here.
    EXPECT_EQ(RangeConversion::lumaToLimited(0), 16);
    EXPECT_EQ(RangeConversion::lumaToLimited(255), 235);
    EXPECT_EQ(RangeConversion::chromaToLimited(0), 16);
    EXPECT_EQ(RangeConversion::chromaToLimited(128), 128);
    EXPECT_EQ(RangeConversion::chromaToLimited(255), 240);
}

TEST(RangeConversion, PlanesMatchTheReferenceAndLeaveThePaddingAlone)
{
    // Odd widths leave a tail after the vector loop; pitches wider than the picture carry padding.
    struct Case
    {
        int width;
        int height;
        int srcPitch;
        int dstPitch;
    };
    for (const Case c :
         {Case{1, 1, 1, 1}, Case{17, 3, 32, 24}, Case{257, 2, 320, 288}, Case{960, 4, 960, 960}}) {
        std::vector<uint8_t> src(static_cast<size_t>(c.srcPitch) * c.height);
        for (size_t i = 0; i < src.size(); i++) {
            // Seven is odd, so i*7 taken as a byte runs through all 256 values every 256 samples;
            // the i/255 term shifts the pattern so rows do not repeat the same sequence.
            src[i] = static_cast<uint8_t>(i * 7 + i / 255);
        }
        for (const bool luma : {true, false}) {
            // 0xA5 marks bytes the conversion must not touch; any write past the width leaves a
            // different value there.
            std::vector<uint8_t> dst(static_cast<size_t>(c.dstPitch) * c.height, 0xA5);
            if (luma) {
                RangeConversion::lumaPlaneToLimited(src.data(), c.srcPitch, dst.data(), c.dstPitch, c.width,
                                                    c.height);
            } else {
                RangeConversion::chromaPlaneToLimited(src.data(), c.srcPitch, dst.data(), c.dstPitch, c.width,
                                                      c.height);
            }
            for (int y = 0; y < c.height; y++) {
                // The loop runs to dstPitch, not width, so the padding is checked too; with width
                // 17 and dstPitch 24, x from 17 to 23 must still hold 0xA5.
                for (int x = 0; x < c.dstPitch; x++) {
                    const uint8_t got = dst[static_cast<size_t>(y * c.dstPitch + x)];
                    if (x >= c.width) {
                        ASSERT_EQ(got, 0xA5) << "padding written at " << x << "," << y;
                        continue;
                    }
                    // Source and destination use their own strides; in the 257-wide case row y
                    // starts at 320*y in src but at 288*y in dst.
                    const uint8_t in = src[static_cast<size_t>(y * c.srcPitch + x)];
                    // The plane functions must agree sample for sample with the scalar ones
                    // checked in the test above.
                    ASSERT_EQ(got, luma ? RangeConversion::lumaToLimited(in)
                                        : RangeConversion::chromaToLimited(in))
                        << (luma ? "luma " : "chroma ") << int(in) << " at " << x << "," << y;
                }
            }
        }
    }
}
