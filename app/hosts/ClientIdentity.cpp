/*
 * Loads or creates the client's TLS identity: a self-signed RSA certificate, its private key and a
 * random unique ID, stored as PEM text and a hex string in the application's QSettings. The one
 * shared instance is built on first use; its constructor regenerates both credentials when either
 * is missing or unparsable, parses them again and aborts the process if that still fails.
 * generate() builds the pair with OpenSSL, and parsePrivateKey() passes the key through OpenSSL
 * before Qt sees it. Every settings write is bracketed by restrictToOwner(), and
 * sslConfiguration() hands the parsed pair to Qt.
 */
#include "ClientIdentity.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QtDebug>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <ctime>
#include <fcntl.h>
#include <memory>
#include <new>
#include <unistd.h>

namespace {

// Renaming a key hides the stored value, so the next start generates new credentials or a new ID.
const char* const kCertificateKey = "certificate";
const char* const kPrivateKeyKey = "key";
const char* const kUniqueIdKey = "uniqueid";

// Twenty years, the lifetime hosts have always been given.
constexpr long kCertificateLifetimeSeconds = 630720000L;

// Turns a null result from an OpenSSL constructor into an exception, so generate() leaves on any
// failure while the smart pointers free what was already built.
template <typename T>
T* checkedAlloc(T* object)
{
    if (object == nullptr) {
        throw std::bad_alloc();
    }
    return object;
}

// Let unique_ptr release OpenSSL objects with their own free functions on every exit path.
struct BioDeleter
{
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct PkeyDeleter
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Deleter
{
    void operator()(X509* cert) const { X509_free(cert); }
};

// data points into the BIO's buffer; the QByteArray copies it, so the BIO may be freed afterwards.
QByteArray bioContents(BIO* bio)
{
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return QByteArray(data, static_cast<qsizetype>(length));
}

// The settings file holds the private key: only its owner may read it. The file is created 0600
// before anything is written (QSettings keeps the mode of an existing file when it rewrites it),
// and the mode is forced again afterwards in case an earlier writer created it with the umask.
void restrictToOwner(const QSettings& settings, bool createFirst)
{
    const QString path = settings.fileName();
    // With no absolute file path there is no file whose mode could be set.
    if (path.isEmpty() || !QDir::isAbsolutePath(path)) {
        return;
    }
    if (createFirst && !QFileInfo::exists(path)) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        // O_EXCL makes this fail if another process created the file after the exists() check; the
        // mode is then still forced below.
        const int fd =
            open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            close(fd);
        }
    }
    if (QFileInfo::exists(path) &&
        !QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        // Failure only warns; the credentials are written anyway.
        qWarning() << "Unable to restrict access to settings file:" << path;
    }
}

} // namespace

ClientIdentity* ClientIdentity::sharedInstance()
{
    // Created on the first call, which C++ initialises once even across threads, and never
    // deleted.
    static ClientIdentity* instance = new ClientIdentity();
    return instance;
}

ClientIdentity::ClientIdentity()
{
    QSettings settings;
    restrictToOwner(settings, true);

    m_CertificatePem = settings.value(kCertificateKey).toByteArray();
    m_PrivateKeyPem = settings.value(kPrivateKeyKey).toByteArray();

    // The certificate is parsed before the key because parsePrivateKey() takes the key's algorithm
    // from m_Certificate.
    if (m_CertificatePem.isEmpty() || m_PrivateKeyPem.isEmpty()) {
        qInfo() << "No existing credentials found";
        generate();
    } else if (!parseCertificate()) {
        qWarning() << "Certificate is unreadable";
        generate();
    } else if (!parsePrivateKey()) {
        qWarning() << "Private key is unreadable";
        generate();
    }

    // Parsing again after a possible generate() leaves both members set from whichever PEM is now
    // current.
    if (!parseCertificate()) {
        qFatal("Certificate is unreadable");
    }
    if (!parsePrivateKey()) {
        qFatal("Private key is unreadable");
    }

    m_UniqueId = settings.value(kUniqueIdKey).toString();
    if (m_UniqueId.isEmpty()) {
        quint64 random = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&random), sizeof(random)) != 1) {
            qFatal("Unable to generate a unique ID");
        }
        // Hex without leading zeros, so the ID has up to 16 characters; for example random = 255
        // gives "ff".
        m_UniqueId = QString::number(random, 16);
        qInfo() << "Generated new unique ID:" << m_UniqueId;
        settings.setValue(kUniqueIdKey, m_UniqueId);
    } else {
        qInfo() << "Loaded unique ID from settings:" << m_UniqueId;
    }

    // Synced and restricted again because the unique ID may just have been added.
    settings.sync();
    restrictToOwner(settings, false);
}

