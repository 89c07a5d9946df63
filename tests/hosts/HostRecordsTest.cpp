// Host records: built from server information, saved and loaded, merged; the compatibility check.

#include "EndlessHttpSender.h"
#include "HostSim.h"

#include <hosts/ClientIdentity.h>
#include <hosts/CompatFetcher.h>
#include <hosts/NvComputer.h>
#include <hosts/NvHTTP.h>

#include <QEventLoop>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace {

class HostRecordsTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        ensureTestApplication();
        ClientIdentity::sharedInstance();
    }
    // Removing the stored latest supported version before each test means the compatibility check
    // starts with no stored value unless a test writes one. A value written by one test therefore
    // cannot carry over to the next through the persistent settings.
    void SetUp() override { QSettings().remove(QStringLiteral("latestsupportedversion-v1")); }
};

// A record built from this server-information text as if it came over plain HTTP from 10.0.0.5:47989.
std::unique_ptr<NvComputer> recordFrom(const QString& fields)
{
    // The fields text is inserted as it stands, without escaping, between a fixed safe uniqueid
    // and the closing root tag. Each caller therefore passes a well-formed XML fragment holding
    // only the elements it checks, and every record gets the same id.
    NvHTTP http(HostEndpoint(QStringLiteral("10.0.0.5"), 47989), 0, QSslCertificate(), true);
    return std::make_unique<NvComputer>(
        http,
        QStringLiteral("<?xml version=\"1.0\"?><root status_code=\"200\"><uniqueid>0123-ABCD</uniqueid>") +
            fields + QStringLiteral("</root>"));
}

// Starts the host helper with a chosen hostname and external IP, fetches verbose server info over
// plain HTTP on loopback, and checks each field the constructor fills from a real answer.
TEST_F(HostRecordsTest, ServerInfoFromTheHostFillsTheRecord)
{
    HostSim sim({QStringLiteral("--hostname"), QStringLiteral("den-pc"), QStringLiteral("--external-ip"),
                 QStringLiteral("203.0.113.9")});
    // Without a running helper both ports are 0, so the test stops here instead of reporting a
    // list of misleading field mismatches.
    ASSERT_TRUE(sim.isRunning());
    NvHTTP http(HostEndpoint(QStringLiteral("127.0.0.1"), sim.httpPort()), 0, QSslCertificate(), true);
    // The record is built straight from the answer text; the NvHTTP object supplies the address
    // the answer came from, which is why activeEndpoint below is the loopback request address.
    const NvComputer computer(http, http.getServerInfo(NvHTTP::NVLL_VERBOSE));

    EXPECT_EQ(computer.name, QStringLiteral("den-pc"));
    EXPECT_TRUE(NvComputer::isSafeUniqueId(computer.uuid));
    EXPECT_EQ(computer.macAddress, QByteArray::fromHex("02005e100001"));
    EXPECT_EQ(computer.codecModeSupport, 0x0F0301u);
    EXPECT_EQ(computer.maxLumaPixelsHevc, 8294400u);
    // 1280x720x60 < 1920x1080x120 < 3840x2160x60, although the host listed 4K first.
    ASSERT_EQ(computer.displayModes.size(), 3);
    EXPECT_EQ(computer.displayModes[0], (HostDisplayMode{1280, 720, 60}));
    EXPECT_EQ(computer.displayModes[1], (HostDisplayMode{1920, 1080, 120}));
    EXPECT_EQ(computer.displayModes[2], (HostDisplayMode{3840, 2160, 60}));
    EXPECT_TRUE(computer.localEndpoint.isEmpty()) << "a 127.x LocalIP is no LAN address";
    // The helper binds both ports on 0 and reports what the system picked, so these values differ
    // on every run and are compared against the helper's own report.
    EXPECT_EQ(computer.activeHttpsPort, sim.httpsPort());
    EXPECT_EQ(computer.externalPort, sim.httpPort());
    // The remote endpoint pairs the external IP given on the helper's command line with the
    // external port, which here equals the HTTP port.
    EXPECT_EQ(computer.remoteEndpoint, HostEndpoint(QStringLiteral("203.0.113.9"), sim.httpPort()));
    EXPECT_EQ(computer.activeEndpoint, HostEndpoint(QStringLiteral("127.0.0.1"), sim.httpPort()));
    EXPECT_EQ(computer.state, NvComputer::HS_ONLINE);
    EXPECT_EQ(computer.pairingState, NvComputer::PS_NOT_PAIRED);
    EXPECT_EQ(computer.runningGameId, 0u);
    EXPECT_FALSE(computer.isNvidiaSoftware);
    EXPECT_EQ(computer.hostAppVersion, QStringLiteral("7.1.431.-1"));
    EXPECT_EQ(computer.hostSoftwareVersion, QStringLiteral("3.23.0.74"));
    EXPECT_EQ(computer.gpuModel, QStringLiteral("Simulated GPU"));
    EXPECT_TRUE(computer.serverVersionSupported);
}

