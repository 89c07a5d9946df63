/*
 * Extends a cookie jar so the service's persistent session cookie survives a restart and reaches
 * the presence store. On construction restore() opens the sealed copy from the settings store. It
 * keeps only the named session cookie, and only when it is persistent and unexpired, and inserts
 * it through the base jar for the origin's root. setCookiesFromUrl() hands each cookie to the base
 * jar one at a time. For the session cookie from the exact https origin it updates the presence
 * store, then reseals and saves the cookie or removes the stored copy.
 */
#include "OrvoSessionCookies.h"

#include "PresenceStore.h"
#include "SecretBox.h"
#include "ServiceOrigin.h"

#include <QDateTime>
#include <QNetworkCookie>
#include <QSettings>
#include <QtDebug>

namespace {

// Each caller gets its own QSettings object, which is how jars on several threads share one store.
QSettings loginStore()
{
    return QSettings(QStringLiteral("Orvo Deruz"), QStringLiteral("Desktop Login"));
}

const QString kSessionKey = QStringLiteral("session");

bool isSessionCookie(const QNetworkCookie& cookie)
{
    return cookie.name() == OrvoSessionCookies::kCookieName;
}

} // namespace

OrvoSessionCookies::OrvoSessionCookies(QObject* parent)
    : OrvoSessionCookies(ServiceOrigin::current(), SecretBox::shared(), parent)
{
}

OrvoSessionCookies::OrvoSessionCookies(const QString& origin, SecretBox& box, QObject* parent)
    : QNetworkCookieJar(parent), m_Origin(origin), m_Box(box)
{
    restore();
}

void OrvoSessionCookies::restore()
{
    if (m_Origin.isEmpty()) {
        return;
    }
    // An absent key decodes to empty bytes and ends the restore below.
    const QByteArray sealed = QByteArray::fromBase64(loginStore().value(kSessionKey).toByteArray());
    if (sealed.isEmpty()) {
        return;
    }
    const QByteArray raw = m_Box.unprotect(sealed);
    if (raw.isEmpty()) {
        // A damaged envelope or a key that is gone: as if nothing were stored.
        qInfo() << "Stored service session cannot be opened; it is ignored";
        return;
    }
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QUrl root = m_Origin.resolved(QUrl(QStringLiteral("/")));
    for (const QNetworkCookie& cookie : QNetworkCookie::parseCookies(raw)) {
        // This skips other names, cookies without an expiry and cookies already expired, comparing
        // expiry in UTC.
        if (!isSessionCookie(cookie) || cookie.isSessionCookie() || cookie.expirationDate().toUTC() <= now) {
            continue;
        }
        // Put back as the service would set it, without writing it back to the store.
        if (QNetworkCookieJar::setCookiesFromUrl({cookie}, root)) {
            PresenceStore::setCookie(cookie.toRawForm(QNetworkCookie::NameAndValueOnly));
        }
    }
}

bool OrvoSessionCookies::setCookiesFromUrl(const QList<QNetworkCookie>& cookieList, const QUrl& url)
{
    bool anyAccepted = false;
    const bool fromService = !m_Origin.isEmpty() && url.scheme() == QLatin1String("https") &&
                             m_Origin.scheme() == QLatin1String("https") &&
                             url.host().compare(m_Origin.host(), Qt::CaseInsensitive) == 0 &&
                             url.port(443) == m_Origin.port(443);
    const QDateTime now = QDateTime::currentDateTimeUtc();

    for (const QNetworkCookie& cookie : cookieList) {
        // One at a time, so we know whether the base jar accepted this very cookie.
        const bool accepted = QNetworkCookieJar::setCookiesFromUrl({cookie}, url);
        anyAccepted = anyAccepted || accepted;
        if (!fromService || !isSessionCookie(cookie)) {
            continue;
        }

        // A cookie without an expiry never counts as expired here, but it is still not stored
        // below.
        const bool expired = !cookie.isSessionCookie() && cookie.expirationDate().toUTC() <= now;
        // When the service empties, expires or has a session cookie refused, the presence copy is
        // cleared too.
        if (accepted && !cookie.value().isEmpty() && !expired) {
            PresenceStore::setCookie(cookie.toRawForm(QNetworkCookie::NameAndValueOnly));
        } else {
            PresenceStore::setCookie({});
        }

        // Only an accepted, persistent, unexpired cookie is kept; anything else removes the stored
        // copy, so the latest session cookie from the service decides.
        if (!accepted || cookie.isSessionCookie() || expired) {
            removeStored();
            continue;
        }

        // Fixing the domain to the origin host, the path to "/" and the secure flag lets restore()
        // put it back for that host over https only.
        QNetworkCookie kept = cookie;
        kept.setDomain(m_Origin.host());
        kept.setPath(QStringLiteral("/"));
        kept.setSecure(true);
        const QByteArray sealed = m_Box.protect(kept.toRawForm(QNetworkCookie::Full));
        if (sealed.isEmpty()) {
            // Never store it in clear: without a sealed copy the sign-in is simply not remembered.
            qWarning() << "Service session cannot be sealed; the sign-in is not remembered";
            removeStored();
            continue;
        }
        QSettings store = loginStore();
        store.setValue(kSessionKey, sealed.toBase64());
        store.sync();
    }
    return anyAccepted;
}

void OrvoSessionCookies::removeStored()
{
    QSettings store = loginStore();
    // Checking first avoids a write and a sync when nothing is stored.
    if (store.contains(kSessionKey)) {
        store.remove(kSessionKey);
        store.sync();
    }
}
