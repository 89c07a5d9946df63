// The host HTTP API and PIN pairing against the simulated host on loopback.

#include "HostSim.h"

#include <hosts/ClientIdentity.h>
#include <hosts/NvComputer.h>
#include <hosts/NvHTTP.h>
#include <hosts/PinPairing.h>

#include <QFile>
#include <QMutex>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>

namespace {

// The PIN that the simulated hosts are started with in the pairing tests; tests that expect a
// mismatch start the host with another PIN or enter another one.
const QString kRightPin = QStringLiteral("4821");

// Builds a host record from a verbose serverinfo answer fetched over plain HTTP on the simulator's
// port. With the default arguments (no pinned certificate, HTTPS port 0) the record comes out
// unpaired with a null server certificate, which is the starting state the pairing tests check.
std::unique_ptr<NvComputer>
fetchComputer(const HostSim& sim, const QSslCertificate& pinned = QSslCertificate(), uint16_t httpsPort = 0)
{
    NvHTTP http(HostEndpoint(QStringLiteral("127.0.0.1"), sim.httpPort()), httpsPort, pinned, true);
    const QString serverInfo = http.getServerInfo(NvHTTP::NVLL_VERBOSE);
    return std::make_unique<NvComputer>(http, serverInfo);
}

// Requests logged by the host for one command, as "<scheme> <query>".
QStringList requestsFor(const HostSim& sim, const QString& command)
{
    QStringList requests;
    // The slash before the command keeps "pair" from also matching "/unpair". Capture 1 is the
    // scheme and capture 2 is the query up to the first whitespace, so a logged "REQUEST https
    // /pair?salt=…" becomes "https salt=…". The command is inserted unescaped, so it must not
    // contain regex metacharacters.
    const QRegularExpression line(QStringLiteral("REQUEST (https?) /") + command +
                                  QStringLiteral("\\?(\\S*)"));
    // The whole log is scanned on each call, so the list holds every matching request since the
    // host started, oldest first; callers use last() or value(0) accordingly.
    auto it = line.globalMatch(sim.log());
    while (it.hasNext()) {
        const auto match = it.next();
        requests << match.captured(1) + ' ' + match.captured(2);
    }
    return requests;
}

// Writes the bytes to dir/name and returns the path without checking the result. Tests pass the
// path to the simulator's --raw option or use the file as an openssl input.
QString writeFile(const QString& dir, const QString& name, const QByteArray& contents)
{
    const QString path = dir + '/' + name;
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(contents);
    return path;
}

// Guards g_Messages, because Qt may call the message handler from threads other than the test's.
QMutex g_MessagesLock;
QStringList g_Messages;

// A Qt message handler that still echoes each message to stderr and also records it, so a test can
// later search what the network code logged.
void captureMessage(QtMsgType, const QMessageLogContext&, const QString& message)
{
    fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
    const QMutexLocker lock(&g_MessagesLock);
    g_Messages << message;
}

class HostApiTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The client identity is created once, before any host is paired, so every later client
        // presents the same identity that the shared pairing registered.
        ensureTestApplication();
        ClientIdentity::sharedInstance();

        // One pairing shared by the tests that need a paired host: hosts started later on this state
        // directory trust this client and present the pinned certificate.
        s_PairedStateDir = new QString(HostSim::newStateDir());
        HostSim sim({QStringLiteral("--pin"), kRightPin}, *s_PairedStateDir);
        ASSERT_TRUE(sim.isRunning());
        std::unique_ptr<NvComputer> computer = fetchComputer(sim);
        ASSERT_TRUE(PinPairing::pairComputer(computer.get(), kRightPin).isNull());
        // The certificate learned during this one pairing. Later hosts started on s_PairedStateDir
        // must present it.
        s_PinnedCert = new QSslCertificate(computer->serverCertificate);
    }

    // A host started on the paired state directory, and a client object aimed at it as a paired
    // record would aim it.
    std::unique_ptr<NvHTTP> pairedClient(const HostSim& sim)
    {
        // The HTTPS port and the pinned certificate are passed directly, so the client can poll
        // over HTTPS without first fetching serverinfo over HTTP.
        return std::make_unique<NvHTTP>(HostEndpoint(QStringLiteral("127.0.0.1"), sim.httpPort()),
                                        sim.httpsPort(), *s_PinnedCert, true);
    }

    static QString* s_PairedStateDir;
    static QSslCertificate* s_PinnedCert;
};

QString* HostApiTest::s_PairedStateDir = nullptr;
QSslCertificate* HostApiTest::s_PinnedCert = nullptr;

// --- pairing --------------------------------------------------------------------------------------

