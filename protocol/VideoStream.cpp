// The video stream. This build drives the renderer's lifecycle with the negotiated format; receiving,
// FEC and depacketizing come with the video receiver.
#include "VideoStreamInternal.h"

#include "ConnectionState.h"

void prepareVideoStream() {}

int openVideoStream(void* context, int flags)
{
    ConnectionState& c = g_connection;
    int result = c.videoCallbacks.setup(c.negotiatedVideoFormat, c.settings.width, c.settings.height,
                                        c.settings.fps, context, flags);
    if (result != 0) {
        return result;
    }
    c.videoCallbacks.start();
    return 0;
}

void closeVideoStream()
{
    Log("No video traffic was ever received from the host!\n");
    g_connection.videoCallbacks.stop();
    g_connection.videoCallbacks.cleanup();
}

void destroyVideoStream() {}

extern "C" bool waitForNextVideoFrame(PFRAME_UNIT*)
{
    return false;
}

extern "C" bool pollNextVideoFrame(PFRAME_UNIT*)
{
    return false;
}

extern "C" void completeVideoFrame(PFRAME_UNIT, int) {}

extern "C" void wakeVideoFrameWaiter(void) {}
