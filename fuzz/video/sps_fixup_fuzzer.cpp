// The H.264 SPS reader, writer and fix-up against hostile input: nothing is read or written past a
// buffer, and whatever the reader accepts is written back and read again unchanged.

#include <streaming/video/H264Sps.h>
#include <streaming/video/H264SpsFixup.h>
#include <streaming/video/RbspCursor.h>

#include <SDL_log.h>

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Rejections are logged once per input; at fuzzing rates the log would dominate.
    static const bool quiet = (SDL_LogSetAllPriority(SDL_LOG_PRIORITY_CRITICAL), true);
    (void)quiet;
    // As a NAL_SPS buffer from the network.
    std::vector<uint8_t> fixed;
    H264SpsFixup::apply(data, size, fixed);

    // As an RBSP: a parsed SPS must survive a write and a second read bit for bit.
    H264Sps sps;
    if (size > 0 && H264Sps::parse(data, size, sps)) {
        std::vector<uint8_t> written(H264Sps::maxRbspSize);
        const size_t length = sps.write(written.data(), written.size());
        if (length == 0) {
            abort();
        }
        H264Sps again;
        if (!H264Sps::parse(written.data(), length, again)) {
            abort();
        }
        std::vector<uint8_t> rewritten(length);
        if (again.write(rewritten.data(), rewritten.size()) != length ||
            memcmp(rewritten.data(), written.data(), length) != 0) {
            abort();
        }
        // Every buffer too small by any amount is refused, never overrun (exact-size heap blocks).
        for (size_t capacity : {size_t{0}, size_t{1}, length / 2, length - 1}) {
            std::vector<uint8_t> tooSmall(capacity);
            if (sps.write(tooSmall.data(), tooSmall.size()) != 0) {
                abort();
            }
        }
    }

    // Emulation prevention both ways, into exact-size buffers.
    std::vector<uint8_t> escaped(maxEscapedSize(size));
    const size_t escapedSize = escapeRbsp(data, size, escaped.data(), escaped.size());
    std::vector<uint8_t> unescaped(escapedSize);
    if (size > 0 && (escapedSize == 0 ||
                     unescapeRbsp(escaped.data(), escapedSize, unescaped.data(), unescaped.size()) < size)) {
        abort();
    }
    std::vector<uint8_t> half(size / 2);
    unescapeRbsp(data, size, half.data(), half.size());
    return 0;
}
