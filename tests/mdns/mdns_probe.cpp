// The querier as a program, for the tests that run it inside a network namespace against a real
// responder. Prints one tab-separated line per event on standard output:
//   browse [SECONDS] [DUMPDIR]: (also ends when standard input closes) "added NAME HOST PORT", "updated ...",
//   "removed NAME",
//                               "address HOST ADDRESS" (each resolved address of an added service)
//   oneshot NAME TYPE [SECONDS]: "answer TYPE DATA" per answer of the first response, or "timeout"
// DUMPDIR receives every packet heard on port 5353, one file each (seed material for the fuzzer).

#include <hosts/mdns/MdnsBrowser.h>
#include <hosts/mdns/MdnsCache.h>
#include <hosts/mdns/MdnsOneShotQuery.h>
#include <hosts/mdns/MdnsResolver.h>
#include <hosts/mdns/MdnsServer.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QSocketNotifier>
#include <QTimer>
#include <QUdpSocket>

#include <cstdio>
#include <unistd.h>

namespace {

// Joins the fields with tabs into one line and flushes at once, so a test reading the pipe sees
// each event when it happens instead of when the buffer fills or the program exits.
void say(const QStringList& fields)
{
    std::printf("%s\n", fields.join(QLatin1Char('\t')).toUtf8().constData());
    std::fflush(stdout);
}

QString addressText(const QHostAddress& address)
{
    return address.toString();
}

// Turns a record's data into the text after "answer": the address for A and AAAA, the target name
// for PTR, "target port" for SRV (for example "vtpeer.local. 47989"), and an empty field for every
// other type.
QString recordText(const MdnsRecord& record)
{
    switch (record.type) {
    case MdnsRecord::A:
    case MdnsRecord::AAAA:
        return addressText(record.address);
    case MdnsRecord::PTR:
        return QString::fromUtf8(record.target);
    case MdnsRecord::SRV:
        return QStringLiteral("%1 %2").arg(QString::fromUtf8(record.target)).arg(record.port);
    default:
        return QString();
    }
}

// Listens beside the server on the same port, as any other program on this machine could.
void startDump(const QString& directory, QObject* parent)
{
    // Creates the directory with any missing parents; if that fails, the file opens below fail and
    // those packets are skipped.
    QDir().mkpath(directory);
    // One socket per address family; a family whose bind fails is skipped, so the dump can cover
    // only IPv4 or only IPv6.
    for (const QHostAddress& any :
         {QHostAddress(QHostAddress::AnyIPv4), QHostAddress(QHostAddress::AnyIPv6)}) {
        auto* socket = new QUdpSocket(parent);
        // The shared, reuse-hinted bind is what lets this socket sit on port 5353 next to the
        // server's own socket.
        if (!socket->bind(any, MdnsServer::kPort, QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint)) {
            continue;
        }
        // The well-known mDNS multicast groups: the IPv4 one, or the link-local IPv6 one.
        const QHostAddress group(any.protocol() == QAbstractSocket::IPv4Protocol
                                     ? QStringLiteral("224.0.0.251")
                                     : QStringLiteral("ff02::fb"));
        // Joins on every multicast-capable interface; the result of a join is not checked, and one
        // failed join does not stop the others.
        for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
            if (interface.flags() & QNetworkInterface::CanMulticast) {
                socket->joinMulticastGroup(group, interface);
            }
        }
        QObject::connect(socket, &QUdpSocket::readyRead, socket, [socket, directory] {
            // A local static inside the lambda is shared by both sockets' handlers, since they
            // come from one lambda expression, so file numbers never repeat across families; the
            // width of 3 is a minimum, so packet 7 gives "packet-007.bin" and packet 1000 gives
            // "packet-1000.bin".
            static int count = 0;
            // Drains every queued datagram, because one readyRead can stand for several.
            while (socket->hasPendingDatagrams()) {
                const QNetworkDatagram datagram = socket->receiveDatagram();
                QFile file(
                    QStringLiteral("%1/packet-%2.bin").arg(directory).arg(++count, 3, 10, QLatin1Char('0')));
                // WriteOnly truncates, so a file with the same number from an earlier run is
                // overwritten.
                if (file.open(QIODevice::WriteOnly)) {
                    file.write(datagram.data());
                }
            }
        });
    }
}

