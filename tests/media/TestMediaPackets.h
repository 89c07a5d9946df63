// Builds host-style video and audio datagrams for the in-process receiver tests, with parity from
// Intel ISA-L (an encoder independent of the client's codec), and records what the receivers do.
#pragma once

#include <protocol/ConnectionState.h>
#include <protocol/VideoReceiverTypes.h>

#include <isa-l/erasure_code.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace media {

using Bytes = std::vector<uint8_t>;

// Writes the value least significant byte first, so 0x12345678 becomes 78 56 34 12.
inline void putLe32(uint8_t* out, uint32_t value)
{
    for (int i = 0; i < 4; i++) {
        out[i] = (uint8_t)(value >> (8 * i));
    }
}

// Writes the value most significant byte first, the order used for the RTP sequence number.
inline void putBe16(uint8_t* out, uint16_t value)
{
    out[0] = (uint8_t)(value >> 8);
    out[1] = (uint8_t)value;
}

// Big-endian counterpart of putLe32, used for the RTP timestamp and the value after it.
inline void putBe32(uint8_t* out, uint32_t value)
{
    for (int i = 0; i < 4; i++) {
        out[i] = (uint8_t)(value >> (24 - 8 * i));
    }
}

// Finds the inverse by trying each of the 255 nonzero elements with ISA-L's gf_mul; a == 0 has no
// inverse, so the loop finds nothing and 0 is returned.
inline uint8_t gfInv(uint8_t a)
{
    for (int b = 1; b < 256; b++) {
        if (gf_mul(a, (unsigned char)b) == 1) {
            return (uint8_t)b;
        }
    }
    return 0;
}

// ISA-L's parity of equal-sized shards under the given ps x ds matrix.
inline std::vector<Bytes> parityOf(const std::vector<Bytes>& shards, const std::vector<uint8_t>& matrix,
                                   int ps)
{
    // All shards must have the first shard's size; with no shards the size is 0.
    int ds = (int)shards.size();
    size_t size = shards.empty() ? 0 : shards[0].size();
    // ec_init_tables expands each of the ds * ps coefficients into 32 bytes of lookup table.
    std::vector<uint8_t> tables((size_t)32 * ds * ps);
    // The matrix holds ps rows of ds coefficients, one row per parity shard, in row order.
    ec_init_tables(ds, ps, const_cast<uint8_t*>(matrix.data()), tables.data());
    std::vector<Bytes> parity((size_t)ps, Bytes(size));
    std::vector<uint8_t*> in;
    std::vector<uint8_t*> out;
    for (const Bytes& s : shards) {
        in.push_back(const_cast<uint8_t*>(s.data()));
    }
    for (Bytes& p : parity) {
        out.push_back(p.data());
    }
    // Each output byte at offset k is the GF(2^8) sum of matrix[row][j] times byte k of data shard
    // j.
    ec_encode_data((int)size, ds, ps, tables.data(), in.data(), out.data());
    return parity;
}

// One outgoing datagram, with the FEC block it belongs to and its place in that block.
struct VideoDatagram
{
    Bytes data;
    int block;
    bool parity;
    int index; // data shard index, or parity index
};

// A host sending video: cuts a frame's bytes into packets of packetSize - 16 payload bytes (the frame
// header first), in FEC blocks with Cauchy parity.
class TestVideoHost
{
public:
    // packetSize covers the 16-byte video header plus payload; extension selects a 16-byte RTP
    // header instead of 12.
    explicit TestVideoHost(int packetSize, bool extension = true)
        : m_PacketSize(packetSize), m_Extension(extension)
    {
    }

    int payloadPerPacket() const { return m_PacketSize - 16; }

