// Process entry: prepares the whole process in a fixed order before any window is shown, then runs the
// Qt event loop and takes the process down in the reverse order.

#include "GlobalCommandLineParser.h"
#include "ListCommandLineParser.h"
#include "PairCommandLineParser.h"
#include "QuitCommandLineParser.h"
#include "StartupHooks.h"
#include "StreamCommandLineParser.h"
#include <base/CrashReporter.h>
#include <base/DataPaths.h>
#include <base/DisplayLossGuard.h>
#include <base/LogSink.h>
#include <preferences/StreamingPreferences.h>
#include <service/ServiceOrigin.h>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickStyle>
#include <QSettings>
#include <QSurfaceFormat>
#include <QThreadPool>
#include <QtDebug>

#include <SDL.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool descriptorIsOpen(int fd)
{
    return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

// A GUI launch usually has no standard error; then the log goes to a file of its own. The name carries
// the process id as well as the second, so a copy of the program started within the same second as its
// parent (the pair-to-stream hand-off does exactly that) still gets a file.
void redirectLogIfNoStandardError()
{
    if (descriptorIsOpen(STDERR_FILENO)) {
        return;
    }

    const QString name = QStringLiteral("Vantorell-%1-%2.log")
                             .arg(QDateTime::currentSecsSinceEpoch())
                             .arg(static_cast<qint64>(getpid()));
    const QString path = QDir(DataPaths::logDirectory()).filePath(name);
    int fd = open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }

    // Pin the file to descriptor 2 so nothing opened later can land there and receive stray library
    // output meant for standard error.
    if (fd != STDERR_FILENO) {
        dup2(fd, STDERR_FILENO);
        close(fd);
        fd = STDERR_FILENO;
    }
    if (!descriptorIsOpen(STDOUT_FILENO)) {
        const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (devNull >= 0 && devNull != STDOUT_FILENO) {
            dup2(devNull, STDOUT_FILENO);
            close(devNull);
        }
    }

    // Standard error was closed before, so this line lands at the head of the file itself.
    fprintf(stderr, "Redirecting log output to %s\n", QFile::encodeName(path).constData());
    fflush(stderr);
    LogSink::attachFile(fd);
}

void removeOldLogFiles()
{
    QDir logDir(DataPaths::logDirectory());
    const QFileInfoList entries =
        logDir.entryInfoList(QStringList() << QStringLiteral("Vantorell-*.log"), QDir::Files, QDir::Time);
    for (qsizetype i = 10; i < entries.size(); i++) {
        qInfo() << "Removing old log file:" << entries[i].fileName();
        QFile::remove(entries[i].absoluteFilePath());
    }
}

void setSdlHintsAfterInit()
{
    SDL_SetHint("SDL_TIMER_RESOLUTION", "0");
    SDL_SetHint(SDL_HINT_VIDEO_MINIMIZE_ON_FOCUS_LOSS, "0");
    SDL_SetHint(SDL_HINT_GAMECONTROLLER_USE_BUTTON_LABELS, "0");
    SDL_SetHint(SDL_HINT_MOUSE_RELATIVE_SCALING, "0");
    SDL_SetHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, "Vantorell");
    SDL_SetHint(SDL_HINT_APP_NAME, "Vantorell");
    SDL_SetHint("SDL_VIDEO_WAYLAND_EMULATE_MOUSE_WARP", "0");
    SDL_SetHint("SDL_INVALID_PARAM_CHECKS", "1");
    SDL_SetHint("SDL_WINDOWS_DETECT_DEVICE_HOTPLUG", "0");
    if (!qgetenv("XDG_CURRENT_DESKTOP").contains("KDE")) {
        SDL_SetHint("SDL_VIDEO_WAYLAND_MODE_SCALING", "aspect");
    }
}

void chooseSdlVideoDriver()
{
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("xcb")) {
        qputenv("SDL_VIDEODRIVER", "x11");
    } else if (platform.startsWith(QLatin1String("wayland"))) {
        qInfo() << "Detected Wayland";
        qputenv("SDL_VIDEODRIVER", "wayland");
    } else if (platform == QLatin1String("eglfs") || platform == QLatin1String("linuxfb")) {
        qputenv("SDL_VIDEODRIVER", "kmsdrm");
    }
}

// Help, version and `list` need no window; everything else does. A session without a display (SSH, a
// server) must still answer the first three, and must refuse the others with a message instead of
// letting the platform plugin abort the process.
bool displayAvailable()
{
    const bool x11 = !qEnvironmentVariableIsEmpty("DISPLAY");
    const bool wayland = !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (platform.isEmpty()) {
        return x11 || wayland;
    }
    if (platform.startsWith("xcb")) {
        return x11;
    }
    if (platform.startsWith("wayland")) {
        return wayland;
    }
    // eglfs, linuxfb, offscreen, ...: the user chose a platform that needs no display server.
    return true;
}

