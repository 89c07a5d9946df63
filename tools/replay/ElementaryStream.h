#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A recorded elementary stream cut into frames the way the protocol core delivers them: H.264 and
// HEVC access units (Annex B) with their parameter sets in buffers of their own, AV1 temporal units
// (low-overhead OBU format) as one buffer each. Plain data; any thread.
struct ReplayBuffer
{
    int kind; // NAL_PICTURE_DATA, NAL_SPS, NAL_PPS or NAL_VPS
    std::vector<uint8_t> data;
};

struct ReplayFrame
{
    int frameType; // FRAME_KIND_P or FRAME_KIND_IDR
    std::vector<ReplayBuffer> buffers;
};

class ElementaryStream
{
public:
    enum Codec
    {
        CODEC_H264,
        CODEC_HEVC,
        CODEC_AV1,
    };

    // Splits the bytes into frames. False, with error() set, for input that is not a stream of this
    // codec (no start code, a truncated OBU, an OBU size past the end).
    bool parse(Codec codec, const uint8_t* data, size_t size);

    const std::vector<ReplayFrame>& frames() const { return m_Frames; }
    const std::string& error() const { return m_Error; }

    // "h264", "hevc" or "av1".
    static bool codecFromName(const std::string& name, Codec& codec);

private:
    bool parseAnnexB(Codec codec, const uint8_t* data, size_t size);
    bool parseObu(const uint8_t* data, size_t size);

    std::vector<ReplayFrame> m_Frames;
    std::string m_Error;
};