TEST_F(HostApiTest, RightPinPairsAndPinsTheHostCertificateForEveryGeneration)
{
    // 7.x pairs with SHA-256, older hosts with SHA-1.
    for (const QString& appVersion : {QStringLiteral("7.1.431.-1"), QStringLiteral("5.0.1.0")}) {
        // Every expectation in the loop body is tagged with the host version it ran against.
        SCOPED_TRACE(appVersion.toStdString());
        HostSim sim({QStringLiteral("--pin"), kRightPin, QStringLiteral("--appversion"), appVersion});
        ASSERT_TRUE(sim.isRunning());

        std::unique_ptr<NvComputer> computer = fetchComputer(sim);
        // Before pairing, the record fetched over plain HTTP must be unpaired and must not have
        // learned a certificate yet.
        EXPECT_EQ(computer->pairingState, NvComputer::PS_NOT_PAIRED);
        EXPECT_TRUE(computer->serverCertificate.isNull());

        // pairComputer returns a null string on success, or the user-facing failure text
        // otherwise. On success it stores the host's certificate in the record.
        EXPECT_TRUE(PinPairing::pairComputer(computer.get(), kRightPin).isNull());
        EXPECT_EQ(computer->serverCertificate, sim.certificate());
        // The final pairing stage must have gone over HTTPS, which means the certificate had been
        // learned before that stage.
        EXPECT_TRUE(requestsFor(sim, QStringLiteral("pair")).last().startsWith(QStringLiteral("https ")));

        // The next poll goes over HTTPS with the pinned certificate and reports the pairing.
        NvHTTP http(computer.get());
        // An NvHTTP built from the record takes its pinned certificate, so this poll can use
        // HTTPS.
        const QString serverInfo = http.getServerInfo(NvHTTP::NVLL_VERBOSE);
        EXPECT_TRUE(http.lastServerInfoWasSecure());
        NvComputer polled(http, serverInfo);
        EXPECT_EQ(polled.pairingState, NvComputer::PS_PAIRED);
        EXPECT_EQ(polled.serverCertificate, sim.certificate());
        // left(6) keeps the scheme and the following space, so "https " matches only an HTTPS
        // request and never "http u…".
        EXPECT_EQ(requestsFor(sim, QStringLiteral("serverinfo")).last().left(6), QStringLiteral("https "));
    }
}

TEST_F(HostApiTest, FailedPairingsReportThePairingTextsAndLeaveTheHostUnpaired)
{
    const QString dir = HostSim::newStateDir();
    // An answer whose root reports status 200 but paired 0. It is served for every pair stage in
    // the two "stage 1 refused" cases.
    const QString notPaired =
        writeFile(dir, QStringLiteral("notpaired.xml"),
                  "<?xml version=\"1.0\"?><root status_code=\"200\"><paired>0</paired></root>");
    struct Case
    {
        const char* name;
        QStringList args;
        QString pin;
        // Copied into the record before pairing. A nonzero value (1001) selects the
        // running-session text over the generic failure text.
        uint32_t runningGame;
        QString expectedText;
        // Whether the client is expected to send an unpair request after the failure. Only the
        // wrong-PIN and busy cases expect one.
        bool expectUnpair;
    };
    const Case cases[] = {
        {"wrong PIN",
         {"--pin", "1111"},
         "2222",
         0,
         "The PIN from the PC didn't match. Please try again.",
         true},
        {"already pairing",
         {"--pair-busy"},
         kRightPin,
         0,
         "Another pairing attempt is already in progress.",
         true},
        {"pending pairing refused",
         {"--status", "pair=409:Pairing already pending"},
         kRightPin,
         0,
         "GeForce Experience returned error: Pairing already pending (Error 409)",
         false},
        {"stage 1 refused",
         {"--raw", "pair=" + notPaired},
         kRightPin,
         0,
         "Pairing failed. Please try again.",
         false},
        {"stage 1 refused with a game running",
         {"--raw", "pair=" + notPaired},
         kRightPin,
         1001,
         "You cannot pair while a previous session is still running on the host PC. Quit any running games "
         "or "
         "reboot the host PC, then try pairing again.",
         false},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostSim sim(c.args);
        ASSERT_TRUE(sim.isRunning());
        std::unique_ptr<NvComputer> computer = fetchComputer(sim);
        // Set after the fetch, so the failure text depends on this value and not on what the
        // simulator reports.
        computer->runningGameId = c.runningGame;

        EXPECT_EQ(PinPairing::pairComputer(computer.get(), c.pin), c.expectedText);
        EXPECT_TRUE(computer->serverCertificate.isNull());
        // Compares presence only: any number of unpair requests counts as true.
        EXPECT_EQ(!requestsFor(sim, QStringLiteral("unpair")).isEmpty(), c.expectUnpair);

        // The host does not count this client as paired either.
        EXPECT_EQ(NvHTTP::getXmlString(NvHTTP(HostEndpoint(QStringLiteral("127.0.0.1"), sim.httpPort()), 0,
                                              QSslCertificate(), true)
                                           .getServerInfo(NvHTTP::NVLL_NONE),
                                       QStringLiteral("PairStatus")),
                  QStringLiteral("0"));
    }
}

