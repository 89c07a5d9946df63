// The cloud PC's objects without a window: the presence hand-off between copies, the activity rule, the
// Discord IPC against the fake Discord peer (tools/fakediscord), the machine probe and the page rule.

#include <service/AssignedMachine.h>
#include <service/DiscordIpcClient.h>
#include <service/DiscordIpcFrame.h>
#include <service/FileKeySecretBox.h>
#include <service/PresenceHandoff.h>
#include <service/PresenceReporter.h>
#include <service/PresenceStore.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

const QByteArray kCookie = QByteArrayLiteral("ORVO_DERUZ_SESSION=c2Vzc2lvbi1jb29raWU");
const QString kSession = QStringLiteral("5e55101d");
constexpr qint64 kNow = 1800000000;

// ---- presence hand-off ----------------------------------------------------------------------------

QByteArray sealedJson(FileKeySecretBox& box, const QJsonObject& object)
{
    return box.protect(QJsonDocument(object).toJson(QJsonDocument::Compact)).toBase64();
}

TEST(PresenceHandoff, IsTakenOnlyWithinItsMinuteAndOnlyWhenItOpens)
{
    QTemporaryDir dir;
    FileKeySecretBox box(dir.filePath(QStringLiteral("keys")));
    FileKeySecretBox otherBox(dir.filePath(QStringLiteral("other")));

    const QByteArray made = PresenceHandoff::make({kCookie, kSession}, kNow, box);
    ASSERT_FALSE(made.isEmpty());
    EXPECT_FALSE(QByteArray::fromBase64(made).contains(kCookie.mid(19)))
        << "the cookie never travels in clear";
    EXPECT_TRUE(PresenceHandoff::make({kCookie, QString()}, kNow, box).isEmpty());
    EXPECT_TRUE(PresenceHandoff::make({QByteArray(), kSession}, kNow, box).isEmpty());

    auto withExpiry = [&](double expires) {
        return sealedJson(box, {{QStringLiteral("cookie"), QString::fromLatin1(kCookie.toBase64())},
                                {QStringLiteral("session"), kSession},
                                {QStringLiteral("expires"), expires}});
    };
    const struct
    {
        const char* what;
        QByteArray value;
        qint64 now;
        bool taken;
    } cases[] = {
        {"just made", made, kNow, true},
        {"at its last second", made, kNow + 60, true},
        {"a second too late", made, kNow + 61, false},
        {"expires 61 s ahead", withExpiry(kNow + 61), kNow, false},
        {"expires in the past", withExpiry(kNow - 1), kNow, false},
        {"sealed under another key", PresenceHandoff::make({kCookie, kSession}, kNow, otherBox), kNow, false},
        {"not Base64", QByteArrayLiteral("%%%not base64%%%"), kNow, false},
        {"a JSON array", box.protect("[1,2]").toBase64(), kNow, false},
        {"expires as text",
         sealedJson(box, {{QStringLiteral("cookie"), QStringLiteral("YQ")},
                          {QStringLiteral("session"), kSession},
                          {QStringLiteral("expires"), QStringLiteral("1800000060")}}),
         kNow, false},
        {"empty session",
         sealedJson(box, {{QStringLiteral("cookie"), QStringLiteral("YQ")},
                          {QStringLiteral("session"), QString()},
                          {QStringLiteral("expires"), double(kNow + 30)}}),
         kNow, false},
        {"oversized", QByteArray(20000, 'A'), kNow, false},
    };
    for (const auto& c : cases) {
        const PresenceHandoff::Contents read = PresenceHandoff::read(c.value, c.now, box);
        if (c.taken) {
            EXPECT_EQ(read.cookie, kCookie) << c.what;
            EXPECT_EQ(read.session, kSession) << c.what;
        } else {
            EXPECT_TRUE(read.cookie.isEmpty() && read.session.isEmpty()) << c.what;
        }
    }
}

TEST(PresenceHandoff, AdoptionFillsTheStoreAndAlwaysClearsTheVariable)
{
    const QByteArray value =
        PresenceHandoff::make({kCookie, kSession}, QDateTime::currentSecsSinceEpoch(), SecretBox::shared());
    ASSERT_FALSE(value.isEmpty());

    qputenv(PresenceHandoff::kVariable, value);
    adoptPresenceHandoff();
    EXPECT_FALSE(qEnvironmentVariableIsSet(PresenceHandoff::kVariable));
    EXPECT_EQ(PresenceStore::read().cookie, kCookie);
    EXPECT_EQ(PresenceStore::read().session, kSession);

    PresenceStore::setCookie({});
    PresenceStore::setSession({});
    qputenv(PresenceHandoff::kVariable, "garbage");
    adoptPresenceHandoff();
    EXPECT_FALSE(qEnvironmentVariableIsSet(PresenceHandoff::kVariable));
    EXPECT_TRUE(PresenceStore::read().cookie.isEmpty());
}

