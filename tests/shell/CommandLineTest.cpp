// The command line of the real program: what it prints on standard output and standard error and the
// status it exits with, for help, version, every kind of error and the values the stream action
// hands to the session (seen through VANTORELL_DUMP_STREAM_PREFERENCES).

#include <QDir>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

// Outcome of one run. exitCode stays -1 when the binary variable is unset, or when the process
// crashed or was killed, so it never equals an expected 0 or 1.
struct Result
{
    int exitCode = -1;
    QString out;
    QString err;
};

// Environment entries are laid over the test's own environment, then the unset names are removed,
// so a name listed in both ends up unset.
struct RunOptions
{
    QMap<QString, QString> environment;
    // Settings stored before the run (in a private settings directory).
    QVariantMap stored;
    // Variables taken out of the environment.
    QStringList unset = {};
};

// Streaming a Result into a failure message prints the run's status and both output streams.
std::ostream& operator<<(std::ostream& stream, const Result& result)
{
    return stream << "exit " << result.exitCode << "\n--- stdout ---\n"
                  << result.out.toStdString() << "--- stderr ---\n"
                  << result.err.toStdString();
}

// Starts the binary named by the environment variable, with a fresh temporary directory as its
// working directory. Stored settings are written, and XDG_CONFIG_HOME pointed at them, only when
// some are given. The caller's environment entries are applied afterwards, so they can replace
// that variable.
Result run(const QStringList& arguments, const RunOptions& options = {})
{
    Result result;
    const QString program = qEnvironmentVariable("VANTORELL_BIN");
    if (program.isEmpty()) {
        ADD_FAILURE() << "VANTORELL_BIN is not set";
        return result;
    }

    // Also keeps a stray portable.dat in the build tree from changing where settings live.
    QTemporaryDir workDir;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (!options.stored.isEmpty()) {
        const QString configHome = workDir.filePath(QStringLiteral("config"));
        // Written in INI format at the organization and application path under the new config
        // home, the file the child is expected to read its settings from.
        QSettings settings(configHome + QStringLiteral("/Vantorell Game Streaming Project/Vantorell.conf"),
                           QSettings::IniFormat);
        for (auto it = options.stored.cbegin(); it != options.stored.cend(); ++it) {
            settings.setValue(it.key(), it.value());
        }
        // Synced so the values are on disk before the child process starts.
        settings.sync();
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome);
    }
    for (auto it = options.environment.cbegin(); it != options.environment.cend(); ++it) {
        environment.insert(it.key(), it.value());
    }
    for (const QString& name : options.unset) {
        environment.remove(name);
    }

    QProcess process;
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(workDir.path());
    process.start(program, arguments);
    // Waits up to 60 seconds. A run that hangs is killed, reaped and reported as a failure, and
    // the kill leaves a crash exit, so exitCode becomes -1.
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        ADD_FAILURE() << "vantorell " << arguments.join(' ').toStdString() << " did not finish";
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    // Both streams are read only after the process has ended, decoded with the local 8-bit
    // encoding.
    result.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    result.err = QString::fromLocal8Bit(process.readAllStandardError());
    return result;
}

// The help text of the global pass (empty action) or of an action, as printed by --help.
QString helpOf(const QString& action)
{
    // Cached per action for the whole test binary, so each help text comes from one run and its
    // two checks are reported only on that first call. The empty string is the key of the global
    // help.
    static QMap<QString, QString> cache;
    if (!cache.contains(action)) {
        QStringList arguments;
        if (!action.isEmpty()) {
            arguments << action;
        }
        arguments << QStringLiteral("--help");
        const Result result = run(arguments);
        EXPECT_EQ(result.exitCode, 0) << result;
        EXPECT_TRUE(result.out.startsWith(QLatin1String("Usage: "))) << result;
        cache.insert(action, result.out);
    }
    return cache.value(action);
}

// Reads key=value lines, splitting at the first '=' so a value may itself hold '='. Lines without
// '=', or starting with it, are skipped, and a repeated key keeps its last value; for example,
// "app=a=b" gives app → "a=b".
QMap<QString, QString> parseDump(const QString& text)
{
    QMap<QString, QString> values;
    for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals > 0) {
            values.insert(line.left(equals), line.mid(equals + 1));
        }
    }
    return values;
}

