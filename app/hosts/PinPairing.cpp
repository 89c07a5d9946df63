/*
 * Runs the client side of PIN pairing with a host and turns its outcome into a message for the
 * user. pairComputer reads the host's version and certificate from the record, then builds a
 * PinPairing, whose constructor loads the client's certificate and private key and an NvHTTP for
 * the record. pair then runs five request stages in order, each depending on values from the one
 * before: it derives an AES key from a random salt and the PIN, trades encrypted challenges,
 * checks the host's signature and answer, and proves the client's identity. Success writes the
 * host's certificate back into the record as the pinned one and marks it paired; once stage 1 is
 * past, most failures send a best-effort unpair.
 */
#include "PinPairing.h"

#include "ClientIdentity.h"
#include "NvComputer.h"

#include <QRandomGenerator>
#include <QReadLocker>
#include <QWriteLocker>
#include <QtDebug>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <memory>
#include <new>
#include <stdexcept>

namespace {

// pairStage puts this in front of the arguments of every pair stage; unpair requests do not get
// it.
const QString kStagePrefix = QStringLiteral("devicename=fmqy&updateState=1&");

struct BioDeleter
{
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct CipherCtxDeleter
{
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct MdCtxDeleter
{
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct X509Deleter
{
    void operator()(X509* cert) const { X509_free(cert); }
};
struct PkeyDeleter
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// Failure of the OpenSSL generator is raised as std::bad_alloc, which pairComputer does not catch,
// so it leaves pairComputer.
QByteArray randomBytes(int count)
{
    QByteArray bytes(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), count) != 1) {
        throw std::bad_alloc();
    }
    return bytes;
}

QByteArray digest(const EVP_MD* md, const QByteArray& data)
{
    // The buffer starts at the algorithm's full size (32 bytes for SHA-256, 20 for SHA-1) and is
    // cut to the length EVP_Digest reports.
    QByteArray out(EVP_MD_get_size(md), '\0');
    unsigned int length = 0;
    if (EVP_Digest(data.constData(), static_cast<size_t>(data.size()),
                   reinterpret_cast<unsigned char*>(out.data()), &length, md, nullptr) != 1) {
        throw std::bad_alloc();
    }
    out.resize(static_cast<qsizetype>(length));
    return out;
}

// AES-128-ECB without padding: every value of the exchange is a whole number of blocks. Input that is
// not is cut to whole blocks; an absent key gives an empty result.
QByteArray aesEcb(const QByteArray& key, const QByteArray& input, bool encrypt)
{
    // For example, 40 input bytes give 32 usable ones; fewer than 16 give 0 and an empty result.
    const qsizetype usable = input.size() - input.size() % 16;
    if (key.size() != 16 || usable == 0) {
        return QByteArray();
    }
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) {
        throw std::bad_alloc();
    }
    // One spare block leaves room for EVP_CipherFinal_ex, which adds nothing here because padding
    // is off.
    QByteArray output(usable + 16, '\0');
    int outLength = 0;
    int finalLength = 0;
    auto* out = reinterpret_cast<unsigned char*>(output.data());
    const auto* keyBytes = reinterpret_cast<const unsigned char*>(key.constData());
    const bool ok =
        EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, keyBytes, nullptr, encrypt ? 1 : 0) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
        EVP_CipherUpdate(ctx.get(), out, &outLength,
                         reinterpret_cast<const unsigned char*>(input.constData()),
                         static_cast<int>(usable)) == 1 &&
        EVP_CipherFinal_ex(ctx.get(), out + outLength, &finalLength) == 1;
    if (!ok) {
        return QByteArray();
    }
    output.resize(outLength + finalLength);
    return output;
}

// The raw bytes of the signature the issuer made over the certificate.
QByteArray certificateSignature(const X509* cert)
{
    // Used twice in pair: over the client's certificate in the stage 3 hash, and over the host's
    // certificate when checking the host's answer.
    const ASN1_BIT_STRING* signature = nullptr;
    X509_get0_signature(&signature, nullptr, cert);
    if (signature == nullptr) {
        return QByteArray();
    }
    return QByteArray(reinterpret_cast<const char*>(ASN1_STRING_get0_data(signature)),
                      ASN1_STRING_length(signature));
}

