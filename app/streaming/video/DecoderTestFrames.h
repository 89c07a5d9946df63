#pragma once

#include <cstddef>
#include <cstdint>

// The built-in test frames: one complete single-frame bitstream per video format, decoded once to
// prove that a decoder and renderer combination works before a stream starts.
class DecoderTestFrames
{
public:
    struct Frame
    {
        const uint8_t* data;
        size_t size;
    };

    // {nullptr, 0} for a format without a test frame.
    static Frame forFormat(int videoFormat);
};
