/*
 * Adds the test certificate authorities to requests whose scheme, host (compared
 * case-insensitively) and port match the https service origin. Every other request, and every
 * request when there are no test authorities, passes through unchanged.
 */
#include "OrvoServiceNetworkManager.h"

#include "ServiceOrigin.h"

#include <QNetworkRequest>
#include <QSslConfiguration>

OrvoServiceNetworkManager::OrvoServiceNetworkManager(QObject* parent) : QNetworkAccessManager(parent) {}

QNetworkReply* OrvoServiceNetworkManager::createRequest(Operation op, const QNetworkRequest& request,
                                                        QIODevice* outgoingData)
{
    const QList<QSslCertificate> extra = ServiceOrigin::testAuthorities();
    const QUrl origin(ServiceOrigin::current());
    const QUrl url = request.url();
    if (extra.isEmpty() || url.scheme() != QLatin1String("https") || origin.scheme() != QLatin1String("https") ||
        url.host().compare(origin.host(), Qt::CaseInsensitive) != 0 || url.port(443) != origin.port(443)) {
        return QNetworkAccessManager::createRequest(op, request, outgoingData);
    }
    QNetworkRequest trusted(request);
    QSslConfiguration tls = trusted.sslConfiguration();
    // The authorities go only into this request's copy of the TLS configuration; the default
    // configuration is left as it is.
    tls.addCaCertificates(extra);
    trusted.setSslConfiguration(tls);
    return QNetworkAccessManager::createRequest(op, trusted, outgoingData);
}
