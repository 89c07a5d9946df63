/*
 * Turns a raw H.264 or HEVC Annex B stream, or an AV1 stream of sized OBUs, into the ReplayFrame
 * list in m_Frames, setting m_Error on failure. For Annex B, splitNalUnits finds units by their
 * start codes, and parseAnnexB reads each unit header to find picture boundaries, giving parameter
 * sets buffers of their own. For AV1, parseObu walks the OBUs with a bounded ByteCursor and cuts
 * frames at temporal delimiters.
 */
#include "ElementaryStream.h"

#include <StreamProtocol.h>

namespace {

// A bounded view of the input: every read checks what remains.
class ByteCursor
{
public:
    // Does not own the data; a failed read or skip leaves the position where it was.
    ByteCursor(const uint8_t* data, size_t size) : m_Data(data), m_Size(size) {}

    size_t position() const { return m_Pos; }
    size_t remaining() const { return m_Size - m_Pos; }
    bool readByte(uint8_t& value)
    {
        if (remaining() < 1) {
            return false;
        }
        value = m_Data[m_Pos++];
        return true;
    }
    bool skip(size_t count)
    {
        if (remaining() < count) {
            return false;
        }
        m_Pos += count;
        return true;
    }
    // AV1 leb128, at most 8 bytes and 32 bits of value.
    bool readLeb128(uint64_t& value)
    {
        // Seven value bits per byte, low group first, while the top bit says more follow: E5 8E 26
        // gives 0x65 + (0x0E << 7) + (0x26 << 14) = 624485. Eight continued bytes or a value over
        // UINT32_MAX fail.
        value = 0;
        for (int i = 0; i < 8; i++) {
            uint8_t byte;
            if (!readByte(byte)) {
                return false;
            }
            value |= static_cast<uint64_t>(byte & 0x7F) << (i * 7);
            if (!(byte & 0x80)) {
                return value <= UINT32_MAX;
            }
        }
        return false;
    }

private:
    const uint8_t* m_Data;
    size_t m_Size;
    size_t m_Pos = 0;
};

struct NalUnit
{
    size_t start;  // first byte of the start code
    size_t header; // first byte after the start code
    size_t end;    // one past the last byte (next start code or end of input)
};

// Takes one zero before each 00 00 01 as part of a four-byte start code: 00 00 00 01 67 matches at
// offset 1, giving start 0 and header 4. Each unit ends where the next starts; bytes before the
// first start code are dropped.
std::vector<NalUnit> splitNalUnits(const uint8_t* data, size_t size)
{
    std::vector<NalUnit> units;
    size_t i = 0;
    while (i + 3 <= size) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            const size_t start = (i > 0 && data[i - 1] == 0) ? i - 1 : i;
            if (!units.empty()) {
                units.back().end = start;
            }
            units.push_back({start, i + 3, size});
            i += 3;
        } else {
            i++;
        }
    }
    return units;
}

// H.264 uses 7 and 8 for SPS and PPS; any other codec gets HEVC numbering, 32 to 34.
int parameterSetKind(ElementaryStream::Codec codec, int type)
{
    if (codec == ElementaryStream::CODEC_H264) {
        return type == 7 ? NAL_SPS : type == 8 ? NAL_PPS : -1;
    }
    return type == 32 ? NAL_VPS : type == 33 ? NAL_SPS : type == 34 ? NAL_PPS : -1;
}

} // namespace

bool ElementaryStream::codecFromName(const std::string& name, Codec& codec)
{
    if (name == "h264") {
        codec = CODEC_H264;
    } else if (name == "hevc") {
        codec = CODEC_HEVC;
    } else if (name == "av1") {
        codec = CODEC_AV1;
    } else {
        return false;
    }
    return true;
}

// Clearing first makes a second call replace the earlier frames rather than add to them.
bool ElementaryStream::parse(Codec codec, const uint8_t* data, size_t size)
{
    m_Frames.clear();
    m_Error.clear();
    return codec == CODEC_AV1 ? parseObu(data, size) : parseAnnexB(codec, data, size);
}

