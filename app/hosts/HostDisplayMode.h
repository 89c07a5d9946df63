#pragma once

#include <cstdint>

// One display mode a host offers. Plain value type; any thread.
struct HostDisplayMode
{
    int32_t width = 0;
    int32_t height = 0;
    int32_t refreshRate = 0;

    bool operator==(const HostDisplayMode& other) const
    {
        return width == other.width && height == other.height && refreshRate == other.refreshRate;
    }
    bool operator!=(const HostDisplayMode& other) const { return !(*this == other); }
};

static_assert(sizeof(HostDisplayMode) == 12);
