// The stream's low-latency tuning against a fake power-profiles-daemon on a private bus that stands in
// for the system bus.

#include <service/LowLatencyTuning.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QSettings>
#include <QThread>

#include <cstdio>
#include <functional>
#include <memory>

#include <sys/resource.h>
#include <unistd.h>

namespace {

// Sleeps between checks instead of running the event loop, because the conditions used here do
// their own blocking work through dbus-send.
bool waitUntil(const std::function<bool()>& condition, int milliseconds)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition() && clock.elapsed() < milliseconds) {
        QThread::msleep(50);
    }
    return condition();
}

// Each test gets a fresh private dbus-daemon started with session settings, plus the fake
// power-profiles daemon registered on it. The bus address is exported as DBUS_SYSTEM_BUS_ADDRESS,
// so system-bus connections from this process and from its child processes reach this bus.
class PowerProfiles : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Bus.start(QStringLiteral("dbus-daemon"),
                    {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        // --print-address=1 writes the bus address as the first line on stdout, and nothing below
        // can work without it.
        ASSERT_TRUE(m_Bus.waitForReadyRead(30000));
        m_Address = QString::fromUtf8(m_Bus.readLine()).trimmed();
        // Exported before the fake daemon starts and before any apply call, so the code under test
        // talks to this bus and not to the real system bus.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", m_Address.toUtf8());
        startDaemon();
        // Clears the stored powerPlan switch so each test starts from the default, whatever an
        // earlier test left behind.
        QSettings(QStringLiteral("Orvo Deruz"), QStringLiteral("Tuning")).remove(QStringLiteral("powerPlan"));
    }
    void TearDown() override
    {
        // Restores while the fake daemon and the bus are still running, so a hold left by a
        // failing test is given back through them. The daemon is then stopped before the bus it is
        // registered on.
        LowLatencyTuning::restore();
        stop(m_Daemon);
        stop(m_Bus);
    }
    void startDaemon()
    {
        m_Daemon.start(QStringLiteral("/usr/bin/python3"),
                       {QStringLiteral(VANTORELL_SOURCE_DIR "/tools/fakepowerprofiles/fake-power-profiles.py"),
                        QStringLiteral("--bus"), m_Address});
        ASSERT_TRUE(m_Daemon.waitForReadyRead(30000));
        // Waiting for the ready line means no query reaches the bus before the profiles service is
        // there.
        ASSERT_TRUE(m_Daemon.readLine().startsWith("fake-power-profiles ready"));
    }
    static void stop(QProcess& process)
    {
        // A process that has already ended is skipped, so TearDown can call this even after a test
        // has stopped the daemon itself.
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            if (!process.waitForFinished(10000)) {
                process.kill();
                process.waitForFinished(10000);
            }
        }
    }
    // Reads ActiveProfile with dbus-send and cuts the value out of the printed reply. The 8 is the
    // length of `string "`, and the value ends at the next double quote, so a reply containing
    // string "balanced" gives balanced. When no such text appears, for example because the daemon
    // is gone, the result is empty.
    QString profile()
    {
        QProcess query;
        query.start(QStringLiteral("dbus-send"),
                    {QStringLiteral("--bus=") + m_Address, QStringLiteral("--print-reply"),
                     QStringLiteral("--dest=net.hadess.PowerProfiles"), QStringLiteral("/net/hadess/PowerProfiles"),
                     QStringLiteral("org.freedesktop.DBus.Properties.Get"),
                     QStringLiteral("string:net.hadess.PowerProfiles"), QStringLiteral("string:ActiveProfile")});
        query.waitForFinished(30000);
        const QString out = QString::fromUtf8(query.readAllStandardOutput());
        const qsizetype start = out.indexOf(QLatin1String("string \""));
        return start < 0 ? QString() : out.mid(start + 8).section(QLatin1Char('"'), 0, 0);
    }
    // QProcess::execute blocks until dbus-send ends, so the new profile is in place before the
    // next line runs.
    void setProfile(const char* name)
    {
        QProcess::execute(QStringLiteral("dbus-send"),
                          {QStringLiteral("--bus=") + m_Address, QStringLiteral("--print-reply"),
                           QStringLiteral("--dest=net.hadess.PowerProfiles"),
                           QStringLiteral("/net/hadess/PowerProfiles"),
                           QStringLiteral("org.freedesktop.DBus.Properties.Set"),
                           QStringLiteral("string:net.hadess.PowerProfiles"), QStringLiteral("string:ActiveProfile"),
                           QStringLiteral("variant:string:") + QString::fromLatin1(name)});
    }
    // Another stream process: this test program in its child role, holding until it is killed.
    std::unique_ptr<QProcess> otherStream()
    {
        // The child is this same test binary: main sees --stream-child, applies the tuning, prints
        // the report's power plan and then waits. Its first line of output is kept in
        // m_ChildReport.
        auto process = std::make_unique<QProcess>();
        process->start(QCoreApplication::applicationFilePath(), {QStringLiteral("--stream-child")});
        process->waitForReadyRead(30000);
        m_ChildReport = QString::fromUtf8(process->readLine()).trimmed();
        return process;
    }

    QProcess m_Bus;
    QProcess m_Daemon;
    QString m_Address;
    QString m_ChildReport;
};

