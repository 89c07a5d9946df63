/*
 * A bounds-checked reader over a packet's bytes. Each read first checks remaining() and, when too
 * few bytes are left, returns false with the position and output unchanged. take hands out a
 * sub-cursor over the next count bytes and skips past them, and jumpTo opens a cursor at any
 * offset of the whole packet. Cursors hold a raw pointer and do not own the bytes.
 */
#include "MdnsCursor.h"

// Points into the QByteArray's buffer, which must stay alive and unmodified while this cursor and
// its sub-cursors are used.
MdnsCursor::MdnsCursor(const QByteArray& packet)
    : MdnsCursor(reinterpret_cast<const uint8_t*>(packet.constData()), int(packet.size()), 0,
                 int(packet.size()))
{
}

MdnsCursor::MdnsCursor(const uint8_t* data, int size, int pos, int end)
    : m_Data(data), m_Size(size), m_Pos(pos), m_End(end)
{
}

bool MdnsCursor::readU8(uint8_t& value)
{
    if (remaining() < 1) {
        return false;
    }
    value = m_Data[m_Pos];
    m_Pos += 1;
    return true;
}

bool MdnsCursor::readU16(uint16_t& value)
{
    if (remaining() < 2) {
        return false;
    }
    // Big-endian: the bytes 0x01 0x02 read as 258.
    value = uint16_t((m_Data[m_Pos] << 8) | m_Data[m_Pos + 1]);
    m_Pos += 2;
    return true;
}

bool MdnsCursor::readU32(uint32_t& value)
{
    if (remaining() < 4) {
        return false;
    }
    value = (uint32_t(m_Data[m_Pos]) << 24) | (uint32_t(m_Data[m_Pos + 1]) << 16) |
            (uint32_t(m_Data[m_Pos + 2]) << 8) | uint32_t(m_Data[m_Pos + 3]);
    m_Pos += 4;
    return true;
}

bool MdnsCursor::readBytes(int count, QByteArray& out)
{
    if (count < 0 || remaining() < count) {
        return false;
    }
    out = QByteArray(reinterpret_cast<const char*>(m_Data + m_Pos), count);
    m_Pos += count;
    return true;
}

bool MdnsCursor::skip(int count)
{
    if (count < 0 || remaining() < count) {
        return false;
    }
    m_Pos += count;
    return true;
}

bool MdnsCursor::take(int count, MdnsCursor& out)
{
    if (count < 0 || remaining() < count) {
        return false;
    }
    out = MdnsCursor(m_Data, m_Size, m_Pos, m_Pos + count);
    m_Pos += count;
    return true;
}

bool MdnsCursor::jumpTo(int offset, MdnsCursor& out) const
{
    // Bounded by the whole packet, not by this cursor's end, so a cursor from take can reach
    // outside its slice; the new cursor runs to the packet's end.
    if (offset < 0 || offset >= m_Size) {
        return false;
    }
    out = MdnsCursor(m_Data, m_Size, offset, m_Size);
    return true;
}