void ClientIdentity::generate()
{
    // 2048-bit RSA; version 2 is the zero-based value for an X.509 v3 certificate, with serial
    // number 0.
    std::unique_ptr<EVP_PKEY, PkeyDeleter> key(checkedAlloc(EVP_RSA_gen(2048)));
    std::unique_ptr<X509, X509Deleter> cert(checkedAlloc(X509_new()));

    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0);
    // Both ends from one reading of the clock, so the lifetime is exact even across a second boundary.
    time_t now = time(nullptr);
    checkedAlloc(X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, 0, &now));
    checkedAlloc(X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, kCertificateLifetimeSeconds, &now));
    if (X509_set_pubkey(cert.get(), key.get()) != 1) {
        throw std::bad_alloc();
    }

    // The issuer is set to the subject name and the certificate is signed with its own key using
    // SHA-256, making it self-signed.
    X509_NAME* name = X509_get_subject_name(cert.get());
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("NVIDIA GameStream Client"), -1, -1,
                                   0) != 1 ||
        X509_set_issuer_name(cert.get(), name) != 1) {
        throw std::bad_alloc();
    }
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
        throw std::bad_alloc();
    }

    std::unique_ptr<BIO, BioDeleter> certBio(checkedAlloc(BIO_new(BIO_s_mem())));
    std::unique_ptr<BIO, BioDeleter> keyBio(checkedAlloc(BIO_new(BIO_s_mem())));
    // The private key is written as unencrypted PEM (no cipher, no passphrase).
    if (PEM_write_bio_X509(certBio.get(), cert.get()) != 1 ||
        PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        throw std::bad_alloc();
    }
    m_CertificatePem = bioContents(certBio.get());
    m_PrivateKeyPem = bioContents(keyBio.get());
    // The parsed objects are dropped so nothing from the previous PEM can outlive the new text.
    m_Certificate.clear();
    m_PrivateKey.clear();

    if (!parseCertificate()) {
        qFatal("Newly generated certificate is unreadable");
    }
    if (!parsePrivateKey()) {
        qFatal("Newly generated private key is unreadable");
    }

    QSettings settings;
    restrictToOwner(settings, true);
    settings.setValue(kCertificateKey, m_CertificatePem);
    settings.setValue(kPrivateKeyKey, m_PrivateKeyPem);
    settings.sync();
    restrictToOwner(settings, false);
    qInfo() << "Wrote new identity credentials to settings";
}

bool ClientIdentity::parseCertificate()
{
    m_Certificate = QSslCertificate(m_CertificatePem, QSsl::Pem);
    return !m_Certificate.isNull();
}

bool ClientIdentity::parsePrivateKey()
{
    // Cleared first so every failed return leaves no key behind.
    m_PrivateKey.clear();

    // The stored text goes through the crypto library once so Qt always sees the form it writes.
    std::unique_ptr<BIO, BioDeleter> in(
        checkedAlloc(BIO_new_mem_buf(m_PrivateKeyPem.constData(), static_cast<int>(m_PrivateKeyPem.size()))));
    std::unique_ptr<EVP_PKEY, PkeyDeleter> key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    if (!key) {
        return false;
    }
    std::unique_ptr<BIO, BioDeleter> out(checkedAlloc(BIO_new(BIO_s_mem())));
    if (PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return false;
    }

    const QSsl::KeyAlgorithm algorithm =
        m_Certificate.isNull() ? QSsl::Rsa : m_Certificate.publicKey().algorithm();
    m_PrivateKey = QSslKey(bioContents(out.get()), algorithm, QSsl::Pem, QSsl::PrivateKey);
    return !m_PrivateKey.isNull();
}

QSslConfiguration ClientIdentity::sslConfiguration() const
{
    // Each call returns a fresh copy of Qt's default configuration with this identity set as the
    // local certificate and key.
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(m_Certificate);
    config.setPrivateKey(m_PrivateKey);
    return config;
}