// Table-driven: each row builds a fresh record through recordFrom and runs its own checks, so a
// new field rule needs only a new row.
TEST_F(HostRecordsTest, ServerInfoFieldRules)
{
    // Each row: the fields of the answer, and what the record must say.
    struct Case
    {
        // Shown through SCOPED_TRACE, so a failed expectation names the row it came from.
        const char* name;
        QString fields;
        std::function<void(const NvComputer&)> check;
    };
    // Rows cover the defaults for missing elements, port 0, state strings deciding whether
    // currentgame is kept (a FREE state turns a stale game id into 0), MAC validation (all-zero or
    // too short gives an empty MAC), plain HTTP never reporting a paired host, and display mode
    // parsing.
    const Case cases[] = {
        {"LAN address", "<LocalIP>192.168.1.20</LocalIP>",
         [](const NvComputer& c) { EXPECT_EQ(c.localEndpoint, HostEndpoint("192.168.1.20", 47989)); }},
        {"HTTPS port missing", "",
         [](const NvComputer& c) {
             // With no HttpsPort element the record falls back to 47984; the next row shows that a
             // 0 is handled the same way as a missing element.
             EXPECT_EQ(c.activeHttpsPort, 47984);
             EXPECT_EQ(c.externalPort, 47989) << "the request's HTTP port";
             EXPECT_TRUE(c.remoteEndpoint.isEmpty());
             // A codec support value of 1 and the name "UNKNOWN" are what an answer without those
             // elements yields.
             EXPECT_EQ(c.codecModeSupport, 1u);
             EXPECT_EQ(c.name, QStringLiteral("UNKNOWN"));
         }},
        {"HTTPS port 0", "<HttpsPort>0</HttpsPort><ExternalPort>0</ExternalPort>",
         [](const NvComputer& c) {
             // A port of 0 counts as absent: both fall back to the same defaults as in the row
             // above.
             EXPECT_EQ(c.activeHttpsPort, 47984);
             EXPECT_EQ(c.externalPort, 47989);
         }},
        {"busy host", "<state>HOST_SERVER_BUSY</state><currentgame>123</currentgame>",
         [](const NvComputer& c) { EXPECT_EQ(c.runningGameId, 123u); }},
        {"free host with a stale game", "<state>HOST_SERVER_FREE</state><currentgame>123</currentgame>",
         [](const NvComputer& c) { EXPECT_EQ(c.runningGameId, 0u); }},
        {"NVIDIA software", "<state>MJOLNIR_STATE_SERVER_BUSY</state><currentgame>7</currentgame>",
         [](const NvComputer& c) {
             // This state ends in SERVER_BUSY like the busy row but has another prefix; the game
             // id is still kept, and the prefix alone sets the flag checked here.
             EXPECT_TRUE(c.isNvidiaSoftware);
             EXPECT_EQ(c.runningGameId, 7u);
         }},
        {"zero MAC", "<mac>00:00:00:00:00:00</mac>",
         [](const NvComputer& c) { EXPECT_TRUE(c.macAddress.isEmpty()); }},
        {"malformed MAC", "<mac>aa:bb:cc</mac>",
         [](const NvComputer& c) { EXPECT_TRUE(c.macAddress.isEmpty()); }},
        {"paired over plain HTTP", "<PairStatus>1</PairStatus>",
         [](const NvComputer& c) { EXPECT_EQ(c.pairingState, NvComputer::PS_NOT_PAIRED); }},
        {"display mode children before the first mode",
         "<Width>99</Width><SupportedDisplayMode><DisplayMode><Width>800</Width><RefreshRate>60</RefreshRate>"
         "</DisplayMode></SupportedDisplayMode>",
         [](const NvComputer& c) {
             // The Width outside any DisplayMode is ignored, only children of a DisplayMode
             // element count, and the missing Height stays 0.
             ASSERT_EQ(c.displayModes.size(), 1);
             EXPECT_EQ(c.displayModes[0], (HostDisplayMode{800, 0, 60}));
         }},
        {"huge display modes", // the sort must not overflow
         "<DisplayMode><Width>2000000000</Width><Height>2000000000</Height><RefreshRate>2000000000</"
         "RefreshRate>"
         "</DisplayMode><DisplayMode><Width>1</Width><Height>1</Height><RefreshRate>1</RefreshRate></"
         "DisplayMode>",
         [](const NvComputer& c) { EXPECT_EQ(c.displayModes[0].width, 1); }},
    };
    // The huge row expects the 1x1x1 mode first. If modes were compared by the product of their
    // three fields, 2e9 cubed is 8e27, far beyond the 9.2e18 limit of a signed 64-bit integer.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own record, so no row sees state left by another; the temporary
        // unique_ptr lives until the check returns.
        c.check(*recordFrom(c.fields));
    }

    // A unique id that is not a safe directory name never makes a record.
    for (const char* uuid : {"", "../../etc", "ab/cd", "C:\\x", "abc def"}) {
        // Each id is HTML-escaped before insertion, so characters such as slashes and backslashes
        // reach the id check as text instead of breaking the XML.
        SCOPED_TRACE(uuid);
        NvHTTP http(HostEndpoint(QStringLiteral("10.0.0.5"), 47989), 0, QSslCertificate(), true);
        // The constructor reports an unsafe id by throwing this exception type; the stored-record
        // path below throws std::runtime_error instead.
        EXPECT_THROW(
            NvComputer(http, QStringLiteral("<root status_code=\"200\"><uniqueid>%1</uniqueid></root>")
                                 .arg(QString::fromUtf8(uuid).toHtmlEscaped())),
            GfeHttpResponseException);
    }
}