// ---------------------------------------------------------------------------------------------------
// Errors: status 1, nothing on standard output, the message, a blank line and the help of the pass
// that failed on standard error.

struct ErrorCase
{
    // Passed to the program as they stand, with no action word added.
    QStringList arguments;
    QString message;
    QString helpAction; // empty: the global help
};

TEST(CommandLine, ErrorsPrintMessageAndHelpAndExitWithOne)
{
    // An action word in capitals still selects the stream action. An option placed before any
    // action, like --fps 60, leaves no action and yields "Invalid action".
    const std::vector<ErrorCase> cases = {
        {{"STREAM", "myhost"}, "App not provided", "stream"},
        {{"stream"}, "Host not provided", "stream"},
        {{"stream", "h", "a", "--resolution", "1600*900"}, "Invalid resolution format: 1600*900", "stream"},
        {{"stream", "h", "a", "--resolution", "1600x"}, "Invalid resolution format: 1600x", "stream"},
        {{"stream", "h", "a", "--fps", "abc"}, "Invalid fps value: abc", "stream"},
        {{"stream", "h", "a", "--bitrate", "fast"}, "Invalid bitrate value: fast", "stream"},
        {{"stream", "h", "a", "--packet-size", "1023"},
         "Packet size must be greater than 1024 bytes",
         "stream"},
        {{"stream", "h", "a", "--video-codec", "h264"}, "Invalid video-codec choice: h264", "stream"},
        {{"stream", "h", "a", "--display-mode", "tiled"}, "Invalid display-mode choice: tiled", "stream"},
        // Help is handled last, so the bad value wins.
        {{"stream", "--help", "--fps", "abc"}, "Invalid fps value: abc", "stream"},
        {{"stream", "h", "a", "--fps"}, "Missing value after '--fps'.", "stream"},
        {{"stream", "h", "a", "--4k"}, "Unknown option '4k'.", "stream"},
        {{"pair", "h", "--pin", "123"}, "PIN must be 4 digits", "pair"},
        {{"pair", "h", "--pin", "12a4"}, "PIN must be 4 digits", "pair"},
        {{"pair"}, "Host not provided", "pair"},
        {{"list"}, "Host not provided", "list"},
        {{"list", "h", "--pin", "1234"}, "Unknown option 'pin'.", "list"},
        {{"quit"}, "Host not provided", "quit"},
        {{"--verbose"}, "Unknown options: verbose", ""},
        {{"--verbose", "--csv"}, "Unknown options: verbose, csv", ""},
        {{"--fps", "60"}, "Invalid action", ""},
        {{"bogus"}, "Invalid action", ""},
    };

    // Each run must exit with 1 and leave standard output empty.
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        const Result result = run(c.arguments);
        EXPECT_EQ(result.exitCode, 1) << result;
        EXPECT_TRUE(result.out.isEmpty()) << result;
        // For pair h --pin 123, the expected text is "PIN must be 4 digits", a blank line, then
        // the whole output of pair --help. contains() lets standard error hold other lines around
        // it.
        const QString expected = c.message + QStringLiteral("\n\n") + helpOf(c.helpAction);
        EXPECT_TRUE(result.err.contains(expected)) << "expected on stderr:\n"
                                                   << expected.toStdString() << "\n"
                                                   << result;
    }
}

// ---------------------------------------------------------------------------------------------------
// Version: Qt's standard output, status 0, from the global pass and from an action.

TEST(CommandLine, VersionPrintsNameAndVersion)
{
    // The long and short forms, and --version given after an action word, must all print the same
    // single line.
    const QList<QStringList> argumentLists = {
        {"--version"}, {"-v"}, {"stream", "--version"}, {"pair", "--version"}};
    for (const QStringList& arguments : argumentLists) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        const Result result = run(arguments);
        EXPECT_EQ(result.exitCode, 0) << result;
        // An exact match: one line with its trailing newline and nothing else.
        EXPECT_EQ(result.out, QStringLiteral("Vantorell 6.3.4\n")) << result;
    }
}

// ---------------------------------------------------------------------------------------------------
// Help texts: Qt lays them out; the description, the option words, their phrases and order are ours.