    // header: the frame header bytes (8 for the short form); pass an empty one for no header.
    std::vector<VideoDatagram> frame(uint32_t frameIndex, const Bytes& header, const Bytes& picture,
                                     int percentage, int blocks = 1, uint8_t extraFlags = 0)
    {
        Bytes body = header;
        body.insert(body.end(), picture.begin(), picture.end());
        size_t size = (size_t)payloadPerPacket();
        // Rounds up and sends at least one packet, even for an empty body; with packetSize 1392, a
        // 3000-byte body needs ceil(3000 / 1376) = 3 packets.
        int count = (int)std::max<size_t>(1, (body.size() + size - 1) / size);
        std::vector<int> perBlock;
        for (int b = 0; b < blocks; b++) {
            // Spreads packets evenly, giving earlier blocks the remainder: 10 packets over 3
            // blocks gives 4, 3, 3.
            perBlock.push_back(count / blocks + (b < count % blocks ? 1 : 0));
        }
        std::vector<VideoDatagram> out;
        size_t position = 0;
        int rtpLength = m_Extension ? 16 : 12;
        // Parity is computed over shards padded to this length, which already covers a data packet
        // with a 16-byte RTP header (16 + packetSize).
        size_t shardSize = (size_t)m_PacketSize + 16;
        for (int b = 0; b < blocks; b++) {
            int ds = perBlock[(size_t)b];
            // Parity count rounds up: 10 data at 20% gives (200 + 99) / 100 = 2, and 3 data gives
            // 1.
            int ps = (ds * percentage + 99) / 100;
            // The high nibble packs (blocks - 1) above the block number: 3 blocks, block 1 gives
            // ((2 << 2) | 1) << 4 = 0x90.
            uint8_t blockByte = (uint8_t)((((blocks - 1) << 2) | b) << 4);
            uint16_t base = m_Sequence;
            std::vector<Bytes> shards;
            for (int i = 0; i < ds; i++) {
                Bytes packet((size_t)rtpLength + 16 + size, 0);
                writeRtp(packet.data(), (uint16_t)(base + i), frameIndex);
                uint8_t* v = packet.data() + rtpLength;
                // The packet index sits above the low byte and wraps at 24 bits (see the mask
                // below).
                putLe32(v, m_PacketIndex << 8);
                putLe32(v + 4, frameIndex);
                // Bit 0x01 is set on every data packet, 0x04 only on the block's first and 0x02
                // only on its last; a one-packet block gets 0x07.
                v[8] = (uint8_t)(0x01 | (i == 0 ? 0x04 : 0) | (i == ds - 1 ? 0x02 : 0));
                v[9] = extraFlags;
                v[10] = 0x10;
                v[11] = blockByte;
                // Bits 22 and up hold the data count, bits 12 to 21 the shard index, bits 4 to 11
                // the percentage; 10 data, shard 3, 20% gives (10 << 22) | (3 << 12) | (20 << 4).
                putLe32(v + 12, ((uint32_t)ds << 22) | ((uint32_t)i << 12) | ((uint32_t)percentage << 4));
                // Once the body runs out, n is 0 and the remaining packets keep their zero-filled
                // payload.
                size_t n = std::min(size, body.size() > position ? body.size() - position : 0);
                memcpy(packet.data() + rtpLength + 16, body.data() + position, n);
                position += n;
                m_PacketIndex = (m_PacketIndex + 1) & 0xFFFFFF;
                shards.push_back(packet);
                out.push_back({packet, b, false, i});
            }
            if (ps > 0) {
                // Only the parity sees the padding; the data datagrams already queued keep their
                // unpadded length.
                std::vector<Bytes> padded = shards;
                for (Bytes& s : padded) {
                    s.resize(shardSize, 0);
                }
                std::vector<uint8_t> matrix;
                for (int i = 0; i < ps; i++) {
                    for (int j = 0; j < ds; j++) {
                        // Cauchy entry 1 / ((ps + j) XOR i): since i < ps <= ps + j the XOR is
                        // never zero, so each entry has an inverse while ds + ps stays within 256.
                        matrix.push_back(gfInv((uint8_t)((ps + j) ^ i)));
                    }
                }
                std::vector<Bytes> parity = parityOf(padded, matrix, ps);
                for (int j = 0; j < ps; j++) {
                    Bytes& p = parity[(size_t)j];
                    // The RTP header and some video header fields are written over the parity
                    // bytes; the packet-index and flag fields keep their encoded parity values.
                    writeRtp(p.data(), (uint16_t)(base + ds + j), frameIndex);
                    uint8_t* v = p.data() + rtpLength;
                    putLe32(v + 4, frameIndex);
                    v[10] = 0x10;
                    v[11] = blockByte;
                    putLe32(v + 12,
                            ((uint32_t)ds << 22) | ((uint32_t)(ds + j) << 12) | ((uint32_t)percentage << 4));
                    out.push_back({p, b, true, j});
                }
            }
            // The next block starts after this block's data and parity sequence numbers, wrapping
            // at 16 bits.
            m_Sequence = (uint16_t)(base + ds + ps);
        }
        return out;
    }

    // Byte 0 is 1, byte 3 the frame type, bytes 4 and 5 the last-payload length little-endian, the
    // rest zero.
    static Bytes shortHeader(uint8_t frameType, uint16_t lastPayloadLength = 0)
    {
        return Bytes{1, 0, 0, frameType, (uint8_t)lastPayloadLength, (uint8_t)(lastPayloadLength >> 8), 0, 0};
    }

