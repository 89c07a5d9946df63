// The connection test's recommendation, and a whole run against tools/servicesim on loopback with the
// fake Tailscale tool on the search path.

#include <preferences/StreamingPreferences.h>
#include <service/ConnectionRecommendation.h>
#include <service/ConnectionTest.h>

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>

#include <cmath>
#include <functional>

namespace {

using Route = ConnectionRecommendation::RouteState;

// Each row feeds one Measured into ConnectionRecommendation::from and checks the label, bitrate,
// grade and number of notes, with 60 fps expected in every row. Traced through the rows: download
// 20 gives 15 usable Mbps and so 15000 kbps at 1080p, download 10 gives 7.5 and so 7500 at 720p,
// and download 30 gives 22.5 and so 22500 at 1080p.
TEST(ConnectionRecommendation, TiersBitrateNotesAndGrade)
{
    struct Case
    {
        double download, latency, jitter;
        Route route;
        // routeMs is -1 in every row whose route is neither Direct nor Relay, meaning no route
        // time was measured.
        int routeMs, screenW, screenH;
        const char* label;
        int bitrate;
        const char* grade;
        int notes;
    };
    const Case cases[] = {
        // usable = 0.75 x download; the first tier whose minimum is met and that fits the screen.
        {200, 10, 1, Route::RouteUnknown, -1, 3840, 2160, "4K", 100000, "Excelente", 0},
        {200, 10, 1, Route::RouteUnknown, -1, 1920, 1080, "1080p", 40000, "Excelente", 0}, // screen too small
        {200, 10, 1, Route::RouteUnknown, -1, 1919, 1079, "1080p", 40000, "Excelente", 0}, // one pixel of slack
        {40, 20, 3, Route::RouteDirect, 25, 3840, 2160, "1440p", 30000, "Excelente", 0},   // usable 30
        {20, 50, 10, Route::RouteUnknown, -1, 3840, 2160, "1080p", 15000, "Regular", 0},
        {10, 80, 30, Route::RouteRelay, 90, 3840, 2160, "720p", 7500, "Fraca", 3},
        {2, 20, 1, Route::RouteNoTailscale, -1, 3840, 2160, "720p", 3000, "Boa", 2},         // bitrate floor 3 Mbps
        {16, 20, 1, Route::RouteNoAnswer, -1, 3840, 2160, "1080p", 12000, "Boa", 1},        // 12 = 1080p minimum
        {30, 100, 1, Route::RouteDirect, 20, 3840, 2160, "1080p", 22500, "Boa", 0},         // route ms beats latency
    };
    for (const Case& c : cases) {
        ConnectionRecommendation::Measured m;
        m.downloadMbps = c.download;
        m.latencyMs = c.latency;
        m.jitterMs = c.jitter;
        m.route = c.route;
        m.routeMs = c.routeMs;
        m.screenWidth = c.screenW;
        m.screenHeight = c.screenH;
        const ConnectionRecommendation r = ConnectionRecommendation::from(m);
        // The trace shows only the download, and three rows share 200, so the screen size has to
        // tell those three apart.
        SCOPED_TRACE(c.download);
        EXPECT_EQ(r.label, QString::fromLatin1(c.label));
        EXPECT_EQ(r.bitrateKbps, c.bitrate);
        EXPECT_EQ(r.fps, 60);
        EXPECT_EQ(r.grade, QString::fromUtf8(c.grade));
        // Only the count of notes is compared; when it differs, the joined notes are printed to
        // show which ones came back.
        EXPECT_EQ(r.notes.size(), c.notes) << r.notes.join(" | ").toStdString();
    }
}

TEST(ConnectionTest, RatesStayFiniteWhenLoopbackTakesNoTime)
{
    // A zero duration must not give an infinite rate. The second line fixes the scale: 8.0 is what
    // 1,000,000 bytes over 1,000,000,000 ns gives, 8,000,000 bits in one second.
    EXPECT_TRUE(std::isfinite(ConnectionTest::megabitsPerSecond(1000000, 0)));
    EXPECT_DOUBLE_EQ(ConnectionTest::megabitsPerSecond(1000000, 1000000000), 8.0);
    // Only a numeric dur value counts; an entry without dur, or with a dur that is not a number,
    // reads as 0.
    EXPECT_DOUBLE_EQ(ConnectionTest::serverTimingMs("app;dur=1.5"), 1.5);
    EXPECT_DOUBLE_EQ(ConnectionTest::serverTimingMs("app;desc=x"), 0.0);
    EXPECT_DOUBLE_EQ(ConnectionTest::serverTimingMs("dur=abc"), 0.0);
}

// Runs the event loop in 50 ms slices so the asynchronous run can progress on this thread. The
// check after the loop reports the state once time is up, so a condition met in the last slice
// still counts.
bool waitUntil(const std::function<bool()>& condition, int milliseconds)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition() && clock.elapsed() < milliseconds) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return condition();
}

