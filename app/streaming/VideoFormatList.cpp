/*
 * Keeps an ordered list of single-bit video formats that set-up code narrows with bit masks:
 * dropFormats removes entries, moveFormatsToEnd demotes them, and formatsSupportedByHost turns a
 * host's codec-mode mask into format bits through a lookup table. allFormats is the union that the
 * other queries mask against.
 */
#include "VideoFormatList.h"

#include <StreamProtocol.h>

#include <algorithm>

namespace {

struct CodecModeFormat
{
    uint32_t codecMode;
    int format;
};

// How a host announces each format in its codec-mode mask.
const CodecModeFormat kCodecModeFormats[] = {
    {SCM_H264, VFMT_H264},         {SCM_H264_444, VFMT_H264_444},
    {SCM_HEVC, VFMT_HEVC},         {SCM_HEVC_MAIN10, VFMT_HEVC_10BIT},
    {SCM_HEVC_444, VFMT_HEVC_444}, {SCM_HEVC_444_10BIT, VFMT_HEVC_444_10BIT},
    {SCM_AV1_MAIN8, VFMT_AV1},     {SCM_AV1_MAIN10, VFMT_AV1_10BIT},
    {SCM_AV1_444, VFMT_AV1_444},   {SCM_AV1_444_10BIT, VFMT_AV1_444_10BIT},
};

} // namespace

void VideoFormatList::dropFormats(int mask)
{
    m_Formats.removeIf([mask](int format) { return (format & mask) != 0; });
}

void VideoFormatList::moveFormatsToEnd(int mask)
{
    // stable_partition puts entries sharing no bit with the mask first, and both groups keep their
    // order: {A, B, C} with B masked becomes {A, C, B}.
    std::stable_partition(m_Formats.begin(), m_Formats.end(),
                          [mask](int format) { return (format & mask) == 0; });
}

int VideoFormatList::formatsSupportedByHost(uint32_t codecModes) const
{
    int formats = 0;
    for (const CodecModeFormat& entry : kCodecModeFormats) {
        if (codecModes & entry.codecMode) {
            formats |= entry.format;
        }
    }
    // Only formats still in the list survive: with the list {HEVC, H264} and a host announcing
    // H.264 and AV1, the result is just VFMT_H264.
    return formats & allFormats();
}

int VideoFormatList::allFormats() const
{
    int all = 0;
    for (int format : m_Formats) {
        all |= format;
    }
    return all;
}
