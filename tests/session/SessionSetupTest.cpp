// The session's set-up in this process, with real decoders, a real (hidden) test window under Xvfb
// and SDL audio: every launch check's warning or error for a table of host and preference cases, and
// a start that must not block the GUI thread while a previous session still holds the session slot.

#include <streaming/Session.h>

#include <hosts/NvComputer.h>
#include <hosts/NvHTTP.h>
#include <preferences/StreamingPreferences.h>
#include <streaming/mappings/MappingFetcher.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QSettings>
#include <QTimer>

#include <SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Google Test looks for a PrintTo overload beside a value's type when it prints that value. Failed
// comparisons of QString, and of QStringList element by element, then show the text in quotes
// rather than as raw bytes.
void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace {

// Every test host is parsed from this reply. Its hostname TestHost is the name the
// unsupported-version error is expected to quote, and a row's host hook may later override fields
// on the parsed host.
const char* const kServerInfo =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><root status_code=\"200\">"
    "<hostname>TestHost</hostname><appversion>7.1.431.-1</appversion><GfeVersion>3.23.0.74</GfeVersion>"
    "<uniqueid>0123456789ABCDEF</uniqueid><HttpsPort>1</HttpsPort><MaxLumaPixelsHEVC>8294400</"
    "MaxLumaPixelsHEVC>"
    "<LocalIP>127.0.0.1</LocalIP><ServerCodecModeSupport>983809</ServerCodecModeSupport>"
    "<PairStatus>1</PairStatus><currentgame>0</currentgame><state>HOSTSIM_SERVER_FREE</state>"
    "<gputype>Test GPU</gputype></root>";

// Codec modes: H.264, HEVC, HEVC Main10, AV1 Main8/Main10, H.264 4:4:4, HEVC 4:4:4 (hostsim's default).
constexpr uint32_t kAllModes = 0x0F0301;
// Replacement codecModeSupport masks, each used only by the rows that need that capability gone.
// For example, kNoAv1 goes with the forced-AV1 row that expects the AV1 encoding warning and a
// fall back to HEVC.
constexpr uint32_t kNoAv1 = 0x0C0301;
constexpr uint32_t kNo10Bit = 0x0D0101;
constexpr uint32_t kNo444 = 0x030301;
constexpr uint32_t kH264444Only = 0x040301;

// Builds an NvComputer from the fixed reply through an NvHTTP aimed at loopback port 1. The HTTPS
// port and version flag are set after construction, so they don't depend on parsing and a row's
// host hook can still undo them, as the unsupported-version row does.
std::unique_ptr<NvComputer> makeHost(uint16_t httpsPort = 1)
{
    NvHTTP http(HostEndpoint(QStringLiteral("127.0.0.1"), 1), httpsPort, QSslCertificate(), false);
    auto host = std::make_unique<NvComputer>(http, QString::fromLatin1(kServerInfo));
    host->activeHttpsPort = httpsPort;
    host->serverVersionSupported = true;
    return host;
}

// The app every Session here is asked to launch; only its id and name are filled in.
NvApp desktopApp()
{
    NvApp app;
    app.id = 881448767;
    app.name = QStringLiteral("Desktop");
    return app;
}

// One row of the launch-check table. The preferences and host hooks are applied to fresh objects
// before the Session is built, and warnings must equal Session::launchWarnings() in content and
// order.
struct LaunchCase
{
    const char* name;
    std::function<void(StreamingPreferences&)> preferences;
    std::function<void(NvComputer&)> host;
    QStringList warnings;
    QString error;      // empty when initialize must succeed
    int acceptedFormat; // checked when initialize succeeds
    // Expected streamSettings().width on success. Rows that ask for more, such as 3840, still list
    // 1920 when a launch check lowers the resolution.
    int width = 1920;
    // Value for SDL_AUDIODRIVER during the row; nullptr means SDL's dummy driver, which the
    // fixture also restores after the test.
    const char* audioDriver = nullptr;
    // Attaches an SDL virtual joystick of unknown type for the row, so the unmapped-gamepad
    // warning can be raised without hardware.
    bool unmappedGamepad = false;
};

// Looks the text up in Qt's "Session" translation context; with no translator installed, Qt hands
// the source text back unchanged.
QString t(const char* text)
{
    return QCoreApplication::translate("Session", text);
}

// Built during static initialisation, before main creates the application, so they hold whatever
// t() returns at that point.
const QString kSoftwareH264 =
    t("Using software decoding due to your selection to force H.264 without GPU support. "
      "This may cause poor streaming performance.");
const QString kSoftwareHevc =
    t("Using software decoding due to your selection to force HEVC without GPU support. "
      "This may cause poor streaming performance.");
const QString kSoftwareAv1 =
    t("Using software decoding due to your selection to force AV1 without GPU support. "
      "This may cause poor streaming performance.");
const QString kNo10BitDecoding =
    t("This PC's GPU doesn't support 10-bit HEVC or AV1 decoding for HDR streaming.");
const QString kNoH264Gpu =
    t("Your client GPU doesn't support H.264 decoding. This may cause poor streaming performance.");

// Builds the table anew on each call, and rows run in this order. Warnings are compared on failing
// rows too, so a failing row lists the warnings raised before its error; the over-4K H.264 row,
// for example, also expects the software-decoding warning.
std::vector<LaunchCase> launchCases()
{
    using P = StreamingPreferences;
    return {
        {"defaults pick software-friendly H.264 without warnings",
         [](P&) {},
         [](NvComputer&) {},
         {},
         {},
         VFMT_H264},
        {"forced AV1 on a host without AV1 falls back to HEVC",
         [](P& p) { p.setVideoCodecConfig(P::VCC_FORCE_AV1); },
         [](NvComputer& h) { h.codecModeSupport = kNoAv1; },
         {t("Your host software or GPU doesn't support encoding AV1."), kSoftwareHevc},
         {},
         VFMT_HEVC},
        {"forced AV1 without GPU decoding warns about software decoding",
         [](P& p) { p.setVideoCodecConfig(P::VCC_FORCE_AV1); },
         [](NvComputer&) {},
         {kSoftwareAv1},
         {},
         VFMT_AV1},
        {"forced HEVC on a host without an HEVC encoder ends on H.264",
         [](P& p) { p.setVideoCodecConfig(P::VCC_FORCE_HEVC); },
         [](NvComputer& h) { h.maxLumaPixelsHevc = 0; },
         {t("Your host PC doesn't support encoding HEVC."), kNoH264Gpu},
         {},
         VFMT_H264},
        {"forced H.264 without GPU decoding",
         [](P& p) { p.setVideoCodecConfig(P::VCC_FORCE_H264); },
         [](NvComputer&) {},
         {kSoftwareH264},
         {},
         VFMT_H264},
        {"HDR with forced H.264 streams 8-bit H.264",
         [](P& p) {
             // With H.264 forced and HDR on, the software-decoding warning is expected ahead of
             // the HDR one, and that order is checked.
             p.setVideoCodecConfig(P::VCC_FORCE_H264);
             p.setEnableHdr(true);
         },
         [](NvComputer&) {},
         {kSoftwareH264, t("HDR is not supported using the H.264 codec.")},
         {},
         VFMT_H264},
        // This PC decodes 10-bit video nowhere: the SDL renderer cannot present it.
        {"HDR with the automatic codec on a PC without 10-bit decoding",
         [](P& p) { p.setEnableHdr(true); },
         [](NvComputer&) {},
         {kNo10BitDecoding},
         {},
         VFMT_AV1},
        {"HDR with forced HEVC on a host without 10-bit encoding",
         [](P& p) {
             p.setEnableHdr(true);
             p.setVideoCodecConfig(P::VCC_FORCE_HEVC);
         },
         [](NvComputer& h) { h.codecModeSupport = kNo10Bit; },
         {t("Your host PC doesn't support HDR streaming.")},
         {},
         VFMT_HEVC},
        {"HDR with forced HEVC on a PC without HEVC Main10 decoding",
         [](P& p) {
             p.setEnableHdr(true);
             p.setVideoCodecConfig(P::VCC_FORCE_HEVC);
         },
         [](NvComputer&) {},
         {t("This PC's GPU doesn't support HEVC Main10 decoding for HDR streaming.")},
         {},
         VFMT_HEVC},
        {"HDR with forced AV1 on a PC without AV1 Main10 decoding",
         [](P& p) {
             p.setEnableHdr(true);
             p.setVideoCodecConfig(P::VCC_FORCE_AV1);
         },
         [](NvComputer&) {},
         {t("This PC's GPU doesn't support AV1 Main10 decoding for HDR streaming.")},
         {},
         VFMT_AV1},
        {"YUV 4:4:4 on a host without 4:4:4 encoding",
         [](P& p) { p.setEnableYUV444(true); },
         [](NvComputer& h) { h.codecModeSupport = kNo444; },
         {t("Your host PC doesn't support YUV 4:4:4 streaming.")},
         {},
         VFMT_H264},
        {"YUV 4:4:4 decoded in software",
         [](P& p) { p.setEnableYUV444(true); },
         [](NvComputer& h) { h.codecModeSupport = kH264444Only; },
         {t("Using software decoding due to your selection to force YUV 4:4:4 without GPU support. This may "
            "cause "
            "poor streaming performance.")},
         {},
         VFMT_H264_444},
        {"YUV 4:4:4 with a codec the host cannot encode in 4:4:4",
         [](P& p) {
             p.setEnableYUV444(true);
             p.setVideoCodecConfig(P::VCC_FORCE_HEVC);
         },
         [](NvComputer& h) { h.codecModeSupport = kH264444Only; },
         {kSoftwareHevc, t("Your host PC doesn't support YUV 4:4:4 streaming for selected video codec.")},
         {},
         VFMT_HEVC},
        {"4K from an old GFE is requested at 1080p",
         [](P& p) {
             // Asks for 3840x2160 while the host hook reports software version 2.11.4; the row
             // expects the warning and a width of 1920 back.
             p.setWidth(3840);
             p.setHeight(2160);
         },
         [](NvComputer& h) { h.hostSoftwareVersion = QStringLiteral("2.11.4"); },
         {t("GeForce Experience 3.0 or higher is required for 4K streaming.")},
         {},
         VFMT_H264,
         1920},
        {"forced software decoding and the remote desktop mouse",
         [](P& p) {
             p.setVideoDecoderSelection(P::VDS_FORCE_SOFTWARE);
             p.setAbsoluteMouseMode(true);
         },
         [](NvComputer&) {},
         {t("Your selection to enable remote desktop mouse mode may cause problems in games."),
          t("Your settings selection to force software decoding may cause poor streaming performance.")},
         {},
         VFMT_H264},
        {"no audio device still streams",
         [](P&) {},
         [](NvComputer&) {},
         {t("Failed to open audio device. Audio will be unavailable during this session.")},
         {},
         VFMT_H264,
         1920,
         "no-such-driver"},
        {"a gamepad SDL has no mapping for",
         [](P&) {},
         [](NvComputer&) {},
         {t("An attached gamepad has no mapping and won't be usable. Visit the Vantorell help to resolve "
            "this.")},
         {},
         VFMT_H264,
         1920,
         nullptr,
         true},
        {"configuration warnings off hides warnings",
         [](P& p) {
             // With configuration warnings off, this forced-H.264 row, which otherwise warns about
             // software decoding, must report no warnings at all.
             p.setConfigurationWarnings(false);
             p.setVideoCodecConfig(P::VCC_FORCE_H264);
         },
         [](NvComputer&) {},
         {},
         {},
         VFMT_H264},
        {"configuration warnings off still blocks on errors",
         [](P& p) {
             // Turning warnings off does not stop a blocking error: initialize must still fail
             // with the forced-hardware error, and the warning list stays empty.
             p.setConfigurationWarnings(false);
             p.setVideoDecoderSelection(P::VDS_FORCE_HARDWARE);
         },
         [](NvComputer&) {},
         {},
         t("Your selection to force hardware decoding cannot be satisfied due to missing hardware decoding "
           "support "
           "on this PC's GPU."),
         0},
        {"YUV 4:4:4 with forced hardware decoding the GPU lacks",
         [](P& p) {
             // The 4:4:4 decoding warning is still recorded here, even though the launch then
             // fails on forced hardware decoding.
             p.setEnableYUV444(true);
             p.setVideoDecoderSelection(P::VDS_FORCE_HARDWARE);
         },
         [](NvComputer&) {},
         {t("This PC's GPU doesn't support YUV 4:4:4 decoding for selected video codec.")},
         t("Your selection to force hardware decoding cannot be satisfied due to missing hardware decoding "
           "support "
           "on this PC's GPU."),
         0},
        {"forced hardware decoding of a forced codec",
         [](P& p) {
             p.setVideoDecoderSelection(P::VDS_FORCE_HARDWARE);
             p.setVideoCodecConfig(P::VCC_FORCE_HEVC);
         },
         [](NvComputer&) {},
         {},
         t("Your codec selection and force hardware decoding setting are not compatible. This PC's GPU lacks "
           "support "
           "for decoding your chosen codec."),
         0},
        {"unsupported host software version",
         [](P&) {},
         [](NvComputer& h) { h.serverVersionSupported = false; },
         {},
         t("The version of GeForce Experience on %1 is not supported by this build of Vantorell. You must "
           "update "
           "Vantorell to stream from %1.")
             .arg(QStringLiteral("TestHost")),
         0},
        {"over 4K with H.264 on NVIDIA's host software",
         [](P& p) {
             // At 5120x2880 with H.264 forced and the host hook's software flag set, initialize
             // must fail with the over-4K H.264 error after raising the software-decoding warning.
             p.setWidth(5120);
             p.setHeight(2880);
             p.setVideoCodecConfig(P::VCC_FORCE_H264);
         },
         [](NvComputer& h) { h.isNvidiaSoftware = true; },
         {kSoftwareH264},
         t("Video resolutions over 4K are not supported by the H.264 codec."),
         0},
        {"over 4K on NVIDIA's host software without HEVC",
         [](P& p) {
             p.setWidth(5120);
             p.setHeight(2880);
         },
         [](NvComputer& h) {
             // A maxLumaPixelsHevc of 0 takes HEVC away from the host; the row expects this to end
             // in the over-4K error with no warnings.
             h.isNvidiaSoftware = true;
             h.maxLumaPixelsHevc = 0;
         },
         {},
         t("Your host PC's GPU doesn't support streaming video resolutions over 4K."),
         0},
    };
}

class SessionSetupTest : public ::testing::Test
{
protected:
    // Every test leaves SDL_AUDIODRIVER at the dummy driver. A row's driver that does not exist
    // therefore cannot reach later tests, even when an assertion ends the loop early.
    void TearDown() override { SDL_setenv("SDL_AUDIODRIVER", "dummy", 1); }
};

TEST_F(SessionSetupTest, LaunchChecksWarnAndBlock)
{
    // All rows run in one test. An ASSERT failure in a row returns from the test and skips the
    // rows after it, while EXPECT failures only mark the row named by SCOPED_TRACE.
    for (const LaunchCase& c : launchCases()) {
        SCOPED_TRACE(c.name);
        // Set before the Session is built and initialized, so the audio device that initialize
        // opens uses this driver.
        SDL_setenv("SDL_AUDIODRIVER", c.audioDriver ? c.audioDriver : "dummy", 1);

        // A new preferences object per row, so one row's setters cannot carry into the next.
        std::unique_ptr<StreamingPreferences> preferences = StreamingPreferences::loadDetached();
        c.preferences(*preferences);
        std::unique_ptr<NvComputer> host = makeHost();
        c.host(*host);

        // A joystick with a gamepad's axes, buttons and hat, but of a kind SDL has no mapping for.
        int joystick = -1;
        if (c.unmappedGamepad) {
            // The joystick subsystem is started only for this row and quit again at its end; SDL
            // counts such inits, so the pair leaves it as it was.
            ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_JOYSTICK), 0);
            // Six axes, twelve buttons and one hat. The call returns the new device index, or -1
            // on failure, which the assertion reports with SDL's error text.
            joystick = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_UNKNOWN, 6, 12, 1);
            ASSERT_GE(joystick, 0) << SDL_GetError();
        }

        // Built after the joystick is attached, so the device exists when initialize runs its
        // checks.
        Session session(host.get(), desktopApp(), preferences.get());
        QStringList errors;
        // Connected on the emitter's own thread, so the call is direct and every error raised
        // inside initialize is already in errors when it returns.
        QObject::connect(&session, &Session::displayLaunchError,
                         [&](const QString& text) { errors << text; });

        const bool ok = session.initialize(nullptr);
        // Compared on every row, failing ones included, as an exact ordered list.
        EXPECT_EQ(session.launchWarnings(), c.warnings);
        if (c.error.isEmpty()) {
            EXPECT_TRUE(ok);
            EXPECT_TRUE(errors.isEmpty()) << errors.join(' ').toStdString();
            // acceptedFormats must equal the single VFMT value, not merely contain it.
            EXPECT_EQ(session.acceptedFormats(), c.acceptedFormat);
            EXPECT_EQ(session.streamSettings().width, c.width);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(errors, QStringList{c.error});
        }
        // Detached only when one was attached, then the subsystem init done for it is undone.
        if (joystick >= 0) {
            SDL_JoystickDetachVirtual(joystick);
            SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
        }
    }
}