struct HelpText
{
    // The first line of the help text.
    QString usage;
    // Everything between the usage line and the Options heading; it starts with the newline of the
    // blank line after the usage.
    QString description;
    std::vector<std::pair<QString, QString>> options;   // names column, description
    std::vector<std::pair<QString, QString>> arguments; // name, description
};

// Entries start with two spaces; deeper-indented lines continue the description above them.
std::vector<std::pair<QString, QString>> parseEntries(const QString& section)
{
    std::vector<std::pair<QString, QString>> entries;
    // Group 1 is the name column, up to the first run of two or more spaces followed by text;
    // group 2 is that text, empty when the description wrapped onto the next line. For example, "
    // --fps <fps>   Specify FPS to use." gives ("--fps <fps>", "Specify FPS to use.").
    static const QRegularExpression entryLine(QStringLiteral("^  (\\S.*?)(?:\\s{2,}(\\S.*))?$"));
    for (const QString& line : section.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // Continuation lines are joined with one space, without a leading space when the entry had
        // no text of its own yet.
        if (line.startsWith(QLatin1String("   ")) && !entries.empty()) {
            QString& description = entries.back().second;
            description += (description.isEmpty() ? QString() : QStringLiteral(" ")) + line.trimmed();
            continue;
        }
        const QRegularExpressionMatch match = entryLine.match(line);
        // A line that does not fit still adds an entry with empty captures, so the later size and
        // text checks report it too.
        EXPECT_TRUE(match.hasMatch()) << line.toStdString();
        entries.emplace_back(match.captured(1), match.captured(2));
    }
    return entries;
}

HelpText parseHelp(const QString& text)
{
    HelpText help;
    const qsizetype usageEnd = text.indexOf(QLatin1Char('\n'));
    const qsizetype optionsStart = text.indexOf(QLatin1String("\n\nOptions:\n"));
    const qsizetype argumentsStart = text.indexOf(QLatin1String("\n\nArguments:\n"));
    // When a heading is missing, indexOf gives -1 and these checks fail, but parsing carries on
    // with the offsets as they are.
    EXPECT_GT(usageEnd, 0);
    EXPECT_GT(optionsStart, usageEnd);
    EXPECT_GT(argumentsStart, optionsStart);
    help.usage = text.left(usageEnd);
    help.description = text.mid(usageEnd + 1, optionsStart - usageEnd - 1);
    // 11 and 13 are the lengths of "\n\nOptions:\n" and "\n\nArguments:\n", so each section starts
    // right after its heading; the arguments section runs to the end of the text.
    help.options = parseEntries(text.mid(optionsStart + 11, argumentsStart - optionsStart - 11));
    help.arguments = parseEntries(text.mid(argumentsStart + 13));
    return help;
}

using Entries = std::vector<std::pair<QString, QString>>;

// The help and version entries that every expected option list starts with, through withBuiltins.
const Entries& builtinOptions()
{
    static const Entries entries = {
        {"-h, --help", "Displays help on commandline options."},
        {"--help-all", "Displays help including Qt specific options."},
        {"-v, --version", "Displays version information."},
    };
    return entries;
}

// Puts the built-in entries first and the action's own entries after them.
Entries withBuiltins(const Entries& own)
{
    Entries all = builtinOptions();
    all.insert(all.end(), own.begin(), own.end());
    return all;
}

// For example, flag("720", "1280x720 resolution") gives ("--720", "Use 1280x720 resolution.").
Entries flag(const QString& name, const QString& phrase)
{
    return {{"--" + name, "Use " + phrase + "."}};
}

// Gives a pair for an option and its negation: toggle("vsync", "V-Sync") gives ("--vsync", "Use
// V-Sync.") then ("--no-vsync", "Do not use V-Sync.").
Entries toggle(const QString& name, const QString& phrase)
{
    return {{"--" + name, "Use " + phrase + "."}, {"--no-" + name, "Do not use " + phrase + "."}};
}

// The placeholder repeats the option name: value("fps", "FPS") gives ("--fps <fps>", "Specify FPS
// to use.").
Entries value(const QString& name, const QString& phrase)
{
    return {{"--" + name + " <" + name + ">", "Specify " + phrase + " to use."}};
}

