// The user's mappings in the settings, mapping lists registered with SDL, the list's download from a
// loopback HTTP server, and the scan for unmapped gamepads over SDL virtual joysticks.

#include <EndlessHttpSender.h>
#include <base/DataPaths.h>
#include <streaming/mappings/GamepadMappings.h>
#include <streaming/mappings/MappingFetcher.h>
#include <streaming/mappings/MappingListParser.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QFile>
#include <QLocale>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <SDL.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

// The SDL and Qt handlers can be called from threads other than the test's own, so every access to
// g_Log goes through this mutex.
std::mutex g_LogLock;
std::vector<std::string> g_Log; // guarded by g_LogLock

// Installed as SDL's log output; the category and priority are ignored, so every SDL message at or
// above the priority set in SetUpTestSuite is kept.
void captureSdlLog(void*, int, SDL_LogPriority, const char* message)
{
    std::lock_guard<std::mutex> lock(g_LogLock);
    g_Log.emplace_back(message);
}

void captureQtLog(QtMsgType, const QMessageLogContext&, const QString& message)
{
    std::lock_guard<std::mutex> lock(g_LogLock);
    g_Log.emplace_back(message.toStdString());
}

// Substring search over every line captured since the last clearLog, so a test can match the start
// of a message without knowing how it ends.
bool logged(const std::string& text)
{
    std::lock_guard<std::mutex> lock(g_LogLock);
    for (const std::string& line : g_Log) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

void clearLog()
{
    std::lock_guard<std::mutex> lock(g_LogLock);
    g_Log.clear();
}

// A mapping line for a made-up device; n keeps GUIDs apart so every case adds new mappings.
std::string mappingLine(int n, const char* platform = "Linux")
{
    char guid[33];
    // 32 hex digits: "03000000", n as four hex digits, then a fixed tail; for n = 10 this gives
    // "03000000000a0000beef000001000000", the GUID looked up later in this file.
    snprintf(guid, sizeof(guid), "03000000%04x0000beef000001000000", n);
    return std::string(guid) + ",Test Pad " + std::to_string(n) +
           ",a:b0,b:b1,back:b6,dpdown:h0.4,dpleft:h0.8,dpright:h0.2,dpup:h0.1,leftx:a0,lefty:a1,start:b7,"
           "platform:" +
           platform + ",";
}

QString cachePath()
{
    return DataPaths::cacheFileInfo(QString::fromLatin1(GamepadMappings::kMappingFileName))
        .absoluteFilePath();
}

void writeCache(const QByteArray& contents)
{
    DataPaths::writeCacheFile(QString::fromLatin1(GamepadMappings::kMappingFileName), contents);
}

QByteArray readCache()
{
    QFile file(cachePath());
    // A missing file and an empty one both read as empty here, so the tests use QFile::exists
    // where that difference matters.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Answers every request with one scripted response and keeps the request heads.
class LoopbackHttpServer : public QObject
{
public:
    // Listens on a free loopback port chosen by the system; url() builds its address from that
    // port.
    LoopbackHttpServer()
    {
        connect(&m_Server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_Server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
            }
        });
        m_Server.listen(QHostAddress::LocalHost);
    }

    void respond(int status, const char* reason, const QByteArray& body)
    {
        // Content-Length and "Connection: close" let the client find the end of the body without
        // relying on the socket closing.
        m_Response = "HTTP/1.1 " + QByteArray::number(status) + " " + reason +
                     "\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " +
                     QByteArray::number(body.size()) + "\r\n\r\n" + body;
    }
    QString url() const
    {
        return QStringLiteral("http://127.0.0.1:%1/gamecontrollerdb.txt").arg(m_Server.serverPort());
    }
    const std::vector<QByteArray>& requests() const { return m_Requests; }

    // The value of a header of the last request, or empty.
    QByteArray lastHeader(const QByteArray& name) const
    {
        // Request lines are split on '\n', so each keeps its '\r'; trimmed() removes it. Header
        // names are compared without regard to case, and colon > 0 skips lines that start with a
        // colon.
        if (m_Requests.empty()) {
            return {};
        }
        for (const QByteArray& line : m_Requests.back().split('\n')) {
            const int colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower()) {
                return line.mid(colon + 1).trimmed();
            }
        }
        return {};
    }

