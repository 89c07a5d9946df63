#include "MdnsCursor.h"

MdnsCursor::MdnsCursor(const QByteArray& packet)
    : MdnsCursor(reinterpret_cast<const uint8_t*>(packet.constData()), int(packet.size()), 0,
                 int(packet.size()))
{
}

MdnsCursor::MdnsCursor(const uint8_t* data, int size, int pos, int end)
    : m_data(data), m_size(size), m_pos(pos), m_end(end)
{
}

bool MdnsCursor::readU8(uint8_t& value)
{
    if (remaining() < 1) {
        return false;
    }
    value = m_data[m_pos];
    m_pos += 1;
    return true;
}

bool MdnsCursor::readU16(uint16_t& value)
{
    if (remaining() < 2) {
        return false;
    }
    value = uint16_t((m_data[m_pos] << 8) | m_data[m_pos + 1]);
    m_pos += 2;
    return true;
}

bool MdnsCursor::readU32(uint32_t& value)
{
    if (remaining() < 4) {
        return false;
    }
    value = (uint32_t(m_data[m_pos]) << 24) | (uint32_t(m_data[m_pos + 1]) << 16) |
            (uint32_t(m_data[m_pos + 2]) << 8) | uint32_t(m_data[m_pos + 3]);
    m_pos += 4;
    return true;
}

bool MdnsCursor::readBytes(int count, QByteArray& out)
{
    if (count < 0 || remaining() < count) {
        return false;
    }
    out = QByteArray(reinterpret_cast<const char*>(m_data + m_pos), count);
    m_pos += count;
    return true;
}

bool MdnsCursor::skip(int count)
{
    if (count < 0 || remaining() < count) {
        return false;
    }
    m_pos += count;
    return true;
}

bool MdnsCursor::take(int count, MdnsCursor& out)
{
    if (count < 0 || remaining() < count) {
        return false;
    }
    out = MdnsCursor(m_data, m_size, m_pos, m_pos + count);
    m_pos += count;
    return true;
}

bool MdnsCursor::jumpTo(int offset, MdnsCursor& out) const
{
    if (offset < 0 || offset >= m_size) {
        return false;
    }
    out = MdnsCursor(m_data, m_size, offset, m_size);
    return true;
}
