#pragma once

#include <cstdint>

// The decisions of the Direct3D 11 and Direct3D 9 (DXVA2) renderers that do not need Direct3D: colour
// conversion constants, decoder profiles, the HEVC block list, device and fallback choices. Those
// renderers only exist on Windows (DecoderSelector reports them unavailable elsewhere); keeping their
// rules here lets every platform build and test them. Pure functions, any thread.
namespace Direct3DPolicy {

constexpr uint32_t kVendorAmd = 0x1002;
constexpr uint32_t kVendorIntel = 0x8086;
constexpr uint32_t kVendorNvidia = 0x10DE;
constexpr uint32_t kVendorQualcomm = 0x4D4F4351;

// Colour conversion constants of the YUV-to-RGB pixel shaders, laid out as the shaders' 80-byte
// constant buffer: row r of matrix produces output channel r (R, G, B) from (Y, Cb, Cr) once offsets
// are subtracted; chromaOffset is added to chroma texture coordinates, clamped to chromaTexMax.
struct CscConstants
{
    float matrix[3][4]; // 16-byte registers, the fourth float unused
    float offsets[4];
    float chromaOffset[2];
    float chromaTexMax[2];
};
static_assert(sizeof(CscConstants) == 80, "the shaders' constant buffer is 80 bytes");

// FFmpeg's AVChromaLocation values, repeated so that this module needs no FFmpeg.
enum ChromaLocation
{
    CHROMA_UNSPECIFIED = 0,
    CHROMA_LEFT = 1,
    CHROMA_CENTER = 2,
    CHROMA_TOPLEFT = 3,
    CHROMA_TOP = 4,
    CHROMA_BOTTOMLEFT = 5,
    CHROMA_BOTTOM = 6,
};

struct FrameGeometry
{
    int frameWidth;
    int frameHeight;
    int textureWidth;
    int textureHeight;
    bool subsampledX; // chroma has half the luma's width
    bool subsampledY;
};

// colorSpace is a COLORSPACE_* value (0 BT.601 and anything unknown, 1 BT.709, 2 BT.2020); bitDepth the
// component depth of the frame (8 when unknown).
CscConstants cscConstants(int colorSpace, bool fullRange, int bitDepth, int chromaLocation,
                          const FrameGeometry& geometry);

// The Direct3D 11 decoder profile and output texture of one video format. Formats without a row (H.264
// 4:4:4) have profile == nullptr and fail.
struct DecodeProfile
{
    const char* profile;
    const char* textureFormat;
    const char* profileMissingText; // logged when the profile check fails
    const char* formatMissingText;  // logged when the texture format is unsupported
};
DecodeProfile decodeProfileFor(int videoFormat);

// The HEVC block list both Direct3D renderers share, by PCI vendor and device id.
bool isFormatBlockedOnDevice(uint32_t vendorId, uint32_t deviceId, int videoFormat);
// DXVA2 also blocks HEVC on old Intel drivers (version parts a.b.c.d; c below 100 and d up to 4835).
bool isIntelDriverTooOldForHevc(uint32_t vendorId, const uint16_t driverVersion[4]);

// DXVA2 quirk bits.
enum
{
    DXVA2_QUIRK_NO_VP = 0x1,
    DXVA2_QUIRK_SET_DEST_FORMAT = 0x2,
    DXVA2_QUIRK_MULTI_GPU = 0x8,
};
int dxva2Quirks(int adapterCount, uint32_t vendorId, const uint16_t driverVersion[4], int videoFormat);
// COLORSPACE_REC_601 when the stretch copy is used (no video processor), else COLORSPACE_REC_709.
int dxva2DefaultColorSpace(int quirks);

// Whether Direct3D 11 decodes on a device of its own beside the render device, when not overridden.
struct AdapterTraits
{
    uint32_t vendorId;
    uint64_t driverVersion; // the user-mode driver version, most significant part first
    bool extendedResourceSharing;
    int fenceSupport;              // 0 none, 1 non-monitored, 2 monitored
    bool minPrecision16BitShaders; // 16-bit minimum-precision pixel shaders
};
bool d3d11UsesSeparateDecodeDevice(const AdapterTraits& adapter);
// Bind the decoder's textures to the shaders directly (true) or copy each frame first (false).
bool d3d11BindsDecoderTextures(uint32_t vendorId, bool separateDevices);
// The swap chain's format: "R10G10B10A2_UNORM" for 10-bit formats, else "R8G8B8A8_UNORM".
const char* d3d11SwapChainFormat(int videoFormat);
// Mode 0 gives way to DXVA2 for exclusive full screen without tearing support in 8-bit.
bool d3d11DefersToDxva2(int mode, bool vsync, bool tearingSupported, int videoFormat,
                        bool exclusiveFullScreen);
// The failure reason after a failed set-up (1: no adapter can decode this codec, skip its hardware).
int d3d11SetupFailureKind(int adaptersWithDevice, int adaptersPassingDecoder, int videoFormat);

} // namespace Direct3DPolicy
