#pragma once

#include "NvHTTP.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QSslCertificate>
#include <QString>

#include <openssl/ossl_typ.h>

class NvComputer;
class QNetworkAccessManager;

// The PIN pairing exchange with one host. Runs on a worker thread (it blocks for as long as the user
// takes to type the PIN on the host); one object per attempt.
class PinPairing
{
    Q_DECLARE_TR_FUNCTIONS(PinPairing)

public:
    enum PairingResult
    {
        PR_PAIRED = 0,
        PR_PIN_WRONG = 1,
        PR_FAILED = 2,
        PR_ALREADY_IN_PROGRESS = 3
    };

    // Throws std::runtime_error "Unable to load certificate" / "Unable to load private key".
    explicit PinPairing(NvComputer* computer, QNetworkAccessManager* nam = nullptr);
    virtual ~PinPairing();
    PinPairing(const PinPairing&) = delete;
    PinPairing& operator=(const PinPairing&) = delete;

    // On PR_PAIRED, serverCert holds the host certificate to pin; otherwise it is left alone.
    // Network and status failures propagate as NvHTTP's exceptions.
    PairingResult pair(const QString& appVersion, const QString& pin, QSslCertificate& serverCert);

    // The pairing task: pairs, pins the certificate in the record on success, and returns the text
    // for the user (null on success).
    static QString pairComputer(NvComputer* computer, const QString& pin);
    // Four decimal digits from the system's cryptographic generator.
    static QString generatePinString();
    // The first dot-separated number of the host's protocol version, 0 when absent.
    static int serverMajorVersion(const QString& appVersion);

protected:
    // One "pair" request (stages 1-4 over HTTP, 5 over HTTPS) and its raw answer; "unpair" with its
    // result ignored. Virtual so the answer handling can be driven without a host.
    virtual QString sendPairRequest(bool overHttps, const QString& arguments, int timeoutMs);
    virtual void unpair();

private:
    QString pairStage(bool overHttps, const QString& arguments, int timeoutMs);

    NvHTTP m_Http;
    X509* m_Cert = nullptr;
    EVP_PKEY* m_PrivateKey = nullptr;
};