// Reads entry 0 of the hosts array the way the program stores hosts, then closes the array again.
// The caller's QSettings is therefore back at top level, which the later write steps of the
// round-trip test rely on.
std::unique_ptr<NvComputer> loadRecord(QSettings& settings)
{
    settings.beginReadArray(QStringLiteral("hosts"));
    settings.setArrayIndex(0);
    // Built while the array index is set, so every key the constructor reads resolves inside entry
    // 0.
    auto computer = std::make_unique<NvComputer>(settings);
    settings.endArray();
    return computer;
}

// Writes a record with every user-set field filled to a temporary INI file, reads it back, and
// checks which fields survive and which start afresh.
TEST_F(HostRecordsTest, RecordSurvivesSaveAndLoad)
{
    HostSim sim;
    ASSERT_TRUE(sim.isRunning());
    NvHTTP http(HostEndpoint(QStringLiteral("127.0.0.1"), sim.httpPort()), 0, QSslCertificate(), true);
    NvComputer original(http, http.getServerInfo(NvHTTP::NVLL_NONE));
    original.name = QStringLiteral("Living room");
    original.hasCustomName = true;
    original.localEndpoint = HostEndpoint(QStringLiteral("192.168.1.20"), 47989);
    original.ipv6Endpoint = HostEndpoint(QStringLiteral("2001:db8::5"), 47989);
    original.manualEndpoint = HostEndpoint(QStringLiteral("den-pc.example"), 48989);
    original.remoteEndpoint = HostEndpoint(QStringLiteral("203.0.113.9"), 50000);
    // The helper's own certificate is stored, so the round trip is checked with a real PEM
    // certificate rather than an empty one.
    original.serverCertificate = sim.certificate();
    NvApp hidden;
    hidden.id = 7;
    hidden.name = QStringLiteral("zeta");
    hidden.hidden = true;
    NvApp direct;
    direct.id = 8;
    direct.name = QStringLiteral("Alpha");
    direct.directLaunch = true;
    direct.hdrSupported = true;
    direct.appCollectorGame = true;
    // Listed as zeta before Alpha; the reload must return them in the other order, as the
    // expectations below show.
    original.apps = {hidden, direct};

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("hosts.ini"));
    {
        QSettings settings(path, QSettings::IniFormat);
        settings.beginWriteArray(QStringLiteral("hosts"));
        settings.setArrayIndex(0);
        // With true the apps are written too; the later call with false leaves them out, which is
        // why the bare record loads with none.
        original.serialize(settings, true);
        settings.endArray();
    }
    QSettings settings(path, QSettings::IniFormat);
    std::unique_ptr<NvComputer> loaded = loadRecord(settings);

    EXPECT_EQ(loaded->name, original.name);
    EXPECT_TRUE(loaded->hasCustomName);
    EXPECT_EQ(loaded->uuid, original.uuid);
    EXPECT_EQ(loaded->macAddress, original.macAddress);
    EXPECT_EQ(loaded->localEndpoint, original.localEndpoint);
    EXPECT_EQ(loaded->remoteEndpoint, original.remoteEndpoint);
    EXPECT_EQ(loaded->ipv6Endpoint, original.ipv6Endpoint);
    EXPECT_EQ(loaded->manualEndpoint, original.manualEndpoint);
    EXPECT_EQ(loaded->serverCertificate, sim.certificate());
    EXPECT_EQ(loaded->isNvidiaSoftware, original.isNvidiaSoftware);
    ASSERT_EQ(loaded->apps.size(), 2);
    EXPECT_EQ(loaded->apps[0], direct) << "apps come back sorted by lower-cased name";
    EXPECT_EQ(loaded->apps[1], hidden);

    // Run-time fields start afresh.
    EXPECT_EQ(loaded->state, NvComputer::HS_UNKNOWN);
    EXPECT_EQ(loaded->pairingState, NvComputer::PS_UNKNOWN);
    EXPECT_TRUE(loaded->activeEndpoint.isEmpty());
    EXPECT_EQ(loaded->activeHttpsPort, 0);
    // The external port comes back as 50000, the port of the stored remote endpoint, while the
    // other run-time fields reset.
    EXPECT_EQ(loaded->externalPort, 50000);
    EXPECT_EQ(loaded->codecModeSupport, 0u);
    EXPECT_TRUE(loaded->hostAppVersion.isNull());
    EXPECT_TRUE(loaded->serverVersionSupported);

    // Without apps, and with a missing port falling back to 47989.
    settings.remove(QStringLiteral("hosts"));
    settings.beginWriteArray(QStringLiteral("hosts"));
    settings.setArrayIndex(0);
    original.serialize(settings, false);
    // Removed while the array index is still set, so the key is taken out of entry 0 only.
    settings.remove(QStringLiteral("localport"));
    settings.endArray();
    std::unique_ptr<NvComputer> bare = loadRecord(settings);
    EXPECT_TRUE(bare->apps.isEmpty());
    EXPECT_EQ(bare->localEndpoint.port, 47989);

    // A stored unique id that is not a safe directory name is refused.
    settings.beginWriteArray(QStringLiteral("hosts"));
    settings.setArrayIndex(0);
    settings.setValue(QStringLiteral("uuid"), QStringLiteral("../boxart"));
    settings.endArray();
    EXPECT_THROW(loadRecord(settings), std::runtime_error);
}

