#include "PresenceStore.h"

#include <QMutex>

namespace {

struct Store {
    QMutex lock;
    QByteArray cookie; // guarded by lock
    QString session;   // guarded by lock
};

// Never destroyed: jars on other threads may still write while the process exits.
Store& store()
{
    static Store* s = new Store();
    return *s;
}

} // namespace

void PresenceStore::setCookie(const QByteArray& cookie)
{
    QMutexLocker locker(&store().lock);
    store().cookie = cookie;
}

QByteArray PresenceStore::cookie()
{
    QMutexLocker locker(&store().lock);
    return store().cookie;
}

void PresenceStore::setSession(const QString& session)
{
    QMutexLocker locker(&store().lock);
    store().session = session;
}

QString PresenceStore::session()
{
    QMutexLocker locker(&store().lock);
    return store().session;
}

PresenceStore::Fields PresenceStore::read()
{
    QMutexLocker locker(&store().lock);
    return Fields{store().cookie, store().session};
}
