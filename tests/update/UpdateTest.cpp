// The release verdicts and the verified installer download, against tools/servicesim on loopback.

#include <service/AutoUpdateChecker.h>
#include <service/ClientUpdateDownload.h>
#include <service/ReleaseCheck.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>
#include <memory>

namespace {

// Each row classifies the installed version against a windows object with minimumVersion and
// latestVersion. Below the minimum gives UpdateRequired, and below only the latest gives
// UpdateOptional. A version that is not three numeric parts, a six-digit part, an empty field, or
// a minimum above the latest all give CheckFailed.
TEST(ReleaseCheck, ClassifiesInstalledAgainstMinimumAndLatest)
{
    struct Case
    {
        const char* installed;
        const char* minimum;
        const char* latest;
        ReleaseCheck::Status expected;
    };
    const Case cases[] = {
        {"6.3.4", "6.3.4", "6.3.4", ReleaseCheck::UpToDate},
        {"6.3.4", "6.3.4", "6.4.0", ReleaseCheck::UpdateOptional},
        {"6.3.4", "6.4.0", "6.4.0", ReleaseCheck::UpdateRequired},
        {"6.3.4", "6.3.5", "7.0.0", ReleaseCheck::UpdateRequired},
        {"6.10.0", "6.9.0", "6.9.0", ReleaseCheck::UpToDate},    // numbers, not text: 10 > 9
        {"6.3.4", "6.5.0", "6.4.0", ReleaseCheck::CheckFailed},  // minimum above latest
        {"6.3.4", "6.3", "6.4.0", ReleaseCheck::CheckFailed},
        {"6.3.4", "6.3.4", "6.4.0x", ReleaseCheck::CheckFailed},
        {"6.3.4", "6.3.4", "123456.0.0", ReleaseCheck::CheckFailed}, // six digits
        {"6.3.4", "", "", ReleaseCheck::CheckFailed},
        {"6.3", "6.3.4", "6.3.4", ReleaseCheck::CheckFailed},
    };
    for (const Case& c : cases) {
        QJsonObject windows{{"minimumVersion", c.minimum}, {"latestVersion", c.latest}};
        EXPECT_EQ(ReleaseCheck::classifyRelease(QString::fromLatin1(c.installed), windows), c.expected)
            << c.installed << " min " << c.minimum << " latest " << c.latest;
    }
    // Numbers where strings belong, and answers without a "windows" object.
    EXPECT_EQ(ReleaseCheck::classifyRelease("6.3.4", QJsonObject{{"minimumVersion", 6}, {"latestVersion", 7}}),
              ReleaseCheck::CheckFailed);
    // windowsOf accepts only a JSON object whose windows member is itself an object. An array in
    // that place, an array at the top level, or truncated JSON is refused, while an empty windows
    // object passes.
    EXPECT_FALSE(ReleaseCheck::windowsOf("{\"windows\": []}"));
    EXPECT_FALSE(ReleaseCheck::windowsOf("[{\"windows\": {}}]"));
    EXPECT_FALSE(ReleaseCheck::windowsOf("{\"windows\": {"));
    EXPECT_TRUE(ReleaseCheck::windowsOf("{\"windows\": {}}"));
}

// Entries are tried in order. An entry is skipped if it is not an object, lacks a string version,
// or names a kernel_version_at_least the kernel does not meet. The first remaining entry for the
// platform and arch decides, so the 9.9.9 entry after 6.4 is never offered.
TEST(AutoUpdateChecker, TheFirstEntryForThisPlatformDecides)
{
    const QList<int> builtIn = {6, 3, 4};
    const QByteArray manifest = R"([
        "not an object",
        {"platform": "debian", "arch": "x86_64"},
        {"platform": "debian", "arch": "x86_64", "version": 7, "browser_url": "u"},
        {"platform": "windows", "arch": "x86_64", "version": "9.0.0", "browser_url": "https://w"},
        {"platform": "debian", "arch": "x86_64", "version": "8.0.0", "browser_url": "https://k",
         "kernel_version_at_least": "7.1"},
        {"platform": "debian", "arch": "x86_64", "version": "6.4", "browser_url": "https://d"},
        {"platform": "debian", "arch": "x86_64", "version": "9.9.9", "browser_url": "https://never"}
    ])";
    struct Case
    {
        const char* platform;
        const char* kernel;
        const char* version; // "" for no update
    };
    // On kernel 7.2.0 the 8.0.0 entry's 7.1 requirement is met, so that entry wins. For fedora no
    // entry matches, so no update is found.
    const Case cases[] = {
        {"debian", "6.1.0-18-amd64", "6.4"}, // the kernel entry is skipped; "6.4" = 6.4.0 > 6.3.4
        {"debian", "7.2.0", "8.0.0"},
        {"windows", "10.0", "9.0.0"},
        {"fedora", "6.1", ""},
    };
    for (const Case& c : cases) {
        const auto update = AutoUpdateChecker::findUpdate(manifest, c.platform, "x86_64", c.kernel, builtIn);
        EXPECT_EQ(update ? update->version : QString(), QString::fromLatin1(c.version)) << c.platform;
    }
    // Not newer: equal with a missing part, or lower.
    EXPECT_FALSE(AutoUpdateChecker::findUpdate(R"([{"platform":"p","arch":"a","version":"6.3.4.0","browser_url":"u"}])",
                                               "p", "a", "", builtIn));
    EXPECT_FALSE(AutoUpdateChecker::findUpdate(R"([{"platform":"p","arch":"a","version":"6.3","browser_url":"u"}])",
                                               "p", "a", "", builtIn));
    // A manifest that is not an array, or is not complete JSON, yields no update.
    EXPECT_FALSE(AutoUpdateChecker::findUpdate("{}", "p", "a", "", builtIn));
    EXPECT_FALSE(AutoUpdateChecker::findUpdate("[", "p", "a", "", builtIn));
}

