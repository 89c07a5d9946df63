/*
 * Owns one UDP socket per address family. It binds each to port 5353 or falls back to a port the
 * system picks, and keeps a list of usable interfaces and the multicast groups joined on them.
 * readPending filters incoming datagrams by sender port, on-link sender, successful parse and
 * opcode before emitting messageReceived. sendMessageToAll encodes a message once and writes it to
 * each family's group on every listed interface that has an address of that family.
 * refreshInterfaces runs at construction, before sends and from isOnLink, and updates m_Interfaces
 * and each family's joined set.
 */
#include "MdnsServer.h"

#include "MdnsParser.h"
#include "MdnsWriter.h"

#include <QDebug>
#include <QNetworkDatagram>
#include <QVariant>

namespace {

// The IPv4 and IPv6 multicast groups of mDNS, always addressed at kPort.
const QHostAddress kGroupIPv4(QStringLiteral("224.0.0.251"));
const QHostAddress kGroupIPv6(QStringLiteral("ff02::fb"));

// Interfaces come and go (a cable, a VPN); look again before sending, but not for every packet.
constexpr qint64 kInterfaceListAgeMs = 1000;

// Sending and joining a group both need an interface that is up, running and able to multicast.
bool isUsable(const QNetworkInterface& interface)
{
    const auto flags = interface.flags();
    return interface.isValid() && (flags & QNetworkInterface::IsUp) &&
           (flags & QNetworkInterface::IsRunning) && (flags & QNetworkInterface::CanMulticast);
}

bool hasAddressOf(const QNetworkInterface& interface, QAbstractSocket::NetworkLayerProtocol protocol)
{
    for (const QNetworkAddressEntry& entry : interface.addressEntries()) {
        if (entry.ip().protocol() == protocol) {
            return true;
        }
    }
    return false;
}

bool isLinkLocalIPv6(const QHostAddress& address)
{
    return address.protocol() == QAbstractSocket::IPv6Protocol && address.isLinkLocal();
}

} // namespace

MdnsServer::MdnsServer(QObject* parent) : MdnsServer(Binding::SharedPort, parent) {}

MdnsServer::MdnsServer(Binding binding, QObject* parent) : QObject(parent)
{
    // Each lambda passes its own family, so readPending knows which socket to drain.
    connect(&m_Ipv4.socket, &QUdpSocket::readyRead, this, [this] { readPending(m_Ipv4); });
    connect(&m_Ipv6.socket, &QUdpSocket::readyRead, this, [this] { readPending(m_Ipv6); });
    bindFamily(m_Ipv4, QHostAddress(QHostAddress::AnyIPv4), binding);
    bindFamily(m_Ipv6, QHostAddress(QHostAddress::AnyIPv6), binding);
    // Forced, because the age timer has not been started yet.
    refreshInterfaces(true);
}

MdnsServer::~MdnsServer() = default;

void MdnsServer::bindFamily(Family& family, const QHostAddress& any, Binding binding)
{
    // Sharing the address lets this socket bind 5353 alongside other mDNS software on the same
    // host.
    const auto mode = QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint;
    if (binding == Binding::SharedPort) {
        // On failure family.port stays 0, so the ephemeral-port bind below runs.
        if (family.socket.bind(any, kPort, mode)) {
            family.port = kPort;
        } else {
            qWarning().noquote() << "mDNS: cannot bind" << any.toString()
                                 << "port 5353:" << family.socket.errorString()
                                 << "- falling back to one-shot queries";
            // The socket is closed so that it can be bound again below.
            family.socket.close();
        }
    }
    // Any binding other than SharedPort comes straight here with port 0.
    if (family.port == 0 && !family.socket.bind(any, 0)) {
        qWarning().noquote() << "mDNS: cannot bind a socket for" << any.toString() << ":"
                             << family.socket.errorString();
        return;
    }
    if (family.port == 0) {
        // The port the system chose for the bind to port 0.
        family.port = family.socket.localPort();
    }
    // RFC 6762 section 11: receivers may check for 255 to be sure a packet came from the link.
    family.socket.setSocketOption(QAbstractSocket::MulticastTtlOption, QVariant(255));
    // Packets sent from this host are delivered back to group members on it, such as a responder
    // running on the same machine.
    family.socket.setSocketOption(QAbstractSocket::MulticastLoopbackOption, QVariant(1));
}