// Merges a poll into a stored record and checks which fields the poll supplies and which the
// stored side keeps.
TEST_F(HostRecordsTest, MergeTakesWhatThePollKnowsAndKeepsWhatTheUserChose)
{
    std::unique_ptr<NvComputer> stored = recordFrom(
        "<hostname>den</hostname><mac>02:00:00:00:00:07</mac><LocalIP>192.168.1.20</LocalIP>"
        "<DisplayMode><Width>1920</Width><Height>1080</Height><RefreshRate>60</RefreshRate></DisplayMode>");
    stored->name = QStringLiteral("My PC");
    stored->hasCustomName = true;
    stored->manualEndpoint = HostEndpoint(QStringLiteral("den.example"), 47989);
    stored->quitPending = true;
    // Any non-null certificate serves as the pin; the client's own certificate is at hand.
    QSslCertificate pinned = ClientIdentity::sharedInstance()->certificate();
    stored->serverCertificate = pinned;
    NvApp app;
    app.id = 5;
    app.name = QStringLiteral("Game");
    app.hidden = true;
    app.directLaunch = true;
    stored->apps = {app};

    // A poll that knows less: no MAC, no display modes, no certificate, no manual address.
    std::unique_ptr<NvComputer> polled = recordFrom(
        "<hostname>den-renamed</hostname><LocalIP>192.168.1.20</LocalIP><state>X_SERVER_BUSY</state>"
        "<currentgame>5</currentgame>");
    // The opposite of the stored flag, so the check below shows quitPending is kept from the
    // stored record, not taken from the poll.
    polled->quitPending = false;
    // Same id as the stored app, with a new name and both user flags cleared, so the checks show
    // the name comes from the poll while hidden and directLaunch stay.
    NvApp fresh = app;
    fresh.hidden = false;
    fresh.directLaunch = false;
    fresh.name = QStringLiteral("Game (new title)");
    polled->apps = {fresh};

    // Returns true because the busy state makes the running game id change from 0 to 5. The poll's
    // new hostname is not taken, since the stored name is a custom one.
    EXPECT_TRUE(stored->mergeFrom(*polled));
    EXPECT_EQ(stored->name, QStringLiteral("My PC"));
    EXPECT_EQ(stored->macAddress, QByteArray::fromHex("020000000007"));
    EXPECT_EQ(stored->manualEndpoint, HostEndpoint(QStringLiteral("den.example"), 47989));
    EXPECT_EQ(stored->serverCertificate, pinned);
    // The poll had no display modes, and the stored list is kept rather than cleared.
    EXPECT_EQ(stored->displayModes.size(), 1);
    EXPECT_EQ(stored->runningGameId, 5u);
    EXPECT_TRUE(stored->quitPending);
    EXPECT_TRUE(stored->hasCustomName);
    ASSERT_EQ(stored->apps.size(), 1);
    EXPECT_EQ(stored->apps[0].name, QStringLiteral("Game (new title)"));
    EXPECT_TRUE(stored->apps[0].hidden) << "the user's choices survive a new app list";
    EXPECT_TRUE(stored->apps[0].directLaunch);

    // The same poll again changes nothing; a changed app list alone does not count as a change.
    EXPECT_FALSE(stored->mergeFrom(*polled));
    polled->apps[0].name = QStringLiteral("Game 2");
    // The return value stays false although the list is replaced, so a caller that acts only on
    // true does not learn of the new title.
    EXPECT_FALSE(stored->mergeFrom(*polled));
    EXPECT_EQ(stored->apps[0].name, QStringLiteral("Game 2"));

    // A plain answer cannot move a paired host; one over the pinned connection can: a new LAN
    // address, port or active endpoint is taken.
    polled->localEndpoint.port = 48989;
    EXPECT_FALSE(stored->mergeFrom(*polled));
    EXPECT_EQ(stored->localEndpoint.port, 47989);
    polled->secureAnswer = true;
    EXPECT_TRUE(stored->mergeFrom(*polled));
    EXPECT_EQ(stored->localEndpoint.port, 48989);
    // An empty active endpoint from a secure poll is taken too, so a merge can clear where the
    // host was last reached.
    polled->activeEndpoint = HostEndpoint();
    EXPECT_TRUE(stored->mergeFrom(*polled));
    EXPECT_TRUE(stored->activeEndpoint.isEmpty());
}

