#pragma once

#include <QByteArray>

#include <cstdint>

// A read position inside one received packet that never moves past its end bound. Every read checks
// the remaining length first and fails (returning false, position unchanged) instead of reading past it.
// Compression pointers may refer anywhere earlier in the packet, so a cursor can also open a new cursor
// at an absolute offset, bounded by the whole packet. Any thread; one instance per thread.
class MdnsCursor
{
public:
    // Empty: every read fails.
    MdnsCursor() = default;
    // Covers the whole packet. The packet must outlive the cursor.
    explicit MdnsCursor(const QByteArray& packet);

    int position() const { return m_Pos; }
    int remaining() const { return m_End - m_Pos; }
    bool atEnd() const { return m_Pos >= m_End; }

    bool readU8(uint8_t& value);
    bool readU16(uint16_t& value);
    bool readU32(uint32_t& value);
    bool readBytes(int count, QByteArray& out);
    bool skip(int count);

    // A cursor over the next `count` bytes, and this cursor moved past them; false when fewer remain.
    bool take(int count, MdnsCursor& out);
    // A cursor at an absolute offset of the packet, bounded by the packet's end; false when outside it.
    bool jumpTo(int offset, MdnsCursor& out) const;

private:
    MdnsCursor(const uint8_t* data, int size, int pos, int end);

    const uint8_t* m_Data = nullptr;
    int m_Size = 0; // the whole packet
    int m_Pos = 0;
    int m_End = 0; // m_Pos <= m_End <= m_Size always
};
