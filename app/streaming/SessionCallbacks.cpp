/*
 * Carries the protocol core's callbacks, which run on the core's threads, over to the session.
 * Video setup stores the negotiated format for the stream loop. Decode units and HDR changes go to
 * the current decoder only when m_DecoderGuard is free at that moment, and audio goes to m_Audio.
 * Stage failures and terminations probe the relevant ports, store the result and emit signals; a
 * termination also pushes SDL_QUIT to end the event loop. Controller effects are packed into SDL
 * user events that the GUI thread's loop handles, and they need no session.
 */
#include "Session.h"

#include <streaming/video/StreamUtils.h>

#include <hosts/NetworkProbes.h>
#include <preferences/StreamingPreferences.h>

#include <SDL.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

// The protocol core's callbacks, on the core's threads; each finds the session through currentSession.

namespace {

QString portFlagsText(unsigned int flags)
{
    char buffer[128];
    formatPortFlags(flags, ", ", buffer, sizeof(buffer));
    return QString::fromUtf8(buffer);
}

// Probes the connection-test host on port 443 for the given port flags; callers store the result
// in m_PortTestResult.
int runPortTest(unsigned int flags)
{
    return NetworkProbes::probeHostPorts(NetworkProbes::connectionTestHost(), 443, flags);
}

// Carries a small integer in a user event's pointer field, so no memory has to be allocated or
// freed for it.
void* packWord(uintptr_t value)
{
    return reinterpret_cast<void*>(value);
}

} // namespace

// Returns true only when SDL queued the event (SDL_PushEvent returns 1); a filtered or failed push
// returns false, so callers still own any data they passed.
bool Session::pushUserEvent(int code, void* data1, void* data2)
{
    SDL_Event event = {};
    event.type = SDL_USEREVENT;
    event.user.code = code;
    event.user.data1 = data1;
    event.user.data2 = data2;
    return SDL_PushEvent(&event) > 0;
}

// The stored values are read by the loop only after the start thread has finished. The function
// always returns 0, so the core continues even when no session holds the slot.
int Session::videoSetup(int videoFormat, int width, int height, int fps, void*, int)
{
    Session* session = currentSession.load();
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Video stream is %dx%dx%d (format 0x%x)", width, height, fps,
                videoFormat);
    if (session != nullptr) {
        session->m_VideoFormat = videoFormat;
        session->m_VideoWidth = width;
        session->m_VideoHeight = height;
        session->m_VideoFps = fps;
    }
    return 0;
}

// A busy lock, a missing session or a missing decoder drops the frame but still reports DECODE_OK.
// recreateDecoder requests an IDR frame after each rebuild, so the picture recovers from the next
// keyframe.
int Session::submitDecodeUnit(PFRAME_UNIT frame)
{
    Session* session = currentSession.load();
    if (session == nullptr) {
        return DECODE_OK;
    }
    // Never wait behind a decoder rebuild on the receive thread.
    std::unique_lock<std::mutex> lock(session->m_DecoderGuard, std::try_to_lock);
    if (!lock.owns_lock() || !session->m_Decoder) {
        return DECODE_OK;
    }
    return session->m_Decoder->submitFrame(frame);
}

// A null layout is ignored, and 0 is returned whatever init does.
int Session::audioInit(int, const AUDIO_STREAM_LAYOUT* layout, void*, int)
{
    Session* session = currentSession.load();
    if (session != nullptr && layout != nullptr) {
        session->m_Audio.init(*layout);
    }
    return 0;
}

void Session::audioCleanup()
{
    Session* session = currentSession.load();
    if (session != nullptr) {
        session->m_Audio.cleanup();
    }
}

void Session::audioPlayPacket(char* data, int length)
{
    Session* session = currentSession.load();
    if (session != nullptr) {
        session->m_Audio.playPacket(data, length);
    }
}

void Session::onStageStarting(int stage)
{
    Session* session = currentSession.load();
    if (session != nullptr) {
        emit session->stageStarting(QString::fromLocal8Bit(connectionStageName(stage)));
    }
}

