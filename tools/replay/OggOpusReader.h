#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Reads an Ogg Opus file (as opusenc or ffmpeg write it) into its multistream configuration and its
// audio packets. Plain data; any thread.
class OggOpusReader
{
public:
    // False, with error() set, for input that is not a single Ogg Opus stream.
    bool parse(const uint8_t* data, size_t size);

    int channelCount() const { return m_ChannelCount; }
    int streams() const { return m_Streams; }
    int coupledStreams() const { return m_CoupledStreams; }
    const uint8_t* mapping() const { return m_Mapping; }
    const std::vector<std::vector<uint8_t>>& packets() const { return m_Packets; }
    const std::string& error() const { return m_Error; }

private:
    bool readHead(const std::vector<uint8_t>& packet);

    int m_ChannelCount = 0;
    int m_Streams = 0;
    int m_CoupledStreams = 0;
    uint8_t m_Mapping[8] = {};
    std::vector<std::vector<uint8_t>> m_Packets;
    std::string m_Error;
};
