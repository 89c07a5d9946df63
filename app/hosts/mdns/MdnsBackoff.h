#pragma once

// The delays between repeated queries of continuous querying (RFC 6762 section 5.2): the first query
// after a random 20 to 120 ms, so hosts that start together do not collide, then 1 s, and each
// interval twice the one before until it reaches 60 minutes. A value type; any thread.
class MdnsBackoff
{
public:
    static constexpr int kMaxIntervalMs = 60 * 60 * 1000;

    // The delay before the next query, advancing the sequence.
    int nextDelayMs();
    void reset() { m_IntervalMs = 0; }

private:
    int m_IntervalMs = 0; // 0 before the first query
};