// ---- the activity rule ----------------------------------------------------------------------------

TEST(PresenceReporter, ShowsOnlyAFreshPresenceOfTheReadyMachineOfThisSession)
{
    const QString origin = QStringLiteral("https://orvo.test");
    auto record = [](const QString& state, const QString& session, const QJsonValue& observedAt) {
        QJsonObject presence{{QStringLiteral("game"), QStringLiteral("Lunar Rally")},
                             {QStringLiteral("startedAt"), 1799990000}};
        if (!observedAt.isUndefined()) {
            presence.insert(QStringLiteral("observedAt"), observedAt);
        }
        return QJsonObject{{QStringLiteral("state"), state},
                           {QStringLiteral("sessionId"), session},
                           {QStringLiteral("presence"), presence}};
    };
    const QString ready = QStringLiteral("ready");
    const struct
    {
        const char* what;
        QJsonObject record;
        QString session;
        bool shown;
    } cases[] = {
        {"observed now", record(ready, kSession, double(kNow)), kSession, true},
        {"observed 44 s ago", record(ready, kSession, double(kNow - 44)), kSession, true},
        {"observed 45 s ago", record(ready, kSession, double(kNow - 45)), kSession, false},
        {"observed in the future", record(ready, kSession, double(kNow + 1)), kSession, false},
        {"observedAt missing", record(ready, kSession, QJsonValue()), kSession, false},
        {"observedAt as text", record(ready, kSession, QStringLiteral("1800000000")), kSession, false},
        {"another session", record(ready, QStringLiteral("0ther"), double(kNow)), kSession, false},
        {"no session left (not ready here)", record(ready, kSession, double(kNow)), QString(), false},
        {"machine not ready", record(QStringLiteral("revoking"), kSession, double(kNow)), kSession, false},
        {"no presence",
         QJsonObject{{QStringLiteral("state"), ready}, {QStringLiteral("sessionId"), kSession}}, kSession,
         false},
    };
    for (const auto& c : cases) {
        const std::optional<QJsonObject> activity =
            PresenceReporter::activityFor(c.record, c.session, kNow, origin);
        EXPECT_EQ(activity.has_value(), c.shown) << c.what;
    }

    const QJsonObject activity =
        *PresenceReporter::activityFor(record(ready, kSession, double(kNow)), kSession, kNow, origin);
    EXPECT_EQ(activity.value(QStringLiteral("details")).toString(), QStringLiteral("Lunar Rally"));
    EXPECT_EQ(activity.value(QStringLiteral("state")).toString(), QStringLiteral("Jogando no Orvo Deruz"));
    EXPECT_EQ(
        activity.value(QStringLiteral("timestamps")).toObject().value(QStringLiteral("start")).toInteger(),
        1799990000);
    EXPECT_EQ(
        activity.value(QStringLiteral("assets")).toObject().value(QStringLiteral("large_image")).toString(),
        origin + QStringLiteral("/assets/orvo-discord.png"));
    EXPECT_EQ(activity.value(QStringLiteral("buttons"))
                  .toArray()
                  .at(0)
                  .toObject()
                  .value(QStringLiteral("url"))
                  .toString(),
              origin);
}

// ---- Discord IPC ----------------------------------------------------------------------------------

