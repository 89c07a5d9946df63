#pragma once

#include "VideoFormatList.h"

#include <QString>
#include <QStringList>

#include <SDL_video.h>

#include <cstdint>

class StreamingPreferences;

// The launch checks of one stream: which video formats this PC and the host can both handle, in the
// order to offer them, what the user is warned about, and whether the stream cannot start at all.
// Each check that depends on this PC's decoders asks for a test decode in the hidden test window.
//
// Threads: GUI thread only (the test decodes open renderers on the test window).
class LaunchChecker
{
public:
    // Results of a test decode.
    enum ProbeResult
    {
        PROBE_NONE = 0,
        PROBE_SOFTWARE = 1,
        PROBE_HARDWARE = 2,
    };

    // What the checks need to know of the host, read once by the session under the record's lock.
    struct Host
    {
        QString name;
        QString gfeVersion;
        uint32_t codecModes = 0;
        uint32_t maxLumaPixelsHevc = 0;
        bool serverVersionSupported = true;
        bool isNvidiaSoftware = false;
    };

    struct Result
    {
        // The formats to offer, best first; never empty when error is empty.
        VideoFormatList formats;
        // In the order found, before filtering by the user's warning preference.
        QStringList warnings;
        // Why the stream cannot start; empty when it can.
        QString error;
        // The stream size, lowered where the host cannot stream the size asked for.
        int width = 0;
        int height = 0;
    };

    LaunchChecker(const StreamingPreferences& preferences, const Host& host, bool appCollectorGame,
                  SDL_Window* testWindow);

    Result run(int width, int height, int fps, int audioLayoutCode);

    // A test decode of one format at the given size, V-sync and pacing off; logs like every decoder
    // creation.
    static int probeDecoder(SDL_Window* testWindow, int decoderSelection, int videoFormat, int width,
                            int height, int fps);

private:
    int probe(int decoderSelection, int videoFormat);
    void orderFormats();
    void orderFormatsForAutomaticCodec();
    bool checkLaunchConditions();
    void checkForcedCodecs();
    void checkH264();
    void checkHdr();
    void checkYuv444();

    const StreamingPreferences& m_Preferences;
    const Host m_Host;
    const bool m_AppCollectorGame;
    SDL_Window* const m_TestWindow;
    int m_Fps = 0;
    int m_AudioLayoutCode = 0;
    Result m_Result;
};