// The probe result is stored before the signal is emitted. The signal carries the probed ports as
// text for the failure message.
void Session::onStageFailed(int stage, int errorCode)
{
    Session* session = currentSession.load();
    if (session == nullptr) {
        return;
    }
    const unsigned int ports = portsToTestForStage(stage);
    session->m_PortTestResult.store(runPortTest(ports));
    emit session->stageFailed(QString::fromLocal8Bit(connectionStageName(stage)), errorCode,
                              portFlagsText(ports));
}

// Any nonzero code marks the end as abnormal. A graceful end leaves the text empty, so no error is
// shown.
void Session::onStreamTerminated(int errorCode)
{
    Session* session = currentSession.load();
    if (session == nullptr) {
        return;
    }
    const unsigned int ports = portsToTestForTermination(errorCode);
    session->m_PortTestResult.store(runPortTest(ports));

    if (errorCode != 0) {
        session->m_AbnormalEnd.store(true);
    }
    QString text;
    switch (errorCode) {
    case TERMINATED_GRACEFULLY:
        break;
    case TERMINATED_NO_VIDEO_TRAFFIC:
        text = tr("No video received from host.") + QStringLiteral("\n\n") +
               tr("Check your firewall and port forwarding rules for port(s): %1").arg(portFlagsText(ports));
        break;
    case TERMINATED_NO_VIDEO_FRAME:
        text = tr("Your network connection isn't performing well. Reduce your video bitrate setting or try a "
                  "faster connection.");
        break;
    case TERMINATED_EARLY_BY_HOST:
    case TERMINATED_HOST_CONTENT_PROTECTION:
        text = tr("Something went wrong on your host PC when starting the stream.") + QStringLiteral("\n\n") +
               tr("Make sure you don't have any DRM-protected content open on your host PC. You can also try "
                  "restarting your host PC.");
        break;
    case TERMINATED_HOST_ENCODER_ERROR:
        text = tr("The host PC reported a fatal video encoding error.") + QStringLiteral("\n\n") +
               tr("Try disabling HDR mode, changing the streaming resolution, or changing your host PC's "
                  "display resolution.");
        break;
    // The static_cast to long long keeps std::abs from overflowing on INT_MIN. Codes in the range
    // -1000 to 1000 show as decimal, for example -5 gives "-5". Larger codes show as 8 hex digits
    // of the unsigned value, for example 4096 gives "00001000".
    default: {
        const QString code =
            std::abs(static_cast<long long>(errorCode)) <= 1000
                ? QString::number(errorCode)
                : QStringLiteral("%1").arg(static_cast<uint32_t>(errorCode), 8, 16, QLatin1Char('0'));
        text = tr("Connection terminated") + QStringLiteral("\n\n") + tr("Error code: %1").arg(code);
        break;
    }
    }
    if (!text.isEmpty()) {
        emit session->displayLaunchError(text);
    }

    // This runs on a core thread; the pushed SDL_QUIT makes runEventLoop return, after which exec
    // runs endStream.
    SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Connection terminated: %d", errorCode);
    SDL_Event event = {};
    event.type = SDL_QUIT;
    event.quit.timestamp = SDL_GetTicks();
    SDL_PushEvent(&event);
}

void Session::onLogLine(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    SDL_LogMessageV(SDL_LOG_CATEGORY_APPLICATION, SDL_LOG_PRIORITY_INFO, format, args);
    va_end(args);
}

// The low-frequency motor goes in the upper 16 bits and the high-frequency motor in the lower 16;
// for example, low 0x1234 and high 0x00FF give 0x123400FF.
void Session::onRumble(uint16_t controllerNumber, uint16_t lowFrequencyMotor, uint16_t highFrequencyMotor)
{
    pushUserEvent(SUE_RUMBLE, packWord(controllerNumber),
                  packWord((static_cast<uintptr_t>(lowFrequencyMotor) << 16) | highFrequencyMotor));
}

