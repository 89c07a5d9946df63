#include "RangeConversion.h"

namespace {

// out = round((in * scale + offset * 255) / 255) for a sample in 0..255, all in 16-bit lanes: the
// numerator stays below 65535 and x / 255 is (x + 1 + (x >> 8)) >> 8 over that span, so the loop
// vectorises to a few multiplies, shifts and adds per 8 or 16 samples.
//   luma:   16 + in * 219 / 255                 -> in * 219 + 16 * 255 + 127
//   chroma: 128 + (in - 128) * 224 / 255        -> in * 224 + 31 * 128 + 127
template <uint16_t Scale, uint16_t Bias>
inline void rescaleRow(const uint8_t* __restrict src, uint8_t* __restrict dst, int width)
{
    for (int x = 0; x < width; x++) {
        const uint16_t n = static_cast<uint16_t>(src[x] * Scale + Bias);
        dst[x] = static_cast<uint8_t>(static_cast<uint16_t>(n + 1 + (n >> 8)) >> 8);
    }
}

constexpr uint16_t kLumaScale = 219;
constexpr uint16_t kLumaBias = 16 * 255 + 127;
constexpr uint16_t kChromaScale = 224;
constexpr uint16_t kChromaBias = 31 * 128 + 127;

template <uint16_t Scale, uint16_t Bias>
void rescalePlane(const uint8_t* src, int srcPitch, uint8_t* dst, int dstPitch, int width, int height)
{
    for (int y = 0; y < height; y++) {
        rescaleRow<Scale, Bias>(src + static_cast<ptrdiff_t>(y) * srcPitch,
                                dst + static_cast<ptrdiff_t>(y) * dstPitch, width);
    }
}

} // namespace

namespace RangeConversion {

uint8_t lumaToLimited(uint8_t value)
{
    return static_cast<uint8_t>((value * 219 + 16 * 255 + 127) / 255);
}

uint8_t chromaToLimited(uint8_t value)
{
    return static_cast<uint8_t>((value * 224 + 31 * 128 + 127) / 255);
}

void lumaPlaneToLimited(const uint8_t* src, int srcPitch, uint8_t* dst, int dstPitch, int width, int height)
{
    rescalePlane<kLumaScale, kLumaBias>(src, srcPitch, dst, dstPitch, width, height);
}

void chromaPlaneToLimited(const uint8_t* src, int srcPitch, uint8_t* dst, int dstPitch, int width, int height)
{
    rescalePlane<kChromaScale, kChromaBias>(src, srcPitch, dst, dstPitch, width, height);
}

} // namespace RangeConversion