    void setSequence(uint16_t sequence) { m_Sequence = sequence; }

private:
    void writeRtp(uint8_t* out, uint16_t sequence, uint32_t frameIndex)
    {
        // 0x80 is RTP version 2; 0x90 also sets the extension bit that matches the 4 zero bytes
        // below.
        out[0] = m_Extension ? 0x90 : 0x80;
        out[1] = 0;
        putBe16(out + 2, sequence);
        // The timestamp advances 1500 per frame index and wraps at 32 bits.
        putBe32(out + 4, frameIndex * 1500);
        putBe32(out + 8, 0x5EED0001);
        if (m_Extension) {
            memset(out + 12, 0, 4);
        }
    }

    int m_PacketSize;
    bool m_Extension;
    // The first frame's packets start at sequence 100 unless setSequence changes it.
    uint16_t m_Sequence = 100;
    uint32_t m_PacketIndex = 0;
};

// Records the receiver's requests and the frames it delivers.
class RecordingControl : public VideoControl
{
public:
    // Each callback takes the lock because the receiver may call in from a thread other than the
    // test's.
    void requestIdr() override
    {
        std::lock_guard<std::mutex> guard(lock);
        idrRequests++;
    }
    void requestInvalidation(uint32_t endFrame) override
    {
        std::lock_guard<std::mutex> guard(lock);
        invalidations.push_back(endFrame);
    }
    bool acknowledgeLtr(uint32_t frame) override
    {
        std::lock_guard<std::mutex> guard(lock);
        ltrAcknowledgements.push_back(frame);
        // The returned flag lets a test act as if the host's LTR list were full.
        return ltrListHasRoom;
    }
    void submitFecStatus(const uint8_t record[21]) override
    {
        std::lock_guard<std::mutex> guard(lock);
        // Keeps a copy of the 21-byte record, since the caller's buffer is not held.
        fecStatus.emplace_back(record, record + 21);
    }
    void linkStatusChanged(int status) override
    {
        std::lock_guard<std::mutex> guard(lock);
        linkStatus.push_back(status);
    }
    void frameSeen(uint32_t) override {}
    void frameDelivered(uint32_t frame) override
    {
        std::lock_guard<std::mutex> guard(lock);
        delivered.push_back(frame);
    }
    bool hdrActive() override { return false; }

    // Guards every recorded field below.
    std::mutex lock;
    int idrRequests = 0;
    std::vector<uint32_t> invalidations;
    std::vector<uint32_t> ltrAcknowledgements;
    bool ltrListHasRoom = true;
    std::vector<Bytes> fecStatus;
    std::vector<int> linkStatus;
    std::vector<uint32_t> delivered;
};

// The core's log lines, formatted, for the tests to search.
class LogCapture
{
public:
    // Only one capture can be live: the static slot holds the latest, and every other connection
    // callback is zeroed, so only logLine is set.
    LogCapture()
    {
        instance() = this;
        memset(&g_connection.callbacks, 0, sizeof(g_connection.callbacks));
        g_connection.callbacks.logLine = &LogCapture::log;
    }
    ~LogCapture()
    {
        // Unhooks the callback before clearing the slot, so no log call reaches a destroyed
        // capture.
        g_connection.callbacks.logLine = nullptr;
        instance() = nullptr;
    }

    bool contains(const std::string& text)
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        for (const std::string& line : m_Lines) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    int count(const std::string& text)
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        int n = 0;
        for (const std::string& line : m_Lines) {
            n += line.find(text) != std::string::npos ? 1 : 0;
        }
        return n;
    }

    std::string all()
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        std::string text;
        for (const std::string& line : m_Lines) {
            text += line;
            // Adds a newline only when the line did not already end with one.
            if (text.empty() || text.back() != '\n') {
                text += '\n';
            }
        }
        return text;
    }

private:
    static LogCapture*& instance()
    {
        static LogCapture* current = nullptr;
        return current;
    }

    static void log(const char* format, ...)
    {
        // vsnprintf truncates longer lines to 1023 characters.
        char text[1024];
        va_list args;
        va_start(args, format);
        vsnprintf(text, sizeof(text), format, args);
        va_end(args);
        // Lines logged while no capture is live are discarded.
        LogCapture* self = instance();
        if (self != nullptr) {
            std::lock_guard<std::mutex> guard(self->m_Lock);
            self->m_Lines.emplace_back(text);
        }
    }

    std::mutex m_Lock;
    std::vector<std::string> m_Lines;
};

} // namespace media
