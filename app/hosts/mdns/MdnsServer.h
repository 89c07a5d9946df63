#pragma once

#include "MdnsMessage.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QNetworkInterface>
#include <QObject>
#include <QSet>
#include <QUdpSocket>

// The sockets of this process's mDNS querier: one IPv4 and one IPv6 UDP socket, sending to
// 224.0.0.251:5353 and [ff02::fb]:5353 on every usable interface (up, running, multicast-capable)
// and delivering every well-formed packet heard from an on-link sender's port 5353.
//
// Bound to port 5353 (shared with any responder on this machine) it also hears multicast answers and
// announcements: continuous querying. When that port cannot be had, or with Binding::EphemeralPort,
// it sends from a random port and hears only the unicast replies responders send to such one-shot
// queriers (RFC 6762 section 5.1).
//
// Browsers, resolvers and one-shot queries share one server. Owner thread only.
class MdnsServer : public QObject
{
    Q_OBJECT

public:
    static constexpr quint16 kPort = 5353;

    enum class Binding
    {
        SharedPort,
        EphemeralPort,
    };

    explicit MdnsServer(QObject* parent = nullptr);
    explicit MdnsServer(Binding binding, QObject* parent = nullptr);
    ~MdnsServer() override;

    // True when the IPv4 or the IPv6 socket is on port 5353.
    bool isOnMdnsPort() const;

    // Multicasts the message on every usable interface, over IPv4 and IPv6.
    void sendMessageToAll(const MdnsMessage& message);

signals:
    // Packets from a port other than 5353, from off-link senders, with a non-zero opcode or response
    // code are not delivered (RFC 6762 sections 6, 11, 18.3 and 18.11); malformed ones are dropped
    // with one log line each.
    void messageReceived(const MdnsMessage& message);
    void error(const QString& text);

private:
    struct Family
    {
        QUdpSocket socket;
        quint16 port = 0;
        QSet<int> joined; // interface indexes that hold our group membership
    };

    void bindFamily(Family& family, const QHostAddress& any, Binding binding);
    void refreshInterfaces(bool force);
    bool isOnLink(const QHostAddress& sender, int interfaceIndex);
    void readPending(Family& family);
    void sendOn(Family& family, const QByteArray& packet, const QHostAddress& group,
                const QNetworkInterface& interface);

    Family m_Ipv4;
    Family m_Ipv6;
    QList<QNetworkInterface> m_Interfaces; // usable ones, as last listed
    QElapsedTimer m_InterfacesListed;
};
