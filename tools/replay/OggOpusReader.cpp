/*
 * Splits an Ogg byte stream into pages, rebuilds the packets of the first logical stream it meets
 * from each page's lacing values, then reads the first packet as the Opus identification header
 * and keeps every packet after the second as audio. parse clears the packet list and the error,
 * walks every page before readHead looks at the header, and leaves its reason in m_Error when it
 * returns false.
 */
#include "OggOpusReader.h"

#include <cstring>

namespace {

uint16_t le16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

} // namespace

bool OggOpusReader::readHead(const std::vector<uint8_t>& packet)
{
    // 19 bytes reach the mapping family byte at offset 18; the channel count sits at offset 9.
    if (packet.size() < 19 || memcmp(packet.data(), "OpusHead", 8) != 0) {
        m_Error = "first packet is not an OpusHead";
        return false;
    }
    m_ChannelCount = packet[9];
    const int family = packet[18];
    if (m_ChannelCount < 1 || m_ChannelCount > 8) {
        m_Error = "unsupported channel count " + std::to_string(m_ChannelCount);
        return false;
    }
    // Family 0 is one stream, coupled when stereo: 1 channel gives 1 stream and 0 coupled, 2
    // channels give 1 stream and 1 coupled, each with the identity mapping.
    if (family == 0) {
        if (m_ChannelCount > 2) {
            m_Error = "mapping family 0 with more than two channels";
            return false;
        }
        m_Streams = 1;
        m_CoupledStreams = m_ChannelCount - 1;
        for (int i = 0; i < m_ChannelCount; i++) {
            m_Mapping[i] = static_cast<uint8_t>(i);
        }
        return true;
    }
    // Other families carry the stream count, the coupled count and one mapping byte per channel
    // from offset 19, so 6 channels need at least 27 bytes.
    if (packet.size() < 21 + static_cast<size_t>(m_ChannelCount)) {
        m_Error = "OpusHead too short for its channel mapping";
        return false;
    }
    m_Streams = packet[19];
    m_CoupledStreams = packet[20];
    if (m_Streams < 1 || m_CoupledStreams > m_Streams || m_Streams + m_CoupledStreams > 255) {
        m_Error = "invalid stream counts in OpusHead";
        return false;
    }
    memcpy(m_Mapping, packet.data() + 21, static_cast<size_t>(m_ChannelCount));
    return true;
}

bool OggOpusReader::parse(const uint8_t* data, size_t size)
{
    m_Packets.clear();
    m_Error.clear();

    std::vector<std::vector<uint8_t>> packets;
    std::vector<uint8_t> partial;
    bool haveSerial = false;
    uint32_t serial = 0;
    size_t pos = 0;
    while (pos < size) {
        // Every page starts with a 27-byte fixed header whose byte 26 counts the lacing bytes that
        // follow it.
        if (size - pos < 27 || memcmp(data + pos, "OggS", 4) != 0) {
            m_Error = "bad Ogg page at offset " + std::to_string(pos);
            return false;
        }
        const uint8_t* page = data + pos;
        // The serial number is the 32-bit little-endian value at offset 14, put together from two
        // halves.
        const uint32_t pageSerial = static_cast<uint32_t>(le16(page + 14) | (le16(page + 16) << 16));
        const size_t segments = page[26];
        if (size - pos < 27 + segments) {
            m_Error = "truncated Ogg segment table";
            return false;
        }
        size_t bodySize = 0;
        for (size_t i = 0; i < segments; i++) {
            bodySize += page[27 + i];
        }
        // Written as a subtraction from what remains, which the check above keeps at least 27 +
        // segments, so the sum cannot wrap.
        if (size - pos - 27 - segments < bodySize) {
            m_Error = "truncated Ogg page body";
            return false;
        }
        // The first page's serial chooses the stream; pages with any other serial are stepped over
        // without being read.
        if (!haveSerial) {
            serial = pageSerial;
            haveSerial = true;
        }
        const uint8_t* body = page + 27 + segments;
        if (pageSerial == serial) {
            size_t offset = 0;
            for (size_t i = 0; i < segments; i++) {
                const size_t length = page[27 + i];
                partial.insert(partial.end(), body + offset, body + offset + length);
                offset += length;
                // A lacing value below 255 ends a packet, and 255 continues it, across pages too,
                // since partial outlives the page loop: a 510-byte packet is laced 255, 255, 0.
                if (length < 255) {
                    packets.push_back(std::move(partial));
                    partial.clear();
                }
            }
        }
        pos += 27 + segments + bodySize;
    }

    // The tags packet is required as well; an error readHead set is kept rather than replaced.
    if (packets.size() < 2 || !readHead(packets[0])) {
        if (m_Error.empty()) {
            m_Error = "no Opus header";
        }
        return false;
    }
    // packets[1] is OpusTags.
    m_Packets.assign(packets.begin() + 2, packets.end());
    return true;
}