// A pairing stage that fails at the HTTP level reports the failure without its query (the salt, the
// challenges and the client's secret travel in it), and a redirect is refused, not followed.
TEST_F(HostApiTest, FailedTransfersKeepThePairingQueryToThemselves)
{
    // The server never calls accept or replies, so a followed redirect would appear only as a
    // pending connection.
    QTcpServer elsewhere; // accepts, never answers: where a redirect must not lead
    ASSERT_TRUE(elsewhere.listen(QHostAddress::LocalHost));
    // The redirect points at a full URL on the other port, so following it would send the pairing
    // query to that listener.
    const QString target = QStringLiteral("http://127.0.0.1:%1/pair").arg(elsewhere.serverPort());
    struct Case
    {
        const char* name;
        QStringList args;
    };
    const Case cases[] = {
        {"server error", {"--http-status", "pair=500"}},
        {"redirect", {"--redirect", "pair=" + target}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostSim sim(c.args);
        ASSERT_TRUE(sim.isRunning());
        std::unique_ptr<NvComputer> computer = fetchComputer(sim);
        // Each stage fails at the HTTP level, so a non-empty error text is expected and no
        // certificate is learned.
        const QString text = PinPairing::pairComputer(computer.get(), kRightPin);
        EXPECT_FALSE(text.isEmpty());
        // "?" is included so that no part of a URL query may appear in the text, even if its
        // parameter names differ from those listed.
        for (const char* secret : {"salt", "clientcert", "uniqueid", "?"}) {
            EXPECT_FALSE(text.contains(QLatin1String(secret))) << qPrintable(text);
        }
        // The redirect case must leave the unrelated listener untouched, which shows the client
        // never connected there.
        EXPECT_FALSE(elsewhere.hasPendingConnections()) << qPrintable(text);
        EXPECT_TRUE(computer->serverCertificate.isNull());
    }
}

TEST_F(HostApiTest, WrongPinIsDetectedByTheClientBeforeItSendsItsSecret)
{
    HostSim sim({QStringLiteral("--pin"), QStringLiteral("1111")});
    ASSERT_TRUE(sim.isRunning());
    std::unique_ptr<NvComputer> computer = fetchComputer(sim);
    QSslCertificate pinned;
    // pair() is called directly, rather than pairComputer, to get the result code and to receive
    // the certificate through the out parameter, which must stay null.
    PinPairing pairing(computer.get());
    EXPECT_EQ(pairing.pair(computer->hostAppVersion, QStringLiteral("2222"), pinned),
              PinPairing::PR_PIN_WRONG);
    EXPECT_TRUE(pinned.isNull());

    const QStringList stages = requestsFor(sim, QStringLiteral("pair"));
    // Exactly three stages reached the host, and the third carries the client's response to the
    // server challenge. The mismatch is found from that exchange, and pairing stops before any
    // later stage is sent.
    ASSERT_EQ(stages.size(), 3);
    EXPECT_TRUE(stages[2].contains(QStringLiteral("serverchallengeresp=")));
    // After the mismatch the client asks the host once to drop the partial pairing.
    EXPECT_EQ(requestsFor(sim, QStringLiteral("unpair")).size(), 1);
}

TEST_F(HostApiTest, AnotherCertificateAfterPairingIsRefused)
{
    // The simulator pairs with its own certificate and presents a different one afterwards.
    HostSim sim({QStringLiteral("--pin"), kRightPin, QStringLiteral("--other-cert-after-pairing")});
    ASSERT_TRUE(sim.isRunning());
    std::unique_ptr<NvComputer> computer = fetchComputer(sim);
    ASSERT_TRUE(PinPairing::pairComputer(computer.get(), kRightPin).isNull());
    ASSERT_EQ(computer->serverCertificate, sim.certificate());

    NvHTTP http(computer.get());
    try {
        // getAppList needs HTTPS, and the certificate the host now presents differs from the
        // pinned one, so the call must throw.
        http.getAppList();
        ADD_FAILURE() << "the other certificate was accepted";
    } catch (const GfeHttpResponseException& e) {
        // A certificate mismatch is reported as a GFE-style 401 with a fixed message rather than
        // as a network error.
        EXPECT_EQ(e.getStatusCode(), 401);
        EXPECT_EQ(e.getStatusMessage(), QStringLiteral("Server certificate mismatch"));
    }
    // The host logs no applist request, so the connection was dropped before the HTTP request was
    // sent.
    EXPECT_TRUE(requestsFor(sim, QStringLiteral("applist")).isEmpty()) << "the request reached the impostor";

    // The plain-HTTP fallback still identifies the host, but neither pairs it nor touches the pin.
    const QString serverInfo = http.getServerInfo(NvHTTP::NVLL_VERBOSE);
    EXPECT_FALSE(http.lastServerInfoWasSecure());
    EXPECT_EQ(NvHTTP::getXmlString(serverInfo, QStringLiteral("PairStatus")), QStringLiteral("1"));
    NvComputer polled(http, serverInfo);
    EXPECT_EQ(polled.pairingState, NvComputer::PS_NOT_PAIRED);
    EXPECT_TRUE(polled.serverCertificate.isNull());
    // The impostor's answer names other addresses (as LocalIP/ExternalIP, or an mDNS announcement
    // would): the paired host's addresses do not move on its word.
    const HostEndpoint before = computer->localEndpoint;
    const HostEndpoint elsewhere(QStringLiteral("10.9.9.9"), 47989);
    polled.localEndpoint = elsewhere;
    polled.remoteEndpoint = elsewhere;
    polled.manualEndpoint = elsewhere;
    polled.activeEndpoint = elsewhere;
    // Merging an insecure answer keeps the certificate pinned at pairing and takes the unpaired
    // state, but ignores the four endpoints the answer set to 10.9.9.9.
    computer->mergeFrom(polled);
    EXPECT_EQ(computer->serverCertificate, sim.certificate());
    EXPECT_EQ(computer->pairingState, NvComputer::PS_NOT_PAIRED);
    EXPECT_EQ(computer->localEndpoint, before);
    // None of the record's distinct endpoints may have picked up the address the impostor
    // supplied.
    for (const HostEndpoint& endpoint : computer->uniqueEndpoints()) {
        EXPECT_FALSE(endpoint == elsewhere) << endpoint.toString().toStdString();
    }
    // An answer over the pinned connection does move them.
    polled.secureAnswer = true;
    computer->mergeFrom(polled);
    EXPECT_EQ(computer->localEndpoint, elsewhere);
}

// A certificate every check of the system accepts (it chains to a trusted authority and names the
// address) is still not the host's unless it is the pinned one.
TEST_F(HostApiTest, ATrustedCertificateThatIsNotThePinnedOneIsRefused)
{
    const QString stateDir = HostSim::newStateDir();
    // Runs openssl inside the state directory, so relative file names land there, where the
    // simulator can find them. Success requires a normal exit with code 0 within 60000 ms.
    auto openssl = [&stateDir](const QStringList& args) {
        QProcess process;
        process.setWorkingDirectory(stateDir);
        process.start(QStringLiteral("openssl"), args);
        return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit &&
               process.exitCode() == 0;
    };
    // A test authority, and the host's alternate certificate issued by it for 127.0.0.1.
    ASSERT_TRUE(openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca-key.pem", "-out",
                         "ca.pem", "-days", "2", "-subj", "/CN=Test Authority"}));
    ASSERT_TRUE(openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "alt-key.pem", "-out", "alt.csr",
                         "-subj", "/CN=127.0.0.1"}));
    writeFile(stateDir, QStringLiteral("alt.ext"), "subjectAltName=IP:127.0.0.1\n");
    ASSERT_TRUE(openssl({"x509", "-req", "-in", "alt.csr", "-CA", "ca.pem", "-CAkey", "ca-key.pem",
                         "-CAcreateserial", "-days", "2", "-extfile", "alt.ext", "-out", "alt-cert.pem"}));
    const QList<QSslCertificate> authority = QSslCertificate::fromPath(stateDir + QStringLiteral("/ca.pem"));
    ASSERT_EQ(authority.size(), 1);

    const QSslConfiguration systemDefault = QSslConfiguration::defaultConfiguration();
    // The test authority is added to Qt's process-wide default TLS configuration, so system
    // verification accepts the alternate certificate. The original configuration is restored after
    // the call.
    QSslConfiguration trusting = systemDefault;
    trusting.addCaCertificates(authority);
    QSslConfiguration::setDefaultConfiguration(trusting);

    HostSim sim({QStringLiteral("--pin"), kRightPin, QStringLiteral("--other-cert-after-pairing")}, stateDir);
    ASSERT_TRUE(sim.isRunning());
    std::unique_ptr<NvComputer> computer = fetchComputer(sim);
    ASSERT_TRUE(PinPairing::pairComputer(computer.get(), kRightPin).isNull());
    // Pairing pinned the primary certificate, so the alternate one that the host presents next
    // differs from the pin even though it is system-trusted.
    ASSERT_NE(computer->serverCertificate, sim.alternateCertificate());

    NvHTTP http(computer.get());
    bool refused = false;
    // Messages are cleared before the handler is installed, so only messages logged during
    // getAppList are checked below.
    g_Messages.clear();
    const QtMessageHandler previousHandler = qInstallMessageHandler(captureMessage);
    try {
        http.getAppList();
    } catch (const GfeHttpResponseException& e) {
        // Only a 401 with the mismatch message counts as refused. Any other exception leaves
        // refused false and fails the expectation.
        refused = e.getStatusCode() == 401 && e.getStatusMessage() == QStringLiteral("Server certificate mismatch");
    } catch (const std::exception&) {
    }
    // The handler is restored before the expectations, so gtest output is not captured.
    qInstallMessageHandler(previousHandler);
    QSslConfiguration::setDefaultConfiguration(systemDefault);
    EXPECT_TRUE(refused) << "a trusted certificate was taken for the pinned one";
    EXPECT_TRUE(requestsFor(sim, QStringLiteral("applist")).isEmpty()) << "the request reached the impostor";
    // The client's handshake succeeded (the system's checks passed) and the pin check refused the
    // host. The host's own view of the handshake is no evidence either way: the client aborts right
    // after its side is done, and its last handshake message may or may not leave before the close.
    const QMutexLocker lock(&g_MessagesLock);
    // If the system check had failed the handshake, the network layer's log would name
    // SslHandshakeFailedError. Its absence shows the refusal came from the pin comparison.
    EXPECT_FALSE(g_Messages.join(QLatin1Char('\n')).contains(QStringLiteral("SslHandshakeFailedError")))
        << "the handshake failed: the pinned-certificate check was never reached";
}

