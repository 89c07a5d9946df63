/*
 * Reads and writes H.264 fixed-width and exp-Golomb fields bit by bit, most significant first,
 * with a failure flag that stays set. It also converts between escaped NAL payloads and RBSP by
 * dropping or inserting emulation-prevention bytes.
 */
#include "RbspCursor.h"

uint32_t RbspReader::u(int bits)
{
    // The room check uses the remaining bits, which cannot underflow because the position never
    // passes the size.
    if (m_Failed || bits < 0 || bits > 32 || m_SizeBits - m_PosBits < static_cast<size_t>(bits)) {
        m_Failed = true;
        return 0;
    }
    uint32_t value = 0;
    for (int i = 0; i < bits; i++) {
        const uint8_t byte = m_Data[m_PosBits / 8];
        value = (value << 1) | ((byte >> (7 - m_PosBits % 8)) & 1);
        m_PosBits++;
    }
    return value;
}

uint32_t RbspReader::ue()
{
    int leadingZeros = 0;
    while (!m_Failed && u(1) == 0) {
        // 32 leading zeros would give 2^32 - 1 or more, which no syntax element may hold.
        if (++leadingZeros > 31) {
            m_Failed = true;
        }
    }
    if (m_Failed) {
        return 0;
    }
    // Example: bits 0 0 1 1 1 give two leading zeros, then u(2) = 3, so 3 + 3 = 6.
    const uint64_t value = (uint64_t{1} << leadingZeros) - 1 + u(leadingZeros);
    return m_Failed ? 0 : static_cast<uint32_t>(value);
}

int32_t RbspReader::se()
{
    const uint32_t k = ue();
    // k = 2|v| - (v > 0): odd codes are positive.
    const int64_t magnitude = (static_cast<int64_t>(k) + 1) / 2;
    // Example: k = 3 gives +2 and k = 4 gives -2.
    return static_cast<int32_t>((k & 1) ? magnitude : -magnitude);
}

void RbspWriter::bit(uint32_t value)
{
    if (m_Failed || m_PosBits >= m_CapacityBits) {
        m_Failed = true;
        return;
    }
    uint8_t& byte = m_Data[m_PosBits / 8];
    const int shift = 7 - static_cast<int>(m_PosBits % 8);
    // The first bit written into a byte clears it, so the output buffer need not be zeroed.
    if (shift == 7) {
        byte = 0;
    }
    byte = static_cast<uint8_t>(byte | ((value & 1) << shift));
    m_PosBits++;
}

void RbspWriter::u(int bits, uint32_t value)
{
    if (bits < 0 || bits > 32) {
        m_Failed = true;
        return;
    }
    for (int i = bits - 1; i >= 0 && !m_Failed; i--) {
        bit((value >> i) & 1);
    }
}

void RbspWriter::ue(uint32_t value)
{
    if (value == UINT32_MAX) {
        m_Failed = true;
        return;
    }
    const uint64_t codeNum = uint64_t{value} + 1;
    int bits = 0;
    // bits is the position of codeNum's highest set bit; ue(6) has codeNum 7 and bits 2, and
    // writes 00 1 11.
    while ((codeNum >> bits) > 1) {
        bits++;
    }
    u(bits, 0);
    u(1, 1);
    u(bits, static_cast<uint32_t>(codeNum & ((uint64_t{1} << bits) - 1)));
}

void RbspWriter::se(int32_t value)
{
    const int64_t v = value;
    const int64_t k = v > 0 ? 2 * v - 1 : -2 * v;
    // Only INT32_MIN exceeds this, since it maps to 2^32.
    if (k > UINT32_MAX - 1) {
        m_Failed = true;
        return;
    }
    ue(static_cast<uint32_t>(k));
}

void RbspWriter::trailingBits()
{
    bit(1);
    while (!m_Failed && m_PosBits % 8 != 0) {
        bit(0);
    }
}

size_t unescapeRbsp(const uint8_t* in, size_t size, uint8_t* out, size_t capacity)
{
    size_t written = 0;
    int zeros = 0;
    for (size_t i = 0; i < size; i++) {
        // An 03 after two zeros is dropped, and the zero count restarts after it.
        if (zeros >= 2 && in[i] == 0x03) {
            zeros = 0;
            continue;
        }
        if (written >= capacity) {
            return 0;
        }
        out[written++] = in[i];
        zeros = in[i] == 0 ? zeros + 1 : 0;
    }
    return written;
}

size_t escapeRbsp(const uint8_t* in, size_t size, uint8_t* out, size_t capacity)
{
    size_t written = 0;
    int zeros = 0;
    for (size_t i = 0; i < size; i++) {
        // After two zeros a byte of 3 or less gets an 03 in front of it, which also covers an 03
        // already in the data.
        if (zeros >= 2 && in[i] <= 0x03) {
            if (written >= capacity) {
                return 0;
            }
            out[written++] = 0x03;
            zeros = 0;
        }
        if (written >= capacity) {
            return 0;
        }
        out[written++] = in[i];
        zeros = in[i] == 0 ? zeros + 1 : 0;
    }
    if (size > 0 && in[size - 1] == 0) {
        if (written >= capacity) {
            return 0;
        }
        out[written++] = 0x03;
    }
    return written;
}