Entries choice(const QString& name, const QString& phrase, const QString& words)
{
    // For example, choice("video-decoder", "video decoder", "auto/hardware/software") gives
    // ("--video-decoder <video-decoder>", "Select video decoder: auto/hardware/software.").
    return {{"--" + name + " <" + name + ">", "Select " + phrase + ": " + words + "."}};
}

// Joins the parts in the order given, keeping any duplicates.
Entries concat(std::initializer_list<Entries> parts)
{
    Entries all;
    for (const Entries& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

void expectEntries(const Entries& actual, const Entries& expected)
{
    // Sizes are asserted first so the indexing below stays in range. The ASSERT only leaves this
    // helper, and the calling test carries on.
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        // Both columns are compared separately and tagged with the entry index, so a moved or
        // misnamed option shows exactly where it is.
        EXPECT_EQ(actual[i].first, expected[i].first) << "entry " << i;
        EXPECT_EQ(actual[i].second, expected[i].second) << "entry " << i;
    }
}

TEST(CommandLine, GlobalHelp)
{
    const QString text = helpOf(QString());
    const HelpText help = parseHelp(text);
    EXPECT_TRUE(help.usage.endsWith(QLatin1String(" [options] <action>"))) << help.usage.toStdString();
    EXPECT_EQ(help.description,
              QStringLiteral("\n"
                             "Starts Vantorell normally if no arguments are given.\n"
                             "\n"
                             "Available actions:\n"
                             "  list            List the available apps on a host\n"
                             "  quit            Quit the currently running app\n"
                             "  stream          Start streaming an app\n"
                             "  pair            Pair a new host\n"
                             "\n"
                             "See 'vantorell <action> --help' for help of specific action."));
    // The global pass offers only the built-in options.
    expectEntries(help.options, builtinOptions());
    expectEntries(help.arguments, {{"action", "Action to execute"}});
}

const Entries& hostArgument()
{
    static const Entries entries = {{"host", "Host computer name, UUID, or IP address"}};
    return entries;
}

TEST(CommandLine, ActionHelps)
{
    struct ActionHelp
    {
        QString action;
        QString usageTail;
        QString description;
        Entries options;
        Entries arguments;
    };
    // Each action's first argument entry is the action word itself, listed before host and, for
    // stream, app.
    const std::vector<ActionHelp> actions = {
        {"list", " [options] list <host>", "\nList the available apps on the given host.",
         concat({flag("csv", "Print as CSV with additional information"),
                 flag("verbose", "Displays additional information")}),
         concat({{{"list", "list available apps"}}, hostArgument()})},
        {"quit",
         " [options] quit <host>",
         "\nQuit the currently running app on the given host.",
         {},
         concat({{{"quit", "quit running app"}}, hostArgument()})},
        {"pair", " [options] pair <host>", "\nPair with the specified host.",
         concat({value("pin", "4 digit pairing PIN"), value("launch", "app to stream after pairing")}),
         concat({{{"pair", "pair host"}}, hostArgument()})},
        {"stream", " [options] stream <host> \"<app>\"", "\nStarts directly streaming a given app.",
         concat({
             flag("720", "1280x720 resolution"),
             flag("1080", "1920x1080 resolution"),
             flag("1440", "2560x1440 resolution"),
             flag("4K", "3840x2160 resolution"),
             value("resolution", "custom <width>x<height> resolution"),
             toggle("vsync", "V-Sync"),
             value("fps", "FPS"),
             value("bitrate", "bitrate in Kbps"),
             value("packet-size", "video packet size"),
             choice("display-mode", "display mode", "borderless/fullscreen/windowed"),
             choice("audio-config", "audio config", "5.1-surround/7.1-surround/stereo"),
             toggle("multi-controller", "multiple controller support"),
             toggle("quit-after", "quit app after session"),
             toggle("absolute-mouse", "remote desktop optimized mouse control"),
             toggle("mouse-buttons-swap", "left and right mouse buttons swap"),
             toggle("touchscreen-trackpad", "touchscreen in trackpad mode"),
             toggle("game-optimization", "game optimizations"),
             toggle("audio-on-host", "audio on host PC"),
             toggle("frame-pacing", "frame pacing"),
             toggle("mute-on-focus-loss", "mute audio when Vantorell window loses focus"),
             toggle("background-gamepad", "background gamepad input"),
             toggle("reverse-scroll-direction", "inverted scroll direction"),
             toggle("swap-gamepad-buttons", "swap A/B and X/Y gamepad buttons (Nintendo-style)"),
             toggle("keep-awake", "prevent display sleep while streaming"),
             toggle("performance-overlay", "show performance overlay"),
             toggle("hdr", "HDR streaming"),
             toggle("yuv444", "YUV 4:4:4 sampling, if supported"),
             choice("capture-system-keys", "capture system key combos", "always/fullscreen/never"),
             choice("video-codec", "video codec", "AV1/H.264/HEVC/auto"),
             choice("video-decoder", "video decoder", "auto/hardware/software"),
         }),
         concat({{{"stream", "Start stream"}}, hostArgument(), {{"app", "App to stream"}}})},
    };

    for (const ActionHelp& expected : actions) {
        SCOPED_TRACE(expected.action.toStdString());
        const HelpText help = parseHelp(helpOf(expected.action));
        EXPECT_TRUE(help.usage.endsWith(expected.usageTail)) << help.usage.toStdString();
        EXPECT_EQ(help.description, expected.description);
        // The action's own options are expected after the built-in ones.
        expectEntries(help.options, withBuiltins(expected.options));
        expectEntries(help.arguments, expected.arguments);
    }
}

TEST(CommandLine, HelpAndVersionWithoutAnSdlDisplay)
{
    // Only SDL's video driver changes; no settings are stored, so the run uses the inherited
    // config location.
    const RunOptions dummyVideo{{{"SDL_VIDEODRIVER", "dummy"}}, {}};
    const QList<QStringList> argumentLists = {{"--help"}, {"--version"}, {"stream", "--help"}};
    for (const QStringList& arguments : argumentLists) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        const Result result = run(arguments, dummyVideo);
        EXPECT_EQ(result.exitCode, 0) << result;
        const Result reference = run(arguments);
        // A second run with the inherited environment gives the reference that the dummy-driver
        // output must match exactly.
        EXPECT_EQ(result.out, reference.out);
        EXPECT_FALSE(result.out.isEmpty());
    }
}

