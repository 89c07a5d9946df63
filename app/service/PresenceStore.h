#pragma once

#include <QByteArray>
#include <QString>

// The service cookie (name=value form) and the presence session id, shared by the cookie jars, the
// profile and the presence reporter. Process-wide; any thread; always read and written as a whole
// under one mutex.
class PresenceStore
{
public:
    static void setCookie(const QByteArray& cookie);
    static QByteArray cookie();
    static void setSession(const QString& session);
    static QString session();

    struct Fields {
        QByteArray cookie;
        QString session;
    };
    // Both fields, read together.
    static Fields read();
};
