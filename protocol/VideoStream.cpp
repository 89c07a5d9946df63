#include "StreamProtocol.h"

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