// An SSH session or a server: no display at all. Help, version and `list` work; whatever needs a window
// says so and fails, without the platform plugin aborting the process and leaving a crash report.
TEST(CommandLine, WithoutAnyDisplay)
{
    // Serves as TMPDIR for every run below; the last check looks for .dmp files in it.
    QTemporaryDir logDir;
    ASSERT_TRUE(logDir.isValid());
    RunOptions noDisplay;
    // Both display variables are removed for every run in this test.
    noDisplay.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
    noDisplay.environment.insert("TMPDIR", logDir.path());

    const QList<QStringList> headless = {{"--help"}, {"--version"}, {"stream", "--help"}, {"list", "--help"}};
    for (const QStringList& arguments : headless) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        const Result result = run(arguments, noDisplay);
        EXPECT_EQ(result.exitCode, 0) << result;
        EXPECT_EQ(result.out, run(arguments).out);
    }

    // Nothing listens on this port: `list` runs its seek and reports the host as unreachable.
    const Result list = run({"list", "127.0.0.1:1"}, noDisplay);
    // The unreachable host gives status 255, distinct from the 1 of argument errors.
    EXPECT_EQ(list.exitCode, 255) << list;
    EXPECT_TRUE(list.err.contains("Failed to connect to 127.0.0.1:1")) << list;

    // An empty list starts the program with no action; each of these runs needs a window.
    const QList<QStringList> windowed = {{}, {"stream", "h", "a"}, {"pair", "h"}, {"quit", "h"}};
    for (const QStringList& arguments : windowed) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        const Result result = run(arguments, noDisplay);
        EXPECT_EQ(result.exitCode, 1) << result;
        EXPECT_TRUE(result.err.contains("no display found (DISPLAY and WAYLAND_DISPLAY are unset)")) << result;
    }

    // No .dmp file may appear in the directory given as TMPDIR.
    EXPECT_TRUE(QDir(logDir.path()).entryList({"*.dmp"}, QDir::Files).isEmpty());
}

