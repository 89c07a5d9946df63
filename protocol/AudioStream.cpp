#include "StreamProtocol.h"

extern "C" int pendingAudioMilliseconds(void)
{
    return 0;
}
