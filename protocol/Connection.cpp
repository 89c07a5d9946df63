#include "StreamProtocol.h"

#include <stdlib.h>
#include <string.h>

extern "C" void resetStreamSettings(STREAM_SETTINGS* settings)
{
    memset(settings, 0, sizeof(*settings));
}
extern "C" void resetVideoCallbacks(VIDEO_CALLBACKS* callbacks)
{
    memset(callbacks, 0, sizeof(*callbacks));
}
extern "C" void resetAudioCallbacks(AUDIO_CALLBACKS* callbacks)
{
    memset(callbacks, 0, sizeof(*callbacks));
}
extern "C" const char* launchQuerySuffix(void)
{
    return "&corever=1";
}
extern "C" const char* connectionStageName(int stage)
{
    static const char* const names[STAGE_MAX] = {"none",
                                                 "platform initialization",
                                                 "name resolution",
                                                 "audio stream initialization",
                                                 "RTSP handshake",
                                                 "control stream initialization",
                                                 "video stream initialization",
                                                 "input stream initialization",
                                                 "control stream establishment",
                                                 "video stream establishment",
                                                 "audio stream establishment",
                                                 "input stream establishment"};
    return stage >= 0 && stage < STAGE_MAX ? names[stage] : "unknown";
}
extern "C" void parseHostVersion(const char* text, HOST_VERSION* version)
{
    int values[4] = {0, 0, 0, 0};
    const char* p = text ? text : "";
    for (int i = 0; i < 4 && *p; i++) {
        char* end;
        values[i] = (int)strtol(p, &end, 10);
        p = end;
        if (*p) {
            p++;
        }
    }
    version->major = values[0];
    version->minor = values[1];
    version->build = values[2];
    version->fourth = values[3];
}
extern "C" int startStreamConnection(const SERVER_INFORMATION*, const STREAM_SETTINGS*, const CONNECTION_CALLBACKS*,
                                     const VIDEO_CALLBACKS*, const AUDIO_CALLBACKS*, void*, int, void*, int)
{
    return -1;
}
extern "C" void stopStreamConnection(void) {}
extern "C" void interruptStreamConnection(void) {}
extern "C" uint32_t hostFeatureFlags(void)
{
    return 0;
}
extern "C" bool referenceFrameInvalidationActive(void)
{
    return false;
}
extern "C" bool hostHdrModeEnabled(void)
{
    return false;
}
extern "C" bool hostHdrMetadata(HDR_METADATA*)
{
    return false;
}
extern "C" bool controlRoundTripTime(uint32_t*, uint32_t*)
{
    return false;
}
extern "C" void requestIdrFrame(void) {}
