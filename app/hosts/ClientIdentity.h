#pragma once

#include <QByteArray>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QString>

// The client's unique id, RSA key and self-signed certificate, kept in the settings store so every
// pairing survives restarts. The shared instance is created on the main thread during start-up
// before any other thread uses it; after that it is immutable and any thread may read it.
class ClientIdentity
{
public:
    // Created on first call, never destroyed.
    static ClientIdentity* sharedInstance();

    // Loads the identity from the default settings store, generating and storing whatever is missing
    // or unreadable. Parses the certificate and key at once, so readers never fill caches later.
    ClientIdentity();
    ClientIdentity(const ClientIdentity&) = delete;
    ClientIdentity& operator=(const ClientIdentity&) = delete;

    QString uniqueId() const { return m_UniqueId; }
    QByteArray certificatePem() const { return m_CertificatePem; }
    QByteArray privateKeyPem() const { return m_PrivateKeyPem; }

    QSslCertificate certificate() const { return m_Certificate; }
    QSslKey privateKey() const { return m_PrivateKey; }
    // The platform's default TLS configuration carrying this certificate and key.
    QSslConfiguration sslConfiguration() const;

private:
    void generate();
    bool parseCertificate();
    bool parsePrivateKey();

    QByteArray m_CertificatePem;
    QByteArray m_PrivateKeyPem;
    QString m_UniqueId;
    QSslCertificate m_Certificate;
    QSslKey m_PrivateKey;
};
