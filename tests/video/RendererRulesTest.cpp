// The renderers' rules that need no GPU: the Direct3D renderers' colour constants, profiles, block list
// and device choices (checked against their documented values), the host's HDR metadata check, and the
// Vulkan renderer's present-mode and device order.
#include <streaming/video/Direct3DPolicy.h>
#include <streaming/video/HdrMetadataCheck.h>
#include <streaming/video/ffmpeg-renderers/PlVkRenderer.h>

#include <gtest/gtest.h>

#include <cstring>

using namespace Direct3DPolicy;

namespace {

// Tolerance for constants computed directly; matrix entries near 2 use the looser 1e-5 below.
constexpr float kEps = 1e-6f;

// The frame and its textures share one size and both flags are set, as the 4:2:0 cases need; the
// 4:4:4 case further down clears both flags.
FrameGeometry sameSize420(int w, int h)
{
    return {w, h, w, h, true, true};
}

} // namespace

TEST(Direct3DColourConstants, MatchTheDocumentedValues)
{
    struct Case
    {
        const char* name;
        int colorSpace;
        bool full;
        int depth;
        float black, chroma, yScale, cbToB, crToR, cbToG;
    };
    // Limited range moves black to 16/255 (64/1023 at 10 bits) and stretches luma by 255/219
    // (1023/876). It also scales the chroma factors by 255/224 (1023/896); for 709 this gives
    // 1.8556 * 255 / 224 ≈ 2.1124 for Cb to B. Full range keeps a luma scale of 1 and the bare
    // factors.
    const Case cases[] = {
        {"709 limited 8-bit", 1, false, 8, 16 / 255.f, 128 / 255.f, 255 / 219.f, 1.8556f * 255 / 224,
         1.5748f * 255 / 224, -0.1873f * 255 / 224},
        {"601 full 8-bit", 0, true, 8, 0, 128 / 255.f, 1, 1.772f, 1.402f, -0.3441f},
        {"unknown space is 601", 7, true, 8, 0, 128 / 255.f, 1, 1.772f, 1.402f, -0.3441f},
        {"2020 limited 10-bit", 2, false, 10, 64 / 1023.f, 512 / 1023.f, 1023 / 876.f, 1.8814f * 1023 / 896,
         1.4746f * 1023 / 896, -0.1646f * 1023 / 896},
        {"unknown depth is 8", 1, false, 0, 16 / 255.f, 128 / 255.f, 255 / 219.f, 1.8556f * 255 / 224,
         1.5748f * 255 / 224, -0.1873f * 255 / 224},
    };
    // Colour space 7 must behave like 601 (space 0), and depth 0 like 8 bits, so unrecognised
    // inputs fall back instead of producing zeros.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CscConstants k =
            cscConstants(c.colorSpace, c.full, c.depth, CHROMA_LEFT, sameSize420(1920, 1080));
        EXPECT_NEAR(k.offsets[0], c.black, kEps);
        EXPECT_NEAR(k.offsets[1], c.chroma, kEps);
        EXPECT_NEAR(k.offsets[2], c.chroma, kEps);
        // Rows are R, G and B; Y feeds every channel with the same scale.
        for (int row = 0; row < 3; row++) {
            EXPECT_NEAR(k.matrix[row][0], c.yScale, 1e-5f) << "Y to channel " << row;
        }
        // Only Cr reaches R and only Cb reaches B, so these two cross terms must be zero.
        EXPECT_NEAR(k.matrix[0][1], 0, kEps);        // Cb to R
        EXPECT_NEAR(k.matrix[0][2], c.crToR, 1e-5f); // Cr to R
        EXPECT_NEAR(k.matrix[1][1], c.cbToG, 1e-5f); // Cb to G
        EXPECT_NEAR(k.matrix[2][1], c.cbToB, 1e-5f); // Cb to B
        EXPECT_NEAR(k.matrix[2][2], 0, kEps);        // Cr to B
    }
}

