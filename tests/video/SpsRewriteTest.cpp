// The H.264 SPS reader/writer and the fix-up that makes the decoder output every frame at once.

#include "VideoFixtures.h"

#include <ElementaryStream.h>
#include <StreamProtocol.h>
#include <streaming/video/H264Sps.h>
#include <streaming/video/H264SpsFixup.h>
#include <streaming/video/RbspCursor.h>

#include <gtest/gtest.h>

#include <string>

namespace {

std::string bitString(const uint8_t* data, size_t bits)
{
    std::string out;
    for (size_t i = 0; i < bits; i++) {
        out += ((data[i / 8] >> (7 - i % 8)) & 1) ? '1' : '0';
    }
    return out;
}

// RBSP of the SPS in an Annex B buffer (start code, NAL header, payload).
std::vector<uint8_t> rbspOf(const std::vector<uint8_t>& nal)
{
    size_t header = 0;
    while (header + 2 < nal.size() && !(nal[header] == 0 && nal[header + 1] == 0 && nal[header + 2] == 1)) {
        header++;
    }
    header += 4; // start code end + NAL header byte
    std::vector<uint8_t> rbsp(nal.size());
    rbsp.resize(unescapeRbsp(nal.data() + header, nal.size() - header, rbsp.data(), rbsp.size()));
    return rbsp;
}

std::vector<uint8_t> spsNal(const H264Sps& sps)
{
    std::vector<uint8_t> rbsp(H264Sps::maxRbspSize);
    rbsp.resize(sps.write(rbsp.data(), rbsp.size()));
    std::vector<uint8_t> nal = {0, 0, 0, 1, 0x67};
    std::vector<uint8_t> escaped(maxEscapedSize(rbsp.size()));
    escaped.resize(escapeRbsp(rbsp.data(), rbsp.size(), escaped.data(), escaped.size()));
    nal.insert(nal.end(), escaped.begin(), escaped.end());
    return nal;
}

// Inside a NAL unit's payload, 00 00 may only be followed by an emulation-prevention 03, and that by
// nothing or a byte of 3 or less.
bool hasStartCodeEmulation(const std::vector<uint8_t>& nal, size_t payloadOffset)
{
    for (size_t i = payloadOffset; i + 2 < nal.size(); i++) {
        if (nal[i] == 0 && nal[i + 1] == 0 &&
            (nal[i + 2] < 3 || (nal[i + 2] == 3 && i + 3 < nal.size() && nal[i + 3] > 3))) {
            return true;
        }
    }
    return false;
}

H264Sps parsed(const std::vector<uint8_t>& nal)
{
    const std::vector<uint8_t> rbsp = rbspOf(nal);
    H264Sps sps;
    EXPECT_TRUE(H264Sps::parse(rbsp.data(), rbsp.size(), sps));
    return sps;
}

void expectFixedFields(const H264Sps& sps)
{
    EXPECT_TRUE(sps.vuiParametersPresent);
    EXPECT_TRUE(sps.vui.bitstreamRestriction);
    EXPECT_EQ(sps.vui.maxDecFrameBuffering, 1u);
}

} // namespace

TEST(RbspCursor, ExpGolombCodesRoundTripWithTheirExactBits)
{
    struct Case
    {
        uint32_t value;
        const char* bits; // nullptr: only the round trip is checked
    };
    const Case cases[] = {
        {0, "1"},
        {1, "010"},
        {2, "011"},
        {3, "00100"},
        {6, "00111"},
        {7, "0001000"},
        {254, "000000011111111"},
        {65535, nullptr},
        {0x7FFFFFFF, nullptr},
        {0xFFFFFFFE, nullptr},
    };
    for (const Case& c : cases) {
        uint8_t buffer[16] = {};
        RbspWriter writer(buffer, sizeof(buffer));
        writer.ue(c.value);
        ASSERT_TRUE(writer.ok()) << c.value;
        if (c.bits != nullptr) {
            EXPECT_EQ(bitString(buffer, strlen(c.bits)), c.bits) << c.value;
        }
        RbspReader reader(buffer, writer.bytesWritten());
        EXPECT_EQ(reader.ue(), c.value);
        EXPECT_TRUE(reader.ok());
    }

    const int32_t signedValues[] = {0, 1, -1, 2, -2, 127, -128, 0x7FFFFFFF, -0x7FFFFFFF};
    for (int32_t value : signedValues) {
        uint8_t buffer[16] = {};
        RbspWriter writer(buffer, sizeof(buffer));
        writer.se(value);
        RbspReader reader(buffer, writer.bytesWritten());
        EXPECT_EQ(reader.se(), value);
        EXPECT_TRUE(writer.ok() && reader.ok());
    }
}

