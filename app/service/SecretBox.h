#pragma once

#include <QByteArray>

// Protects small secrets (the service cookie, the presence hand-off) at rest for the current user, where
// the Windows build has its data protection API. Callers cannot tell which form they have: every
// failure (no key, a damaged or foreign envelope, an old version) gives an empty array, which reads as
// "nothing stored", never as clear text. Implementations are safe to call from any thread.
class SecretBox
{
public:
    virtual ~SecretBox() = default;

    // Empty in gives empty out; empty out otherwise means the secret could not be protected.
    virtual QByteArray protect(const QByteArray& plain) = 0;
    virtual QByteArray unprotect(const QByteArray& sealed) = 0;

    // The process-wide box, chosen on first use (one file per platform implements this).
    static SecretBox& shared();
};
