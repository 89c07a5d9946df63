// Stage 4: the RTSP handshake (OPTIONS, DESCRIBE, SETUP, ANNOUNCE, PLAY) over TCP, plain or encrypted,
// or over ENet for older hosts. Runs on the starting thread; writes the negotiated values into the
// connection state.
#pragma once

// 0, an RTSP status code other than 200, a socket error number, or -1.
int performRtspHandshake();

// The URL host used in the "Host" header and the constructed target URL (exposed for the tests of
// its rules).
struct RtspUrlParts
{
    bool hostFound = false;
    char host[256] = {};
};
RtspUrlParts splitRtspUrlHost(const char* url);
