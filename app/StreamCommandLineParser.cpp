/*
 * Turns the stream action's command line into a host, an app name and changes to a
 * StreamingPreferences object. declareOptions registers every option, parse runs the parser, then
 * applyStreamModeOptions and applyToggleAndChoiceOptions write each given option into the
 * preferences, leaving absent ones at their stored values. Choice options map words to preference
 * enum values through static tables whose keys also form the help text. Help and version are
 * handled only after all values were applied, then the positionals are checked, and an environment
 * switch can print the resulting preferences and exit.
 */
#include "StreamCommandLineParser.h"

#include "CommandLineSupport.h"
#include <preferences/StreamingPreferences.h>

#include <QMap>
#include <QMetaEnum>
#include <QMetaProperty>
#include <QRegularExpression>

#include <cstdio>

namespace {

// Command-line word to preference value. A QMap keeps the words in UTF-16 code-unit order, which is
// the order of the help text and of the case-insensitive lookup.
using ChoiceTable = QMap<QString, int>;

// Keys in map order: borderless, fullscreen, windowed; "borderless" selects the desktop-sized
// fullscreen mode.
const ChoiceTable& displayModeChoices()
{
    static const ChoiceTable table{
        {QStringLiteral("fullscreen"), StreamingPreferences::WM_FULLSCREEN},
        {QStringLiteral("borderless"), StreamingPreferences::WM_FULLSCREEN_DESKTOP},
        {QStringLiteral("windowed"), StreamingPreferences::WM_WINDOWED},
    };
    return table;
}

const ChoiceTable& audioConfigChoices()
{
    // Digits sort before letters, so help lists 5.1-surround, 7.1-surround, stereo.
    static const ChoiceTable table{
        {QStringLiteral("stereo"), StreamingPreferences::AC_STEREO},
        {QStringLiteral("5.1-surround"), StreamingPreferences::AC_51_SURROUND},
        {QStringLiteral("7.1-surround"), StreamingPreferences::AC_71_SURROUND},
    };
    return table;
}

const ChoiceTable& videoCodecChoices()
{
    // Upper-case letters sort before lower-case ones, giving AV1, H.264, HEVC, auto; lookup
    // ignores case, so "hevc" or "AUTO" are accepted.
    static const ChoiceTable table{
        {QStringLiteral("auto"), StreamingPreferences::VCC_AUTO},
        {QStringLiteral("H.264"), StreamingPreferences::VCC_FORCE_H264},
        {QStringLiteral("HEVC"), StreamingPreferences::VCC_FORCE_HEVC},
        {QStringLiteral("AV1"), StreamingPreferences::VCC_FORCE_AV1},
    };
    return table;
}

const ChoiceTable& videoDecoderChoices()
{
    // Listed as auto, hardware, software.
    static const ChoiceTable table{
        {QStringLiteral("auto"), StreamingPreferences::VDS_AUTO},
        {QStringLiteral("hardware"), StreamingPreferences::VDS_FORCE_HARDWARE},
        {QStringLiteral("software"), StreamingPreferences::VDS_FORCE_SOFTWARE},
    };
    return table;
}

const ChoiceTable& captureSysKeysChoices()
{
    // Listed as always, fullscreen, never; "never" maps to CSK_OFF.
    static const ChoiceTable table{
        {QStringLiteral("never"), StreamingPreferences::CSK_OFF},
        {QStringLiteral("fullscreen"), StreamingPreferences::CSK_FULLSCREEN},
        {QStringLiteral("always"), StreamingPreferences::CSK_ALWAYS},
    };
    return table;
}

int choiceOf(CommandLineSupport& support, const QString& name, const ChoiceTable& table)
{
    // choiceValue returns the key in the table's own spelling or exits, and addChoice was given
    // these same keys, so the lookup finds the entry; e.g. "h.264" yields "H.264" and then
    // VCC_FORCE_H264.
    return table.value(support.choiceValue(name));
}

void printWarning(const QString& text)
{
    // Warnings go to standard error and do not stop parsing.
    fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    fflush(stderr);
}

[[noreturn]] void dumpAndExit(const QString& host, const QString& appName,
                              const StreamingPreferences& preferences)
{
    QStringList lines;
    lines << QStringLiteral("host=") + host << QStringLiteral("app=") + appName;
    const QMetaObject* metaObject = preferences.metaObject();
    // Starts at propertyOffset, so only properties declared by the preferences' own class are
    // printed, not inherited ones such as objectName.
    for (int i = metaObject->propertyOffset(); i < metaObject->propertyCount(); i++) {
        const QMetaProperty property = metaObject->property(i);
        const QVariant value = property.read(&preferences);
        QString text;
        if (property.isEnumType()) {
            // Enum values print as their key names; a value with no key gives an empty text.
            text = QString::fromLatin1(property.enumerator().valueToKey(value.toInt()));
        } else if (value.typeId() == QMetaType::Bool) {
            // Booleans print as true or false; anything else goes through QVariant's string
            // conversion.
            text = value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
        } else {
            text = value.toString();
        }
        lines << QString::fromLatin1(property.name()) + QLatin1Char('=') + text;
    }
    // customPacketSize, which the parser assigns as a field, is printed after the properties.
    lines << QStringLiteral("customPacketSize=%1").arg(preferences.customPacketSize);
    // Output starts with lines such as "host=myhost" and "app=Desktop", one key=value pair per
    // line, on standard output with status 0.
    CommandLineSupport::exitWithMessage(lines.join(QLatin1Char('\n')));
}

} // namespace

