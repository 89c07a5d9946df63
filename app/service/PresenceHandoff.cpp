/*
 * Passes the presence cookie and session to a detached child process through an environment
 * variable. make() seals a compact JSON object holding the Base64 cookie, the session and an
 * expiry kLifetimeSeconds ahead, then Base64-encodes the sealed bytes. read() reverses this and
 * returns empty Contents for anything oversized, undecodable, unopenable, of the wrong type, empty
 * or outside the expiry window. startDetachedWithHandoff() builds the child's environment from
 * PresenceStore. In the child, adoptPresenceHandoff() reads the variable once, unsets it and fills
 * PresenceStore.
 */
#include "PresenceHandoff.h"

#include "PresenceStore.h"
#include "SecretBox.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QtDebug>

namespace {

// The sealed JSON is small; anything much larger is not ours and is not decoded.
constexpr qsizetype kMaxValueBytes = 16 * 1024;

} // namespace

// Empty is returned when either field is empty or sealing fails, and then no variable is set.
QByteArray PresenceHandoff::make(const Contents& contents, qint64 now, SecretBox& box)
{
    if (contents.cookie.isEmpty() || contents.session.isEmpty()) {
        return {};
    }
    QJsonObject object;
    object.insert(QStringLiteral("cookie"), QString::fromLatin1(contents.cookie.toBase64()));
    object.insert(QStringLiteral("session"), contents.session);
    // JSON numbers are doubles; whole seconds since the epoch are far below 2^53 and stay exact.
    object.insert(QStringLiteral("expires"), static_cast<double>(now + kLifetimeSeconds));
    const QByteArray sealed = box.protect(QJsonDocument(object).toJson(QJsonDocument::Compact));
    // The outer Base64 turns the sealed binary into text that fits an environment variable.
    return sealed.isEmpty() ? QByteArray() : sealed.toBase64();
}

PresenceHandoff::Contents PresenceHandoff::read(const QByteArray& value, qint64 now, SecretBox& box)
{
    // The size is checked on the encoded text before any decoding: at most 16 * 1024 = 16384
    // bytes.
    if (value.isEmpty() || value.size() > kMaxValueBytes) {
        return {};
    }
    // AbortOnBase64DecodingErrors turns any invalid character into a failed result instead of
    // skipping it.
    const QByteArray::FromBase64Result sealed =
        QByteArray::fromBase64Encoding(value, QByteArray::AbortOnBase64DecodingErrors);
    if (!sealed) {
        qWarning() << "Presence hand-off refused: not Base64";
        return {};
    }
    // A failed unprotect gives empty bytes, which the check below refuses along with parse errors.
    const QByteArray plain = box.unprotect(*sealed);
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(plain, &error);
    if (plain.isEmpty() || error.error != QJsonParseError::NoError || !document.isObject()) {
        qWarning() << "Presence hand-off refused: it does not open or is not a JSON object";
        return {};
    }
    const QJsonObject object = document.object();
    const QJsonValue expiresValue = object.value(QStringLiteral("expires"));
    const QJsonValue cookieValue = object.value(QStringLiteral("cookie"));
    const QJsonValue sessionValue = object.value(QStringLiteral("session"));
    if (!expiresValue.isDouble() || !cookieValue.isString() || !sessionValue.isString()) {
        qWarning() << "Presence hand-off refused: a field is missing or of the wrong type";
        return {};
    }
    const double expires = expiresValue.toDouble();
    // The expiry must lie in [now, now + kLifetimeSeconds]. With lifetime L and a value made at
    // time t, reading at t + L passes and reading at t + L + 1 fails, and an expiry more than one
    // lifetime ahead is refused too.
    if (!(expires >= static_cast<double>(now) && expires <= static_cast<double>(now + kLifetimeSeconds))) {
        qWarning() << "Presence hand-off refused: expires" << static_cast<qint64>(expires) << "now" << now;
        return {};
    }
    const QByteArray::FromBase64Result cookie = QByteArray::fromBase64Encoding(
        cookieValue.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // Both fields must decode and be non-empty, the same condition make() requires.
    if (!cookie || cookie.decoded.isEmpty() || sessionValue.toString().isEmpty()) {
        qWarning() << "Presence hand-off refused: empty or undecodable fields";
        return {};
    }
    return Contents{*cookie, sessionValue.toString()};
}

bool startDetachedWithHandoff(const QString& program, const QStringList& arguments)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Whatever this process was started with is never passed on.
    environment.remove(QString::fromLatin1(PresenceHandoff::kVariable));
    // When the current cookie or session is empty, make() returns empty and the child starts
    // without the variable.
    const PresenceStore::Fields fields = PresenceStore::read();
    const PresenceHandoff::Contents contents{fields.cookie, fields.session};
    const QByteArray value =
        PresenceHandoff::make(contents, QDateTime::currentSecsSinceEpoch(), SecretBox::shared());
    if (!value.isEmpty()) {
        environment.insert(QString::fromLatin1(PresenceHandoff::kVariable), QString::fromLatin1(value));
    }

    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setProcessEnvironment(environment);
    // startDetached() fills pid only when the start succeeds.
    qint64 pid = 0;
    const bool started = process.startDetached(&pid);
    if (started) {
        // Only the first argument and whether a hand-off was attached are logged, never the value
        // itself.
        qInfo().noquote() << "Started" << arguments.value(0) << "copy, pid" << pid
                          << (value.isEmpty() ? "without" : "with") << "presence hand-off";
    } else {
        qWarning() << "Unable to start" << program << arguments.value(0) << process.errorString();
    }
    return started;
}

void adoptPresenceHandoff()
{
    const QByteArray value = qgetenv(PresenceHandoff::kVariable);
    // Unsetting at once means the value is read only once and is not inherited by later children
    // of this process.
    qunsetenv(PresenceHandoff::kVariable);
    if (value.isEmpty()) {
        return;
    }
    const PresenceHandoff::Contents contents =
        PresenceHandoff::read(value, QDateTime::currentSecsSinceEpoch(), SecretBox::shared());
    // read() returns empty Contents on every refusal, so an empty cookie means there is nothing to
    // adopt.
    if (contents.cookie.isEmpty()) {
        return;
    }
    PresenceStore::setCookie(contents.cookie);
    PresenceStore::setSession(contents.session);
    qInfo() << "Presence hand-off adopted";
}