TEST_F(PowerProfiles, ApplyHoldsPerformanceOnceAndRestoreGivesItBack)
{
    // The fake daemon starts on balanced, and apply must switch it to performance and say so in
    // its report.
    ASSERT_EQ(profile(), QStringLiteral("balanced"));
    const LowLatencyTuning::Report report = LowLatencyTuning::apply();
    EXPECT_EQ(report.powerPlan, QStringLiteral("high performance"));
    EXPECT_EQ(report.powerThrottling, QStringLiteral("unchanged"));
    EXPECT_EQ(report.wifi, QStringLiteral("not used"));
    // Root may raise its priority; anyone else is told "unchanged".
    EXPECT_EQ(report.priority, geteuid() == 0 ? QStringLiteral("raised") : QStringLiteral("unchanged"));
    EXPECT_EQ(profile(), QStringLiteral("performance"));
    // While the first hold stands, a second apply leaves the power plan field empty rather than
    // saying "unchanged".
    EXPECT_TRUE(LowLatencyTuning::apply().powerPlan.isEmpty()) << "a second apply does nothing";

    LowLatencyTuning::restore();
    EXPECT_FALSE(LowLatencyTuning::applied());
    EXPECT_EQ(profile(), QStringLiteral("balanced"));
    // 0 is the default nice value, so restore must also undo any priority change that apply made.
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), 0);
}

TEST_F(PowerProfiles, TheSwitchOffOrAPerformanceMachineLeavesThePlanAlone)
{
    // With the switch stored as false, apply must not touch the plan at all.
    QSettings(QStringLiteral("Orvo Deruz"), QStringLiteral("Tuning")).setValue(QStringLiteral("powerPlan"), false);
    EXPECT_EQ(LowLatencyTuning::apply().powerPlan, QStringLiteral("unchanged"));
    EXPECT_EQ(profile(), QStringLiteral("balanced"));
    LowLatencyTuning::restore();

    QSettings(QStringLiteral("Orvo Deruz"), QStringLiteral("Tuning")).setValue(QStringLiteral("powerPlan"), true);
    // The machine is already on performance here, so apply takes nothing, and restore must leave
    // performance in place.
    setProfile("performance");
    EXPECT_EQ(LowLatencyTuning::apply().powerPlan, QStringLiteral("unchanged"));
    LowLatencyTuning::restore();
    EXPECT_EQ(profile(), QStringLiteral("performance")) << "restore undoes only what apply did";
}

TEST_F(PowerProfiles, AnAbnormalEndAndASecondStreamNeverLeaveOrUndoAnotherHold)
{
    // A separate process takes the performance hold first, so this process's apply and restore can
    // be checked against a hold that belongs to someone else.
    std::unique_ptr<QProcess> first = otherStream();
    EXPECT_EQ(m_ChildReport, QStringLiteral("high performance"));
    EXPECT_EQ(profile(), QStringLiteral("performance"));

    // This process streams too: the plan is already there, so it takes and gives back nothing.
    EXPECT_EQ(LowLatencyTuning::apply().powerPlan, QStringLiteral("unchanged"));
    LowLatencyTuning::restore();
    EXPECT_EQ(profile(), QStringLiteral("performance"));

    // The first one dies without restoring: its hold goes with it.
    first->kill();
    first->waitForFinished(10000);
    // The profile is polled for up to 30 s because the return to balanced follows the child's
    // death, not any call the child makes.
    EXPECT_TRUE(waitUntil([&] { return profile() == QLatin1String("balanced"); }, 30000));
}

TEST_F(PowerProfiles, WithoutTheDaemonThePlanIsUnchanged)
{
    // With the daemon stopped, the bus has no profiles service left, and apply must report the
    // plan as unchanged.
    stop(m_Daemon);
    EXPECT_EQ(LowLatencyTuning::apply().powerPlan, QStringLiteral("unchanged"));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // argv[1] is checked before InitGoogleTest, so the child role never reaches gtest's argument
    // parsing.
    if (argc > 1 && QByteArray(argv[1]) == "--stream-child") {
        const LowLatencyTuning::Report report = LowLatencyTuning::apply();
        printf("%s\n", qPrintable(report.powerPlan));
        // In the child, stdout is a pipe to the parent and is fully buffered, so without this
        // flush the parent's waitForReadyRead would not see the line before pause blocks.
        fflush(stdout);
        for (;;) {
            pause(); // until killed: the end nobody cleaned up after
        }
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