void StreamCommandLineParser::declareOptions(CommandLineSupport& support)
{
    // The action word itself is positional 0, so host and app become positionals 1 and 2 in parse.
    support.addPositional(QStringLiteral("stream"), tr("Start stream"), QString());
    support.addPositional(QStringLiteral("host"), tr("Host computer name, UUID, or IP address"),
                          QStringLiteral("<host>"));
    support.addPositional(QStringLiteral("app"), tr("App to stream"), QStringLiteral("\"<app>\""));

    // With single-dash words read as long options, "-1080" works like "--1080".
    support.addFlag(QStringLiteral("720"), tr("1280x720 resolution"));
    support.addFlag(QStringLiteral("1080"), tr("1920x1080 resolution"));
    support.addFlag(QStringLiteral("1440"), tr("2560x1440 resolution"));
    support.addFlag(QStringLiteral("4K"), tr("3840x2160 resolution"));
    // Its value is checked only when it is the last resolution option given.
    support.addValue(QStringLiteral("resolution"), tr("custom <width>x<height> resolution"));
    // Each toggle also creates its "no-" option, e.g. --vsync and --no-vsync.
    support.addToggle(QStringLiteral("vsync"), tr("V-Sync"));
    support.addValue(QStringLiteral("fps"), tr("FPS"));
    support.addValue(QStringLiteral("bitrate"), tr("bitrate in Kbps"));
    support.addValue(QStringLiteral("packet-size"), tr("video packet size"));
    // keys() comes from the map, so help lists the words in the table's sorted order.
    support.addChoice(QStringLiteral("display-mode"), tr("display mode"), displayModeChoices().keys());
    support.addChoice(QStringLiteral("audio-config"), tr("audio config"), audioConfigChoices().keys());
    support.addToggle(QStringLiteral("multi-controller"), tr("multiple controller support"));
    support.addToggle(QStringLiteral("quit-after"), tr("quit app after session"));
    support.addToggle(QStringLiteral("absolute-mouse"), tr("remote desktop optimized mouse control"));
    support.addToggle(QStringLiteral("mouse-buttons-swap"), tr("left and right mouse buttons swap"));
    support.addToggle(QStringLiteral("touchscreen-trackpad"), tr("touchscreen in trackpad mode"));
    support.addToggle(QStringLiteral("game-optimization"), tr("game optimizations"));
    support.addToggle(QStringLiteral("audio-on-host"), tr("audio on host PC"));
    support.addToggle(QStringLiteral("frame-pacing"), tr("frame pacing"));
    support.addToggle(QStringLiteral("mute-on-focus-loss"),
                      tr("mute audio when Vantorell window loses focus"));
    support.addToggle(QStringLiteral("background-gamepad"), tr("background gamepad input"));
    support.addToggle(QStringLiteral("reverse-scroll-direction"), tr("inverted scroll direction"));
    support.addToggle(QStringLiteral("swap-gamepad-buttons"),
                      tr("swap A/B and X/Y gamepad buttons (Nintendo-style)"));
    support.addToggle(QStringLiteral("keep-awake"), tr("prevent display sleep while streaming"));
    support.addToggle(QStringLiteral("performance-overlay"), tr("show performance overlay"));
    support.addToggle(QStringLiteral("hdr"), tr("HDR streaming"));
    support.addToggle(QStringLiteral("yuv444"), tr("YUV 4:4:4 sampling, if supported"));
    support.addChoice(QStringLiteral("capture-system-keys"), tr("capture system key combos"),
                      captureSysKeysChoices().keys());
    support.addChoice(QStringLiteral("video-codec"), tr("video codec"), videoCodecChoices().keys());
    support.addChoice(QStringLiteral("video-decoder"), tr("video decoder"), videoDecoderChoices().keys());
}