TEST_F(HostApiTest, HostThatDroppedThePairingFailsTlsAndIsAskedOverHttp)
{
    // The host started on the shared paired directory knows this client and presents the pinned
    // certificate.
    HostSim sim({}, *s_PairedStateDir);
    ASSERT_TRUE(sim.isRunning());
    // Two separate client objects: the answer is fetched by one and interpreted with the other.
    // Only the object that made the fetch counts it as secure.
    EXPECT_EQ(
        NvComputer(*pairedClient(sim), pairedClient(sim)->getServerInfo(NvHTTP::NVLL_VERBOSE)).pairingState,
        NvComputer::PS_NOT_PAIRED)
        << "a fresh client object has not fetched over HTTPS yet";
    // The same object fetches and interprets, so its HTTPS fetch yields PS_PAIRED.
    std::unique_ptr<NvHTTP> http = pairedClient(sim);
    const QString secureInfo = http->getServerInfo(NvHTTP::NVLL_VERBOSE);
    EXPECT_EQ(NvComputer(*http, secureInfo).pairingState, NvComputer::PS_PAIRED);

    // A host that forgot this client refuses its certificate: during the handshake under TLS 1.2,
    // with an alert right after it under TLS 1.3. Either way the poll falls back to plain HTTP.
    for (const QStringList& tls : {QStringList{"--tls12"}, QStringList{}}) {
        SCOPED_TRACE(tls.join(' ').toStdString());
        // A new host on its own state directory has never paired this client.
        HostSim forgetful(tls);
        ASSERT_TRUE(forgetful.isRunning());
        // The client pins the forgetful host's own certificate, so only the host's refusal of the
        // client can stop the TLS exchange.
        NvHTTP stranger(HostEndpoint(QStringLiteral("127.0.0.1"), forgetful.httpPort()),
                        forgetful.httpsPort(), forgetful.certificate(), true);
        const QString serverInfo = stranger.getServerInfo(NvHTTP::NVLL_VERBOSE);
        EXPECT_FALSE(stranger.lastServerInfoWasSecure());
        EXPECT_EQ(NvComputer(stranger, serverInfo).pairingState, NvComputer::PS_NOT_PAIRED);
        // The host must log its handshake attempt, which shows HTTPS was tried before the
        // fallback.
        EXPECT_TRUE(forgetful.waitForLog(QStringLiteral("TLS handshake")))
            << forgetful.log().toStdString();
        EXPECT_EQ(
            requestsFor(forgetful, QStringLiteral("serverinfo")),
            QStringList{"http " + requestsFor(forgetful, QStringLiteral("serverinfo")).value(0).mid(5)});
    }
}

