#pragma once

#include <StreamProtocol.h>

// Whether HDR metadata from the host describes a real mastering display and content, so that it may be
// handed to the renderer's tone mapping: chromaticities within 0..1 (50000 units), luminances within
// what PQ can code (10000 cd/m2), a black level below the white level, an average light level no higher
// than the maximum. Fields the host leaves 0 mean "unknown" and pass. On failure *why names the first
// field out of range. Any thread.
bool hdrMetadataUsable(const HDR_METADATA& metadata, const char** why);