// Resolution, frame rate, bitrate, packet size, display mode, V-Sync and audio layout.
void StreamCommandLineParser::applyStreamModeOptions(CommandLineSupport& support,
                                                     StreamingPreferences* preferences)
{
    // The last resolution option on the command line wins.
    static const QRegularExpression resolutionOption(QStringLiteral("^(720|1080|1440|4K|resolution)$"));
    // The anchored pattern keeps exact names only. Example: "--1080 --resolution 800x600 --720"
    // filters to 1080, resolution, 720; 720 is last, so 1280x720 is set and the --resolution value
    // is never checked.
    const QStringList resolutionOptions = support.optionNames().filter(resolutionOption);
    if (!resolutionOptions.isEmpty()) {
        const QString& last = resolutionOptions.constLast();
        if (last == QLatin1String("720")) {
            preferences->setWidth(1280);
            preferences->setHeight(720);
        } else if (last == QLatin1String("1080")) {
            preferences->setWidth(1920);
            preferences->setHeight(1080);
        } else if (last == QLatin1String("1440")) {
            preferences->setWidth(2560);
            preferences->setHeight(1440);
        } else if (last == QLatin1String("4K")) {
            preferences->setWidth(3840);
            preferences->setHeight(2160);
        } else {
            // Reached only when "resolution" is last; a malformed value such as "800-600" ends the
            // process with status 1.
            const QSize size = support.sizeValue(QStringLiteral("resolution"));
            preferences->setWidth(size.width());
            preferences->setHeight(size.height());
        }
    }

    if (support.isSet(QStringLiteral("fps"))) {
        // intValue exits on non-numeric text; a number outside 10 to 480 is still stored, only
        // with a warning.
        preferences->setFps(support.intValue(QStringLiteral("fps")));
        if (preferences->fps() < 10 || preferences->fps() > 480) {
            printWarning(
                tr("Warning: FPS is out of the supported range (10 - 480 FPS). Performance may suffer!"));
        }
    }

    // An explicit bitrate wins over the default that a new resolution or frame rate would
    // otherwise bring.
    if (support.isSet(QStringLiteral("bitrate"))) {
        // As with the frame rate, an out-of-range bitrate is kept and only warned about.
        preferences->setBitrateKbps(support.intValue(QStringLiteral("bitrate")));
        if (preferences->bitrateKbps() < 500 || preferences->bitrateKbps() > 500000) {
            printWarning(tr("Warning: Bitrate is out of the supported range (500 - 500000 Kbps). Performance "
                            "may suffer!"));
        }
    } else if (!resolutionOptions.isEmpty() || support.isSet(QStringLiteral("fps"))) {
        // The stored bitrate belongs to the stored mode; a new mode gets the default for it. The
        // chroma choice is the stored one: --yuv444 is applied further down.
        preferences->setBitrateKbps(preferences->getDefaultBitrate(
            preferences->width(), preferences->height(), preferences->fps(), preferences->enableYUV444()));
    }

    if (support.isSet(QStringLiteral("packet-size"))) {
        // The value is stored first; a value under 1024 then ends the process with status 1.
        preferences->customPacketSize = support.intValue(QStringLiteral("packet-size"));
        if (preferences->customPacketSize < 1024) {
            support.failWithHelp(tr("Packet size must be greater than 1024 bytes"));
        }
    }

    if (support.isSet(QStringLiteral("display-mode"))) {
        // The table maps the chosen word to an int that is cast back to the enum; the words come
        // only from the table, so no other int reaches the cast.
        preferences->setWindowMode(static_cast<StreamingPreferences::WindowMode>(
            choiceOf(support, QStringLiteral("display-mode"), displayModeChoices())));
    }

    // Passing the stored value as default leaves V-Sync unchanged when neither --vsync nor
    // --no-vsync is given.
    preferences->setEnableVsync(support.toggleValue(QStringLiteral("vsync"), preferences->enableVsync()));

    if (support.isSet(QStringLiteral("audio-config"))) {
        preferences->setAudioConfig(static_cast<StreamingPreferences::AudioConfig>(
            choiceOf(support, QStringLiteral("audio-config"), audioConfigChoices())));
    }
}

