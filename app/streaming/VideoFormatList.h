#pragma once

#include <QVector>

#include <cstdint>
#include <initializer_list>

// The video formats a session still considers, most preferred first. Each entry is a single VFMT_*
// bit. Plain value type; whichever thread owns the session's set-up uses it.
class VideoFormatList
{
public:
    VideoFormatList() = default;
    VideoFormatList(std::initializer_list<int> formats) : m_Formats(formats) {}

    // Removes every entry that shares a bit with the mask.
    void dropFormats(int mask);
    // Moves every entry that shares a bit with the mask to the end; both groups keep their order.
    void moveFormatsToEnd(int mask);
    // The host's codec-mode bits (SCM_* and the plain H.264/HEVC/AV1 bits) as video format bits,
    // limited to the formats still in the list.
    int formatsSupportedByHost(uint32_t codecModes) const;

    bool isEmpty() const { return m_Formats.isEmpty(); }
    int first() const { return m_Formats.isEmpty() ? 0 : m_Formats.first(); }
    void removeFirst() { m_Formats.removeFirst(); }
    void append(int format) { m_Formats.append(format); }
    // Whether any entry shares a bit with the mask.
    bool containsAny(int mask) const { return (allFormats() & mask) != 0; }
    // The union of all entries.
    int allFormats() const;
    const QVector<int>& entries() const { return m_Formats; }

private:
    QVector<int> m_Formats;
};