// Ends an action that needs a window when there is none to open, with a non-zero status.
void requireDisplay(bool available)
{
    if (available) {
        return;
    }
    qCritical() << "No display: DISPLAY and WAYLAND_DISPLAY are unset";
    LogSink::restoreHandlers();
    LogSink::drain();
    const QString message = QCoreApplication::translate(
        "main", "vantorell: no display found (DISPLAY and WAYLAND_DISPLAY are unset). This action needs a "
                "window: run it in a desktop session.");
    fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
    fflush(stderr);
    std::exit(1);
}

void setEnvIfUnset(const char* name, const char* value)
{
    if (qEnvironmentVariableIsEmpty(name)) {
        qputenv(name, value);
    }
}

// 1-13: the program's names, its data and log places, logging, and what Qt and SDL must be told before
// they start.
void prepareProcess()
{
    // 1-2: SDL is told the entry point is ours; names that settings, caches and identity hang off.
    SDL_SetMainReady();
    QCoreApplication::setApplicationVersion(QStringLiteral("6.3.4"));
    QCoreApplication::setOrganizationName(QStringLiteral("Vantorell Game Streaming Project"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("vantorell-stream.com"));
    QCoreApplication::setApplicationName(QStringLiteral("Vantorell"));

    // 3-4: portable mode keeps settings, logs and caches in the working directory.
    const bool portable = QFile::exists(QDir::currentPath() + "/portable.dat");
    if (portable) {
        QSettings::setDefaultFormat(QSettings::IniFormat);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QDir::currentPath());
        QSettings::setPath(QSettings::IniFormat, QSettings::SystemScope, QDir::currentPath());
    }
    DataPaths::initialize(portable);

    // 5
    if (qEnvironmentVariableIsEmpty("QML_DISK_CACHE_PATH")) {
        qputenv("QML_DISK_CACHE_PATH", DataPaths::qmlCacheDirectory().toUtf8());
    }

    // 6-8: log file, clock and writer, handlers, crash reports.
    redirectLogIfNoStandardError();
    LogSink::start();
    LogSink::installHandlers();
    CrashReporter::install(DataPaths::logDirectory());

    // 9
    removeOldLogFiles();

    // 10-11
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    {
        bool ok = false;
        const int forceGles = qEnvironmentVariableIntValue("FORCE_QT_GLES", &ok);
        if (ok && forceGles != 0) {
            QSurfaceFormat format = QSurfaceFormat::defaultFormat();
            format.setRenderableType(QSurfaceFormat::OpenGLES);
            QSurfaceFormat::setDefaultFormat(format);
        }
    }

    // 12: windowing layers. (The vertical-blank virtualisation switch of one desktop compositor has no
    // counterpart here.)
    SDL_SetHint("SDL_VIDEO_X11_FORCE_EGL", "1");
    qputenv("QT_XCB_GL_INTEGRATION", "xcb_egl");
    qputenv("QSG_RENDER_LOOP", "basic");

    // 13: every request of the program goes direct.
    QNetworkProxyFactory::setUseSystemConfiguration(false);
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
    StartupHooks::registerMetaTypes();
    SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
    SDL_SetHint("SDL_KMSDRM_REQUIRE_DRM_MASTER", "0");
    SDL_SetHint("SDL_WINDOWS_USE_D3D9EX", "1");
    // SDL would turn SIGINT/SIGTERM into a quit event that only a running stream loop reads; the GUI
    // and command-line actions must still end on them.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
}

// 14: SDL's timers, and its video when there is a display. False when either fails to start.
bool startSdl(bool hasDisplay)
{
    if (SDL_InitSubSystem(SDL_INIT_TIMER) != 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_InitSubSystem(SDL_INIT_TIMER) failed: %s", SDL_GetError());
        return false;
    }
    // Logged first so that a display that never answers shows where the start stopped.
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Opening the display for SDL video (DISPLAY=%s, WAYLAND_DISPLAY=%s)",
                qgetenv("DISPLAY").constData(), qgetenv("WAYLAND_DISPLAY").constData());
    if (hasDisplay && SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_InitSubSystem(SDL_INIT_VIDEO) failed: %s", SDL_GetError());
        return false;
    }
    return true;
}

void logSdlVersions()
{
    SDL_version compiled;
    SDL_version linked;
    SDL_VERSION(&compiled);
    SDL_GetVersion(&linked);
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Compiled with SDL %d.%d.%d", compiled.major, compiled.minor,
                compiled.patch);
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Running with SDL %d.%d.%d", linked.major, linked.minor,
                linked.patch);
    if (const char* sdl3 = SDL_GetHint("SDL3_VERSION")) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "SDL3 version: %s", sdl3);
    }
}

