// A bounded reader over received bytes: it knows how many bytes remain and every read checks that
// first. Reads past the end yield 0 and mark the cursor short, because several host messages define
// missing trailing values as 0.
#pragma once

#include <cstddef>
#include <cstdint>

class ByteCursor
{
public:
    ByteCursor(const uint8_t* data, size_t length) : m_Data(data), m_Length(data != nullptr ? length : 0) {}

    size_t remaining() const { return m_Length - m_Position; }
    size_t position() const { return m_Position; }
    bool shortRead() const { return m_Short; }
    const uint8_t* current() const { return m_Data + m_Position; }

    uint8_t u8()
    {
        if (remaining() < 1) {
            m_Short = true;
            m_Position = m_Length;
            return 0;
        }
        return m_Data[m_Position++];
    }
    uint16_t u16le()
    {
        uint16_t low = u8();
        return (uint16_t)(low | ((uint16_t)u8() << 8));
    }
    uint32_t u32le()
    {
        uint32_t low = u16le();
        return low | ((uint32_t)u16le() << 16);
    }
    uint32_t u32be()
    {
        uint32_t value = 0;
        for (int i = 0; i < 4; i++) {
            value = (value << 8) | u8();
        }
        return value;
    }
    // Copies count bytes (zero-filling what is missing).
    void bytes(uint8_t* out, size_t count)
    {
        for (size_t i = 0; i < count; i++) {
            out[i] = u8();
        }
    }
    void skip(size_t count)
    {
        if (remaining() < count) {
            m_Short = true;
            m_Position = m_Length;
        } else {
            m_Position += count;
        }
    }

private:
    const uint8_t* m_Data;
    size_t m_Length;
    size_t m_Position = 0;
    bool m_Short = false;
};
