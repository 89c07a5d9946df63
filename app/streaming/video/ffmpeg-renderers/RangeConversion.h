#pragma once

#include <cstddef>
#include <cstdint>

// Full-range 8-bit YUV to limited (studio) range, rounded to nearest: luma 0..255 to 16..235, chroma
// 0..255 around 128 to 16..240. A picture in full range whose matrix the renderer only knows in limited
// range (SDL's BT.709 mode) is shown with the right colours by rescaling its planes on upload, which
// costs about a copy, instead of converting the whole picture to RGB on the CPU.
namespace RangeConversion {

// The reference for one sample, in plain arithmetic.
uint8_t lumaToLimited(uint8_t value);
uint8_t chromaToLimited(uint8_t value);

// A plane of `width` x `height` samples, rows `srcPitch` and `dstPitch` bytes apart.
void lumaPlaneToLimited(const uint8_t* src, int srcPitch, uint8_t* dst, int dstPitch, int width, int height);
void chromaPlaneToLimited(const uint8_t* src, int srcPitch, uint8_t* dst, int dstPitch, int width,
                          int height);

} // namespace RangeConversion