// servicesim on loopback, HTTP only, stopped by its own process.
class Service
{
public:
    Service()
    {
        // The simulator's stderr goes straight to the test's log, while stdout is kept for reading
        // the port line.
        m_Process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_Process.start(QStringLiteral("/usr/bin/python3"),
                        {QStringLiteral(VANTORELL_SOURCE_DIR "/tools/servicesim/servicesim.py"),
                         QStringLiteral("--state-dir"), m_State.path(), QStringLiteral("--https-port"),
                         QStringLiteral("-1")});
        // Gives up quietly if the simulator does not start or print in time. The ports then stay
        // 0, ready() is false and each test's ASSERT stops it.
        if (!m_Process.waitForStarted(30000) || !m_Process.waitForReadyRead(60000)) {
            return;
        }
        const QString line = QString::fromUtf8(m_Process.readLine());
        // Since the simulator was started with --https-port -1, the https field may be -1. Only
        // the http and control ports are kept.
        const QRegularExpressionMatch match =
            QRegularExpression(QStringLiteral("http=(\\d+) https=-?\\d+ control=(\\d+)")).match(line);
        if (match.hasMatch()) {
            m_Http = match.captured(1).toInt();
            m_Control = match.captured(2).toInt();
        }
    }
    ~Service()
    {
        m_Process.terminate();
        if (!m_Process.waitForFinished(10000)) {
            m_Process.kill();
            m_Process.waitForFinished(10000);
        }
    }
    bool ready() const { return m_Http > 0; }
    QString origin() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_Http); }

    // A control command; answers the "release" record's digest as the service publishes it.
    void script(const QJsonObject& command)
    {
        // Posts the command to /script on the control port and blocks in a local event loop until
        // the reply finishes. The reply is deleted before the manager on the stack goes away.
        QNetworkAccessManager network;
        QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/script").arg(m_Control)));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        QNetworkReply* reply = network.post(request, QJsonDocument(command).toJson());
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        delete reply;
    }
    QString publishedDigest()
    {
        // Reads windows.sha256 from /api/client/release. A missing value gives an empty string,
        // which the 64-character checks in the tests catch.
        QNetworkAccessManager network;
        QNetworkReply* reply = network.get(QNetworkRequest(QUrl(origin() + "/api/client/release")));
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        const QJsonObject answer = QJsonDocument::fromJson(reply->readAll()).object();
        delete reply;
        return answer.value("windows").toObject().value("sha256").toString();
    }
    int installerRequests() const
    {
        // Counts how often the installer's path appears in the simulator's request log in its
        // state directory. A missing log counts as no requests.
        QFile log(m_State.filePath("requests.jsonl"));
        if (!log.open(QIODevice::ReadOnly)) {
            return 0;
        }
        return static_cast<int>(log.readAll().count("\"path\": \"/downloads/OrvoDeruz-Setup.exe\""));
    }