TEST_F(HostRecordsTest, EndpointsAndAppLists)
{
    std::unique_ptr<NvComputer> computer = recordFrom("<LocalIP>10.0.0.5</LocalIP>");
    // Same address as the LAN endpoint but another port; it survives deduplication because
    // endpoints compare address and port together.
    computer->manualEndpoint = HostEndpoint(QStringLiteral("10.0.0.5"), 48989);
    // Equal to the LAN endpoint in both address and port, so uniqueEndpoints drops it.
    computer->ipv6Endpoint = HostEndpoint(QStringLiteral("10.0.0.5"), 47989);
    computer->remoteEndpoint = HostEndpoint(QStringLiteral("fe80::1"), 47989);
    // active 10.0.0.5:47989 = local = ipv6 (dropped); same address on another port stays.
    const QVector<HostEndpoint> endpoints = computer->uniqueEndpoints();
    ASSERT_EQ(endpoints.size(), 3);
    EXPECT_EQ(endpoints[0].toString(), QStringLiteral("10.0.0.5:47989"));
    // IPv6 addresses are bracketed in toString, so the colon before the port stays unambiguous.
    EXPECT_EQ(endpoints[1].toString(), QStringLiteral("[fe80::1]:47989"));
    EXPECT_EQ(endpoints[2].toString(), QStringLiteral("10.0.0.5:48989"));
    EXPECT_EQ(HostEndpoint().toString(), QStringLiteral("<NULL>"));

    // setRemoteAddress pairs the given address with externalPort, so the 40000 set here becomes
    // the remote endpoint's port.
    computer->externalPort = 40000;
    computer->setRemoteAddress(QHostAddress(QStringLiteral("198.51.100.7")));
    EXPECT_EQ(computer->remoteEndpoint, HostEndpoint(QStringLiteral("198.51.100.7"), 40000));

    NvApp a;
    a.id = 1;
    a.name = QStringLiteral("beta");
    NvApp b;
    b.id = 2;
    b.name = QStringLiteral("Alpha");
    computer->apps.clear();
    // Returns true because the list changed from empty; the stored result has Alpha ahead of beta.
    EXPECT_TRUE(computer->mergeApps({a, b}));
    EXPECT_EQ(computer->apps[0].name, QStringLiteral("Alpha"));
    // Merging the record's own list changes nothing and returns false.
    EXPECT_FALSE(computer->mergeApps(computer->apps));
}