TEST(DiscordIpcFrame, HeaderLimitsAndAnswers)
{
    const QByteArray frame = DiscordIpcFrame::encode(DiscordIpcFrame::OP_FRAME, "{\"evt\":\"READY\"}");
    ASSERT_EQ(frame.size(), 8 + 15);
    EXPECT_EQ(frame.left(8), QByteArray("\x01\x00\x00\x00\x0f\x00\x00\x00", 8));
    EXPECT_EQ(DiscordIpcFrame::parseHeader(frame)->length, 15u);
    EXPECT_FALSE(DiscordIpcFrame::parseHeader(frame.left(7)).has_value());
    EXPECT_FALSE(DiscordIpcFrame::parseHeader(QByteArray("\x01\x00\x00\x00\x01\x00\x01\x00", 8)).has_value())
        << "65537 bytes is over the limit";
    EXPECT_EQ(DiscordIpcFrame::parseHeader(QByteArray("\x03\x00\x00\x00\x00\x00\x01\x00", 8))->length,
              65536u);
    EXPECT_TRUE(DiscordIpcFrame::encode(DiscordIpcFrame::OP_FRAME, QByteArray(65537, 'x')).isEmpty());

    EXPECT_TRUE(DiscordIpcFrame::isGoodAnswer("{\"cmd\":\"SET_ACTIVITY\",\"evt\":null}"));
    EXPECT_FALSE(DiscordIpcFrame::isGoodAnswer("{\"evt\":\"ERROR\"}"));
    EXPECT_FALSE(DiscordIpcFrame::isGoodAnswer("{}"));
    EXPECT_FALSE(DiscordIpcFrame::isGoodAnswer("[1]"));
    EXPECT_FALSE(DiscordIpcFrame::isGoodAnswer("{\"evt\":"));
}

// The fake Discord (tools/fakediscord) on one socket of a private directory.
class FakeDiscord
{
public:
    FakeDiscord(const QString& directory, int index, const QStringList& options)
        : m_Log(directory + QStringLiteral("/frames.jsonl"))
    {
        m_Process.setProgram(QStringLiteral("/usr/bin/python3"));
        m_Process.setArguments(QStringList{qEnvironmentVariable("VANTORELL_SOURCE_DIR") +
                                               QStringLiteral("/tools/fakediscord/fakediscord.py"),
                                           QStringLiteral("--socket"),
                                           directory + QStringLiteral("/discord-ipc-%1").arg(index),
                                           QStringLiteral("--log"), m_Log} +
                               options);
        m_Process.start();
        m_Ready = m_Process.waitForReadyRead(30000) && m_Process.readLine().startsWith("fakediscord ready");
    }
    ~FakeDiscord()
    {
        m_Process.terminate();
        if (!m_Process.waitForFinished(10000)) {
            m_Process.kill();
            m_Process.waitForFinished();
        }
    }
    bool ready() const { return m_Ready; }
    QList<QJsonObject> frames() const
    {
        QList<QJsonObject> frames;
        QFile file(m_Log);
        if (file.open(QIODevice::ReadOnly)) {
            for (const QByteArray& line : file.readAll().split('\n')) {
                if (!line.isEmpty()) {
                    frames.append(QJsonDocument::fromJson(line).object());
                }
            }
        }
        return frames;
    }

private:
    QString m_Log;
    QProcess m_Process;
    bool m_Ready = false;
};

// Discord's sockets go in a short folder: a local socket's path has at most 107 bytes, which the test's
// own temporary folder under a deep checkout exceeds.
const QString kShortSocketDir = QStringLiteral("/tmp/vt-discord-XXXXXX");

TEST(DiscordIpcClient, FindsDiscordOnTheFourthSocketAndAnswersItsPing)
{
    if (qEnvironmentVariable("VANTORELL_SOURCE_DIR").isEmpty()) {
        GTEST_SKIP() << "VANTORELL_SOURCE_DIR names the fake Discord";
    }
    QTemporaryDir dir(kShortSocketDir);
    FakeDiscord discord(dir.path(), 3, {QStringLiteral("--ping-before-reply"), QStringLiteral("2")});
    ASSERT_TRUE(discord.ready());

    DiscordIpcClient client(QStringLiteral("1234"));
    ASSERT_TRUE(client.connectToDiscord(dir.path()));
    const QJsonObject activity{{QStringLiteral("details"), QStringLiteral("Desktop")}};
    EXPECT_TRUE(client.setActivity(activity));
    client.clear();
    EXPECT_FALSE(client.isConnected());

    const QList<QJsonObject> frames = discord.frames();
    ASSERT_GE(frames.size(), 4);
    EXPECT_EQ(frames[0].value(QStringLiteral("op")).toInt(), 0);
    EXPECT_EQ(
        frames[0].value(QStringLiteral("payload")).toObject().value(QStringLiteral("client_id")).toString(),
        QStringLiteral("1234"));
    const QJsonObject set = frames[1].value(QStringLiteral("payload")).toObject();
    EXPECT_EQ(set.value(QStringLiteral("cmd")).toString(), QStringLiteral("SET_ACTIVITY"));
    EXPECT_EQ(set.value(QStringLiteral("args")).toObject().value(QStringLiteral("pid")).toInteger(),
              QCoreApplication::applicationPid());
    EXPECT_EQ(frames[2].value(QStringLiteral("op")).toInt(), 4) << "the ping was answered with a pong";
    QJsonObject lastCommand;
    for (const QJsonObject& frame : frames) {
        if (frame.value(QStringLiteral("op")).toInt() == 1) {
            lastCommand = frame.value(QStringLiteral("payload")).toObject();
        }
    }
    EXPECT_TRUE(
        lastCommand.value(QStringLiteral("args")).toObject().value(QStringLiteral("activity")).isNull())
        << "clear sends a null activity";
}