QByteArray signSha256(EVP_PKEY* key, const QByteArray& data)
{
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx) {
        throw std::bad_alloc();
    }
    size_t length = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(data.constData());
    // The first EVP_DigestSign call with a null buffer only reports an upper bound on the length;
    // the second writes the signature, and the final resize keeps the length it actually produced.
    if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &length, in, static_cast<size_t>(data.size())) != 1) {
        throw std::runtime_error("Unable to sign pairing secret");
    }
    QByteArray signature(static_cast<qsizetype>(length), '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, in,
                       static_cast<size_t>(data.size())) != 1) {
        throw std::runtime_error("Unable to sign pairing secret");
    }
    signature.resize(static_cast<qsizetype>(length));
    return signature;
}

bool verifySha256(X509* cert, const QByteArray& data, const QByteArray& signature)
{
    // The key is borrowed from the certificate and is not freed here; the certificate must outlive
    // this call.
    EVP_PKEY* key = X509_get0_pubkey(cert);
    if (key == nullptr) {
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx) {
        throw std::bad_alloc();
    }
    return EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
           EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                            static_cast<size_t>(signature.size()),
                            reinterpret_cast<const unsigned char*>(data.constData()),
                            static_cast<size_t>(data.size())) == 1;
}

X509* parseCertificate(const QByteArray& pem)
{
    // The BIO is freed on return; the X509 is returned owned by the caller, or null when the PEM
    // can't be read.
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size())));
    if (!bio) {
        throw std::bad_alloc();
    }
    return PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
}

QString hex(const QByteArray& bytes)
{
    // Lower-case hex, two characters per byte, as every binary value in the pairing arguments is
    // sent.
    return QString::fromLatin1(bytes.toHex());
}

} // namespace

// The NvHTTP member is built from the record first, so it takes the record's current endpoint,
// ports and pinned certificate.
PinPairing::PinPairing(NvComputer* computer, QNetworkAccessManager* nam) : m_Http(computer, nam)
{
    ClientIdentity* identity = ClientIdentity::sharedInstance();

    m_Cert = parseCertificate(identity->certificatePem());
    if (m_Cert == nullptr) {
        throw std::runtime_error("Unable to load certificate");
    }

    const QByteArray keyPem = identity->privateKeyPem();
    std::unique_ptr<BIO, BioDeleter> bio(
        BIO_new_mem_buf(keyPem.constData(), static_cast<int>(keyPem.size())));
    if (bio) {
        m_PrivateKey = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    }
    if (m_PrivateKey == nullptr) {
        // A constructor that throws never runs the destructor, so the certificate loaded above has
        // to be freed here.
        X509_free(m_Cert);
        throw std::runtime_error("Unable to load private key");
    }
}

PinPairing::~PinPairing()
{
    X509_free(m_Cert);
    EVP_PKEY_free(m_PrivateKey);
}

int PinPairing::serverMajorVersion(const QString& appVersion)
{
    return appVersion.section(QLatin1Char('.'), 0, 0).toInt();
}

QString PinPairing::sendPairRequest(bool overHttps, const QString& arguments, int timeoutMs)
{
    return m_Http.openConnectionToString(overHttps ? m_Http.httpsBaseUrl() : m_Http.httpBaseUrl(),
                                         QStringLiteral("pair"), arguments, timeoutMs);
}

QString PinPairing::pairStage(bool overHttps, const QString& arguments, int timeoutMs)
{
    // verifyResponseStatus throws GfeHttpResponseException unless the status is 200; pair still
    // checks the "paired" element of each answer itself.
    const QString answer = sendPairRequest(overHttps, kStagePrefix + arguments, timeoutMs);
    NvHTTP::verifyResponseStatus(answer);
    return answer;
}

void PinPairing::unpair()
{
    // Best effort: the host forgets the half-finished pairing on its own if this fails too.
    try {
        // Goes over plain HTTP with a 5 second limit and no stage prefix; the answer is ignored.
        m_Http.openConnectionToString(m_Http.httpBaseUrl(), QStringLiteral("unpair"), QString(), 5000);
    } catch (const std::exception&) {
    }
}

