/*
 * Resolves one mDNS-announced host name with a fresh resolver for each attempt. Distinct addresses
 * are collected until a 2-second single-shot timer fires. The timeout handler then either reports
 * them or starts another attempt.
 */
#include "MdnsPendingComputer.h"

#include <hosts/mdns/MdnsResolver.h>
#include <hosts/mdns/MdnsServer.h>

#include <QtDebug>

namespace {
constexpr int kResolveTimeoutMs = 2000;
}

MdnsPendingComputer::MdnsPendingComputer(const QSharedPointer<MdnsServer>& server, const QByteArray& hostname,
                                         uint16_t port)
    : m_Hostname(hostname), m_Port(port), m_Server(server)
{
    m_Timer.setSingleShot(true);
    connect(&m_Timer, &QTimer::timeout, this, &MdnsPendingComputer::handleResolvedTimeout);
    resolve();
}

void MdnsPendingComputer::resolve()
{
    // The QPointer is null on the first call, or once the resolver is gone, and delete then does
    // nothing. Each retry replaces the resolver, so only one is listening.
    delete m_Resolver;
    const QSharedPointer<MdnsServer> server = m_Server.toStrongRef();
    if (server.isNull()) {
        return;
    }
    m_Resolver = new MdnsResolver(server.data(), m_Hostname, nullptr, this);
    connect(m_Resolver, &MdnsResolver::resolved, this, [this](const QHostAddress& address) {
        if (!m_Addresses.contains(address)) {
            m_Addresses.append(address);
        }
    });
    m_Timer.start(kResolveTimeoutMs);
}

void MdnsPendingComputer::handleResolvedTimeout()
{
    if (!m_Addresses.isEmpty()) {
        emit resolvedHost(this, m_Addresses);
        return;
    }
    // Post-decrement: the values 10 down to 1 allow 10 retries, so there are at most 11 attempts,
    // about 22 seconds, before the empty report.
    if (m_RetriesLeft-- < 1) {
        qWarning() << "Giving up on resolving" << m_Hostname << "after repeated failures";
        // No addresses: the owner forgets this lookup.
        emit resolvedHost(this, {});
        return;
    }
    qInfo() << "Resolving" << m_Hostname << "timed out. Retrying...";
    resolve();
}
