// Wake-on-LAN and route classification, checked by a receiver on the far side of a veth pair. The
// whole test process first moves into a network namespace of its own, so nothing it sends (broadcasts
// included) can reach a real network.

#include "HostSim.h"

#include <hosts/ClientIdentity.h>
#include <hosts/NvComputer.h>
#include <hosts/NvHTTP.h>

#include <QProcess>
#include <QSet>
#include <QThread>

#include <gtest/gtest.h>

#include <sched.h>

#include <cstdlib>
#include <memory>

namespace {

// The MAC the offline host reports, repeated 16 times after six 0xFF bytes in the expected magic
// packet.
const QByteArray kMac = QByteArray::fromHex("02005e100001");

bool run(const QString& command)
{
    // Runs the command through the shell; a non-zero status is printed, so a failed setup step
    // shows in the output.
    const int status = std::system(command.toLocal8Bit().constData());
    if (status != 0) {
        fprintf(stderr, "command failed (%d): %s\n", status, command.toLocal8Bit().constData());
    }
    return status == 0;
}

// Until the link's IPv6 link-local address is usable (multicast to ff02::1 goes out from it).
bool waitForLinkLocal(const QString& inNamespace)
{
    // vtc is this side's end of the veth pair and vtr the receiver's, which is reached through the
    // nsenter prefix.
    const QString device = inNamespace.isEmpty() ? QStringLiteral("vtc") : QStringLiteral("vtr");
    // Polls up to 100 times at 50 ms, about 5 s, for a link-local address not marked tentative;
    // exit 1 after that makes run return false.
    return run(QStringLiteral(
                   "for i in $(seq 100); do a=$(%1ip -6 addr show dev %2 scope link); "
                   "[ -n \"$a\" ] && ! echo \"$a\" | grep -q tentative && exit 0; sleep 0.05; done; exit 1")
                   .arg(inNamespace, device));
}

class WakeOnLanTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Before anything starts a thread: the namespace belongs to the calling thread and is inherited by
        // threads created later.
        if (unshare(CLONE_NEWNET) != 0) {
            // Without the privilege the suite is skipped instead of failing.
            s_SkipReason = new QString(QStringLiteral("cannot create a network namespace (needs root)"));
            return;
        }
        ensureTestApplication();
        ClientIdentity::sharedInstance();

        // No duplicate-address detection delay for the link-local addresses of the new links.
        run("ip link set lo up && echo 0 > /proc/sys/net/ipv6/conf/default/accept_dad");

        s_Receiver = new QProcess();
        const QString source =
            qEnvironmentVariable("VANTORELL_SOURCE_DIR", QStringLiteral(VANTORELL_SOURCE_DIR_FALLBACK));
        // The receiver runs under unshare -n in a namespace of its own, with duplicate-address
        // detection off there too. Each exec keeps the same process id, which nsenter targets
        // below.
        QStringList args{
            QStringLiteral("-n"),
            QStringLiteral("sh"),
            QStringLiteral("-c"),
            QStringLiteral("echo 0 > /proc/sys/net/ipv6/conf/default/accept_dad; exec \"$0\" \"$@\""),
            qEnvironmentVariable("VANTORELL_PYTHON", QStringLiteral("/usr/bin/python3")),
            source + QStringLiteral("/tests/hosts/wol_receiver.py")};
        // Ports 9 and 47009, plus offsets 9, 10, 11, 13 and 21 from each of the host's HTTP ports
        // 47989 and 48989.
        for (int port : {9, 47009, 47998, 47999, 48000, 48002, 48010, 48998, 48999, 49000, 49002, 49010}) {
            args << QString::number(port);
        }
        s_Receiver->start(QStringLiteral("unshare"), args);
        // The receiver prints a line starting with ready once its sockets are bound; nothing
        // within 10 s counts as a setup failure.
        if (!s_Receiver->waitForReadyRead(10000) || !s_Receiver->readLine().startsWith("ready")) {
            s_SetupError = new QString(QStringLiteral("the receiver did not start: ") +
                                       QString::fromLocal8Bit(s_Receiver->readAllStandardError()));
            return;
        }

