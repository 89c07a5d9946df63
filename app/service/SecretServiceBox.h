#pragma once

#include "SecretBox.h"

#include <QMutex>

// The form used where the desktop's Secret Service answers on the session bus: envelopes sealed under a
// per-user random key that the keyring holds (libsecret). Calls block on D-Bus; any thread.
class SecretServiceBox : public SecretBox
{
public:
    SecretServiceBox() = default;

    QByteArray protect(const QByteArray& plain) override;
    QByteArray unprotect(const QByteArray& sealed) override;

    // True when a session bus is named and the keyring gives (or takes) the key. Loads the key.
    bool available();

private:
    QByteArray key();

    QMutex m_Lock;
    QByteArray m_Key; // guarded by m_Lock
};