bool ElementaryStream::parseAnnexB(Codec codec, const uint8_t* data, size_t size)
{
    const std::vector<NalUnit> units = splitNalUnits(data, size);
    if (units.empty()) {
        m_Error = "no start code found";
        return false;
    }

    ReplayFrame frame{FRAME_KIND_P, {}};
    bool frameHasSlice = false;
    auto finishFrame = [&] {
        if (!frame.buffers.empty()) {
            m_Frames.push_back(std::move(frame));
        }
        frame = ReplayFrame{FRAME_KIND_P, {}};
        frameHasSlice = false;
    };

    for (const NalUnit& unit : units) {
        const size_t headerSize = codec == CODEC_H264 ? 1 : 2;
        // This also ensures that the byte after the header, read for startsPicture, exists.
        if (unit.end - unit.header < headerSize + 1) {
            continue; // too short to carry anything but padding
        }
        const uint8_t first = data[unit.header];
        // 0x67 gives H.264 type 7, an SPS; 0x40 gives HEVC type 32, a VPS.
        const int type = codec == CODEC_H264 ? (first & 0x1F) : ((first >> 1) & 0x3F);
        const bool isSlice = codec == CODEC_H264 ? (type == 1 || type == 5) : (type < 32);
        const bool isIdrSlice = codec == CODEC_H264 ? type == 5 : (type >= 16 && type <= 23);
        // first_mb_in_slice == 0 or first_slice_segment_in_pic_flag: the first bit after the header.
        const bool startsPicture = isSlice && (data[unit.header + headerSize] & 0x80) != 0;
        const bool startsAccessUnit = codec == CODEC_H264
                                          ? (type >= 6 && type <= 9) || (type >= 14 && type <= 18)
                                          : (type >= 32 && type <= 35) || type == 39 ||
                                                (type >= 41 && type <= 44) || (type >= 48 && type <= 55);

        // Nothing is cut before a slice is seen, so parameter sets and SEI ahead of the first
        // slice stay with it.
        if (frameHasSlice && (startsPicture || startsAccessUnit)) {
            finishFrame();
        }

        const int kind = parameterSetKind(codec, type);
        // Only a parameter set that opens the frame marks it IDR, not one that comes after picture
        // data.
        if (frame.buffers.empty() && kind != -1) {
            frame.frameType = FRAME_KIND_IDR;
        }
        if (isIdrSlice) {
            frame.frameType = FRAME_KIND_IDR;
        }

        // Parameter sets travel in buffers of their own; everything else joins the picture data.
        if (kind != -1 || frame.buffers.empty() || frame.buffers.back().kind != NAL_PICTURE_DATA) {
            // An SPS, PPS, SEI and slice in a row give three buffers, the last holding both the
            // SEI and the slice.
            frame.buffers.push_back({kind != -1 ? kind : NAL_PICTURE_DATA, {}});
        }
        std::vector<uint8_t>& out = frame.buffers.back().data;
        // Every unit gets a four-byte start code, as the host sends them.
        static const uint8_t kStartCode[] = {0, 0, 0, 1};
        // A three-byte start code in the input comes out as four bytes.
        out.insert(out.end(), kStartCode, kStartCode + 4);
        out.insert(out.end(), data + unit.header, data + unit.end);
        frameHasSlice = frameHasSlice || isSlice;
    }
    finishFrame();

    if (m_Frames.empty()) {
        m_Error = "no frames found";
        return false;
    }
    return true;
}

// Only OBUs with their own size field are accepted, because the size is what locates the next OBU.
bool ElementaryStream::parseObu(const uint8_t* data, size_t size)
{
    constexpr int kObuSequenceHeader = 1;
    constexpr int kObuTemporalDelimiter = 2;

    ByteCursor cursor(data, size);
    ReplayFrame frame{FRAME_KIND_P, {}};
    // Frames are contiguous input ranges, each copied whole into a single picture data buffer.
    size_t frameStart = 0;
    auto finishFrame = [&](size_t end) {
        if (end > frameStart) {
            frame.buffers.push_back({NAL_PICTURE_DATA, std::vector<uint8_t>(data + frameStart, data + end)});
            m_Frames.push_back(std::move(frame));
        }
        frame = ReplayFrame{FRAME_KIND_P, {}};
        frameStart = end;
    };

    while (cursor.remaining() > 0) {
        const size_t obuStart = cursor.position();
        uint8_t header;
        cursor.readByte(header);
        if (header & 0x80) {
            m_Error = "OBU forbidden bit set at offset " + std::to_string(obuStart);
            return false;
        }
        const int type = (header >> 3) & 0x0F;
        if ((header & 0x04) && !cursor.skip(1)) {
            m_Error = "truncated OBU extension header";
            return false;
        }
        if (!(header & 0x02)) {
            m_Error = "OBU without a size field at offset " + std::to_string(obuStart);
            return false;
        }
        uint64_t obuSize;
        if (!cursor.readLeb128(obuSize) || !cursor.skip(obuSize)) {
            m_Error = "OBU size runs past the end at offset " + std::to_string(obuStart);
            return false;
        }
        // The delimiter closes the frame before it and opens the next; a delimiter at frameStart
        // has nothing to close.
        if (type == kObuTemporalDelimiter && obuStart > frameStart) {
            finishFrame(obuStart);
        }
        // Marks whichever frame the sequence header falls in.
        if (type == kObuSequenceHeader) {
            frame.frameType = FRAME_KIND_IDR;
        }
    }
    finishFrame(size);

    if (m_Frames.empty()) {
        m_Error = "no frames found";
        return false;
    }
    return true;
}
