// The audio stream. This build creates the audio socket and drives the renderer's lifecycle; receiving,
// FEC and the keep-alive pings come with the audio receiver.
#include "AudioStreamInternal.h"

#include "ConnectionState.h"
#include "PlatformSockets.h"

namespace {
SOCKET s_audioSocket = INVALID_SOCKET;
bool s_trafficReceived = false;
} // namespace

void prepareAudioStream()
{
    s_trafficReceived = false;
    if (!hostVersionAtLeast(7, 1, 415)) {
        Log("Audio FEC has been disabled due to an incompatibility with your host's old software.\n");
        Log("Audio quality may suffer on unreliable network connections due to lack of FEC!\n");
    }
}

void startAudioSocketAndPing()
{
    if (s_audioSocket != INVALID_SOCKET) {
        return;
    }
    const ConnectionState& c = g_connection;
    s_audioSocket = bindUdpSocket(c.remoteAddress.ss_family, &c.localAddress, c.localAddressLength, 0);
}

int openAudioStream(void* context, int flags)
{
    ConnectionState& c = g_connection;
    AUDIO_STREAM_LAYOUT layout = c.highQualityAudioChosen ? c.highQualityAudioLayout : c.normalAudioLayout;
    layout.samplesPerFrame = 48 * c.audioPacketDurationMs;
    int result = c.audioCallbacks.init(c.settings.audioLayoutCode, &layout, context, flags);
    if (result != 0) {
        return result;
    }
    c.audioCallbacks.start();
    return 0;
}

void closeAudioStream()
{
    if (!s_trafficReceived) {
        Log("No audio traffic was ever received from the host!\n");
    }
    g_connection.audioCallbacks.stop();
    g_connection.audioCallbacks.cleanup();
}

void destroyAudioStream()
{
    closeSocket(s_audioSocket);
    s_audioSocket = INVALID_SOCKET;
}

extern "C" int pendingAudioMilliseconds(void)
{
    return 0;
}