// ---------------------------------------------------------------------------------------------------
// Values the stream action writes into the preferences.

const QString kFpsWarning =
    QStringLiteral("Warning: FPS is out of the supported range (10 - 480 FPS). Performance may suffer!\n");
// Matched as whole lines with their newline. The bounds it names are tested below at both edges
// and just past them.
const QString kBitrateWarning = QStringLiteral(
    "Warning: Bitrate is out of the supported range (500 - 500000 Kbps). Performance may suffer!\n");

// Only the keys listed in expected are checked, and other dump lines are ignored. warnings lists
// which of the two range warnings must appear on standard error. fullArguments means the arguments
// carry action, host and app themselves.
struct StreamCase
{
    QStringList arguments; // after "stream h a" unless they start with their own positionals
    QMap<QString, QString> expected;
    QVariantMap stored = {};
    QStringList warnings = {};
    bool fullArguments = false;
};

TEST(CommandLine, StreamOptionsReachThePreferences)
{
    // Every toggle with its settings key and preference; touchscreen-trackpad is inverted.
    struct Toggle
    {
        QString option;
        QString key;
        QString property;
        bool inverted;
    };
    // key is the settings name in the store and property the name in the dump; inverted marks the
    // option whose on state sets its property to false.
    const std::vector<Toggle> toggles = {
        {"vsync", "vsync", "enableVsync", false},
        {"multi-controller", "multicontroller", "multiController", false},
        {"quit-after", "quitAppAfter", "quitAppAfter", false},
        {"absolute-mouse", "mouseacceleration", "absoluteMouseMode", false},
        {"mouse-buttons-swap", "swapmousebuttons", "swapMouseButtons", false},
        {"touchscreen-trackpad", "abstouchmode", "absoluteTouchMode", true},
        {"game-optimization", "gameopts", "gameOptimizations", false},
        {"audio-on-host", "hostaudio", "playAudioOnHost", false},
        {"frame-pacing", "framepacing", "framePacing", false},
        {"mute-on-focus-loss", "muteonfocusloss", "muteOnFocusLoss", false},
        {"background-gamepad", "backgroundgamepad", "backgroundGamepad", false},
        {"reverse-scroll-direction", "reversescroll", "reverseScrollDirection", false},
        {"swap-gamepad-buttons", "swapfacebuttons", "swapFaceButtons", false},
        {"keep-awake", "keepawake", "keepAwake", false},
        {"performance-overlay", "showperfoverlay", "showPerformanceOverlay", false},
        {"hdr", "hdr", "enableHdr", false},
        {"yuv444", "yuv444", "enableYUV444", false},
    };
    // Stores and expected values with every toggle on or off; a current store keeps V-Sync and pacing.
    QVariantMap storedOn = {{"defaultver", 3}};
    QVariantMap storedOff = {{"defaultver", 3}};
    QMap<QString, QString> allOn;
    QMap<QString, QString> allOff;
    // Each store holds every option's on or off state. For example, the on store gives
    // touchscreen-trackpad abstouchmode = false and expects absoluteTouchMode "false", while vsync
    // stores true and expects enableVsync "true".
    for (const Toggle& t : toggles) {
        storedOn.insert(t.key, !t.inverted);
        storedOff.insert(t.key, t.inverted);
        allOn.insert(t.property, t.inverted ? "false" : "true");
        allOff.insert(t.property, t.inverted ? "true" : "false");
    }
    // A stored mode with an unusual bitrate: a row that sees 12345 shows the stored value was
    // kept, and any other value shows it was recomputed.
    const QVariantMap storedMode = {
        {"defaultver", 3}, {"width", 1280}, {"height", 720}, {"fps", 60}, {"bitrate", 12345}};

    // Later options override earlier ones: --resolution 1600x900 then --1080 gives 1920x1080 at
    // 20000 Kbps, while the reverse order keeps 1600x900. Toggles likewise take their last form.
    std::vector<StreamCase> cases = {
        {{"STREAM", "myhost", "Game"}, {{"host", "myhost"}, {"app", "Game"}}, {}, {}, true},
        {{"--fps", "60", "stream", "myhost", "Game"},
         {{"host", "myhost"}, {"app", "Game"}, {"fps", "60"}},
         {},
         {},
         true},
        // By position: the action word is expected first.
        {{"myhost", "stream", "Game"}, {{"host", "stream"}, {"app", "Game"}}, {}, {}, true},
        {{},
         {{"width", "1920"},
          {"height", "1080"},
          {"fps", "60"},
          {"bitrateKbps", "20000"},
          {"customPacketSize", "0"}}},
        {{"--1080", "--resolution", "1600x900"}, {{"width", "1600"}, {"height", "900"}}},
        {{"--resolution", "1600x900", "--1080"},
         {{"width", "1920"}, {"height", "1080"}, {"bitrateKbps", "20000"}}},
        {{"--resolution", "1600X900"}, {{"width", "1600"}, {"height", "900"}, {"bitrateKbps", "15000"}}},
        {{"--720"}, {{"width", "1280"}, {"height", "720"}, {"bitrateKbps", "10000"}}},
        {{"--1440", "--fps", "120"}, {{"width", "2560"}, {"height", "1440"}, {"bitrateKbps", "57000"}}},
        {{"--4K"}, {{"width", "3840"}, {"height", "2160"}, {"bitrateKbps", "80000"}}},
        {{"--vsync", "--no-vsync"}, {{"enableVsync", "false"}}},
        {{"--no-vsync", "--vsync"}, {{"enableVsync", "true"}}},
        {{"-fps", "60", "-720"}, {{"fps", "60"}, {"width", "1280"}}},
        {{"--fps", "500"}, {{"fps", "500"}}, {}, {kFpsWarning}},
        {{"--fps", "9"}, {{"fps", "9"}}, {}, {kFpsWarning}},
        {{"--fps", "10"}, {{"fps", "10"}}},
        {{"--fps", "480"}, {{"fps", "480"}}},
        {{"--bitrate", "499"}, {{"bitrateKbps", "499"}}, {}, {kBitrateWarning}},
        {{"--bitrate", "500001", "--4K"},
         {{"bitrateKbps", "500001"}, {"width", "3840"}},
         {},
         {kBitrateWarning}},
        {{"--bitrate", "500000"}, {{"bitrateKbps", "500000"}}},
        {{"--packet-size", "1024"}, {{"customPacketSize", "1024"}}},
        {{"--packet-size", "1392"}, {{"customPacketSize", "1392"}}},
        // The stored bitrate belongs to the stored mode: a new frame rate recomputes it, nothing keeps it.
        {{"--fps", "120"}, {{"width", "1280"}, {"fps", "120"}, {"bitrateKbps", "14000"}}, storedMode},
        {{}, {{"width", "1280"}, {"bitrateKbps", "12345"}}, storedMode},
        {{"--720"}, {{"bitrateKbps", "10000"}}, storedMode},
        // The default bitrate uses the stored 4:4:4 choice; --yuv444 only applies afterwards.
        {{"--1080", "--yuv444"}, {{"bitrateKbps", "20000"}, {"enableYUV444", "true"}}},
        {{"--1080", "--no-yuv444"},
         {{"bitrateKbps", "40000"}, {"enableYUV444", "false"}},
         {{"yuv444", true}}},
        {{}, allOn, storedOn},
        {{}, allOff, storedOff},
        {{"--display-mode", "fullscreen", "--audio-config", "5.1-surround", "--capture-system-keys",
          "fullscreen", "--video-codec", "HEVC", "--video-decoder", "hardware"},
         {{"windowMode", "WM_FULLSCREEN"},
          {"audioConfig", "AC_51_SURROUND"},
          {"captureSysKeysMode", "CSK_FULLSCREEN"},
          {"videoCodecConfig", "VCC_FORCE_HEVC"},
          {"videoDecoderSelection", "VDS_FORCE_HARDWARE"}}},
        // Words match without regard to case.
        {{"--display-mode", "WINDOWED", "--audio-config", "7.1-SURROUND", "--capture-system-keys", "Always",
          "--video-codec", "av1", "--video-decoder", "SOFTWARE"},
         {{"windowMode", "WM_WINDOWED"},
          {"audioConfig", "AC_71_SURROUND"},
          {"captureSysKeysMode", "CSK_ALWAYS"},
          {"videoCodecConfig", "VCC_FORCE_AV1"},
          {"videoDecoderSelection", "VDS_FORCE_SOFTWARE"}}},
        {{"--video-codec", "h.264"}, {{"videoCodecConfig", "VCC_FORCE_H264"}}},
        {{"--display-mode", "borderless", "--audio-config", "stereo", "--capture-system-keys", "never",
          "--video-codec", "auto", "--video-decoder", "auto"},
         {{"windowMode", "WM_FULLSCREEN_DESKTOP"},
          {"audioConfig", "AC_STEREO"},
          {"captureSysKeysMode", "CSK_OFF"},
          {"videoCodecConfig", "VCC_AUTO"},
          {"videoDecoderSelection", "VDS_AUTO"}},
         {{"windowmode", 2}, {"audiocfg", 2}, {"capturesyskeys", 2}, {"videocfg", 1}, {"videodec", 2}}},
    };

    // Each toggle alone, both ways, so an option wired to the wrong preference shows.
    for (const Toggle& t : toggles) {
        // Starting from the all-off store, the single option must flip its own property and leave
        // every other at its stored value; --hdr, for example, expects enableHdr "true" and the
        // rest as in allOff.
        QMap<QString, QString> turnedOn = allOff;
        turnedOn.insert(t.property, allOn.value(t.property));
        cases.push_back({{"--" + t.option}, turnedOn, storedOff});
        QMap<QString, QString> turnedOff = allOn;
        turnedOff.insert(t.property, allOff.value(t.property));
        // The mirror case: the --no- form against the all-on store.
        cases.push_back({{"--no-" + t.option}, turnedOff, storedOn});
    }

    for (const StreamCase& c : cases) {
        QStringList arguments = c.arguments;
        if (!c.fullArguments) {
            // Rows without their own positionals get "stream h a" in front, and the dumped host
            // and app are then checked below.
            arguments = QStringList{"stream", "h", "a"} + c.arguments;
        }
        SCOPED_TRACE(arguments.join(' ').toStdString());
        // The dump variable makes the stream action print its key=value values on standard output.
        const Result result = run(arguments, {{{"VANTORELL_DUMP_STREAM_PREFERENCES", "1"}}, c.stored});
        // A failed run ends the whole test here, skipping the remaining rows.
        ASSERT_EQ(result.exitCode, 0) << result;
        const QMap<QString, QString> dump = parseDump(result.out);
        if (!c.fullArguments) {
            EXPECT_EQ(dump.value("host"), QStringLiteral("h"));
            EXPECT_EQ(dump.value("app"), QStringLiteral("a"));
        }
        for (auto it = c.expected.cbegin(); it != c.expected.cend(); ++it) {
            // Presence is checked separately, so a missing key is not mistaken for an empty value.
            EXPECT_TRUE(dump.contains(it.key())) << it.key().toStdString();
            EXPECT_EQ(dump.value(it.key()), it.value()) << it.key().toStdString();
        }
        // Each range warning must appear exactly when the row lists it, so an unexpected warning
        // fails just as a missing one does.
        for (const QString& warning : {kFpsWarning, kBitrateWarning}) {
            EXPECT_EQ(result.err.contains(warning), c.warnings.contains(warning)) << result;
        }
    }
}

TEST(CommandLine, StreamOptionsAreNotSaved)
{
    const QTemporaryDir configHome;
    // The empty config home goes in as an environment entry, since run sets XDG_CONFIG_HOME itself
    // only when settings are stored.
    const Result result =
        run({"stream", "h", "a", "--4K", "--vsync"},
            {{{"VANTORELL_DUMP_STREAM_PREFERENCES", "1"}, {"XDG_CONFIG_HOME", configHome.path()}}, {}});
    ASSERT_EQ(result.exitCode, 0) << result;
    QSettings settings(configHome.filePath("Vantorell Game Streaming Project/Vantorell.conf"),
                       QSettings::IniFormat);
    // If no settings file was written at all, contains() is false for both keys and the checks
    // pass.
    EXPECT_FALSE(settings.contains("width"));
    EXPECT_FALSE(settings.contains("vsync"));
}

} // namespace
