#include "MdnsBackoff.h"

#include <QRandomGenerator>

#include <algorithm>

int MdnsBackoff::nextDelayMs()
{
    if (m_IntervalMs == 0) {
        m_IntervalMs = 500; // doubled to 1 s for the second query
        return QRandomGenerator::global()->bounded(20, 121);
    }
    m_IntervalMs = std::min(m_IntervalMs * 2, kMaxIntervalMs);
    return m_IntervalMs;
}