        // This side 10.231.0.1/24 on "vtc"; the receiver 10.231.0.2 and .3 on "vtr".
        const QString peer = QString::number(s_Receiver->processId());
        const QString inPeer = QStringLiteral("nsenter -t ") + peer + QStringLiteral(" -n ");
        // Steps are chained with && so the first failure stops the rest; the peer end is moved
        // into the receiver's namespace by its process id.
        const bool ok = run("ip link add vtc type veth peer name vtr netns " + peer) &&
                        run("ip addr add 10.231.0.1/24 broadcast + dev vtc && ip link set vtc up") &&
                        run("ip route add default dev vtc") &&
                        run(inPeer + "ip addr add 10.231.0.2/24 broadcast + dev vtr") &&
                        run(inPeer + "ip addr add 10.231.0.3/24 broadcast + dev vtr") &&
                        run(inPeer + "ip link set vtr up") && run(inPeer + "ip link set lo up") &&
                        waitForLinkLocal(QString()) && waitForLinkLocal(inPeer);
        if (!ok) {
            s_SetupError = new QString(QStringLiteral("cannot set up the veth pair"));
        }
    }

    static void TearDownTestSuite()
    {
        if (s_Receiver != nullptr) {
            s_Receiver->closeWriteChannel();
            s_Receiver->waitForFinished(5000);
            delete s_Receiver;
            s_Receiver = nullptr;
        }
    }

    void SetUp() override
    {
        if (s_SkipReason != nullptr) {
            GTEST_SKIP() << s_SkipReason->toStdString();
        }
        // The error is reported here, in every test, so each failing test shows the setup reason.
        ASSERT_EQ(s_SetupError, nullptr) << s_SetupError->toStdString();
    }

    // A host last seen at 10.231.0.2:47989, typed in by the user as 10.231.0.3:48989.
    static std::unique_ptr<NvComputer> offlineHost()
    {
        // Built as if from a plain answer at .2, then given a typed-in address at .3 on port 48989
        // and marked offline, so wake has something to send.
        NvHTTP http(HostEndpoint(QStringLiteral("10.231.0.2"), 47989), 0, QSslCertificate(), true);
        auto computer = std::make_unique<NvComputer>(
            http,
            QStringLiteral("<root status_code=\"200\"><hostname>sleepy</hostname><uniqueid>ABCD</uniqueid>"
                           "<mac>02:00:5e:10:00:01</mac><LocalIP>10.231.0.2</LocalIP></root>"));
        computer->manualEndpoint = HostEndpoint(QStringLiteral("10.231.0.3"), 48989);
        computer->state = NvComputer::HS_OFFLINE;
        return computer;
    }

    // Datagrams the receiver reported since the last call, as "destination port" with their payloads.
    static QStringList received(QSet<QByteArray>* payloads)
    {
        QStringList datagrams;
        // Reads until 1.5 s pass with no new output, so every datagram of one wake call is
        // collected. Each line holds the destination, the port and the payload in hex.
        while (s_Receiver->waitForReadyRead(1500)) {
            while (s_Receiver->canReadLine()) {
                const QByteArray line = s_Receiver->readLine().trimmed();
                if (line.isEmpty()) {
                    continue;
                }
                const QList<QByteArray> parts = line.split(' ');
                // value() returns an empty array for a missing part, so a short line still yields
                // an entry instead of reading out of range.
                datagrams << QString::fromLatin1(parts.value(0) + ' ' + parts.value(1));
                payloads->insert(QByteArray::fromHex(parts.value(2)));
            }
        }
        return datagrams;
    }

    static QProcess* s_Receiver;
    static QString* s_SkipReason;
    static QString* s_SetupError;
};