TEST(DiscordIpcClient, APeerThatMisbehavesIsDroppedWithoutHarm)
{
    if (qEnvironmentVariable("VANTORELL_SOURCE_DIR").isEmpty()) {
        GTEST_SKIP() << "VANTORELL_SOURCE_DIR names the fake Discord";
    }
    const struct
    {
        const char* option;
        bool connects;
    } cases[] = {
        {"--close-mid-handshake", false},
        {"--oversized-reply", false},
        {"--error-reply", true},
        {"--ping-before-reply=8", true},
    };
    for (const auto& c : cases) {
        QTemporaryDir dir(kShortSocketDir);
        const QStringList options = QString::fromLatin1(c.option).split(QLatin1Char('='));
        FakeDiscord discord(dir.path(), 0, options);
        ASSERT_TRUE(discord.ready()) << c.option;
        DiscordIpcClient client(QStringLiteral("1234"));
        EXPECT_EQ(client.connectToDiscord(dir.path()), c.connects) << c.option;
        if (c.connects) {
            EXPECT_FALSE(client.setActivity(QJsonObject{{QStringLiteral("details"), QStringLiteral("x")}}))
                << c.option << ": not a good answer";
            EXPECT_FALSE(client.isConnected()) << c.option << ": aborted for the next cycle to reconnect";
        }
    }

    QTemporaryDir empty;
    DiscordIpcClient client(QStringLiteral("1234"));
    EXPECT_FALSE(client.connectToDiscord(empty.path())) << "nobody listening";
}

// ---- the machine ----------------------------------------------------------------------------------

TEST(AssignedMachine, OnlyAddressesAreProbedOrLaunchedAndOnlySafePagesOpened)
{
    EXPECT_EQ(AssignedMachine::canonicalAddress(QStringLiteral("100.100.1.2")),
              QStringLiteral("100.100.1.2"));
    EXPECT_EQ(AssignedMachine::canonicalAddress(QStringLiteral("fd7a:115c:a1e0::0001")),
              QStringLiteral("fd7a:115c:a1e0::1"));
    for (const char* host : {"", "cloudpc.tailnet.ts.net", "-rf", "100.100.1.2 --launch x", "1.2.3.4/8"}) {
        EXPECT_TRUE(AssignedMachine::canonicalAddress(QString::fromLatin1(host)).isEmpty()) << host;
    }
    EXPECT_FALSE(AssignedMachine::open(QStringLiteral("--help")));

    const struct
    {
        const char* url;
        bool openable;
    } pages[] = {
        {"https://login.tailscale.com/admin/invite/abc123", true},
        {"http://127.0.0.1:8080/invite/abc", true},
        {"http://orvo.test/invite/abc", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"https://user:pass@orvo.test/x", false},
        {"https:///nohost", false},
    };
    for (const auto& page : pages) {
        EXPECT_EQ(AssignedMachine::isOpenablePage(QUrl(QString::fromLatin1(page.url), QUrl::StrictMode)),
                  page.openable)
            << page.url;
    }
}

// Runs the event loop until the probe reports; its answer.
std::optional<bool> probe(const QString& host, quint16 port)
{
    QObject context;
    std::optional<bool> result;
    AssignedMachine::probe(&context, host, port, AssignedMachine::kProbeTimeoutMs,
                           [&result](bool reachable) { result = reachable; });
    QElapsedTimer waited;
    waited.start();
    while (!result.has_value() && waited.elapsed() < 30000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return result;
}

TEST(AssignedMachine, ProbeAnswersOnceForAListenerANonListenerAndANonAddress)
{
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
    EXPECT_EQ(probe(QStringLiteral("127.0.0.1"), listener.serverPort()), std::optional<bool>(true));

    const quint16 closed = listener.serverPort();
    listener.close();
    EXPECT_EQ(probe(QStringLiteral("127.0.0.1"), closed), std::optional<bool>(false));
    EXPECT_EQ(probe(QStringLiteral("cloudpc.example"), closed), std::optional<bool>(false));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