TEST_F(HostRecordsTest, ServerVersionCompatibility)
{
    struct Case
    {
        const char* host;
        const char* stored;
        bool supported;
    };
    // Each row pairs a host version with a stored latest version. An empty value on either side
    // passes. 8.0.x still fails against 7.9 despite its non-numeric part, while 7.x.1 passes
    // against 7.0.
    const Case cases[] = {
        {"7.1.431.0", "7.1.999", true}, {"7.1.431.0", "7.0", false}, {"7.1.431.0", "7", true},
        {"7.1.431.0", "", true},        {"", "7.0", true},           {"7", "7.0", true},
        {"7.1", "7.1.0.0", true},       {"7.1.0.1", "7.1", false},   {"7.x.1", "7.0", true},
        {"8.0.x", "7.9", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " vs " + c.stored);
        // Written to the same key SetUp clears, so each row replaces the previous row's value.
        QSettings().setValue(QStringLiteral("latestsupportedversion-v1"), QString::fromLatin1(c.stored));
        EXPECT_EQ(CompatFetcher::isServerVersionSupported(QString::fromLatin1(c.host)), c.supported);
    }
}

TEST_F(HostRecordsTest, CompatibilityDataIsDownloadedOnceAndStored)
{
    // The maker's endpoint, played by a loopback server answering one request.
    QTcpServer server;
    // Listens on an ephemeral loopback port; that port is then stored as the compatibility origin,
    // so the fetcher asks this server.
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    QByteArray request;
    QObject::connect(&server, &QTcpServer::newConnection, [&]() {
        QTcpSocket* socket = server.nextPendingConnection();
        // Bytes are collected until the blank line that ends the request headers, since a request
        // can arrive over several reads. The whole request is kept for the path check below.
        QObject::connect(socket, &QTcpSocket::readyRead, [socket, &request]() {
            request += socket->readAll();
            if (request.contains("\r\n\r\n")) {
                // Content-Length 11 covers " 7.1.999 \n\n" exactly: a space, seven characters, a
                // space and two newlines. The stored result is 7.1.999, so the surrounding
                // whitespace is trimmed.
                socket->write(
                    "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\n 7.1.999 \n\n");
                socket->disconnectFromHost();
            }
        });
    });
    QSettings().setValue(QStringLiteral("compatorigin"),
                         QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort()));

    CompatFetcher fetcher;
    QEventLoop loop;
    QObject::connect(&fetcher, &CompatFetcher::finished, &loop, &QEventLoop::quit);
    // Caps the wait at 10 s, so a fetcher that never emits finished ends the loop instead of
    // hanging; the checks then fail.
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    fetcher.start();
    loop.exec();
    // Removed so later tests do not aim at this server's port once it has closed.
    QSettings().remove(QStringLiteral("compatorigin"));

    EXPECT_TRUE(request.startsWith("GET /compatibility/v1 HTTP/1.1")) << request.constData();
    EXPECT_EQ(QSettings().value(QStringLiteral("latestsupportedversion-v1")).toString(),
              QStringLiteral("7.1.999"));
    EXPECT_FALSE(CompatFetcher::isServerVersionSupported(QStringLiteral("7.2.0.0")));
}