TEST(Direct3DColourConstants, ChromaSitingAndClampFollowTheTexture)
{
    struct Case
    {
        int location;
        FrameGeometry geometry;
        float offsetX, offsetY, maxX, maxY;
    };
    // Offsets are half a texel of the texture width or height. Left sitings shift right by
    // 0.5/width, top ones down, bottom ones up, and centred ones not at all. Unspecified siting is
    // treated as left. The clamp is 1 where frame and texture match, and otherwise (frame size -
    // 1) / texture size; for example, 1080 rows on a 1088-row texture give 1079/1088 ≈ 0.9917.
    const Case cases[] = {
        {CHROMA_LEFT, {1920, 1080, 1920, 1088, true, true}, 0.5f / 1920, 0, 1, 1079.f / 1088},
        {CHROMA_UNSPECIFIED, sameSize420(1280, 720), 0.5f / 1280, 0, 1, 1},
        {CHROMA_CENTER, sameSize420(1280, 720), 0, 0, 1, 1},
        {CHROMA_TOPLEFT, sameSize420(1280, 720), 0.5f / 1280, 0.5f / 720, 1, 1},
        {CHROMA_TOP, sameSize420(1280, 720), 0, 0.5f / 720, 1, 1},
        {CHROMA_BOTTOMLEFT, sameSize420(1280, 720), 0.5f / 1280, -0.5f / 720, 1, 1},
        {CHROMA_BOTTOM, sameSize420(1280, 720), 0, -0.5f / 720, 1, 1},
        // A smaller frame on the same textures.
        {CHROMA_LEFT, {1280, 720, 1920, 1088, true, true}, 0.5f / 1920, 0, 1279.f / 1920, 719.f / 1088},
        // 4:4:4 has no chroma offset in either direction.
        {CHROMA_TOPLEFT, {1280, 720, 1280, 720, false, false}, 0, 0, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        // Colour space, range and depth stay fixed, so only siting and geometry vary the outputs
        // checked.
        const CscConstants k = cscConstants(1, false, 8, c.location, c.geometry);
        EXPECT_NEAR(k.chromaOffset[0], c.offsetX, kEps);
        EXPECT_NEAR(k.chromaOffset[1], c.offsetY, kEps);
        EXPECT_NEAR(k.chromaTexMax[0], c.maxX, kEps);
        EXPECT_NEAR(k.chromaTexMax[1], c.maxY, kEps);
    }
}

TEST(Direct3DDecodeProfiles, EachFormatHasItsProfileAndTexture)
{
    struct Case
    {
        int format;
        const char* profile;
        const char* texture;
        const char* formatText;
    };
    // AV1 8-bit and 10-bit share one profile and differ only in texture (NV12 against P010), and
    // the 4:4:4 pair does the same with AYUV against Y410.
    const Case cases[] = {
        {VFMT_H264, "H264_VLD_NOFGT", "NV12", "GPU doesn't support H.264 decoding to NV12 format"},
        {VFMT_HEVC, "HEVC_VLD_MAIN", "NV12", "GPU doesn't support HEVC decoding to NV12 format"},
        {VFMT_HEVC_10BIT, "HEVC_VLD_MAIN10", "P010",
         "GPU doesn't support HEVC Main10 decoding to P010 format"},
        {VFMT_HEVC_444, "HEVC_VLD_MAIN_444", "AYUV",
         "GPU doesn't support HEVC Main 444 8-bit decoding to AYUV format"},
        {VFMT_HEVC_444_10BIT, "HEVC_VLD_MAIN10_444", "Y410",
         "GPU doesn't support HEVC Main 444 10-bit decoding to Y410 format"},
        {VFMT_AV1, "AV1_VLD_PROFILE0", "NV12", "GPU doesn't support AV1 decoding to NV12 format"},
        {VFMT_AV1_10BIT, "AV1_VLD_PROFILE0", "P010",
         "GPU doesn't support AV1 Main 10-bit decoding to P010 format"},
        {VFMT_AV1_444, "AV1_VLD_PROFILE1", "AYUV",
         "GPU doesn't support AV1 High 444 8-bit decoding to AYUV format"},
        {VFMT_AV1_444_10BIT, "AV1_VLD_PROFILE1", "Y410",
         "GPU doesn't support AV1 High 444 10-bit decoding to Y410 format"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        const DecodeProfile p = decodeProfileFor(c.format);
        // Checked first, because the string comparisons below would have nothing to compare on a
        // format without a profile.
        ASSERT_NE(p.profile, nullptr);
        EXPECT_STREQ(p.profile, c.profile);
        EXPECT_STREQ(p.textureFormat, c.texture);
        EXPECT_STREQ(p.formatMissingText, c.formatText);
        // Only the presence of this message is required; its text is not pinned.
        EXPECT_NE(p.profileMissingText, nullptr);
    }
    // 4:4:4 H.264 has no profile at all, and callers must handle the null.
    EXPECT_EQ(decodeProfileFor(VFMT_H264_444).profile, nullptr);
}

TEST(Direct3DBlockList, BlocksHevcOnTheListedDevicesOnly)
{
    struct Case
    {
        uint32_t vendor;
        uint32_t device;
        int format;
        bool blocked;
    };
    // Several entries sit on adjacent IDs with opposite results (0x103F and 0x1040, 0x12BF and
    // 0x12C0, 0x1616 and 0x1617, 0x1667 and 0x1668), so range edges are pinned. The list is keyed
    // by vendor: 0x1616 is blocked for one vendor and not for the others. H.264 and AV1 are never
    // blocked, and Intel 0x1912 is blocked for 10-bit HEVC only.
    const Case cases[] = {
        {kVendorIntel, 0x0412, VFMT_HEVC, true},        {kVendorIntel, 0x0A16, VFMT_HEVC_10BIT, true},
        {kVendorIntel, 0x0D26, VFMT_HEVC_444, true},    {kVendorIntel, 0x1616, VFMT_HEVC, true},
        {kVendorIntel, 0x22B0, VFMT_HEVC, true},        {kVendorIntel, 0x1912, VFMT_HEVC_10BIT, true},
        {kVendorIntel, 0x1912, VFMT_HEVC, false},       {kVendorIntel, 0x3E92, VFMT_HEVC, false},
        {kVendorIntel, 0x1616, VFMT_H264, false},       {kVendorIntel, 0x1616, VFMT_AV1, false},
        {kVendorNvidia, 0x0FC0, VFMT_HEVC, true},       {kVendorNvidia, 0x103F, VFMT_HEVC, true},
        {kVendorNvidia, 0x1040, VFMT_HEVC, false},      {kVendorNvidia, 0x11FF, VFMT_HEVC, true},
        {kVendorNvidia, 0x12BF, VFMT_HEVC, true},       {kVendorNvidia, 0x12C0, VFMT_HEVC, false},
        {kVendorNvidia, 0x1340, VFMT_HEVC_10BIT, true}, {kVendorNvidia, 0x1616, VFMT_HEVC, false},
        {kVendorNvidia, 0x1617, VFMT_HEVC, true},       {kVendorNvidia, 0x161A, VFMT_HEVC, true},
        {kVendorNvidia, 0x1667, VFMT_HEVC, true},       {kVendorNvidia, 0x1668, VFMT_HEVC, false},
        {kVendorNvidia, 0x17FF, VFMT_HEVC, true},       {kVendorNvidia, 0x17C0, VFMT_H264, false},
        {kVendorAmd, 0x1616, VFMT_HEVC, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isFormatBlockedOnDevice(c.vendor, c.device, c.format), c.blocked)
            << std::hex << c.vendor << ":" << c.device << " format " << c.format;
    }

    // Driver versions come as four 16-bit parts. Raising either the third part or the fourth part
    // of the old version clears the check. The same old version under another vendor is never
    // reported.
    const uint16_t old[4] = {20, 19, 20, 4800};
    const uint16_t newer[4] = {20, 19, 100, 4800};
    const uint16_t patched[4] = {20, 19, 20, 4836};
    EXPECT_TRUE(isIntelDriverTooOldForHevc(kVendorIntel, old));
    EXPECT_FALSE(isIntelDriverTooOldForHevc(kVendorIntel, newer));
    EXPECT_FALSE(isIntelDriverTooOldForHevc(kVendorIntel, patched));
    EXPECT_FALSE(isIntelDriverTooOldForHevc(kVendorNvidia, old));
}

TEST(Direct3DDeviceChoices, Dxva2QuirksAndColourSpace)
{
    const uint16_t anyDriver[4] = {27, 20, 100, 9000};
    const uint16_t amdRecent[4] = {30, 0, 14000, 0};
    const uint16_t amdOlder[4] = {30, 0, 13999, 9999};
    struct Case
    {
        int adapters;
        uint32_t vendor;
        const uint16_t* driver;
        int format;
        int quirks;
    };
    // Intel gets the no-video-processor quirk for 8-bit HEVC but not 4:4:4, while Qualcomm gets it
    // for 4:4:4 too. On AMD, 30.0.14000.0 sets the destination-format quirk and 30.0.13999.9999
    // does not, so the third part decides here. More than one adapter adds the multi-GPU bit on
    // top of any vendor bits.
    const Case cases[] = {
        {1, kVendorIntel, anyDriver, VFMT_HEVC, DXVA2_QUIRK_NO_VP},
        {1, kVendorIntel, anyDriver, VFMT_HEVC_444, 0},
        {1, kVendorQualcomm, anyDriver, VFMT_HEVC_444, DXVA2_QUIRK_NO_VP},
        {1, kVendorAmd, amdRecent, VFMT_H264, DXVA2_QUIRK_SET_DEST_FORMAT},
        {1, kVendorAmd, amdOlder, VFMT_H264, 0},
        {2, kVendorNvidia, anyDriver, VFMT_H264, DXVA2_QUIRK_MULTI_GPU},
        {3, kVendorIntel, anyDriver, VFMT_H264, DXVA2_QUIRK_MULTI_GPU | DXVA2_QUIRK_NO_VP},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dxva2Quirks(c.adapters, c.vendor, c.driver, c.format), c.quirks) << std::hex << c.vendor;
    }
    // Each of the two quirks leads to a different default colour space.
    EXPECT_EQ(dxva2DefaultColorSpace(DXVA2_QUIRK_NO_VP), 0);
    EXPECT_EQ(dxva2DefaultColorSpace(DXVA2_QUIRK_SET_DEST_FORMAT), 1);
}

TEST(Direct3DDeviceChoices, D3D11DevicesSwapChainAndFallback)
{
    struct Case
    {
        AdapterTraits adapter;
        bool separate;
    };
    // Fields are vendor, a 64-bit driver value, extended sharing, a fence count and a last flag.
    // Intel needs sharing and a non-zero fence count, and AMD also needs the last flag. NVIDIA
    // flips between the two driver values differing only in their upper bits. The last two vendor
    // IDs are checked as given.
    const Case cases[] = {
        {{kVendorIntel, 0, true, 1, false}, true},
        {{kVendorIntel, 0, false, 2, false}, false}, // no extended sharing
        {{kVendorIntel, 0, true, 0, false}, false},  // no fences
        {{kVendorAmd, 0, true, 2, true}, true},
        {{kVendorAmd, 0, true, 2, false}, false},
        {{kVendorNvidia, 0x001E000000000000ull, true, 2, false}, true},
        {{kVendorNvidia, 0x001DFFFF00000000ull, true, 2, false}, false},
        {{0x4144564E, 0, true, 1, false}, true},
        {{0x5143, 0, true, 2, true}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(d3d11UsesSeparateDecodeDevice(c.adapter), c.separate) << std::hex << c.adapter.vendorId;
    }

    // Intel binds the textures regardless of the flag, and NVIDIA only with it.
    EXPECT_TRUE(d3d11BindsDecoderTextures(kVendorIntel, false));
    EXPECT_TRUE(d3d11BindsDecoderTextures(kVendorNvidia, true));
    EXPECT_FALSE(d3d11BindsDecoderTextures(kVendorNvidia, false));

    // Only 10-bit formats get the 10-bit swap chain; other formats use 8 bits per channel.
    EXPECT_STREQ(d3d11SwapChainFormat(VFMT_HEVC_10BIT), "R10G10B10A2_UNORM");
    EXPECT_STREQ(d3d11SwapChainFormat(VFMT_AV1_444_10BIT), "R10G10B10A2_UNORM");
    EXPECT_STREQ(d3d11SwapChainFormat(VFMT_HEVC), "R8G8B8A8_UNORM");

    // Only mode 0, V-sync off, no tearing, 8-bit, exclusive full screen gives way to DXVA2.
    EXPECT_TRUE(d3d11DefersToDxva2(0, false, false, VFMT_H264, true));
    // Each call below changes one argument of the call that passes, so every condition is shown to
    // be needed on its own.
    EXPECT_FALSE(d3d11DefersToDxva2(1, false, false, VFMT_H264, true));
    EXPECT_FALSE(d3d11DefersToDxva2(0, true, false, VFMT_H264, true));
    EXPECT_FALSE(d3d11DefersToDxva2(0, false, true, VFMT_H264, true));
    EXPECT_FALSE(d3d11DefersToDxva2(0, false, false, VFMT_HEVC_10BIT, true));
    EXPECT_FALSE(d3d11DefersToDxva2(0, false, false, VFMT_H264, false));

    // Only a first argument of 1, a second of 0 and 8-bit HEVC give kind 1; changing any one of
    // the three gives 0.
    EXPECT_EQ(d3d11SetupFailureKind(1, 0, VFMT_HEVC), 1);
    EXPECT_EQ(d3d11SetupFailureKind(1, 0, VFMT_HEVC_444), 0);
    EXPECT_EQ(d3d11SetupFailureKind(0, 0, VFMT_HEVC), 0);
    EXPECT_EQ(d3d11SetupFailureKind(2, 1, VFMT_HEVC), 0);
}

TEST(HdrMetadataFromHost, OutOfRangeValuesAreRefused)
{
    HDR_METADATA good = {};
    good.displayPrimaries[0] = {35400, 14600};
    good.displayPrimaries[1] = {8500, 39850};
    good.displayPrimaries[2] = {6550, 2300};
    good.whitePoint = {15635, 16450};
    good.maxDisplayLuminance = 1000;
    good.minDisplayLuminance = 50;
    good.maxContentLightLevel = 1000;
    good.maxFrameAverageLightLevel = 400;

    // Preset to a non-null value so that success is seen to write nullptr into it.
    const char* why = "unset";
    EXPECT_TRUE(hdrMetadataUsable(good, &why));
    EXPECT_EQ(why, nullptr);
    // Zeroed metadata passes, and a null out pointer is accepted.
    EXPECT_TRUE(hdrMetadataUsable(HDR_METADATA{}, nullptr)) << "all unknown";

    struct Case
    {
        const char* name;
        void (*spoil)(HDR_METADATA&);
    };
    // Each spoiler pushes one field just past a limit or breaks one ordering: 50001 against an
    // allowed 50000, 10001 against 10000, black above white, and an average level of 1001 above a
    // maximum of 1000.
    const Case cases[] = {
        {"primary x", [](HDR_METADATA& m) { m.displayPrimaries[1].x = 50001; }},
        {"primary y", [](HDR_METADATA& m) { m.displayPrimaries[2].y = 65535; }},
        {"white point", [](HDR_METADATA& m) { m.whitePoint.x = 50001; }},
        {"peak", [](HDR_METADATA& m) { m.maxDisplayLuminance = 10001; }},
        {"black above white",
         [](HDR_METADATA& m) {
             m.maxDisplayLuminance = 1;
             m.minDisplayLuminance = 10000;
         }},
        {"content level", [](HDR_METADATA& m) { m.maxContentLightLevel = 20000; }},
        {"average above maximum", [](HDR_METADATA& m) { m.maxFrameAverageLightLevel = 1001; }},
    };
    for (const Case& c : cases) {
        HDR_METADATA bad = good;
        c.spoil(bad);
        // Cleared first, so a non-null result proves that the refusal set a reason.
        why = nullptr;
        EXPECT_FALSE(hdrMetadataUsable(bad, &why)) << c.name;
        EXPECT_NE(why, nullptr) << c.name;
    }
    HDR_METADATA edge = good;
    // The limits themselves, which the spoilers exceed by one, must still pass.
    edge.whitePoint = {50000, 50000};
    edge.maxDisplayLuminance = 10000;
    edge.maxContentLightLevel = 10000;
    EXPECT_TRUE(hdrMetadataUsable(edge, nullptr)) << "the limits themselves are allowed";
}

TEST(VulkanRendererChoices, PresentModeFollowsVsyncAndWhatTheDriverOffers)
{
    using Modes = std::vector<VkPresentModeKHR>;
    const Modes all = {VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_MAILBOX_KHR, VK_PRESENT_MODE_IMMEDIATE_KHR,
                       VK_PRESENT_MODE_FIFO_RELAXED_KHR};
    // With V-sync on, FIFO is chosen even when faster modes are offered.
    EXPECT_EQ(PlVkRenderer::choosePresentMode(true, all), VK_PRESENT_MODE_FIFO_KHR);
    // Without V-sync the preference runs immediate, then relaxed FIFO, then mailbox, then FIFO.
    // Each call below removes the mode the previous one picked.
    EXPECT_EQ(PlVkRenderer::choosePresentMode(false, all), VK_PRESENT_MODE_IMMEDIATE_KHR);
    EXPECT_EQ(PlVkRenderer::choosePresentMode(false, {VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_MAILBOX_KHR,
                                                      VK_PRESENT_MODE_FIFO_RELAXED_KHR}),
              VK_PRESENT_MODE_FIFO_RELAXED_KHR);
    EXPECT_EQ(PlVkRenderer::choosePresentMode(false, {VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_MAILBOX_KHR}),
              VK_PRESENT_MODE_MAILBOX_KHR);
    EXPECT_EQ(PlVkRenderer::choosePresentMode(false, {VK_PRESENT_MODE_FIFO_KHR}), VK_PRESENT_MODE_FIFO_KHR);
}

TEST(VulkanRendererChoices, DevicesAreTriedFirstThenIntegratedThenDiscreteThenTheRest)
{
    using Types = std::vector<VkPhysicalDeviceType>;
    using Order = std::vector<int>;
    const auto cpu = VK_PHYSICAL_DEVICE_TYPE_CPU;
    const auto discrete = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    const auto integrated = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
    const auto virt = VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU;
    // The result lists indices, not types. Index 0 comes first whatever its type, then integrated
    // devices, then discrete devices in their order, then the rest; so {discrete, cpu, integrated,
    // discrete} gives 0, 2, 3, 1.
    EXPECT_EQ(PlVkRenderer::deviceTryOrder(Types{discrete, cpu, integrated, discrete}), (Order{0, 2, 3, 1}));
    EXPECT_EQ(PlVkRenderer::deviceTryOrder(Types{cpu, virt, discrete, integrated}), (Order{0, 3, 2, 1}));
    EXPECT_EQ(PlVkRenderer::deviceTryOrder(Types{integrated}), (Order{0}));
    // No devices yields an empty order rather than a failure.
    EXPECT_EQ(PlVkRenderer::deviceTryOrder(Types{}), (Order{}));
}
