#pragma once

#include <QByteArray>

#include <cstdint>

// The sealed form of a secret: version, key form, 12-byte nonce, AES-256-GCM ciphertext and 16-byte tag.
// The first two bytes are authenticated too, so an envelope cannot be replayed under another key form
// or version. Pure functions, any thread.
class SecretEnvelope
{
public:
    static constexpr uint8_t kVersion = 1;
    static constexpr int kKeySize = 32;

    // Which key sealed the envelope.
    enum KeyForm : uint8_t {
        KF_SECRET_SERVICE = 1,
        KF_KEY_FILE = 2,
    };

    // Empty on failure (a key of the wrong size, a failed cipher call).
    static QByteArray seal(const QByteArray& key, KeyForm form, const QByteArray& plain);
    // Empty unless version, key form, length and tag all check out.
    static QByteArray open(const QByteArray& key, KeyForm form, const QByteArray& sealed);
    // The key form an envelope names, or 0 when it is not an envelope of the current version.
    static uint8_t formOf(const QByteArray& sealed);
};
