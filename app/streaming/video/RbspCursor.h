#pragma once

#include <cstddef>
#include <cstdint>

// Bounded bit cursors over H.264 raw byte sequence payloads (RBSP: emulation-prevention bytes
// already removed). Every read and write checks the remaining room first; once a read runs out or a
// write would not fit, the cursor is marked failed and all later operations do nothing, so callers
// check ok() once at the end. Any thread; one cursor per thread.

class RbspReader
{
public:
    RbspReader(const uint8_t* data, size_t size) : m_Data(data), m_SizeBits(size * 8) {}

    uint32_t u(int bits); // up to 32 bits, most significant first
    bool flag() { return u(1) != 0; }
    uint32_t ue(); // unsigned exp-Golomb, at most 2^32 - 2
    int32_t se();  // signed exp-Golomb
    bool ok() const { return !m_Failed; }
    size_t bitsLeft() const { return m_Failed ? 0 : m_SizeBits - m_PosBits; }

private:
    const uint8_t* m_Data;
    size_t m_SizeBits;
    size_t m_PosBits = 0;
    bool m_Failed = false;
};

class RbspWriter
{
public:
    RbspWriter(uint8_t* data, size_t capacity) : m_Data(data), m_CapacityBits(capacity * 8) {}

    void u(int bits, uint32_t value);
    void flag(bool value) { u(1, value ? 1 : 0); }
    void ue(uint32_t value);
    void se(int32_t value);
    // rbsp_trailing_bits: a one bit, then zero bits up to the byte boundary.
    void trailingBits();
    bool ok() const { return !m_Failed; }
    size_t bytesWritten() const { return (m_PosBits + 7) / 8; }

private:
    void bit(uint32_t value);

    uint8_t* m_Data;
    size_t m_CapacityBits;
    size_t m_PosBits = 0;
    bool m_Failed = false;
};

// Removes emulation-prevention bytes (00 00 03 -> 00 00) from a NAL unit payload. Returns the RBSP
// length, or 0 when it does not fit in capacity.
size_t unescapeRbsp(const uint8_t* in, size_t size, uint8_t* out, size_t capacity);

// Inserts an emulation-prevention byte after every two zero bytes that are followed by a byte of 3
// or less (and after a final 00 00, so the unit cannot run into a following start code). Returns the
// escaped length, or 0 when it does not fit in capacity.
size_t escapeRbsp(const uint8_t* in, size_t size, uint8_t* out, size_t capacity);

// The longest escaped form of an RBSP of this size.
constexpr size_t maxEscapedSize(size_t rbspSize)
{
    return rbspSize + rbspSize / 2 + 1;
}