// Keeps tools/servicesim running for the lifetime of the object, with -1 passed as its HTTPS port.
// m_State is declared before m_Process, so its directory exists when the process is started with
// its path.
class Service
{
public:
    Service()
    {
        m_Process.start(QStringLiteral("/usr/bin/python3"),
                        {QStringLiteral(VANTORELL_SOURCE_DIR "/tools/servicesim/servicesim.py"),
                         QStringLiteral("--state-dir"), m_State.path(), QStringLiteral("--https-port"),
                         QStringLiteral("-1")});
        // Only the first output line is read. If nothing arrives within 60 s, or the line has no
        // http=<digits>, the port stays 0 and the test's ASSERT_GT stops it.
        if (m_Process.waitForReadyRead(60000)) {
            const QRegularExpressionMatch match =
                QRegularExpression(QStringLiteral("http=(\\d+)")).match(QString::fromUtf8(m_Process.readLine()));
            m_Port = match.hasMatch() ? match.captured(1).toInt() : 0;
        }
    }
    ~Service()
    {
        // Asks the simulator to end first and kills it only after 10 s, so a hung simulator cannot
        // hold up the test binary indefinitely.
        m_Process.terminate();
        if (!m_Process.waitForFinished(10000)) {
            m_Process.kill();
            m_Process.waitForFinished(10000);
        }
    }
    QString origin() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_Port); }
    int port() const { return m_Port; }

private:
    QTemporaryDir m_State;
    QProcess m_Process;
    int m_Port = 0;
};

TEST(ConnectionTest, AWholeRunOverLoopbackSuggestsAndAppliesSettings)
{
    Service service;
    ASSERT_GT(service.port(), 0);
    // The whole run is expected to reach the simulator through this key, so it must be stored
    // before any run starts.
    QSettings().setValue(QStringLiteral("speedtestorigin"), service.origin());
    // Prepending places the fake tool's directory ahead of any real one on the search path.
    qputenv("PATH", QByteArray(VANTORELL_SOURCE_DIR "/tools/faketailscale:") + qgetenv("PATH"));

    struct Case
    {
        const char* pongs;
        int route;
        int routeMs;
    };
    const Case cases[] = {
        {"192.168.1.7:41641:12,14,13", ConnectionRecommendation::RouteDirect, 13},
        {"DERP(fra):40,44,42", ConnectionRecommendation::RouteRelay, 42},
        {"none", ConnectionRecommendation::RouteNoAnswer, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pongs);
        // Set before start so whatever the run launches inherits it. Each row then states what the
        // run must report: 13 ms for the list 12,14,13, 42 ms for 40,44,42, and RouteNoAnswer with
        // -1 for "none".
        qputenv("FAKE_TAILSCALE_PONGS", c.pongs);
        ConnectionTest test;
        test.start(QStringLiteral("100.101.102.103"));
        // running() must already be true right after start, before any event has been processed.
        EXPECT_TRUE(test.running());
        ASSERT_TRUE(waitUntil([&] { return !test.running(); }, 120000));
        // A run that stopped with done() false is a failure, and its failure() text is printed to
        // say why.
        ASSERT_TRUE(test.done()) << test.failure().toStdString();
        EXPECT_GT(test.downloadMbps(), 0);
        EXPECT_GT(test.uploadMbps(), 0);
        EXPECT_GE(test.latencyMs(), 1);
        EXPECT_EQ(test.routeState(), c.route);
        EXPECT_EQ(test.routeMs(), c.routeMs);
        EXPECT_FALSE(test.grade().isEmpty());
    }

    // No machine: the route is not measured; the suggestion lands in the preferences.
    ConnectionTest test;
    // An empty host skips the route measurement, which the RouteUnknown check below confirms.
    test.start(QString());
    ASSERT_TRUE(waitUntil([&] { return !test.running(); }, 120000));
    ASSERT_TRUE(test.done());
    EXPECT_EQ(test.routeState(), ConnectionRecommendation::RouteUnknown);
    StreamingPreferences* preferences = StreamingPreferences::sharedInstance();
    // Turned on first so that applySuggestion switching it off can be seen, leaving a fixed
    // bitrate that must equal the suggestion.
    preferences->setAutoAdjustBitrate(true);
    test.applySuggestion();
    EXPECT_EQ(preferences->width(), test.suggestedWidth());
    EXPECT_EQ(preferences->height(), test.suggestedHeight());
    EXPECT_EQ(preferences->fps(), 60);
    EXPECT_FALSE(preferences->autoAdjustBitrate());
    EXPECT_EQ(preferences->bitrateKbps(), test.suggestedBitrateKbps());
}

TEST(ConnectionTest, AServerThatRefusesFailsTheTest)
{
    // Nothing is expected to listen on loopback port 9, so the run must end without done() and
    // with a non-empty failure text.
    QSettings().setValue(QStringLiteral("speedtestorigin"), QStringLiteral("http://127.0.0.1:9"));
    ConnectionTest test;
    test.start(QString());
    ASSERT_TRUE(waitUntil([&] { return !test.running(); }, 60000));
    EXPECT_FALSE(test.done());
    EXPECT_FALSE(test.failure().isEmpty());
}

} // namespace

int main(int argc, char** argv)
{
    // The application object has to exist before any test runs, because QSettings, QProcess and
    // the event processing in waitUntil all depend on it.
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