// 28: the launcher and first page of the action on the command line. False when the action cannot run
// at all (the list action in a build without it).
bool startAction(CommandLineAction action, QQmlApplicationEngine* engine, QGuiApplication* app, bool hasDisplay,
                 QString* initialView)
{
    switch (action) {
    case CommandLineAction::None:
        requireDisplay(hasDisplay);
        // Without the service a GUI launch is about the user's own host PCs.
        *initialView = ServiceOrigin::disabled() ? QStringLiteral("qrc:/gui/PcView.qml")
                                                : QStringLiteral("qrc:/gui/OrvoAccess.qml");
        break;
    case CommandLineAction::Stream: {
        *initialView = QStringLiteral("qrc:/gui/CliStartStreamSegue.qml");
        StreamCommandLineParser parser;
        parser.parse(app->arguments(), StreamingPreferences::sharedInstance());
        requireDisplay(hasDisplay);
        StartupHooks::createStreamLauncher(engine, app, parser.host(), parser.appName());
        break;
    }
    case CommandLineAction::Quit: {
        *initialView = QStringLiteral("qrc:/gui/CliQuitStreamSegue.qml");
        QuitCommandLineParser parser;
        parser.parse(app->arguments());
        requireDisplay(hasDisplay);
        StartupHooks::createQuitLauncher(engine, app, parser.host());
        break;
    }
    case CommandLineAction::Pair: {
        *initialView = QStringLiteral("qrc:/gui/CliPair.qml");
        PairCommandLineParser parser;
        parser.parse(app->arguments());
        requireDisplay(hasDisplay);
        StartupHooks::createPairLauncher(engine, app, parser.host(), parser.pin(), parser.launchAppName());
        engine->rootContext()->setContextProperty(QStringLiteral("launchAfterPairing"),
                                                  !parser.launchAppName().isEmpty());
        break;
    }
    case CommandLineAction::List: {
        ListCommandLineParser parser;
        parser.parse(app->arguments());
        if (!StartupHooks::runListLauncher(app, parser)) {
            // Nothing can list yet: fail rather than wait forever or pretend success.
            qCritical() << "The list action is not available in this build";
            return false;
        }
        break;
    }
    }
    return true;
}

} // namespace

int main(int argc, char* argv[])
{
    prepareProcess();

    // Without a display Qt runs headless so that help, version and `list` still work; SDL's video is
    // left alone, and every action that needs a window refuses below.
    const bool hasDisplay = displayAvailable();
    if (!hasDisplay) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }

    // 14
    if (!startSdl(hasDisplay)) {
        return -1;
    }
    atexit(SDL_Quit);
    setSdlHintsAfterInit();

    // 15-16
    QGuiApplication app(argc, argv);
    // After Qt's display connection is made: it installs a handler of its own that ends in exit().
    DisplayLossGuard::install();
    StartupHooks::consumePresenceHandoff();

    // 17: attaching to a parent console is not needed here; standard streams are inherited.

    // 18
    if (!StartupHooks::releaseCheckAllowsStart()) {
        return 0;
    }

    // 19
    GlobalCommandLineParser globalParser;
    const CommandLineAction action = globalParser.parse(app.arguments());
    if (action == CommandLineAction::List) {
        LogSink::setQuiet();
    }

    // 20
    logSdlVersions();

    // 21-23
    StreamingPreferences::sharedInstance()->retranslate();
    chooseSdlVideoDriver();
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Orvo Deruz"));
    QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/res/orvo-logo.png")));
    QGuiApplication::setDesktopFileName(QStringLiteral("com.vantorell_stream.Vantorell"));
    qputenv("SDL_VIDEO_WAYLAND_WMCLASS", "com.vantorell_stream.Vantorell");
    qputenv("SDL_VIDEO_X11_WMCLASS", "com.vantorell_stream.Vantorell");

    // 24-25
    StartupHooks::registerQmlTypes();
    StartupHooks::createClientIdentity();

    // 26
    QQuickStyle::setStyle(QStringLiteral("Material"));
    qputenv("QT_QUICK_CONTROLS_MATERIAL_THEME", "Light");
    setEnvIfUnset("QT_QUICK_CONTROLS_MATERIAL_ACCENT", "#2454E8");
    setEnvIfUnset("QT_QUICK_CONTROLS_MATERIAL_VARIANT", "Dense");
    setEnvIfUnset("QT_QUICK_CONTROLS_MATERIAL_PRIMARY", "#2454E8");
    StartupHooks::ServiceObjects service;

    // 27
    QQmlApplicationEngine* engine = new QQmlApplicationEngine();
    StreamingPreferences::sharedInstance(engine);
    service.attach(engine);

    // 28
    QString initialView;
    if (!startAction(action, engine, &app, hasDisplay, &initialView)) {
        LogSink::restoreHandlers();
        LogSink::drain();
        return 1;
    }

    if (action != CommandLineAction::List) {
        engine->rootContext()->setContextProperty(QStringLiteral("initialView"), initialView);
        engine->rootContext()->setContextProperty(QStringLiteral("isGuiLaunch"), action == CommandLineAction::None);
        engine->rootContext()->setContextProperty(QStringLiteral("serviceEnabled"), !ServiceOrigin::disabled());
        engine->load(QUrl(QStringLiteral("qrc:/gui/main.qml")));
        if (engine->rootObjects().isEmpty()) {
            return -1;
        }
    }

    // 29
    const int exitCode = QGuiApplication::exec();

    // Shut-down: workers first, then the log handlers, then the log writer, then the objects.
    QThreadPool::globalInstance()->waitForDone(30000);
    LogSink::restoreHandlers();
    LogSink::drain();
    fflush(stderr);
    fflush(stdout);
    delete engine;
    return exitCode;
}