// --- answers ------------------------------------------------------------------------------------

TEST_F(HostApiTest, AppListAndBoxArtOfAPairedHost)
{
    HostSim sim({}, *s_PairedStateDir);
    ASSERT_TRUE(sim.isRunning());
    std::unique_ptr<NvHTTP> http = pairedClient(sim);

    // A record fetched over plain HTTP with the pinned certificate. It receives the app list that
    // the paired client reads over HTTPS.
    std::unique_ptr<NvComputer> computer = fetchComputer(sim, *s_PinnedCert);
    const QVector<NvApp> apps = http->getAppList();
    ASSERT_EQ(apps.size(), 3);
    EXPECT_EQ(apps[0].name, QStringLiteral("Desktop"));
    // The host's ID for its desktop entry, passed through unchanged.
    EXPECT_EQ(apps[0].id, 881448767);
    EXPECT_FALSE(apps[0].hdrSupported);
    EXPECT_TRUE(apps[1].hdrSupported);
    EXPECT_TRUE(apps[2].appCollectorGame);

    // mergeApps returns true when the record's list changed. The merged list comes back in name
    // order, not in the host's order, where Desktop is first.
    EXPECT_TRUE(computer->mergeApps(apps));
    QStringList names;
    for (const NvApp& app : computer->apps) {
        names << app.name;
    }
    EXPECT_EQ(names, QStringList({"Cave Diver", "Desktop", "Lunar Rally"}));

    const QImage art = http->getBoxArt(1001);
    ASSERT_FALSE(art.isNull());
    EXPECT_EQ(art.size(), QSize(130, 180));
    // The host paints app 1001 in ((id*53)&255, (id*97)&255, (id*193)&255).
    EXPECT_EQ(art.pixelColor(10, 10), QColor((1001 * 53) & 0xFF, (1001 * 97) & 0xFF, (1001 * 193) & 0xFF));
    // An app id the host has no art for yields a null image instead of an exception.
    EXPECT_TRUE(http->getBoxArt(4242).isNull()) << "an error answer is no picture";
}