int browse(QCoreApplication& app, int seconds, const QString& dumpDirectory)
{
    if (!dumpDirectory.isEmpty()) {
        startDump(dumpDirectory, &app);
    }
    MdnsServer server;
    // Browsing needs the real mDNS port; without it the program prints an error line and exits
    // with 1 before the event loop starts.
    if (!server.isOnMdnsPort()) {
        say({QStringLiteral("error"), QStringLiteral("not on port 5353")});
        return 1;
    }
    // One cache is shared by the browser and by every resolver created below.
    MdnsCache cache;
    MdnsBrowser browser(&server, QByteArrayLiteral("_nvstream._tcp.local."), &cache);
    QObject::connect(&browser, &MdnsBrowser::serviceAdded, &app, [&](const MdnsService& service) {
        say({QStringLiteral("added"), QString::fromUtf8(service.name), QString::fromUtf8(service.hostname),
             QString::number(service.port)});
        // A resolver for each added service's host, parented to the application so it lives until
        // the program ends; its addresses arrive later as "address" lines.
        auto* resolver = new MdnsResolver(&server, service.hostname, &cache, &app);
        // Copied out here because the service reference is only valid while the signal is being
        // delivered.
        const QString host = QString::fromUtf8(service.hostname);
        QObject::connect(resolver, &MdnsResolver::resolved, &app, [host](const QHostAddress& address) {
            say({QStringLiteral("address"), host, addressText(address)});
        });
    });
    QObject::connect(&browser, &MdnsBrowser::serviceUpdated, &app, [](const MdnsService& service) {
        say({QStringLiteral("updated"), QString::fromUtf8(service.name), QString::fromUtf8(service.hostname),
             QString::number(service.port)});
    });
    QObject::connect(&browser, &MdnsBrowser::serviceRemoved, &app, [](const MdnsService& service) {
        say({QStringLiteral("removed"), QString::fromUtf8(service.name)});
    });
    // A SECONDS argument that does not parse becomes 0, so the loop quits at its first pass.
    QTimer::singleShot(seconds * 1000, &app, &QCoreApplication::quit);
    // A read of 0 bytes (end of file) or an error disables the notifier, which would otherwise
    // keep firing at end of file, and quits; bytes actually read are thrown away.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[256];
        if (read(STDIN_FILENO, buffer, sizeof(buffer)) <= 0) {
            input.setEnabled(false);
            app.quit();
        }
    });
    return app.exec();
}

int oneShot(QCoreApplication& app, const QByteArray& name, const QString& typeText, int seconds)
{
    MdnsQuery query;
    query.name = name;
    // Any TYPE other than AAAA, PTR or SRV queries A, but the answer lines echo TYPE exactly as
    // given.
    query.type = typeText == QLatin1String("AAAA")  ? MdnsRecord::AAAA
                 : typeText == QLatin1String("PTR") ? MdnsRecord::PTR
                 : typeText == QLatin1String("SRV") ? MdnsRecord::SRV
                                                    : MdnsRecord::A;
    // This server binds an ephemeral port rather than 5353, so unlike browse there is no port
    // check.
    MdnsServer server(MdnsServer::Binding::EphemeralPort);
    MdnsOneShotQuery oneShotQuery(&server, {query});
    // Stays 1 unless an answer arrives, so a timeout makes the program exit with 1.
    int status = 1;
    QObject::connect(&oneShotQuery, &MdnsOneShotQuery::answered, &app,
                     [&](const MdnsMessage&, const QList<MdnsRecord>& answers) {
                         for (const MdnsRecord& record : answers) {
                             say({QStringLiteral("answer"), typeText, recordText(record)});
                         }
                         status = 0;
                         // Quitting on the first response means any later responses are never
                         // printed.
                         app.quit();
                     });
    QObject::connect(&oneShotQuery, &MdnsOneShotQuery::timedOut, &app, [&] {
        say({QStringLiteral("timeout")});
        app.quit();
    });
    oneShotQuery.start(seconds * 1000);
    // The loop's own result is ignored; status carries the outcome.
    app.exec();
    return status;
}

} // namespace

// Dispatches on the first argument: browse defaults to 20 seconds, oneshot to 5, and anything else
// prints usage and exits with 2.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() >= 2 && args[1] == QLatin1String("browse")) {
        return browse(app, args.size() > 2 ? args[2].toInt() : 20, args.size() > 3 ? args[3] : QString());
    }
    // oneshot needs both NAME and TYPE, hence at least four arguments counting the program name.
    if (args.size() >= 4 && args[1] == QLatin1String("oneshot")) {
        return oneShot(app, args[2].toUtf8(), args[3], args.size() > 4 ? args[4].toInt() : 5);
    }
    std::fprintf(stderr, "usage: mdns_probe browse [SECONDS] [DUMPDIR] | oneshot NAME TYPE [SECONDS]\n");
    return 2;
}