void Session::onTriggerRumble(uint16_t controllerNumber, uint16_t leftTrigger, uint16_t rightTrigger)
{
    pushUserEvent(SUE_TRIGGER_RUMBLE, packWord(controllerNumber),
                  packWord((static_cast<uintptr_t>(leftTrigger) << 16) | rightTrigger));
}

// The mask keeps motionType in bits 16–23 and the rate in the low 16 bits; for example, type 2 at
// 100 Hz gives 0x20064.
void Session::onMotionReportRequest(uint16_t controllerNumber, uint8_t motionType, uint16_t reportRateHz)
{
    pushUserEvent(SUE_MOTION_EVENT_STATE, packWord(controllerNumber),
                  packWord(((static_cast<uintptr_t>(motionType) << 16) & 0xFFFFFF) | reportRateHz));
}

// Packed as 0xRRGGBB; for example, red 255, green 0, blue 16 gives 0xFF0010.
void Session::onLedColorRequest(uint16_t controllerNumber, uint8_t red, uint8_t green, uint8_t blue)
{
    pushUserEvent(
        SUE_CONTROLLER_LED, packWord(controllerNumber),
        packWord((static_cast<uintptr_t>(red) << 16) | (static_cast<uintptr_t>(green) << 8) | blue));
}

// Builds a zeroed 47-byte block. Byte 0 keeps only bits 2–3 of eventFlags. Bytes 10–20 hold the
// right trigger's type and 10 effect bytes, and bytes 21–31 the left trigger's. left and right
// must each point to at least 10 bytes. Once the block is queued, the event's consumer or
// discardQueuedUserEvents frees it; otherwise it is freed here.
void Session::onAdaptiveTriggerRequest(uint16_t controllerNumber, uint8_t eventFlags, uint8_t typeLeft,
                                       uint8_t typeRight, const uint8_t* left, const uint8_t* right)
{
    auto* block = static_cast<uint8_t*>(SDL_calloc(1, 47));
    if (block == nullptr) {
        return;
    }
    block[0] = eventFlags & 0x0C;
    block[10] = typeRight;
    memcpy(block + 11, right, 10);
    block[21] = typeLeft;
    memcpy(block + 22, left, 10);
    if (!pushUserEvent(SUE_ADAPTIVE_TRIGGERS, packWord(controllerNumber), block)) {
        SDL_free(block);
    }
}

// Status 0 hides the warning and status 1 shows it; any other value changes nothing. The bitrate
// advice appears only above 5000 kbps.
void Session::onLinkStatusChanged(int status)
{
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Connection status update: %d", status);
    Session* session = currentSession.load();
    // The gamepad mouse notice owns the status overlay while it is shown.
    if (session == nullptr || !session->m_Preferences->connectionWarnings() ||
        session->m_GamepadMouseNotices.load() > 0) {
        return;
    }
    if (status == 0) {
        session->m_Overlay.setOverlayEnabled(OVERLAY_STATUS, false);
    } else if (status == 1) {
        const QString text = session->m_Preferences->bitrateKbps() > 5000
                                 ? tr("Slow connection to PC\nReduce your bitrate")
                                 : tr("Poor connection to PC");
        session->m_Overlay.setOverlayText(OVERLAY_STATUS, text.toUtf8().constData());
        session->m_Overlay.setOverlayEnabled(OVERLAY_STATUS, true);
    }
}

// A change that arrives during a rebuild is skipped here, but recreateDecoder applies
// hostHdrModeEnabled to each new decoder.
void Session::onHdrModeChanged(bool enabled)
{
    Session* session = currentSession.load();
    if (session == nullptr) {
        return;
    }
    std::unique_lock<std::mutex> lock(session->m_DecoderGuard, std::try_to_lock);
    if (lock.owns_lock() && session->m_Decoder) {
        session->m_Decoder->applyHdrMode(enabled);
    }
}
