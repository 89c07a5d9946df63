/*
 * Takes one buffer holding a start code and an SPS NAL unit, removes emulation prevention from the
 * payload, parses it with H264Sps, sets VUI max_dec_frame_buffering to 1 and writes it back
 * escaped. The rewritten payload sits between the untouched start code plus header byte and the
 * untouched tail. Anything that cannot be found, parsed or rewritten is copied through with a
 * warning, and an SPS already at 1 is copied through silently.
 */
#include "H264SpsFixup.h"

#include "H264Sps.h"
#include "RbspCursor.h"

#include <SDL_log.h>

namespace {

constexpr uint8_t kNalTypeSps = 7;

// Offset just past the first 00 00 01 at or after from, or size when there is none.
size_t findStartCodeEnd(const uint8_t* data, size_t size, size_t from)
{
    for (size_t i = from; i + 3 <= size; i++) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            return i + 3;
        }
    }
    return size;
}

// Both outcomes other than a rewrite end here: a reason means SPS_FAILED with a warning, and
// nullptr means SPS_ALREADY_FIXED.
H264SpsFixup::Result copyUnchanged(const uint8_t* data, size_t size, std::vector<uint8_t>& out,
                                   const char* why)
{
    if (why != nullptr) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "%s", why);
    }
    out.assign(data, data + size);
    return why != nullptr ? H264SpsFixup::SPS_FAILED : H264SpsFixup::SPS_ALREADY_FIXED;
}

} // namespace

H264SpsFixup::Result H264SpsFixup::apply(const uint8_t* data, size_t size, std::vector<uint8_t>& out)
{
    const size_t headerOffset = findStartCodeEnd(data, size, 0);
    // For 00 00 00 01 67 ..., the scan matches at index 1 and returns 4, and 0x67 & 0x1F is 7.
    if (headerOffset >= size || (data[headerOffset] & 0x1F) != kNalTypeSps) {
        return copyUnchanged(data, size, out, "Failed to find SPS");
    }
    const size_t payloadOffset = headerOffset + 1;

    // The unit ends where the next start code begins; zero bytes before it are trailing_zero_8bits
    // or the first byte of a four-byte start code and stay with the tail.
    size_t payloadEnd = findStartCodeEnd(data, size, payloadOffset);
    payloadEnd = payloadEnd == size ? size : payloadEnd - 3;
    while (payloadEnd > payloadOffset && data[payloadEnd - 1] == 0) {
        payloadEnd--;
    }

    const size_t escapedSize = payloadEnd - payloadOffset;
    std::vector<uint8_t> rbsp(escapedSize);
    const size_t rbspSize =
        escapedSize == 0 ? 0 : unescapeRbsp(data + payloadOffset, escapedSize, rbsp.data(), rbsp.size());
    H264Sps sps;
    if (rbspSize == 0 || !H264Sps::parse(rbsp.data(), rbspSize, sps)) {
        return copyUnchanged(data, size, out, "Failed to read SPS");
    }

    if (sps.vuiParametersPresent && sps.vui.maxDecFrameBuffering == 1) {
        return copyUnchanged(data, size, out, nullptr);
    }

    sps.vuiParametersPresent = true;
    sps.vui.maxDecFrameBuffering = 1;
    // When bitstream_restriction was absent, every one of its fields must now be written, so they
    // get the values H.264 infers for absent fields, with no reordering; an existing one keeps its
    // other fields.
    if (!sps.vui.bitstreamRestriction) {
        sps.vui.bitstreamRestriction = true;
        sps.vui.motionVectorsOverPicBoundaries = true;
        sps.vui.maxBytesPerPicDenom = 2;
        sps.vui.maxBitsPerMbDenom = 1;
        sps.vui.log2MaxMvLengthHorizontal = 16;
        sps.vui.log2MaxMvLengthVertical = 16;
        sps.vui.maxNumReorderFrames = 0;
    }

    // The added VUI fields need at most 38 bits, and a changed max_dec_frame_buffering 2 more.
    std::vector<uint8_t> rewritten(rbspSize + 16);
    // A returned size of 0 is treated as a failed write below.
    const size_t rewrittenSize = sps.write(rewritten.data(), rewritten.size());
    std::vector<uint8_t> escaped(maxEscapedSize(rewrittenSize));
    const size_t newEscapedSize =
        rewrittenSize == 0 ? 0 : escapeRbsp(rewritten.data(), rewrittenSize, escaped.data(), escaped.size());
    if (newEscapedSize == 0) {
        return copyUnchanged(data, size, out, "Failed to write modified SPS");
    }

    out.clear();
    // The prefix runs from the start code through the NAL header byte; the tail is the stripped
    // zeros and any later units.
    out.reserve(payloadOffset + newEscapedSize + (size - payloadEnd));
    out.insert(out.end(), data, data + payloadOffset);
    out.insert(out.end(), escaped.begin(), escaped.begin() + static_cast<std::ptrdiff_t>(newEscapedSize));
    out.insert(out.end(), data + payloadEnd, data + size);
    return SPS_REWRITTEN;
}
