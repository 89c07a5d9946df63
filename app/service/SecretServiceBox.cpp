/*
 * Keeps one random 32-byte key as Base64 in the desktop Secret Service through libsecret, found by
 * the attribute purpose = "service-secrets", and seals secrets with SecretEnvelope under
 * KF_SECRET_SERVICE. key() looks the key up, creates and stores it if none exists, and caches it
 * in m_Key under m_Lock. available() probes this before SecretBox::shared picks this box.
 */
#include "SecretServiceBox.h"

#include "SecretEnvelope.h"

#include <QtDebug>

#include <openssl/rand.h>

// libsecret's headers use "signals" as a field name, which Qt defines as a keyword.
#undef signals
#include <libsecret/secret.h>

namespace {

const SecretSchema* keySchema()
{
    // The attribute list ends at the entry with a null name, as libsecret requires.
    static const SecretSchema schema = {
        "com.vantorell_stream.Vantorell.SecretBoxKey",
        SECRET_SCHEMA_NONE,
        {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
    return &schema;
}

constexpr const char* kPurpose = "service-secrets";

} // namespace

bool SecretServiceBox::available()
{
    // Without a session bus there is no Secret Service to reach, so no lookup is tried.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        return false;
    }
    return !key().isEmpty();
}

QByteArray SecretServiceBox::protect(const QByteArray& plain)
{
    if (plain.isEmpty()) {
        return {};
    }
    const QByteArray k = key();
    return k.isEmpty() ? QByteArray() : SecretEnvelope::seal(k, SecretEnvelope::KF_SECRET_SERVICE, plain);
}

QByteArray SecretServiceBox::unprotect(const QByteArray& sealed)
{
    // The header check turns away key-file envelopes and foreign data without contacting the
    // Secret Service.
    if (sealed.isEmpty() || SecretEnvelope::formOf(sealed) != SecretEnvelope::KF_SECRET_SERVICE) {
        return {};
    }
    const QByteArray k = key();
    return k.isEmpty() ? QByteArray() : SecretEnvelope::open(k, SecretEnvelope::KF_SECRET_SERVICE, sealed);
}

QByteArray SecretServiceBox::key()
{
    // The lock is held across lookup and creation, so two threads cannot each generate and store a
    // different key.
    QMutexLocker locker(&m_Lock);
    if (!m_Key.isEmpty()) {
        return m_Key;
    }

    GError* error = nullptr;
    gchar* stored = secret_password_lookup_sync(keySchema(), nullptr, &error, "purpose", kPurpose, nullptr);
    if (error != nullptr) {
        qInfo() << "Secret Service unavailable:" << error->message;
        g_error_free(error);
        return {};
    }
    // A null result without an error means no key has been stored yet, which leads to creating one
    // below.
    if (stored != nullptr) {
        const QByteArray k = QByteArray::fromBase64(QByteArray(stored));
        secret_password_free(stored);
        // A stored key of the wrong size is neither used nor replaced, so every later call asks
        // the service again and fails the same way.
        if (k.size() != SecretEnvelope::kKeySize) {
            qWarning() << "Secret Service holds a key of the wrong size; it is not used";
            return {};
        }
        m_Key = k;
        return m_Key;
    }

    QByteArray k(SecretEnvelope::kKeySize, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(k.data()), static_cast<int>(k.size())) != 1) {
        return {};
    }
    const QByteArray encoded = k.toBase64();
    // The key is cached only after the service accepts it. A refusal leaves m_Key empty, and the
    // next call tries again.
    if (!secret_password_store_sync(keySchema(), SECRET_COLLECTION_DEFAULT, "Orvo Deruz secret key",
                                    encoded.constData(), nullptr, &error, "purpose", kPurpose, nullptr)) {
        qInfo() << "Secret Service does not take the key:" << (error != nullptr ? error->message : "unknown error");
        if (error != nullptr) {
            g_error_free(error);
        }
        return {};
    }
    m_Key = k;
    return m_Key;
}