private:
    QTemporaryDir m_State;
    QProcess m_Process;
    int m_Http = 0;
    int m_Control = 0;
};

// Runs the event loop until the condition holds or the time is up.
bool waitUntil(const std::function<bool()>& condition, int milliseconds)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition() && clock.elapsed() < milliseconds) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return condition();
}

// What one download ended with: the flag and location from the finished signal, plus the folder's
// files afterwards sorted by name.
struct Outcome
{
    bool ok = false;
    QString location;
    QStringList files;
};

Outcome download(ClientUpdateDownload& downloader, const QString& origin, const QString& folder,
                 const QString& version, const QString& digest)
{
    int finished = 0;
    Outcome outcome;
    // The lambda captures finished and outcome by reference, so it is disconnected before they go
    // out of scope, while the downloader lives on.
    const QMetaObject::Connection connection = QObject::connect(
        &downloader, &ClientUpdateDownload::finished, [&](bool ok, const QString& location) {
            finished++;
            outcome.ok = ok;
            outcome.location = location;
        });
    downloader.start(origin, folder, version, digest);
    // If 120 s pass without the signal, finished stays 0 and the check below fails instead of the
    // test hanging.
    waitUntil([&] { return finished > 0; }, 120000);
    QObject::disconnect(connection);
    // Exactly one finished signal is expected per start, including when the input is refused
    // before any request.
    EXPECT_EQ(finished, 1);
    outcome.files = QDir(folder).entryList(QDir::Files, QDir::Name);
    return outcome;
}