// SDL log lines while a test runs.
class LogCapture
{
public:
    // Saves whatever output function SDL had and installs capture, with this object as its user
    // data; the destructor puts the saved one back. Only lines logged while the object is alive
    // are kept, and nested captures must end in reverse order of starting.
    LogCapture()
    {
        SDL_LogGetOutputFunction(&m_Previous, &m_PreviousData);
        SDL_LogSetOutputFunction(&LogCapture::capture, this);
    }
    ~LogCapture() { SDL_LogSetOutputFunction(m_Previous, m_PreviousData); }

    // Returns the index of the first captured line at or after from that contains text anywhere,
    // or -1. For example, with lines {"start", "Renderer selection 2 (...)"}, a search for
    // "Renderer selection" gives 1.
    int indexOf(const std::string& text, int from = 0) const
    {
        for (size_t i = static_cast<size_t>(from); i < m_Lines.size(); i++) {
            if (m_Lines[i].find(text) != std::string::npos) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }

private:
    // SDL hands the user data back as the first argument. Category and priority are ignored, and
    // nothing is passed on to the saved function, so captured lines do not reach the normal log
    // output.
    static void capture(void* self, int, SDL_LogPriority, const char* message)
    {
        static_cast<LogCapture*>(self)->m_Lines.emplace_back(message);
    }

    // Every message delivered while the capture is installed, in arrival order.
    std::vector<std::string> m_Lines;
    // The output function SDL had before, restored on destruction together with its user data.
    SDL_LogOutputFunction m_Previous = nullptr;
    void* m_PreviousData = nullptr;
};

// The renderer preference reaches the decoder that the launch builds, which names a choice it cannot
// meet here rather than dropping it silently (no macOS renderer is built on this platform, and the only
// Vulkan device here is a software one, which the Vulkan renderer refuses unless told otherwise).
TEST_F(SessionSetupTest, RendererSelectionIsHonoured)
{
    struct RendererCase
    {
        StreamingPreferences::RendererSelection selection;
        // Looked for as a substring anywhere in the captured log.
        const char* warning; // nullptr: none
    };
    const RendererCase cases[] = {
        {StreamingPreferences::RS_AUTO, nullptr},
        {StreamingPreferences::RS_VULKAN,
         "Renderer selection 1 (Vulkan (libplacebo)) cannot present this stream; 'SDL' renders it instead"},
        {StreamingPreferences::RS_METAL, "Renderer selection 2 (VideoToolbox (Metal)) is not available on "
                                         "this platform; choosing automatically"},
        {StreamingPreferences::RS_AVSBDL,
         "Renderer selection 3 (VideoToolbox (AVSampleBufferDisplayLayer)) is not "
         "available on this platform; choosing automatically"},
    };
    for (const RendererCase& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.selection));
        std::unique_ptr<StreamingPreferences> preferences = StreamingPreferences::loadDetached();
        // Each row forces H.264, so only the renderer preference differs between rows.
        preferences->setVideoCodecConfig(StreamingPreferences::VCC_FORCE_H264);
        preferences->setRendererSelection(c.selection);
        std::unique_ptr<NvComputer> host = makeHost();
        Session session(host.get(), desktopApp(), preferences.get());