// One failing request: how the host is started, whether the client is the paired one, the call to
// make, and the expected outcome.
struct FailureCase
{
    const char* name;
    QStringList hostArgs;
    bool paired;
    std::function<void(NvHTTP&)> call;
    // Exactly one of these applies.
    int gfeCode;
    QString message;
    // -100 means a GfeHttpResponseException is expected. Any other value is the QNetworkReply
    // error code expected from a QtNetworkReplyException.
    int qtError = -100;
};

TEST_F(HostApiTest, EveryFailurePathRaisesItsExceptionAndText)
{
    const QString dir = HostSim::newStateDir();
    // The first app is complete but the last has no ID. It is used after the loop to check that
    // the final entry is validated too.
    const QString lastAppInvalid = writeFile(
        dir, QStringLiteral("applist.xml"),
        "<?xml version=\"1.0\"?><root status_code=\"200\"><App><AppTitle>Good</AppTitle><ID>5</ID></App>"
        "<App><AppTitle>No id</AppTitle></App></root>");
    auto serverInfo = [](NvHTTP& http) { http.getServerInfo(NvHTTP::NVLL_VERBOSE); };
    // Passes true as the extra argument, so the client's time-out is reached before the slow host
    // answers.
    auto serverInfoFast = [](NvHTTP& http) { http.getServerInfo(NvHTTP::NVLL_VERBOSE, true); };
    auto appList = [](NvHTTP& http) { http.getAppList(); };
    auto quit = [](NvHTTP& http) { http.quitApp(); };

    const FailureCase cases[] = {
        {"status 503",
         {"--status", "serverinfo=503:The host is busy"},
         false,
         serverInfo,
         503,
         "The host is busy"},
        {"status 401", {"--status", "applist=401:Not authorized"}, true, appList, 401, "Not authorized"},
        {"Invalid",
         {"--status", "serverinfo=-1:Invalid"},
         false,
         serverInfo,
         418,
         "Missing audio capture device. Reinstalling GeForce Experience should resolve this error."},
        {"status out of range", {"--status", "serverinfo=99999999999:Odd"}, false, serverInfo, 0, "Odd"},
        {"malformed XML",
         {"--malformed", "serverinfo"},
         false,
         serverInfo,
         -1,
         "Malformed XML (missing root element)"},
        {"malformed XML over HTTPS",
         {"--malformed", "applist"},
         true,
         appList,
         -1,
         "Malformed XML (missing root element)"},
        {"no root element",
         {"--no-root", "serverinfo"},
         false,
         serverInfo,
         -1,
         "Malformed XML (missing root element)"},
        {"app still running after quit",
         {"--cancel-keeps-running"},
         true,
         [](NvHTTP& http) {
             // Minimal stream settings, enough for a launch that the host accepts before the quit
             // fails.
             STREAM_SETTINGS config{};
             config.width = 1280;
             config.height = 720;
             config.fps = 60;
             config.audioLayoutCode = 0x302CA;
             config.acceptedFormats = VFMT_H264;
             http.startApp(QStringLiteral("launch"), false, 1001, &config, false, false, 1, false);
             http.quitApp();
         },
         599,
         ""},
        {"request time-out",
         {"--slow", "serverinfo=4"},
         false,
         serverInfoFast,
         0,
         "Request timed out",
         QNetworkReply::TimeoutError},
        {"HTTP 503",
         {"--http-status", "serverinfo=503"},
         false,
         serverInfo,
         0,
         "",
         QNetworkReply::ServiceUnavailableError},
        {"quit on an unpaired client", {}, false, quit, 401, "Server certificate mismatch"},
        // Refused while it arrives, not buffered whole and then found to be no XML.
        {"body beyond the limit",
         {"--huge", "serverinfo=40000000"},
         false,
         serverInfo,
         0,
         "Response too large",
         QNetworkReply::ProtocolFailure},
    };

    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Unpaired cases start the host with an empty state directory argument, so the host does
        // not know this client.
        HostSim sim(c.hostArgs, c.paired ? *s_PairedStateDir : QString());
        ASSERT_TRUE(sim.isRunning());
        std::unique_ptr<NvHTTP> http =
            c.paired ? pairedClient(sim)
                     : std::make_unique<NvHTTP>(HostEndpoint(QStringLiteral("127.0.0.1"), sim.httpPort()),
                                                sim.httpsPort(), QSslCertificate(), true);
        // Compares text through std::string, not by comparing pointers.
        if (c.name == std::string("quit on an unpaired client")) {
            // An unpaired client has no certificate to pin; the host refuses it at the TLS level or
            // with its 401 status, both reported as 401.
            http->setServerCert(sim.certificate());
        }
        try {
            c.call(*http);
            ADD_FAILURE() << "no exception";
        } catch (const GfeHttpResponseException& e) {
            // A GfeHttpResponseException in a case expecting a network error fails here and prints
            // its text.
            EXPECT_EQ(c.qtError, -100) << "GfeHttpResponseException " << e.toQString().toStdString();
            EXPECT_EQ(e.getStatusCode(), c.gfeCode);
            EXPECT_EQ(e.getStatusMessage(), c.message);
            // The exception's full text is the message followed by the code, e.g. "Not authorized
            // (Error 401)".
            EXPECT_EQ(e.toQString(), c.message + QStringLiteral(" (Error %1)").arg(c.gfeCode));
        } catch (const QtNetworkReplyException& e) {
            EXPECT_EQ(static_cast<int>(e.getError()), c.qtError) << e.toQString().toStdString();
            // An empty message skips the text check, for cases where only the error code is pinned
            // down.
            if (!c.message.isEmpty()) {
                EXPECT_EQ(e.getErrorText(), c.message);
            }
        }
    }

    // The last app of a list gets the same check as every other.
    HostSim sim({QStringLiteral("--raw"), QStringLiteral("applist=") + lastAppInvalid}, *s_PairedStateDir);
    ASSERT_TRUE(sim.isRunning());
    // An app list whose last entry has no ID must throw, just as an invalid entry anywhere else
    // would.
    EXPECT_THROW(pairedClient(sim)->getAppList(), std::runtime_error);
}

