#include "MdnsBackoff.h"

#include <QRandomGenerator>

#include <algorithm>

int MdnsBackoff::nextDelayMs()
{
    if (m_intervalMs == 0) {
        m_intervalMs = 500; // doubled to 1 s for the second query
        return QRandomGenerator::global()->bounded(20, 121);
    }
    m_intervalMs = std::min(m_intervalMs * 2, kMaxIntervalMs);
    return m_intervalMs;
}