void StreamCommandLineParser::applyToggleAndChoiceOptions(CommandLineSupport& support,
                                                          StreamingPreferences* preferences)
{
    // Every toggle here follows the same pattern: the stored preference is the default, so only
    // options present on the command line change anything, and the later of a pair wins.
    preferences->setMultiController(
        support.toggleValue(QStringLiteral("multi-controller"), preferences->multiController()));
    preferences->setQuitAppAfter(
        support.toggleValue(QStringLiteral("quit-after"), preferences->quitAppAfter()));
    preferences->setAbsoluteMouseMode(
        support.toggleValue(QStringLiteral("absolute-mouse"), preferences->absoluteMouseMode()));
    preferences->setSwapMouseButtons(
        support.toggleValue(QStringLiteral("mouse-buttons-swap"), preferences->swapMouseButtons()));
    // Trackpad mode is the opposite of absolute touch.
    preferences->setAbsoluteTouchMode(
        !support.toggleValue(QStringLiteral("touchscreen-trackpad"), !preferences->absoluteTouchMode()));
    preferences->setGameOptimizations(
        support.toggleValue(QStringLiteral("game-optimization"), preferences->gameOptimizations()));
    preferences->setPlayAudioOnHost(
        support.toggleValue(QStringLiteral("audio-on-host"), preferences->playAudioOnHost()));
    preferences->setFramePacing(
        support.toggleValue(QStringLiteral("frame-pacing"), preferences->framePacing()));
    preferences->setMuteOnFocusLoss(
        support.toggleValue(QStringLiteral("mute-on-focus-loss"), preferences->muteOnFocusLoss()));
    preferences->setBackgroundGamepad(
        support.toggleValue(QStringLiteral("background-gamepad"), preferences->backgroundGamepad()));
    preferences->setReverseScrollDirection(support.toggleValue(QStringLiteral("reverse-scroll-direction"),
                                                               preferences->reverseScrollDirection()));
    preferences->setSwapFaceButtons(
        support.toggleValue(QStringLiteral("swap-gamepad-buttons"), preferences->swapFaceButtons()));
    preferences->setKeepAwake(support.toggleValue(QStringLiteral("keep-awake"), preferences->keepAwake()));
    preferences->setShowPerformanceOverlay(
        support.toggleValue(QStringLiteral("performance-overlay"), preferences->showPerformanceOverlay()));
    preferences->setEnableHdr(support.toggleValue(QStringLiteral("hdr"), preferences->enableHdr()));

    preferences->setEnableYUV444(support.toggleValue(QStringLiteral("yuv444"), preferences->enableYUV444()));

    // Choice options are applied only when given; an unrecognized word ends the process with
    // status 1 before the setter runs.
    if (support.isSet(QStringLiteral("capture-system-keys"))) {
        preferences->setCaptureSysKeysMode(static_cast<StreamingPreferences::CaptureSysKeysMode>(
            choiceOf(support, QStringLiteral("capture-system-keys"), captureSysKeysChoices())));
    }
    if (support.isSet(QStringLiteral("video-codec"))) {
        preferences->setVideoCodecConfig(static_cast<StreamingPreferences::VideoCodecConfig>(
            choiceOf(support, QStringLiteral("video-codec"), videoCodecChoices())));
    }
    if (support.isSet(QStringLiteral("video-decoder"))) {
        preferences->setVideoDecoderSelection(static_cast<StreamingPreferences::VideoDecoderSelection>(
            choiceOf(support, QStringLiteral("video-decoder"), videoDecoderChoices())));
    }
}

void StreamCommandLineParser::parse(const QStringList& arguments, StreamingPreferences* preferences)
{
    CommandLineSupport support(tr("\nStarts directly streaming a given app."));
    declareOptions(support);

    // Qt's parse errors end the process here, before any preference is changed.
    support.parse(arguments);
    support.rejectUnknownOptions();

    // Preferences are changed in memory from here on; any later failure, including a missing host
    // or app, exits the process after these changes.
    applyStreamModeOptions(support, preferences);
    applyToggleAndChoiceOptions(support, preferences);

    // Help comes last, so a bad value is reported even when help was asked for.
    support.handleHelpAndVersion();

    const QStringList positional = support.positionalArguments();
    // The positional list is action, host, app; e.g. "stream" alone fails here and "stream myhost"
    // fails on the app check.
    if (positional.size() < 2) {
        support.failWithHelp(tr("Host not provided"));
    }
    if (positional.size() < 3) {
        support.failWithHelp(tr("App not provided"));
    }
    m_Host = positional.at(1);
    m_AppName = positional.at(2);

    // Fires only for the exact value "1": it prints the final preferences with host and app and
    // exits with status 0, so parse never returns.
    if (qEnvironmentVariable("VANTORELL_DUMP_STREAM_PREFERENCES") == QLatin1String("1")) {
        dumpAndExit(m_Host, m_AppName, *preferences);
    }
}