PinPairing::PairingResult PinPairing::pair(const QString& appVersion, const QString& pin,
                                           QSslCertificate& serverCert)
{
    const int generation = serverMajorVersion(appVersion);
    qInfo() << "Pairing with server generation:" << generation;

    // Generation 7 and up uses SHA-256; anything older, including an unreadable version, uses
    // SHA-1.
    const EVP_MD* hashAlgorithm = generation >= 7 ? EVP_sha256() : EVP_sha1();
    const qsizetype hashLength = generation >= 7 ? 32 : 20;
    // A challenge response holds the host's hash followed by its 16-byte challenge: 32 + 16 = 48
    // with SHA-256, 20 + 16 = 36 with SHA-1.
    const qsizetype minimumChallengeResponse = generation >= 7 ? 48 : 36;

    const QByteArray salt = randomBytes(16);
    // The AES key is the first 16 bytes of the hash over salt and PIN, so the host can only form
    // the same key if it got the same PIN.
    const QByteArray aesKey = digest(hashAlgorithm, salt + pin.toUtf8()).left(16);

    // Stage 1: no time-out, the host waits for the user to type the PIN.
    const QString getCert =
        pairStage(false,
                  QStringLiteral("phrase=getservercert&salt=") + hex(salt) + QStringLiteral("&clientcert=") +
                      hex(ClientIdentity::sharedInstance()->certificatePem()),
                  0);
    if (NvHTTP::getXmlString(getCert, QStringLiteral("paired")) != QLatin1String("1")) {
        qCritical() << "Failed pairing at stage #1";
        return PR_FAILED;
    }

    const QByteArray plainCertPem =
        QByteArray::fromHex(NvHTTP::getXmlString(getCert, QStringLiteral("plaincert")).toLatin1());
    // An empty certificate here, after the host answered paired=1, is reported to the user as a
    // pairing already in progress.
    if (plainCertPem.isEmpty()) {
        qCritical() << "Server likely already pairing";
        unpair();
        return PR_ALREADY_IN_PROGRESS;
    }
    std::unique_ptr<X509, X509Deleter> hostCert(parseCertificate(plainCertPem));
    const QSslCertificate hostSslCert(plainCertPem, QSsl::Pem);
    if (!hostCert || hostSslCert.isNull()) {
        qCritical() << "Failed to parse plaincert";
        unpair();
        return PR_FAILED;
    }
    // Stage 5 goes over HTTPS to exactly this certificate.
    m_Http.setServerCert(hostSslCert);

    // Stage 2
    const QByteArray randomChallenge = randomBytes(16);
    const QString challengeAnswer = pairStage(
        false, QStringLiteral("clientchallenge=") + hex(aesEcb(aesKey, randomChallenge, true)), 5000);
    if (NvHTTP::getXmlString(challengeAnswer, QStringLiteral("paired")) != QLatin1String("1")) {
        qCritical() << "Failed pairing at stage #2";
        unpair();
        return PR_FAILED;
    }

    const QByteArray challengeResponse =
        aesEcb(aesKey,
               QByteArray::fromHex(
                   NvHTTP::getXmlString(challengeAnswer, QStringLiteral("challengeresponse")).toLatin1()),
               false);
    if (challengeResponse.size() < minimumChallengeResponse) {
        qCritical() << "Invalid challengeresponse at stage #2";
        unpair();
        return PR_FAILED;
    }
    const QByteArray serverResponse = challengeResponse.left(hashLength);
    // For example, with SHA-256 the first 32 bytes are the host's hash and bytes 32 to 47 its
    // challenge.
    const QByteArray serverChallenge = challengeResponse.mid(hashLength, 16);

    // Stage 3
    const QByteArray clientSecret = randomBytes(16);
    QByteArray challengeResponseHash =
        digest(hashAlgorithm, serverChallenge + certificateSignature(m_Cert) + clientSecret);
    // A SHA-1 hash of 20 bytes is padded with zeros to 32, two whole AES blocks; a SHA-256 hash is
    // already 32.
    challengeResponseHash.resize(32, '\0');
    const QString secretAnswer = pairStage(
        false, QStringLiteral("serverchallengeresp=") + hex(aesEcb(aesKey, challengeResponseHash, true)),
        5000);
    if (NvHTTP::getXmlString(secretAnswer, QStringLiteral("paired")) != QLatin1String("1")) {
        qCritical() << "Failed pairing at stage #3";
        unpair();
        return PR_FAILED;
    }

    const QByteArray pairingSecret =
        QByteArray::fromHex(NvHTTP::getXmlString(secretAnswer, QStringLiteral("pairingsecret")).toLatin1());
    // More than 16 bytes are required so that a signature follows the 16-byte secret.
    if (pairingSecret.size() <= 16) {
        qCritical() << "Invalid pairingsecret at stage #3";
        unpair();
        return PR_FAILED;
    }
    const QByteArray serverSecret = pairingSecret.left(16);
    const QByteArray serverSignature = pairingSecret.mid(16);

    // The signature over the host's secret must verify against the certificate received in stage
    // 1.
    if (!verifySha256(hostCert.get(), serverSecret, serverSignature)) {
        qCritical() << "MITM detected";
        unpair();
        return PR_FAILED;
    }

    const QByteArray expectedResponse =
        digest(hashAlgorithm, randomChallenge + certificateSignature(hostCert.get()) + serverSecret);
    if (expectedResponse != serverResponse) {
        qCritical() << "Incorrect PIN";
        unpair();
        return PR_PIN_WRONG;
    }

    // Stage 4
    const QByteArray clientPairingSecret = clientSecret + signSha256(m_PrivateKey, clientSecret);
    const QString clientSecretAnswer =
        pairStage(false, QStringLiteral("clientpairingsecret=") + hex(clientPairingSecret), 5000);
    if (NvHTTP::getXmlString(clientSecretAnswer, QStringLiteral("paired")) != QLatin1String("1")) {
        qCritical() << "Failed pairing at stage #4";
        unpair();
        return PR_FAILED;
    }

    // Stage 5: both certificates, over HTTPS.
    const QString pairChallenge = pairStage(true, QStringLiteral("phrase=pairchallenge"), 5000);
    if (NvHTTP::getXmlString(pairChallenge, QStringLiteral("paired")) != QLatin1String("1")) {
        qCritical() << "Failed pairing at stage #5";
        unpair();
        return PR_FAILED;
    }

    // The caller's certificate is replaced only on success; every other result leaves it as it
    // was.
    serverCert = hostSslCert;
    return PR_PAIRED;
}