bool MdnsServer::isOnMdnsPort() const
{
    // One family on 5353 is enough. MdnsOneShotQuery then uses transaction id 0.
    return m_Ipv4.port == kPort || m_Ipv6.port == kPort;
}

void MdnsServer::refreshInterfaces(bool force)
{
    // A call that is not forced reuses a list younger than 1000 ms. The timer is invalid until the
    // first listing.
    if (!force && m_InterfacesListed.isValid() && m_InterfacesListed.elapsed() < kInterfaceListAgeMs) {
        return;
    }
    m_InterfacesListed.start();
    m_Interfaces.clear();
    for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
        if (isUsable(interface)) {
            m_Interfaces.append(interface);
        }
    }

    // Only a socket on port 5353 can hear multicast answers, so only it joins the groups.
    struct Join
    {
        Family& family;
        const QHostAddress& group;
        QAbstractSocket::NetworkLayerProtocol protocol;
    };
    for (const Join& join : {Join{m_Ipv4, kGroupIPv4, QAbstractSocket::IPv4Protocol},
                             Join{m_Ipv6, kGroupIPv6, QAbstractSocket::IPv6Protocol}}) {
        // Sockets on an ephemeral port, and sockets whose bind failed, never join.
        if (join.family.port != kPort || join.family.socket.state() != QAbstractSocket::BoundState) {
            continue;
        }
        // Indexes of interfaces still listed with an address of this family. They bound `joined`
        // after the loop.
        QSet<int> present;
        for (const QNetworkInterface& interface : std::as_const(m_Interfaces)) {
            if (!hasAddressOf(interface, join.protocol)) {
                continue;
            }
            present.insert(interface.index());
            // `joined` persists across refreshes, so each interface is joined only once while it
            // stays listed.
            if (join.family.joined.contains(interface.index())) {
                continue;
            }
            if (join.family.socket.joinMulticastGroup(join.group, interface)) {
                join.family.joined.insert(interface.index());
            } else {
                // A failed join is not recorded, so the next refresh tries it again.
                qWarning().noquote() << "mDNS: cannot join" << join.group.toString() << "on"
                                     << interface.name() << ":" << join.family.socket.errorString();
            }
        }
        // A vanished interface takes its membership with it.
        join.family.joined &= present;
    }
}

bool MdnsServer::isOnLink(const QHostAddress& sender, int interfaceIndex)
{
    // A link-local IPv6 sender is accepted without a subnet check.
    if (isLinkLocalIPv6(sender)) {
        return true;
    }
    // The second pass follows refreshInterfaces(false), which rebuilds the list only if it is
    // older than 1000 ms. Otherwise the second pass scans the same list.
    for (int attempt = 0; attempt < 2; attempt++) {
        for (const QNetworkInterface& interface : std::as_const(m_Interfaces)) {
            // Index 0 means the arrival interface is unknown, so every interface is searched.
            if (interfaceIndex > 0 && interface.index() != interfaceIndex) {
                continue;
            }
            for (const QNetworkAddressEntry& entry : interface.addressEntries()) {
                // A negative prefix length means the prefix is unknown, so that entry cannot
                // match.
                if (entry.ip().protocol() == sender.protocol() && entry.prefixLength() >= 0 &&
                    sender.isInSubnet(entry.ip(), entry.prefixLength())) {
                    return true;
                }
            }
        }
        // The interface may be newer than our list.
        refreshInterfaces(false);
    }
    return false;
}

