/*
 * Resolves the service origin in this order: the environment variable, then the stored setting,
 * then the default. It then validates the result, requiring https, or http on a loopback host,
 * with at most a bare "/" path. current, disabled and testAuthorities each cache their answer in a
 * function-local static on first call, so later changes to the environment or settings have no
 * effect for the rest of the process.
 */
#include "ServiceOrigin.h"

#include <QHostAddress>
#include <QSettings>
#include <QtDebug>

namespace {

QString configuredOrigin()
{
    // IsSet rather than a non-empty test, so a variable set to an empty value still wins over the
    // setting and turns the service off.
    if (qEnvironmentVariableIsSet("ORVO_SERVICE_ORIGIN")) {
        return qEnvironmentVariable("ORVO_SERVICE_ORIGIN").trimmed();
    }
    return QSettings().value(QStringLiteral("serviceorigin"), QString::fromLatin1(ServiceOrigin::kDefaultOrigin))
        .toString()
        .trimmed();
}

} // namespace

bool ServiceOrigin::disabled()
{
    // Computed apart from current(), so an empty origin counts as disabled, while a refused
    // non-empty one does not.
    static const bool off = configuredOrigin().isEmpty();
    return off;
}

QString ServiceOrigin::current()
{
    static const QString origin = [] {
        const QString configured = configuredOrigin();
        if (configured.isEmpty()) {
            qInfo() << "Service turned off: the service origin is set empty";
            return QString();
        }
        const QString accepted = validated(configured);
        if (accepted.isEmpty()) {
            qWarning() << "Service origin refused (https is required unless the host is loopback):" << configured;
        } else {
            qInfo() << "Service origin:" << accepted;
        }
        return accepted;
    }();
    return origin;
}

QString ServiceOrigin::validated(const QString& text)
{
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment() ||
        (!url.path().isEmpty() && url.path() != QLatin1String("/"))) {
        return {};
    }
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("https") && !(scheme == QLatin1String("http") && isLoopbackHost(url.host()))) {
        return {};
    }
    return url.adjusted(QUrl::RemovePath).toString(QUrl::FullyEncoded);
}

bool ServiceOrigin::isLoopbackHost(const QString& host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) {
        return true;
    }
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

QList<QSslCertificate> ServiceOrigin::testAuthorities()
{
    static const QList<QSslCertificate> authorities = [] {
        const QString path = qEnvironmentVariable("ORVO_SERVICE_TEST_CA");
        if (path.isEmpty()) {
            return QList<QSslCertificate>();
        }
        const QList<QSslCertificate> list = QSslCertificate::fromPath(path, QSsl::Pem);
        qWarning() << "Test-only certificate authorities trusted for the service origin:" << list.size() << "from" << path;
        return list;
    }();
    return authorities;
}