TEST_F(HostApiTest, RefusedAndSilentConnectionsFailWithTheirNetworkErrors)
{
    // Nothing listens on a port that was just freed.
    uint16_t closedPort = 0;
    {
        // The server closes when this scope ends, so the port was valid a moment ago and now
        // refuses connections.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
        closedPort = probe.serverPort();
    }
    NvHTTP refused(HostEndpoint(QStringLiteral("127.0.0.1"), closedPort), 0, QSslCertificate(), true);
    try {
        refused.getServerInfo(NvHTTP::NVLL_VERBOSE);
        ADD_FAILURE() << "no exception";
    } catch (const QtNetworkReplyException& e) {
        EXPECT_EQ(e.getError(), QNetworkReply::ConnectionRefusedError);
    }

    // A host that accepts the connection but never completes the TLS handshake: the 5 s connection
    // guard ends a request whose own time-out (launch: 120 s) is far longer.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    // With accepting paused, TCP connects still complete through the kernel backlog, but nothing
    // reads them, so the TLS handshake never progresses.
    silent.pauseAccepting();
    // Port 1 for plain HTTP is never used here. startApp goes straight to the silent HTTPS port
    // with the pinned certificate.
    NvHTTP http(HostEndpoint(QStringLiteral("127.0.0.1"), 1), silent.serverPort(), *s_PinnedCert, true);
    STREAM_SETTINGS config{};
    config.width = 1280;
    config.height = 720;
    config.fps = 60;
    try {
        http.startApp(QStringLiteral("launch"), false, 1001, &config, false, false, 1, false);
        ADD_FAILURE() << "no exception";
    } catch (const QtNetworkReplyException& e) {
        // The connection guard produces its own text, "Connection timed out", which distinguishes
        // it from the request time-out's "Request timed out".
        EXPECT_EQ(e.getError(), QNetworkReply::TimeoutError);
        EXPECT_EQ(e.getErrorText(), QStringLiteral("Connection timed out"));
    }
}

// --- launch, resume, quit -----------------------------------------------------------------------

QList<QPair<QString, QString>> queryItems(const QString& query)
{
    // Splits at the first '=' only, so a value containing '=' stays whole and a part without '='
    // gets an empty value. Order and duplicates are kept, so the comparison below also checks
    // parameter order.
    QList<QPair<QString, QString>> items;
    for (const QString& part : query.split('&')) {
        items.append({part.section('=', 0, 0), part.section('=', 1)});
    }
    return items;
}

