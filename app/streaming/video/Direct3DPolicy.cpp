/*
 * Maps plain inputs (vendor and device ids, driver version parts, VFMT_* bits, frame colour
 * properties) to the Direct3D renderers' choices, holding no state. cscConstants is the only one
 * that computes: it scales a standard YUV matrix to the frame's range and depth and derives chroma
 * sampling offsets. The rest are lookups or boolean rules; dxva2Quirks feeds
 * dxva2DefaultColorSpace, and d3d11UsesSeparateDecodeDevice feeds d3d11BindsDecoderTextures, only
 * through the caller.
 */
#include "Direct3DPolicy.h"

#include <StreamProtocol.h>

namespace Direct3DPolicy {

CscConstants cscConstants(int colorSpace, bool fullRange, int bitDepth, int chromaLocation,
                          const FrameGeometry& geometry)
{
    // A depth of 0 or below counts as 8. Limited-range levels scale with depth: 10 bits gives max
    // 1023 and scale 4, so luma runs 64 to 940 and chroma 64 to 960. Full range uses 0 to max.
    const int n = bitDepth > 0 ? bitDepth : 8;
    const double max = (1 << n) - 1;
    const double scale = 1 << (n - 8);
    const double black = fullRange ? 0 : 16 * scale;
    const double white = fullRange ? max : 235 * scale;
    const double chromaLow = fullRange ? 0 : 16 * scale;
    const double chromaHigh = fullRange ? max : 240 * scale;

    // (Y, Cb, Cr) contributions to (R, G, B).
    struct Matrix
    {
        double y[3];
        double cb[3];
        double cr[3];
    };
    static const Matrix kBt601 = {{1, 1, 1}, {0, -0.3441, 1.772}, {1.402, -0.7141, 0}};
    static const Matrix kBt709 = {{1, 1, 1}, {0, -0.1873, 1.8556}, {1.5748, -0.4681, 0}};
    static const Matrix kBt2020 = {{1, 1, 1}, {0, -0.1646, 1.8814}, {1.4746, -0.5714, 0}};
    const Matrix& m = colorSpace == 1 ? kBt709 : colorSpace == 2 ? kBt2020 : kBt601;

    CscConstants c = {};
    // The scales stretch the coded range over 0..max: 8-bit limited gives 255/219 ≈ 1.164 for luma
    // and 255/224 ≈ 1.138 for chroma; full range gives 1.
    const double yScale = max / (white - black);
    const double chromaScale = max / (chromaHigh - chromaLow);
    for (int channel = 0; channel < 3; channel++) {
        c.matrix[channel][0] = static_cast<float>(m.y[channel] * yScale);
        c.matrix[channel][1] = static_cast<float>(m.cb[channel] * chromaScale);
        c.matrix[channel][2] = static_cast<float>(m.cr[channel] * chromaScale);
    }
    // Offsets are normalised like sampled texels: 8-bit limited subtracts 16/255 ≈ 0.063 from luma
    // and 128/255 ≈ 0.502 from chroma.
    const double half = (1 << n) / 2;
    c.offsets[0] = static_cast<float>(black / max);
    c.offsets[1] = static_cast<float>(half / max);
    c.offsets[2] = static_cast<float>(half / max);

    // Shift in chroma texels. Unspecified siting is treated as left-sited.
    double dx = 0;
    double dy = 0;
    switch (chromaLocation) {
    case CHROMA_LEFT:
    case CHROMA_UNSPECIFIED:
        dx = 0.5;
        break;
    case CHROMA_TOPLEFT:
        dx = 0.5;
        dy = 0.5;
        break;
    case CHROMA_TOP:
        dy = 0.5;
        break;
    case CHROMA_BOTTOMLEFT:
        dx = 0.5;
        dy = -0.5;
        break;
    case CHROMA_BOTTOM:
        dy = -0.5;
        break;
    default: // centre, and anything unknown
        break;
    }
    // Applies only along a subsampled axis. Left-sited chroma on a 1920-wide texture gives
    // 0.5/1920 ≈ 0.00026.
    c.chromaOffset[0] = geometry.subsampledX ? static_cast<float>(dx / geometry.textureWidth) : 0.0f;
    c.chromaOffset[1] = geometry.subsampledY ? static_cast<float>(dy / geometry.textureHeight) : 0.0f;
    // A padded texture clamps chroma to the last real texel: a 1080-line frame in a 1088-line
    // texture gives 1079/1088 ≈ 0.992.
    c.chromaTexMax[0] = geometry.frameWidth == geometry.textureWidth
                            ? 1.0f
                            : static_cast<float>(double(geometry.frameWidth - 1) / geometry.textureWidth);
    c.chromaTexMax[1] = geometry.frameHeight == geometry.textureHeight
                            ? 1.0f
                            : static_cast<float>(double(geometry.frameHeight - 1) / geometry.textureHeight);
    return c;
}

// AV1 8-bit and 10-bit share a profile and differ only by texture. Unlisted formats get four
// nulls.
DecodeProfile decodeProfileFor(int videoFormat)
{
    switch (videoFormat) {
    case VFMT_H264:
        return {"H264_VLD_NOFGT", "NV12", "GPU doesn't support H.264 decoding",
                "GPU doesn't support H.264 decoding to NV12 format"};
    case VFMT_HEVC:
        return {"HEVC_VLD_MAIN", "NV12", "GPU doesn't support HEVC decoding",
                "GPU doesn't support HEVC decoding to NV12 format"};
    case VFMT_HEVC_10BIT:
        return {"HEVC_VLD_MAIN10", "P010", "GPU doesn't support HEVC Main10 decoding",
                "GPU doesn't support HEVC Main10 decoding to P010 format"};
    case VFMT_HEVC_444:
        return {"HEVC_VLD_MAIN_444", "AYUV", "GPU doesn't support HEVC Main 444 8-bit decoding via D3D11VA",
                "GPU doesn't support HEVC Main 444 8-bit decoding to AYUV format"};
    case VFMT_HEVC_444_10BIT:
        return {"HEVC_VLD_MAIN10_444", "Y410",
                "GPU doesn't support HEVC Main 444 10-bit decoding via D3D11VA",
                "GPU doesn't support HEVC Main 444 10-bit decoding to Y410 format"};
    case VFMT_AV1:
        return {"AV1_VLD_PROFILE0", "NV12", "GPU doesn't support AV1 decoding",
                "GPU doesn't support AV1 decoding to NV12 format"};
    case VFMT_AV1_10BIT:
        return {"AV1_VLD_PROFILE0", "P010", "GPU doesn't support AV1 Main 10-bit decoding",
                "GPU doesn't support AV1 Main 10-bit decoding to P010 format"};
    case VFMT_AV1_444:
        return {"AV1_VLD_PROFILE1", "AYUV", "GPU doesn't support AV1 High 444 8-bit decoding",
                "GPU doesn't support AV1 High 444 8-bit decoding to AYUV format"};
    case VFMT_AV1_444_10BIT:
        return {"AV1_VLD_PROFILE1", "Y410", "GPU doesn't support AV1 High 444 10-bit decoding",
                "GPU doesn't support AV1 High 444 10-bit decoding to Y410 format"};
    default:
        return {nullptr, nullptr, nullptr, nullptr};
    }
}

bool isFormatBlockedOnDevice(uint32_t vendorId, uint32_t deviceId, int videoFormat)
{
    if (!(videoFormat & VFMT_MASK_HEVC)) {
        return false;
    }
    if (vendorId == kVendorIntel) {
        // Only the high byte of an Intel device id is compared. The 0x1900 family blocks HEVC
        // Main10 alone.
        switch (deviceId & 0xFF00) {
        case 0x0400:
        case 0x0A00:
        case 0x0D00:
        case 0x1600:
        case 0x2200:
            return true;
        case 0x1900:
            return videoFormat == VFMT_HEVC_10BIT;
        default:
            return false;
        }
    }
    if (vendorId == kVendorNvidia) {
        struct Range
        {
            uint32_t first;
            uint32_t last;
        };
        static const Range kBlocked[] = {{0x0FC0, 0x103F}, {0x1180, 0x11FF}, {0x1280, 0x12BF},
                                         {0x1340, 0x13FF}, {0x1617, 0x161A}, {0x1667, 0x1667},
                                         {0x17C0, 0x17FF}};
        // Inclusive ranges: 0x1617 is blocked, 0x1616 is not. Other vendors are never blocked.
        for (const Range& range : kBlocked) {
            if (deviceId >= range.first && deviceId <= range.last) {
                return true;
            }
        }
    }
    return false;
}

bool isIntelDriverTooOldForHevc(uint32_t vendorId, const uint16_t driverVersion[4])
{
    // Worked: c = 15, d = 4835 gives true; d = 4836 gives false; any c of 100 or more gives false.
    return vendorId == kVendorIntel && driverVersion[2] < 100 && driverVersion[3] <= 4835;
}

int dxva2Quirks(int adapterCount, uint32_t vendorId, const uint16_t driverVersion[4], int videoFormat)
{
    int quirks = 0;
    if (adapterCount > 1) {
        quirks |= DXVA2_QUIRK_MULTI_GPU;
    }
    if ((vendorId == kVendorIntel && !(videoFormat & VFMT_MASK_YUV444)) || vendorId == kVendorQualcomm) {
        quirks |= DXVA2_QUIRK_NO_VP;
    }
    // Driver version 30.0.14000.0 or later.
    const bool recentAmd = driverVersion[0] > 30 ||
                           (driverVersion[0] == 30 && (driverVersion[1] > 0 || driverVersion[2] >= 14000));
    if (vendorId == kVendorAmd && recentAmd) {
        quirks |= DXVA2_QUIRK_SET_DEST_FORMAT;
    }
    return quirks;
}

int dxva2DefaultColorSpace(int quirks)
{
    return (quirks & DXVA2_QUIRK_NO_VP) ? 0 : 1;
}

bool d3d11UsesSeparateDecodeDevice(const AdapterTraits& adapter)
{
    // Both sharing and some fence support are needed before any vendor rule applies.
    if (!adapter.extendedResourceSharing || adapter.fenceSupport == 0) {
        return false;
    }
    switch (adapter.vendorId) {
    case kVendorAmd:
        return adapter.minPrecision16BitShaders;
    case kVendorNvidia:
        // The upper 32 bits hold the first two parts, so this passes when the first part is 30 or
        // more.
        return (adapter.driverVersion >> 32) > 0x1DFFFF;
    case kVendorIntel:
    case 0x4144564E:
        return true;
    default:
        return false;
    }
}

bool d3d11BindsDecoderTextures(uint32_t vendorId, bool separateDevices)
{
    // Intel always binds directly; other vendors bind directly only with separate devices.
    return vendorId == kVendorIntel || separateDevices;
}

const char* d3d11SwapChainFormat(int videoFormat)
{
    return (videoFormat & VFMT_MASK_10BIT) ? "R10G10B10A2_UNORM" : "R8G8B8A8_UNORM";
}

bool d3d11DefersToDxva2(int mode, bool vsync, bool tearingSupported, int videoFormat,
                        bool exclusiveFullScreen)
{
    // Every condition must hold, so a 10-bit format never defers.
    return mode == 0 && !vsync && !tearingSupported && !(videoFormat & VFMT_MASK_10BIT) &&
           exclusiveFullScreen;
}

int d3d11SetupFailureKind(int adaptersWithDevice, int adaptersPassingDecoder, int videoFormat)
{
    // 1 only when some adapter made a device, none passed the decoder check, and the format is not
    // 4:4:4.
    return adaptersWithDevice > 0 && adaptersPassingDecoder == 0 && !(videoFormat & VFMT_MASK_YUV444) ? 1 : 0;
}

} // namespace Direct3DPolicy
