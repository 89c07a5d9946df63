#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Rewrites H.264 sequence parameter sets for renderers that cannot invalidate reference frames: the
// decoder is told it may keep only one frame buffered and reorder none, so each frame is output as
// soon as it is decoded. Any thread; no shared state.
class H264SpsFixup
{
public:
    enum Result
    {
        SPS_REWRITTEN,
        SPS_ALREADY_FIXED,
        SPS_FAILED, // a warning was logged; out holds the buffer unchanged
    };

    // data is one NAL_SPS buffer: a start code, the SPS NAL unit, possibly trailing bytes. out is
    // replaced by the buffer to decode, sized exactly; it never needs a fixed reserve.
    static Result apply(const uint8_t* data, size_t size, std::vector<uint8_t>& out);
};
