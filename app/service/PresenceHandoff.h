#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

class SecretBox;

// The presence cookie and session carried from the GUI into the pairing copy and on into the streaming
// copy: "ORVO_PRESENCE_HANDOFF" holds Base64 of the sealed JSON {"cookie", "session", "expires"}. It is
// good for 60 s only, and every process removes it from its environment the moment it starts, so a
// grandchild never inherits a stale copy. Main thread (start-up and launchers); the pure functions on
// any thread.
class PresenceHandoff
{
public:
    static constexpr const char* kVariable = "ORVO_PRESENCE_HANDOFF";
    static constexpr qint64 kLifetimeSeconds = 60;

    struct Contents
    {
        QByteArray cookie;
        QString session;
    };

    // The variable's value for these fields at `now` (Unix seconds), or empty when either field is
    // empty or sealing fails.
    static QByteArray make(const Contents& contents, qint64 now, SecretBox& box);
    // The fields of a value, or empty fields when it is malformed, foreign or not within
    // now <= expires <= now + 60.
    static Contents read(const QByteArray& value, qint64 now, SecretBox& box);
};

// Starts a detached copy of `program`, adding the hand-off when the presence store holds both fields.
bool startDetachedWithHandoff(const QString& program, const QStringList& arguments);
// Reads and removes the variable; a good hand-off fills the presence store. Once, at start-up.
void adoptPresenceHandoff();
