// A bounded reader over received bytes: it knows how many bytes remain and every read checks that
// first. Reads past the end yield 0 and mark the cursor short, because several host messages define
// missing trailing values as 0.
#pragma once

#include <cstddef>
#include <cstdint>

class ByteCursor
{
public:
    ByteCursor(const uint8_t* data, size_t length) : m_data(data), m_length(data != nullptr ? length : 0) {}

    size_t remaining() const { return m_length - m_position; }
    size_t position() const { return m_position; }
    bool shortRead() const { return m_short; }
    const uint8_t* current() const { return m_data + m_position; }

    uint8_t u8()
    {
        if (remaining() < 1) {
            m_short = true;
            m_position = m_length;
            return 0;
        }
        return m_data[m_position++];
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
            m_short = true;
            m_position = m_length;
        } else {
            m_position += count;
        }
    }

private:
    const uint8_t* m_data;
    size_t m_length;
    size_t m_position = 0;
    bool m_short = false;
};