QProcess* WakeOnLanTest::s_Receiver = nullptr;
QString* WakeOnLanTest::s_SkipReason = nullptr;
QString* WakeOnLanTest::s_SetupError = nullptr;

TEST_F(WakeOnLanTest, MagicPacketReachesEveryTargetOnEveryPort)
{
    std::unique_ptr<NvComputer> host = offlineHost();
    ASSERT_TRUE(host->wake());

    QSet<QByteArray> payloads;
    QStringList datagrams = received(&payloads);

    QByteArray magic = QByteArray::fromHex("FFFFFFFFFFFF");
    for (int i = 0; i < 16; i++) {
        magic += kMac;
    }
    ASSERT_EQ(magic.size(), 102);
    // A set, so a single element means every datagram carried the same payload.
    EXPECT_EQ(payloads, QSet<QByteArray>{magic}) << "every datagram is the magic packet";

    auto datagramsTo = [](const QString& address, const QList<int>& ports) {
        QStringList list;
        for (int port : ports) {
            list << address + ' ' + QString::number(port);
        }
        return list;
    };
    // Ports 9 and 47009 go to every target; the other two lists are the five offsets applied to
    // 47989 and 48989.
    const QList<int> fixed{9, 47009};
    const QList<int> fromDefaultPort{47998, 47999, 48000, 48002, 48010};
    const QList<int> fromOtherPort{48998, 48999, 49000, 49002, 49010};

    QStringList expected;
    expected << datagramsTo("10.231.0.2", fixed + fromDefaultPort);
    // Each unicast address gets only the ports derived from its own endpoint's port.
    expected << datagramsTo("10.231.0.3", fixed + fromOtherPort);
    // Broadcast targets carry no port of their own: every port the host is known at.
    for (const char* broadcast : {"255.255.255.255", "10.231.0.255", "ff02::1"}) {
        expected << datagramsTo(broadcast, fixed + fromDefaultPort + fromOtherPort);
    }
    // Sorting both sides makes the comparison ignore send order, and joining into one string
    // prints the whole difference on failure.
    datagrams.sort();
    expected.sort();
    EXPECT_EQ(datagrams.join('\n').toStdString(), expected.join('\n').toStdString());
}

TEST_F(WakeOnLanTest, NothingIsSentForAnOnlineHostOrWithoutMac)
{
    std::unique_ptr<NvComputer> host = offlineHost();
    host->state = NvComputer::HS_ONLINE;
    // An online host counts as success without sending; after that, a host without a MAC makes
    // wake return false, and the empty capture shows neither call sent a datagram.
    EXPECT_TRUE(host->wake());
    host->state = NvComputer::HS_OFFLINE;
    host->macAddress.clear();
    EXPECT_FALSE(host->wake());

    QSet<QByteArray> payloads;
    EXPECT_TRUE(received(&payloads).isEmpty());
}

TEST_F(WakeOnLanTest, RouteToTheHostIsClassified)
{
    std::unique_ptr<NvComputer> host = offlineHost();
    EXPECT_EQ(host->classifyActiveAddress(), NvComputer::AR_LAN);

    // A link with a small MTU is how tunnels usually show.
    ASSERT_TRUE(run("ip link set vtc mtu 1400"));
    // Only the MTU changes, so 1400 alone moves the result from LAN to VPN; 1500 is restored for
    // later tests.
    EXPECT_EQ(host->classifyActiveAddress(), NvComputer::AR_VPN);
    ASSERT_TRUE(run("ip link set vtc mtu 1500"));

    host->activeEndpoint = HostEndpoint();
    // With no active endpoint there is no route to classify.
    EXPECT_EQ(host->classifyActiveAddress(), NvComputer::AR_UNKNOWN);
    // Nothing listens there: no answer within 3 s.
    host->activeEndpoint = HostEndpoint(QStringLiteral("10.231.0.9"), 47989);
    EXPECT_EQ(host->classifyActiveAddress(), NvComputer::AR_UNKNOWN);
}

} // namespace
