// The input stream. This build has no input sender yet: every call reports INPUT_NOT_STREAMING.
#include "InputStreamInternal.h"

#include "StreamProtocol.h"

void prepareInputStream() {}

int openInputStream()
{
    return 0;
}

void closeInputStream() {}

void destroyInputStream() {}

extern "C" {
int queueRelativeMouseMove(short, short)
{
    return INPUT_NOT_STREAMING;
}
int queueAbsoluteMousePosition(short, short, short, short)
{
    return INPUT_NOT_STREAMING;
}
int queueMouseButton(char, int)
{
    return INPUT_NOT_STREAMING;
}
int queueKeyboardEvent(short, char, char, char)
{
    return INPUT_NOT_STREAMING;
}
int queueUtf8Text(const char*, unsigned int)
{
    return INPUT_NOT_STREAMING;
}
int queueScroll(short)
{
    return INPUT_NOT_STREAMING;
}
int queueScrollClicks(signed char)
{
    return INPUT_NOT_STREAMING;
}
int queueHorizontalScroll(short)
{
    return INPUT_NOT_STREAMING;
}
int queueHorizontalScrollClicks(signed char)
{
    return INPUT_NOT_STREAMING;
}
int queueTouchEvent(uint8_t, uint32_t, float, float, float, float, float, uint16_t)
{
    return INPUT_NOT_STREAMING;
}
int queuePenEvent(uint8_t, uint8_t, uint8_t, float, float, float, float, float, uint16_t, uint8_t)
{
    return INPUT_NOT_STREAMING;
}
int queueControllerState(short, short, int, unsigned char, unsigned char, short, short, short, short)
{
    return INPUT_NOT_STREAMING;
}
int queueControllerArrival(uint8_t, uint16_t, uint8_t, uint32_t, uint16_t)
{
    return INPUT_NOT_STREAMING;
}
int queueControllerTouch(uint8_t, uint8_t, uint8_t, uint32_t, float, float, float)
{
    return INPUT_NOT_STREAMING;
}
int queueControllerMotion(uint8_t, uint8_t, float, float, float)
{
    return INPUT_NOT_STREAMING;
}
int queueControllerBattery(uint8_t, uint8_t, uint8_t)
{
    return INPUT_NOT_STREAMING;
}
}
