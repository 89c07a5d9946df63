#include "StreamProtocol.h"

#include <time.h>

namespace {
uint64_t rawMicroseconds()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * 1000000u + (uint64_t)now.tv_nsec / 1000u;
}
const uint64_t s_base = rawMicroseconds();
} // namespace

extern "C" uint64_t monotonicMicroseconds(void)
{
    return rawMicroseconds() - s_base;
}

extern "C" uint64_t monotonicMilliseconds(void)
{
    return monotonicMicroseconds() / 1000;
}