        // Installed after the Session is built and before initialize, so the lines searched are
        // the ones logged while the launch builds its decoder.
        LogCapture log;
        ASSERT_TRUE(session.initialize(nullptr));
        if (c.warning != nullptr) {
            EXPECT_GE(log.indexOf(c.warning), 0);
        } else {
            // The automatic choice must not log any line about the renderer selection at all.
            EXPECT_LT(log.indexOf("Renderer selection"), 0);
        }
    }
}

// The previous session's cleanup may hold the session slot for as long as stopping its connection
// takes; the next start must return at once and wait on its own thread.
TEST_F(SessionSetupTest, StartWaitsForTheSessionSlotOffTheGuiThread)
{
    std::unique_ptr<StreamingPreferences> preferences = StreamingPreferences::loadDetached();
    std::unique_ptr<NvComputer> host = makeHost(1); // nothing listens: the launch request fails
    // Allocated with new and deleted only after readyForDeletion arrives, because it must outlive
    // the start thread.
    auto* session = new Session(host.get(), desktopApp(), preferences.get());
    ASSERT_TRUE(session->initialize(nullptr));

    // Received on this thread, as the GUI receives them: the start thread emits the first two.
    QStringList errors;
    QStringList order;
    QEventLoop deleted;
    // The event loop is the context object, so these functors run on this thread, queued when the
    // start thread emits. They are disconnected when the loop object is destroyed.
    QObject::connect(session, &Session::displayLaunchError, &deleted, [&](const QString& text) {
        errors << text;
        order << "error";
    });
    QObject::connect(session, &Session::sessionFinished, &deleted, [&](int) { order << "finished"; });
    QObject::connect(session, &Session::readyForDeletion, &deleted, [&] {
        order << "ready";
        deleted.quit();
    });

    // Held here as a previous session's cleanup would hold it; start cannot take it while the test
    // does.
    Session::sessionSlot.acquire();
    std::atomic<bool> startReturned{false};
    std::atomic<bool> watchdogReleased{false};
    // Polls every 100 ms for up to 100 rounds, about ten seconds. If start still has not returned,
    // it releases the slot itself, so a blocking start comes free and the test fails on the
    // assertion below rather than hanging.
    std::thread watchdog([&] {
        for (int i = 0; i < 100 && !startReturned.load(); i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!startReturned.load()) {
            watchdogReleased.store(true);
            Session::sessionSlot.release();
        }
    });

    session->start();
    startReturned.store(true);
    // Once startReturned is set, the watchdog leaves its loop within one 100 ms sleep, so the join
    // is short.
    watchdog.join();
    ASSERT_FALSE(watchdogReleased.load()) << "start() blocked the GUI thread waiting for the session slot";

    // While the slot is held nothing reaches the host, and the GUI thread keeps serving events.
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ticks++; });
    // A 20 ms ticker over a 500 ms loop is due about 25 ticks. Requiring only 5 shows the GUI
    // thread is serving events while leaving room for a slow machine.
    ticker.start(20);
    QEventLoop wait;
    QTimer::singleShot(500, &wait, &QEventLoop::quit);
    wait.exec();
    EXPECT_GE(ticks, 5);
    // No error and no current session yet: the start thread is still waiting on the slot and has
    // not contacted the host.
    EXPECT_TRUE(errors.isEmpty());
    EXPECT_EQ(Session::currentSession.load(), nullptr);

    // Releasing the slot lets the waiting start proceed; its launch to port 1 fails, giving the
    // error, finished and ready signals. The 30 second single shot bounds the wait if they never
    // come, and the order check then fails.
    Session::sessionSlot.release();
    QTimer::singleShot(30000, &deleted, &QEventLoop::quit);
    deleted.exec();

    EXPECT_EQ(order, (QStringList{"error", "finished", "ready"}));
    // The session gave the slot back, so exactly one permit is free again.
    EXPECT_EQ(Session::sessionSlot.available(), 1);
    EXPECT_EQ(Session::currentSession.load(), nullptr);
    delete session;
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Tells SDL that its own main wrapper is not in use, as it expects before SDL functions run
    // from a main it did not supply.
    SDL_SetMainReady();
    // These names decide the location of the QSettings written below.
    QCoreApplication::setOrganizationName(QStringLiteral("Vantorell Game Streaming Project"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("vantorell-stream.com"));
    QCoreApplication::setApplicationName(QStringLiteral("Vantorell"));
    // Created before the settings write and the SDL video init, and kept for the whole run so the
    // tests' Qt objects have an application.
    QGuiApplication app(argc, argv);
    // The gamepad mapping list is fetched from an outside address unless set: off here.
    QSettings().setValue(QLatin1String(MappingFetcher::kUrlSetting), QString());
    // The tests need SDL video for the decoder's window; without it the run stops with status 1
    // before any test starts.
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        fprintf(stderr, "SDL video: %s\n", SDL_GetError());
        return 1;
    }
    const int result = RUN_ALL_TESTS();
    // Shuts down every SDL subsystem still running, after all tests have finished.
    SDL_Quit();
    return result;
}