TEST_F(HostRecordsTest, AnEndlessCompatibilityAnswerIsGivenUpAndTheStoredVersionKept)
{
    // A known stored version that the abandoned download must leave unchanged.
    QSettings().setValue(QStringLiteral("latestsupportedversion-v1"), QStringLiteral("7.1.999"));
    // An endpoint that announces a gigabyte and keeps sending.
    EndlessHttpSender server(QByteArray(64 * 1024, '7'));
    ASSERT_TRUE(server.listening());
    QSettings().setValue(QStringLiteral("compatorigin"), server.origin());

    CompatFetcher fetcher;
    QEventLoop loop;
    bool finished = false;
    QObject::connect(&fetcher, &CompatFetcher::finished, &loop, [&]() {
        finished = true;
        loop.quit();
    });
    // A 120 s cap ends the loop if finished never comes; the finished flag then stays false and
    // the first check fails.
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);
    fetcher.start();
    // The GUI thread busy for a while as the answer arrives (as on a loaded machine): the network
    // thread must not go on reading on its own.
    QThread::msleep(1500);
    loop.exec();
    QSettings().remove(QStringLiteral("compatorigin"));

    EXPECT_TRUE(finished);
    EXPECT_LT(server.bytesSent(), 32 * 1024 * 1024) << "given up while arriving, not after buffering";
    EXPECT_EQ(QSettings().value(QStringLiteral("latestsupportedversion-v1")).toString(), QStringLiteral("7.1.999"));
}

} // namespace