private:
    // Bytes are collected per socket until the blank line that ends the head; only then is the
    // request recorded, the one scripted response sent, and the socket closed. Any request body is
    // ignored.
    void serve(QTcpSocket* socket)
    {
        QByteArray& head = m_Pending[socket];
        head += socket->readAll();
        if (!head.contains("\r\n\r\n")) {
            return;
        }
        m_Requests.push_back(head);
        m_Pending.erase(socket);
        socket->write(m_Response);
        socket->disconnectFromHost();
    }

    QTcpServer m_Server;
    QByteArray m_Response;
    std::map<QTcpSocket*, QByteArray> m_Pending;
    std::vector<QByteArray> m_Requests;
};

// Runs the event loop until the fetcher reports the end of its download, or five seconds.
bool waitForDownload(MappingFetcher& fetcher, int timeoutMs = 5000)
{
    QEventLoop loop;
    // finished separates a real downloadFinished signal from the timer quitting the loop.
    bool finished = false;
    QObject::connect(&fetcher, &MappingFetcher::downloadFinished, &loop, [&] {
        finished = true;
        loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    return finished;
}

// Runs the event loop for a fixed time, so queued network and timer work can progress between
// checks.
void spinEvents(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

class GamepadMappingsTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The application object must outlive all tests, so its arguments are static. The
        // organization and application names decide where QSettings stores values, keeping these
        // tests apart from other settings.
        static int argc = 1;
        static char name[] = "mappings_gamepad";
        static char* argv[] = {name, nullptr};
        s_App = new QCoreApplication(argc, argv);
        QCoreApplication::setOrganizationName(QStringLiteral("Vantorell"));
        QCoreApplication::setApplicationName(QStringLiteral("MappingsTest"));
        DataPaths::initialize(false);
        // Both log handlers are installed and SDL's priority is lowered to INFO before SDL_Init,
        // so the informational "Loaded ..." messages the tests look for are captured.
        qInstallMessageHandler(captureQtLog);
        SDL_LogSetOutputFunction(captureSdlLog, nullptr);
        SDL_LogSetAllPriority(SDL_LOG_PRIORITY_INFO);
        ASSERT_EQ(SDL_Init(SDL_INIT_JOYSTICK), 0) << SDL_GetError();
    }
    static void TearDownTestSuite()
    {
        SDL_Quit();
        delete s_App;
    }

    void SetUp() override
    {
        // Each test starts with no saved user mappings, an empty SDL hint, no cached list and an
        // empty log.
        QSettings().remove(QStringLiteral("gcmapping"));
        SDL_SetHint(SDL_HINT_GAMECONTROLLERCONFIG, "");
        QFile::remove(cachePath());
        clearLog();
    }

    static QCoreApplication* s_App;
};

QCoreApplication* GamepadMappingsTest::s_App = nullptr;

// First in the file: the process starts its one download with the first load.
TEST_F(GamepadMappingsTest, FirstLoadStartsTheOnlyDownloadOfTheProcess)
{
    LoopbackHttpServer server;
    server.respond(200, "OK", QByteArray::fromStdString(mappingLine(1) + "\n"));
    // Points the fetcher at the loopback server instead of the default list address.
    QSettings().setValue(MappingFetcher::kUrlSetting, server.url());

    GamepadMappings::loadStoredMappings();
    // Loaded twice on purpose: only one request may reach the server.
    GamepadMappings::loadStoredMappings();
    // Polls up to 50 × 50 ms for the download to land, then waits 200 ms more so a second request
    // would have time to arrive and be counted.
    for (int i = 0; i < 50 && readCache().isEmpty(); i++) {
        spinEvents(50);
    }
    spinEvents(200);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(readCache().toStdString(), mappingLine(1) + "\n");
    // Removed so later tests start without this server address.
    QSettings().remove(MappingFetcher::kUrlSetting);
}

TEST_F(GamepadMappingsTest, SavedMappingsComeBackInGuidOrderAndTheHintReplacesThem)
{
    GamepadMappingStore saved;
    saved.insert("03000000bbbb0000beef000001000000", {"03000000bbbb0000beef000001000000", "Saved B,a:b0"});
    // Inserted out of GUID order; the stored array is later checked to be in GUID order
    // regardless.
    saved.insert("03000000aaaa0000beef000001000000", {"03000000aaaa0000beef000001000000", "Saved A,a:b0"});
    GamepadMappings::storeMappings(saved);
    EXPECT_EQ(GamepadMappings::loadStoredMappings(), saved);

    // The hint's line for A replaces the saved one, its new device joins, blank lines are dropped, and
    // the result is what the settings hold from then on.
    SDL_SetHint(
        SDL_HINT_GAMECONTROLLERCONFIG,
        "03000000aaaa0000beef000001000000,Hinted A,a:b1\n\n03000000cccc0000beef000001000000,Hinted C,a:b2\n");
    const GamepadMappingStore loaded = GamepadMappings::loadStoredMappings();
    ASSERT_EQ(loaded.size(), 3);
    EXPECT_EQ(loaded.value("03000000aaaa0000beef000001000000").mapping, "Hinted A,a:b1");
    EXPECT_EQ(loaded.value("03000000cccc0000beef000001000000").mapping, "Hinted C,a:b2");

    QSettings settings;
    const int count = settings.beginReadArray(QStringLiteral("gcmapping"));
    ASSERT_EQ(count, 3);
    QStringList order;
    for (int i = 0; i < count; i++) {
        settings.setArrayIndex(i);
        // Characters 8 to 11 are the four hex digits after "03000000", e.g. "aaaa", which name the
        // device.
        order << settings.value("guid").toString().mid(8, 4);
        if (order.last() == "aaaa") {
            EXPECT_EQ(settings.value("mapping").toString(), "Hinted A,a:b1");
        }
    }
    settings.endArray();
    EXPECT_EQ(order, QStringList({"aaaa", "bbbb", "cccc"}));
}

struct RegistrationCase
{
    const char* name;
    std::string list;
    // cacheKept tells whether the cached list file must still exist after registration.
    int registrations; // the same list registered this many times; the last one is judged
    bool cacheKept;
    const char* expectedLog;
};

TEST_F(GamepadMappingsTest, MappingListsAreJudgedByTheLinesThatFailToParse)
{
    // In the third case only mappingLine(30) carries the Linux platform; the other two lines say
    // Windows, and just 1 new mapping is expected.
    const RegistrationCase cases[] = {
        {"new mappings", mappingLine(10) + "\n" + mappingLine(11) + "\n", 1, true,
         "Loaded 2 new gamepad mappings"},
        // Everything already known: 0 new mappings, and nothing wrong with the list.
        {"all known already", mappingLine(20) + "\n" + mappingLine(21) + "\n", 2, true,
         "Loaded 0 new gamepad mappings"},
        {"comments, blanks, CRLF, other platforms",
         "# Game controller mappings\r\n\r\n" + mappingLine(30) + "\r\n  " + mappingLine(31, "Windows") +
             "\r\nxinput,XInput Controller,a:b0,b:b1,platform:Windows,\r\n",
         1, true, "Loaded 1 new gamepad mappings"},
        {"cut off mid-line", mappingLine(40) + "\n" + mappingLine(41).substr(0, 60), 1, false,
         "Error loading gamepad mappings"},
        {"an HTML error page", "<html>\n<head><title>502 Bad Gateway</title></head>\n</html>\n", 1, false,
         "Error loading gamepad mappings"},
        {"binary bytes", mappingLine(50) + "\n" + std::string("\x1f\x8b\x08\x00\x00", 5) + "\n", 1, false,
         "Error loading gamepad mappings"},
        {"no mapping at all", "# nothing here\n\n", 1, false, "Error loading gamepad mappings"},
    };
    for (const RegistrationCase& c : cases) {
        SCOPED_TRACE(c.name);
        writeCache(QByteArray::fromStdString(c.list));
        for (int i = 0; i < c.registrations; i++) {
            // The log is cleared before each registration, so only the last one is judged; in the
            // "all known already" case the second pass is the one expected to find 0 new mappings.
            clearLog();
            GamepadMappings::registerMappingsWithSdl({});
        }
        // A rejected list is expected to be deleted from the cache, while an accepted one stays.
        EXPECT_EQ(QFile::exists(cachePath()), c.cacheKept);
        EXPECT_TRUE(logged(c.expectedLog));
        EXPECT_FALSE(logged("Is it corrupt?"));
        if (c.cacheKept) {
            EXPECT_FALSE(logged("Error loading gamepad mappings"));
        }
        // Removed between cases, so each case registers only its own list.
        QFile::remove(cachePath());
    }

    // A good list's mappings reach SDL.
    char* mapping =
        SDL_GameControllerMappingForGUID(SDL_JoystickGetGUIDFromString("03000000000a0000beef000001000000"));
    ASSERT_NE(mapping, nullptr);
    EXPECT_NE(std::string(mapping).find("Test Pad 10"), std::string::npos);
    SDL_free(mapping);

    // Without a downloaded copy the program's own list is used: SDL's mappings, every line good for this
    // platform, all known to SDL already.
    clearLog();
    GamepadMappings::registerMappingsWithSdl({});
    EXPECT_TRUE(logged("Loaded 0 new gamepad mappings"));
    EXPECT_FALSE(logged("Unable to load gamepad mapping file"));
    EXPECT_FALSE(logged("Error loading gamepad mappings"));
    // The copy bundled as a Qt resource is parsed directly with the running platform's name, and
    // every line in it must be accepted.
    QFile carried(":/data/" + QString::fromLatin1(GamepadMappings::kMappingFileName));
    ASSERT_TRUE(carried.open(QIODevice::ReadOnly));
    const QByteArray list = carried.readAll();
    const MappingListParser::Result parsed =
        MappingListParser::parse(list.constData(), static_cast<size_t>(list.size()), SDL_GetPlatform());
    EXPECT_GE(parsed.mappings.size(), 50u);
    EXPECT_EQ(parsed.rejectedLines, 0) << "first at line " << parsed.firstRejectedLine << ": " << parsed.firstRejectReason;
}

TEST_F(GamepadMappingsTest, UserMappingsAreAddedAfterTheList)
{
    const std::string line = mappingLine(60);
    // The first 32 characters are the GUID; substr(33) skips the comma after it, leaving "Test Pad
    // 60,..." as the mapping text.
    const QString guid = QString::fromStdString(line.substr(0, 32));
    GamepadMappingStore store;
    store.insert(guid, {guid, QString::fromStdString(line.substr(33))});
    // A stored entry with an empty mapping is expected to be refused with "Unable to add mapping:
    // ".
    store.insert("03000000eeee0000beef000001000000", {"03000000eeee0000beef000001000000", QString()});

    GamepadMappings::registerMappingsWithSdl(store);
    EXPECT_TRUE(logged("Loaded saved user mapping: " + line));
    EXPECT_TRUE(logged("Unable to add mapping: "));

    // Registered again it replaces itself quietly.
    clearLog();
    GamepadMappings::registerMappingsWithSdl(store);
    EXPECT_FALSE(logged("Loaded saved user mapping"));
}

// What the cached list looks like before a download case starts.
enum CacheBefore
{
    CACHE_NONE,
    CACHE_VALID,
    CACHE_EMPTY,
    CACHE_FUTURE,
};

struct DownloadCase
{
    const char* name;
    CacheBefore cache;
    int status;
    const char* reason;
    std::string body;
    bool expectIfModifiedSince;
    const char* expectedCache; // "old", "body" or "none"
    const char* expectedLog;
};

TEST_F(GamepadMappingsTest, DownloadsAskOnlyForNewerListsAndKeepOnlyGoodOnes)
{
    const QByteArray oldList = QByteArray::fromStdString(mappingLine(70) + "\n");
    const std::string newList = mappingLine(71) + "\n" + mappingLine(72) + "\n";
    // Only a non-empty copy from the past is expected to produce If-Modified-Since; an empty copy
    // or one dated in the future is downloaded unconditionally. A 404 with an empty copy leaves no
    // cache file, and a 200 error page keeps the old list.
    const DownloadCase cases[] = {
        {"first download", CACHE_NONE, 200, "OK", newList, false, "body",
         "Downloaded updated gamepad mappings"},
        {"not modified", CACHE_VALID, 304, "Not Modified", "", true, "old",
         "Gamepad mappings are up to date"},
        {"newer list", CACHE_VALID, 200, "OK", newList, true, "body", "Downloaded updated gamepad mappings"},
        {"empty copy", CACHE_EMPTY, 200, "OK", newList, false, "body", "Downloaded updated gamepad mappings"},
        {"copy from the future", CACHE_FUTURE, 200, "OK", newList, false, "body",
         "Downloaded updated gamepad mappings"},
        {"missing", CACHE_EMPTY, 404, "Not Found", "gone", false, "none",
         "Failed to download updated gamepad mappings: ContentNotFoundError"},
        {"server error", CACHE_VALID, 500, "Internal Server Error", "", true, "old",
         "Failed to download updated gamepad mappings: InternalServerError"},
        {"error page with status 200", CACHE_VALID, 200, "OK",
         "<html><body>Sign in to continue</body></html>\n", true, "old",
         "Downloaded gamepad mappings are damaged"},
    };

    for (const DownloadCase& c : cases) {
        SCOPED_TRACE(c.name);
        clearLog();
        QFile::remove(cachePath());
        QDateTime modified;
        if (c.cache != CACHE_NONE) {
            writeCache(c.cache == CACHE_EMPTY ? QByteArray() : oldList);
            QFile file(cachePath());
            ASSERT_TRUE(file.open(QIODevice::ReadWrite));
            const QDateTime now = QDateTime::currentDateTimeUtc();
            modified = c.cache == CACHE_FUTURE ? now.addDays(2) : now.addDays(-3);
            // Milliseconds are cut off because the HTTP date carries whole seconds, and both the
            // header check and the file-time check below compare exactly.
            modified = modified.addMSecs(-modified.time().msec());
            ASSERT_TRUE(file.setFileTime(modified, QFileDevice::FileModificationTime));
        }

        LoopbackHttpServer server;
        server.respond(c.status, c.reason, QByteArray::fromStdString(c.body));
        QSettings().setValue(MappingFetcher::kUrlSetting, server.url());
        MappingFetcher fetcher;
        fetcher.startMappingDownload();
        ASSERT_TRUE(waitForDownload(fetcher));

        ASSERT_EQ(server.requests().size(), 1u);
        const QByteArray ifModifiedSince = server.lastHeader("If-Modified-Since");
        if (c.expectIfModifiedSince) {
            EXPECT_EQ(ifModifiedSince.toStdString(),
                      QLocale::c().toString(modified, "ddd, dd MMM yyyy hh:mm:ss 'GMT'").toStdString());
        } else {
            EXPECT_TRUE(ifModifiedSince.isEmpty()) << ifModifiedSince.toStdString();
        }

        const std::string expected = c.expectedCache == std::string("old")
                                         ? oldList.toStdString()
                                         : (c.expectedCache == std::string("body") ? c.body : std::string());
        EXPECT_EQ(QFile::exists(cachePath()), c.expectedCache != std::string("none"));
        EXPECT_EQ(readCache().toStdString(), expected);
        if (c.expectedCache == std::string("old")) {
            // When the old list is kept, its modification time must stay as set, so the next
            // download still asks with the same date.
            EXPECT_EQ(QFileInfo(cachePath()).lastModified().toUTC(), modified);
        }
        EXPECT_TRUE(logged(c.expectedLog));

        // One download per fetcher.
        fetcher.startMappingDownload();
        spinEvents(100);
        EXPECT_EQ(server.requests().size(), 1u);
    }
    QSettings().remove(MappingFetcher::kUrlSetting);
}

struct VirtualPad
{
    const char* name;
    int axes;
    int buttons;
    int hats;
};

TEST_F(GamepadMappingsTest, AListThatNeverEndsIsGivenUpWhileItArrives)
{
    const QByteArray oldList = QByteArray::fromStdString(mappingLine(73) + "\n");
    writeCache(oldList);
    clearLog();
    QByteArray chunk;
    // Repeats one mapping line until the chunk reaches 256 KiB, which EndlessHttpSender is given
    // to send.
    while (chunk.size() < 256 * 1024) {
        chunk += QByteArray::fromStdString(mappingLine(74) + "\n");
    }
    EndlessHttpSender server(chunk);
    ASSERT_TRUE(server.listening());
    QSettings().setValue(MappingFetcher::kUrlSetting, server.origin() + QStringLiteral("/gamecontrollerdb.txt"));
    MappingFetcher fetcher;
    fetcher.startMappingDownload();
    // The GUI thread busy for a while as the answer arrives (as on a loaded machine): the network
    // thread must not go on reading on its own.
    QThread::msleep(1500);
    // A long timeout: the download must end by giving up, because the server's answer does not
    // end.
    ASSERT_TRUE(waitForDownload(fetcher, 120000)) << "the download must end although the answer does not";
    QSettings().remove(MappingFetcher::kUrlSetting);

    EXPECT_TRUE(logged("Downloaded gamepad mappings are too large"));
    EXPECT_EQ(readCache(), oldList);
    // Given up near the limit, not after buffering everything the server could send.
    EXPECT_LT(server.bytesSent(), 4 * MappingFetcher::kMaxListSize);
}

TEST_F(GamepadMappingsTest, UnmappedJoysticksShapedLikeGamepadsAreNamed)
{
    // Only the first pad is expected to be named: the second has 3 axes, the third 2 hats, and the
    // fourth gets a user mapping first.
    const VirtualPad pads[] = {
        {"Pad Six Axes", 6, 12, 1},     // shaped like a gamepad
        {"Stick Three Axes", 3, 12, 1}, // too few axes
        {"Panel Two Hats", 4, 8, 2},    // too many hats
        {"Pad With Mapping", 6, 12, 1}, // shaped like a gamepad, but the user mapped it
    };
    std::vector<SDL_JoystickID> attached;
    for (const VirtualPad& pad : pads) {
        SDL_VirtualJoystickDesc desc{};
        desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        desc.type = SDL_JOYSTICK_TYPE_UNKNOWN;
        desc.naxes = static_cast<Uint16>(pad.axes);
        desc.nbuttons = static_cast<Uint16>(pad.buttons);
        desc.nhats = static_cast<Uint16>(pad.hats);
        desc.name = pad.name;
        desc.vendor_id = 0x1234;
        // A different product id per pad keeps their GUIDs apart, so the user mapping below
        // matches only the last pad.
        desc.product_id = static_cast<Uint16>(0x5600 + attached.size());
        const int index = SDL_JoystickAttachVirtualEx(&desc);
        ASSERT_GE(index, 0) << SDL_GetError();
        attached.push_back(SDL_JoystickGetDeviceInstanceID(index));
    }

    // The user's mapping for the last pad is registered before the scan looks.
    char guid[33];
    // The highest device index is taken to be the last pad attached above.
    SDL_JoystickGetGUIDString(SDL_JoystickGetDeviceGUID(SDL_NumJoysticks() - 1), guid, sizeof(guid));
    GamepadMappingStore store;
    store.insert(guid, {guid, "Pad With Mapping,a:b0,b:b1,x:b2,y:b3,leftx:a0,lefty:a1"});
    GamepadMappings::storeMappings(store);

    EXPECT_EQ(GamepadMappings::listUnmappedGamepads(), QStringLiteral("Pad Six Axes"));
    EXPECT_TRUE(logged("Joystick likely to be an unmapped game controller"));
    EXPECT_TRUE(logged("Number of axes: 3 | Number of buttons: 12 | Number of hats: 1"));

    // The scan's device events do not reach the stream loop.
    SDL_PumpEvents();
    EXPECT_EQ(
        SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_CONTROLLERDEVICEADDED, SDL_CONTROLLERDEVICEREMAPPED),
        0);

    // Detached from the highest index down, so the indices of the pads still attached do not
    // shift.
    for (int i = SDL_NumJoysticks() - 1; i >= 0; i--) {
        SDL_JoystickDetachVirtual(i);
    }
}

} // namespace