TEST(RbspCursor, RefusesToReadOrWritePastItsBuffer)
{
    // 32 leading zeros would be 2^32 - 1 or more.
    const uint8_t zeros[5] = {0, 0, 0, 0, 0x80};
    RbspReader tooLong(zeros, sizeof(zeros));
    tooLong.ue();
    EXPECT_FALSE(tooLong.ok());

    const uint8_t one = 0x00;
    RbspReader truncated(&one, 1);
    truncated.ue();
    EXPECT_FALSE(truncated.ok());
    EXPECT_EQ(truncated.u(8), 0u);

    uint8_t small[2] = {0xAA, 0xAA};
    uint8_t guard = 0x5A;
    RbspWriter writer(small, 1);
    writer.ue(1000); // 19 bits
    EXPECT_FALSE(writer.ok());
    EXPECT_EQ(small[1], 0xAA);
    EXPECT_EQ(guard, 0x5A);
}

TEST(RbspCursor, EmulationPreventionIsAddedAndRemoved)
{
    struct Case
    {
        std::vector<uint8_t> rbsp;
        std::vector<uint8_t> escaped;
    };
    const Case cases[] = {
        {{0x00, 0x00, 0x00}, {0x00, 0x00, 0x03, 0x00, 0x03}},
        {{0x00, 0x00, 0x01}, {0x00, 0x00, 0x03, 0x01}},
        {{0x00, 0x00, 0x03}, {0x00, 0x00, 0x03, 0x03}},
        {{0x00, 0x00, 0x04}, {0x00, 0x00, 0x04}},
        {{0x67, 0x00, 0x00, 0x00, 0x00, 0x02}, {0x67, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x02}},
        {{0x00, 0x05, 0x00, 0x00}, {0x00, 0x05, 0x00, 0x00, 0x03}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> escaped(maxEscapedSize(c.rbsp.size()));
        escaped.resize(escapeRbsp(c.rbsp.data(), c.rbsp.size(), escaped.data(), escaped.size()));
        EXPECT_EQ(escaped, c.escaped);

        std::vector<uint8_t> back(escaped.size());
        back.resize(unescapeRbsp(escaped.data(), escaped.size(), back.data(), back.size()));
        if (c.rbsp.back() != 0) {
            EXPECT_EQ(back, c.rbsp);
        }
    }

    // A buffer one byte short is refused rather than overrun.
    const uint8_t zeros[6] = {};
    uint8_t out[8];
    EXPECT_EQ(escapeRbsp(zeros, sizeof(zeros), out, 8), 0u);
}

// A stream with B-frames, as an encoder that does not know our renderer makes it: its SPS comes out
// of the fix-up with the decoder told to buffer one frame, and everything else as it was.
TEST(SpsFixup, SetsTheFieldsOfAnEncodersSpsAndKeepsTheRest)
{
    const std::string path = VideoFixtures::tempPath("bframes.h264");
    ASSERT_TRUE(VideoFixtures::ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=30 -frames:v 30 -c:v libx264 "
                                      "-preset medium -bf 3 -f h264 " +
                                      path));
    const std::vector<uint8_t> bytes = VideoFixtures::readFile(path);
    ElementaryStream stream;
    ASSERT_TRUE(stream.parse(ElementaryStream::CODEC_H264, bytes.data(), bytes.size()));
    const ReplayBuffer& spsBuffer = stream.frames().front().buffers.front();
    ASSERT_EQ(spsBuffer.kind, NAL_SPS);

    const H264Sps original = parsed(spsBuffer.data);
    ASSERT_TRUE(original.vui.bitstreamRestriction);
    ASSERT_GT(original.vui.maxDecFrameBuffering, 1u);
    ASSERT_GT(original.vui.maxNumReorderFrames, 0u);

    std::vector<uint8_t> fixed;
    EXPECT_EQ(H264SpsFixup::apply(spsBuffer.data.data(), spsBuffer.data.size(), fixed),
              H264SpsFixup::SPS_REWRITTEN);
    const H264Sps rewritten = parsed(fixed);
    expectFixedFields(rewritten);
    // The restriction was there already: its other fields are the encoder's.
    EXPECT_EQ(rewritten.vui.maxNumReorderFrames, original.vui.maxNumReorderFrames);

    // Apart from that one field the SPS is bit for bit the encoder's.
    H264Sps expected = original;
    expected.vui.maxDecFrameBuffering = 1;
    EXPECT_EQ(fixed, spsNal(expected));
    EXPECT_FALSE(hasStartCodeEmulation(fixed, 5));

    // A second pass finds nothing to do and leaves the bytes alone.
    std::vector<uint8_t> again;
    EXPECT_EQ(H264SpsFixup::apply(fixed.data(), fixed.size(), again), H264SpsFixup::SPS_ALREADY_FIXED);
    EXPECT_EQ(again, fixed);
}