TEST_F(HostApiTest, LaunchCarriesItsFieldsInOrderAndTheHostReportsTheRunningGame)
{
    HostSim sim({QStringLiteral("--rtsp-url"), QStringLiteral("rtsp://127.0.0.1:48999")}, *s_PairedStateDir);
    ASSERT_TRUE(sim.isRunning());
    std::unique_ptr<NvHTTP> http = pairedClient(sim);

    STREAM_SETTINGS config{};
    config.width = 1920;
    config.height = 1080;
    config.fps = 120;
    config.audioLayoutCode = 0x3F06CA; // 5.1
    config.acceptedFormats = VFMT_H264 | VFMT_HEVC | VFMT_HEVC_10BIT;
    for (int i = 0; i < 16; i++) {
        // Key bytes 0 through 15 are expected back as the hex string "000102…0f" in rikey.
        config.streamAesKey[i] = static_cast<unsigned char>(i);
    }
    // Read as a big-endian signed 32-bit number, FF FF FF FE is -2, the expected rikeyid.
    const unsigned char iv[4] = {0xFF, 0xFF, 0xFF, 0xFE};
    memcpy(config.streamAesIv, iv, sizeof(iv));

    EXPECT_EQ(http->startApp(QStringLiteral("launch"), false, 1001, &config, true, false, 0x5, true),
              QStringLiteral("rtsp://127.0.0.1:48999"));

    const QStringList launches = requestsFor(sim, QStringLiteral("launch"));
    ASSERT_EQ(launches.size(), 1);
    EXPECT_TRUE(launches[0].startsWith(QStringLiteral("https ")));
    // mid(6) drops "https " and leaves just the query.
    const auto items = queryItems(launches[0].mid(6));
    const QList<QPair<QString, QString>> expected = {
        {"uniqueid", ClientIdentity::sharedInstance()->uniqueId()},
        {"uuid", items.value(1).second},
        {"appid", "1001"},
        {"mode", "1920x1080x120"},
        {"additionalStates", "1"},
        {"sops", "1"},
        {"rikey", "000102030405060708090a0b0c0d0e0f"},
        {"rikeyid", "-2"},
        {"hdrMode", "1"},
        {"clientHdrCapVersion", "0"},
        {"clientHdrCapSupportedFlagsInUint32", "0"},
        {"clientHdrCapMetaDataId", "NV_STATIC_METADATA_TYPE_1"},
        {"clientHdrCapDisplayData", "0x0x0x0x0x0x0x0x0x0x0"},
        {"localAudioPlayMode", "0"},
        {"surroundAudioInfo", QString::number((0x3F << 16) + 6)},
        {"remoteControllersBitmap", "5"},
        {"gcmap", "5"},
        {"gcpersist", "1"},
        {"corever", "1"},
    };
    EXPECT_EQ(items, expected);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(items.value(1).second).hasMatch());

    // The host now runs the game; a record built from its answer says so.
    EXPECT_EQ(NvComputer(*http, http->getServerInfo(NvHTTP::NVLL_NONE)).runningGameId, 1001u);

    // NVIDIA's software gets 0 for a rate above 60; without a 10-bit format there is no HDR block.
    config.acceptedFormats = VFMT_H264;
    // The resume call passes true as its second argument where launch passed false. With fps 120
    // the expected mode then ends in x0, and with only H.264 accepted no HDR fields appear between
    // rikeyid and localAudioPlayMode.
    EXPECT_EQ(http->startApp(QStringLiteral("resume"), true, 1001, &config, false, true, 0, false),
              QStringLiteral("rtsp://127.0.0.1:48999"));
    const QString resume = requestsFor(sim, QStringLiteral("resume")).value(0);
    EXPECT_TRUE(resume.contains(QStringLiteral("&mode=1920x1080x0&additionalStates=1&sops=0&rikey=")));
    EXPECT_TRUE(resume.contains(QStringLiteral("&rikeyid=-2&localAudioPlayMode=1&surroundAudioInfo=")));

    // After quitApp the host reports no running game, so the rebuilt record shows runningGameId 0.
    http->quitApp();
    EXPECT_EQ(NvComputer(*http, http->getServerInfo(NvHTTP::NVLL_NONE)).runningGameId, 0u);
}

TEST_F(HostApiTest, HostsRunningNvidiaSoftwareSeeTheFixedClientId)
{
    // A host flagged as NVIDIA software. The record detects it from the serverinfo answer.
    HostSim sim({QStringLiteral("--nvidia")});
    ASSERT_TRUE(sim.isRunning());
    std::unique_ptr<NvComputer> computer = fetchComputer(sim);
    EXPECT_TRUE(computer->isNvidiaSoftware);
    NvHTTP http(computer.get());
    http.getServerInfo(NvHTTP::NVLL_NONE);
    // Requests from a client built on that record carry the fixed uniqueid shown here instead of
    // the client identity's own id.
    EXPECT_TRUE(requestsFor(sim, QStringLiteral("serverinfo"))
                    .last()
                    .startsWith(QStringLiteral("http uniqueid=4837843190BEFFFC&uuid=")));
}

} // namespace