QString PinPairing::pairComputer(NvComputer* computer, const QString& pin)
{
    QString appVersion;
    QSslCertificate serverCert;
    {
        // The lock is released before pairing starts, since stage 1 may wait for the user with no
        // time limit.
        QReadLocker locker(&computer->lock);
        appVersion = computer->hostAppVersion;
        serverCert = computer->serverCertificate;
    }

    try {
        PinPairing pairing(computer);
        switch (pairing.pair(appVersion, pin, serverCert)) {
        case PR_PAIRED: {
            // The host counts the client as paired from now on; the grid must not offer to pair again
            // while the next poll is still on its way.
            QWriteLocker locker(&computer->lock);
            // Storing the certificate makes it the pinned one for later HTTPS requests built from
            // this record.
            computer->serverCertificate = serverCert;
            computer->pairingState = NvComputer::PS_PAIRED;
            return QString();
        }
        case PR_PIN_WRONG:
            return tr("The PIN from the PC didn't match. Please try again.");
        case PR_FAILED: {
            QReadLocker locker(&computer->lock);
            // A non-zero running game id on the record turns a plain failure into the more
            // specific message.
            if (computer->runningGameId != 0) {
                return tr(
                    "You cannot pair while a previous session is still running on the host PC. Quit any "
                    "running games or reboot the host PC, then try pairing again.");
            }
            return tr("Pairing failed. Please try again.");
        }
        case PR_ALREADY_IN_PROGRESS:
            return tr("Another pairing attempt is already in progress.");
        }
    } catch (const GfeHttpResponseException& e) {
        // Both exception types are caught before std::runtime_error; std::bad_alloc is not caught
        // here at all.
        return tr("GeForce Experience returned error: %1").arg(e.toQString());
    } catch (const QtNetworkReplyException& e) {
        return e.toQString();
    } catch (const std::runtime_error& e) {
        qCritical() << "Pairing failed:" << e.what();
    }
    return tr("Pairing failed. Please try again.");
}

QString PinPairing::generatePinString()
{
    const quint64 draw = QRandomGenerator::system()->generate();
    // generate returns 32 bits, so (draw × 10000) >> 32 lies in 0 to 9999: a draw of 2^31 gives
    // 5000. "%04u" pads, so 42 becomes "0042".
    return QString::asprintf("%04u", static_cast<unsigned>((draw * 10000) >> 32));
}