TEST(ClientUpdateDownload, KeepsOnlyAVerifiedInstaller)
{
    Service service;
    ASSERT_TRUE(service.ready());
    const QString digest = service.publishedDigest();
    // A SHA-256 digest written in hex is 64 characters long.
    ASSERT_EQ(digest.size(), 64);

    struct Case
    {
        const char* mode;
        bool upperCaseDigest;
        bool ok;
    };
    // good and same-origin-redirect must succeed. A wrong hash, an oversized body, a redirect to
    // another origin and an error status must each fail.
    const Case cases[] = {
        {"good", false, true},
        {"good", true, true}, // the published digest in capitals is the same digest
        {"same-origin-redirect", false, true},
        {"wrong-hash", false, false},
        {"oversized", false, false},
        {"cross-origin", false, false},
        {"status", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        QTemporaryDir folder;
        // The simulator's download mode is switched for each case, and status 503 is sent along
        // with every command.
        service.script({{"download", QJsonObject{{"mode", c.mode}, {"status", 503}}}});
        ClientUpdateDownload downloader;
        const Outcome outcome = download(downloader, service.origin(), folder.path(), QStringLiteral("6.4.0"),
                                         c.upperCaseDigest ? digest.toUpper() : digest);
        EXPECT_EQ(outcome.ok, c.ok);
        EXPECT_FALSE(downloader.busy());
        if (c.ok) {
            // On success, the location is the folder's absolute path, and the folder holds only
            // the installer named after the version.
            EXPECT_EQ(outcome.location, QDir(folder.path()).absolutePath());
            ASSERT_EQ(outcome.files, QStringList{QStringLiteral("OrvoDeruz-Setup-6.4.0.exe")});
            QFile file(folder.filePath(outcome.files.first()));
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            EXPECT_EQ(QString::fromLatin1(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex()),
                      digest);
            // The saved installer must have no execute bit for owner, group or others.
            EXPECT_FALSE(file.permissions() & (QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther));
        } else {
            EXPECT_EQ(outcome.location, QString());
            EXPECT_EQ(outcome.files, QStringList()) << "a failed download leaves no file";
        }
    }
}

TEST(ClientUpdateDownload, RefusesBadInputBeforeAnyRequestAndReplacesOldInstallers)
{
    Service service;
    ASSERT_TRUE(service.ready());
    const QString digest = service.publishedDigest();
    QTemporaryDir folder;
    ClientUpdateDownload downloader;
    // Versions that are not exactly three numeric parts, including an empty one and a four-part
    // one, must be refused.
    for (const char* version : {"6.3", "6.3.4x", "", "1.2.3.4"}) {
        EXPECT_FALSE(download(downloader, service.origin(), folder.path(), QString::fromLatin1(version), digest).ok)
            << version;
    }
    // A digest one character short, or a 64-character one ending in the non-hex g, must also be
    // refused.
    EXPECT_FALSE(download(downloader, service.origin(), folder.path(), "6.4.0", digest.left(63)).ok);
    EXPECT_FALSE(download(downloader, service.origin(), folder.path(), "6.4.0", digest.left(63) + "g").ok);
    // The simulator logged no installer request, which shows that all six refusals came before any
    // network request.
    EXPECT_EQ(service.installerRequests(), 0);

    // What earlier runs left: an older installer and a partial file of a run that died.
    for (const char* name : {"OrvoDeruz-Setup-6.3.9.exe", "OrvoDeruz-Setup-6.4.0-abcdef.part", "notes.txt"}) {
        QFile file(folder.filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("old");
    }
    service.script({{"download", QJsonObject{{"mode", "good"}}}});
    const Outcome outcome = download(downloader, service.origin(), folder.path(), "6.4.0", digest);
    EXPECT_TRUE(outcome.ok);
    // After the successful run, the older installer and the partial file are gone, while notes.txt
    // stays in the folder.
    EXPECT_EQ(outcome.files, (QStringList{"OrvoDeruz-Setup-6.4.0.exe", "notes.txt"}));
}

TEST(ClientUpdateDownload, AnInterruptedDownloadLeavesNoFile)
{
    Service service;
    ASSERT_TRUE(service.ready());
    const QString digest = service.publishedDigest();
    // slow mode keeps the transfer going long enough to watch progress and then destroy the
    // downloader midway.
    service.script({{"download", QJsonObject{{"mode", "slow"}}}});
    QTemporaryDir folder;
    {
        ClientUpdateDownload downloader;
        // -2 is below any percentage the progress signal could carry, so only a real report gets
        // past the wait for a value above 0.
        int lastProgress = -2;
        int finished = 0;
        QObject::connect(&downloader, &ClientUpdateDownload::progress, [&](int percent) { lastProgress = percent; });
        QObject::connect(&downloader, &ClientUpdateDownload::finished, [&] { finished++; });
        downloader.start(service.origin(), folder.path(), "6.4.0", digest);
        EXPECT_TRUE(downloader.busy());
        // A second request while one runs is ignored.
        downloader.start(service.origin(), folder.path(), "6.4.0", digest);
        // Progress above 0 and below 100 shows the transfer has started but not finished.
        ASSERT_TRUE(waitUntil([&] { return lastProgress > 0; }, 60000));
        EXPECT_LT(lastProgress, 100);
        // Nothing carries the installer's name before the check (the partial file may have no name at
        // all where the file system offers unnamed temporary files).
        EXPECT_EQ(QDir(folder.path()).entryList({"*.exe"}, QDir::Files), QStringList());
        EXPECT_EQ(finished, 0);
    } // the program ends mid-download
    // Destroying the downloader in the middle of a transfer must leave no file behind in the
    // folder.
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files), QStringList());
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