TEST(SpsFixup, AddsTheBitstreamRestrictionWhereItIsMissing)
{
    H264Sps base;
    base.profileIdc = 100;
    base.levelIdc = 40;
    base.picWidthInMbsMinus1 = 119;
    base.picHeightInMapUnitsMinus1 = 67;
    base.frameCropping = true;
    base.frameCropBottomOffset = 4;
    base.maxNumRefFrames = 4;

    struct Case
    {
        const char* name;
        bool vui;
        bool timing;
    };
    const Case cases[] = {{"no VUI", false, false}, {"VUI without restriction", true, true}};
    for (const Case& c : cases) {
        H264Sps sps = base;
        sps.vuiParametersPresent = c.vui;
        sps.vui.timingInfoPresent = c.timing;
        sps.vui.numUnitsInTick = 1;
        sps.vui.timeScale = 120;
        const std::vector<uint8_t> nal = spsNal(sps);

        std::vector<uint8_t> fixed;
        ASSERT_EQ(H264SpsFixup::apply(nal.data(), nal.size(), fixed), H264SpsFixup::SPS_REWRITTEN) << c.name;
        const H264Sps out = parsed(fixed);
        expectFixedFields(out);
        EXPECT_TRUE(out.vui.motionVectorsOverPicBoundaries) << c.name;
        EXPECT_EQ(out.vui.maxBytesPerPicDenom, 2u) << c.name;
        EXPECT_EQ(out.vui.maxBitsPerMbDenom, 1u) << c.name;
        EXPECT_EQ(out.vui.log2MaxMvLengthHorizontal, 16u) << c.name;
        EXPECT_EQ(out.vui.log2MaxMvLengthVertical, 16u) << c.name;
        EXPECT_EQ(out.vui.maxNumReorderFrames, 0u) << c.name;
        EXPECT_EQ(out.vui.timingInfoPresent, c.timing) << c.name;
        EXPECT_EQ(out.frameCropBottomOffset, 4u) << c.name;
        EXPECT_EQ(out.picWidthInMbsMinus1, 119u) << c.name;
    }
}

// The added fields can create new 00 00 0x runs; the rewritten unit must carry emulation-prevention
// bytes for them and may come out much longer than the original.
TEST(SpsFixup, EscapesWhatTheRewriteAddsAndKeepsWhatFollowsTheUnit)
{
    H264Sps sps;
    sps.profileIdc = 0;
    sps.constraintFlags = 0;
    sps.levelIdc = 0;
    sps.picOrderCntType = 1;
    sps.numRefFramesInPicOrderCntCycle = 40;
    for (int i = 0; i < 40; i++) {
        sps.offsetForRefFrame[i] = 65536; // long runs of zero bits
    }
    std::vector<uint8_t> nal = spsNal(sps);
    const std::vector<uint8_t> trailer = {0x00, 0x00, 0x00, 0x01, 0x68, 0xCE, 0x38, 0x80};
    nal.insert(nal.end(), trailer.begin(), trailer.end());

    std::vector<uint8_t> fixed;
    ASSERT_EQ(H264SpsFixup::apply(nal.data(), nal.size(), fixed), H264SpsFixup::SPS_REWRITTEN);
    ASSERT_GE(fixed.size(), trailer.size());
    EXPECT_TRUE(std::equal(trailer.begin(), trailer.end(), fixed.end() - static_cast<long>(trailer.size())));

    const std::vector<uint8_t> unit(fixed.begin(), fixed.end() - static_cast<long>(trailer.size()));
    EXPECT_FALSE(hasStartCodeEmulation(unit, 5));
    const H264Sps out = parsed(unit);
    expectFixedFields(out);
    EXPECT_EQ(out.offsetForRefFrame[39], 65536);
}

TEST(SpsFixup, LeavesWhatItCannotReadUnchanged)
{
    const std::vector<std::vector<uint8_t>> inputs = {
        {},                                                                 // nothing
        {0x67, 0x64, 0x00, 0x1F},                                           // no start code
        {0x00, 0x00, 0x00, 0x01, 0x68, 0xCE, 0x38},                         // a PPS, not an SPS
        {0x00, 0x00, 0x00, 0x01, 0x67, 0x64, 0x00},                         // truncated SPS
        {0x00, 0x00, 0x01, 0x67, 0x64, 0x00, 0x28, 0xFF, 0xFF, 0xFF, 0xFF}, // out-of-range values
    };
    for (const std::vector<uint8_t>& input : inputs) {
        std::vector<uint8_t> out = {1, 2, 3};
        EXPECT_EQ(H264SpsFixup::apply(input.data(), input.size(), out), H264SpsFixup::SPS_FAILED);
        EXPECT_EQ(out, input);
    }
}