void MdnsServer::readPending(Family& family)
{
    while (family.socket.hasPendingDatagrams()) {
        const QNetworkDatagram datagram = family.socket.receiveDatagram();
        // An invalid datagram ends this round of reading.
        if (!datagram.isValid()) {
            break;
        }
        // Answers come from port 5353 (RFC 6762 section 6). Queries from other ports are one-shot
        // queriers asking responders; a querier has nothing to say to them.
        if (datagram.senderPort() != kPort) {
            continue;
        }
        QHostAddress sender = datagram.senderAddress();
        if (!isOnLink(sender, datagram.interfaceIndex())) {
            qDebug().noquote() << "mDNS: ignored a packet from off-link sender" << sender.toString();
            continue;
        }
        MdnsMessage message;
        QString problem;
        if (!MdnsParser::parse(datagram.data(), message, problem)) {
            qWarning().noquote() << "mDNS: dropped a malformed packet from" << sender.toString() << ":"
                                 << problem;
            continue;
        }
        // Only standard queries and responses with no error code are passed on.
        if (message.opcode != 0 || message.responseCode != 0) {
            continue;
        }
        message.address = sender;
        message.port = quint16(datagram.senderPort());
        message.interfaceIndex = datagram.interfaceIndex();
        // A link-local address is only usable together with the interface it was heard on.
        if (message.interfaceIndex > 0) {
            // The interface name becomes the scope id, the same form sendOn uses for IPv6
            // destinations.
            const QString scope = QNetworkInterface::interfaceNameFromIndex(message.interfaceIndex);
            for (MdnsRecord& record : message.records) {
                if (record.type == MdnsRecord::AAAA && isLinkLocalIPv6(record.address)) {
                    record.address.setScopeId(scope);
                }
            }
        }
        emit messageReceived(message);
    }
}

void MdnsServer::sendOn(Family& family, const QByteArray& packet, const QHostAddress& group,
                        const QNetworkInterface& interface)
{
    QHostAddress destination = group;
    if (group.protocol() == QAbstractSocket::IPv6Protocol) {
        // The IPv6 group address is link-scoped, so the scope id selects the interface to send on.
        destination.setScopeId(interface.name());
    }
    // One socket serves every interface, so the outgoing interface is set before each send.
    family.socket.setMulticastInterface(interface);
    // The destination is always port 5353, whatever port this socket is bound to.
    if (family.socket.writeDatagram(packet, destination, kPort) < 0) {
        const QString text = QStringLiteral("cannot send to %1 on %2: %3")
                                 .arg(group.toString(), interface.name(), family.socket.errorString());
        qWarning().noquote() << "mDNS:" << text;
        // A failed send is logged and reported once per interface and family, and the loop goes on
        // to the rest.
        emit error(text);
    }
}

void MdnsServer::sendMessageToAll(const MdnsMessage& message)
{
    const QByteArray packet = MdnsWriter::toPacket(message);
    // An empty packet means MdnsWriter could not encode the message.
    if (packet.isEmpty()) {
        qWarning() << "mDNS: a query could not be encoded and was not sent";
        return;
    }
    // Re-lists interfaces at most once every 1000 ms before sending.
    refreshInterfaces(false);
    for (const QNetworkInterface& interface : std::as_const(m_Interfaces)) {
        // A family whose socket failed to bind is skipped on every interface.
        if (m_Ipv4.socket.state() == QAbstractSocket::BoundState &&
            hasAddressOf(interface, QAbstractSocket::IPv4Protocol)) {
            sendOn(m_Ipv4, packet, kGroupIPv4, interface);
        }
        if (m_Ipv6.socket.state() == QAbstractSocket::BoundState &&
            hasAddressOf(interface, QAbstractSocket::IPv6Protocol)) {
            sendOn(m_Ipv6, packet, kGroupIPv6, interface);
        }
    }
}
