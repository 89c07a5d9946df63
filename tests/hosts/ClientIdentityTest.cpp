// The client identity: generated once into the settings store, reused, replaced when unreadable.

#include "HostSim.h"

#include <hosts/ClientIdentity.h>

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sys/stat.h>

namespace {

QStringList g_Messages;

void captureMessage(QtMsgType, const QMessageLogContext&, const QString& message)
{
    g_Messages << message;
    fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
}

class ClientIdentityTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ensureTestApplication();
        qInstallMessageHandler(captureMessage);
        QSettings settings;
        settings.remove(QStringLiteral("certificate"));
        settings.remove(QStringLiteral("key"));
        settings.remove(QStringLiteral("uniqueid"));
        g_Messages.clear();
    }
    void TearDown() override { qInstallMessageHandler(nullptr); }

    bool logged(const QString& text) const
    {
        for (const QString& message : g_Messages) {
            if (message.contains(text)) {
                return true;
            }
        }
        return false;
    }
};

TEST_F(ClientIdentityTest, GeneratesTheCredentialsOnceAndKeepsThemOwnerOnly)
{
    const ClientIdentity first;
    EXPECT_TRUE(logged(QStringLiteral("No existing credentials found")));
    EXPECT_TRUE(logged(QStringLiteral("Wrote new identity credentials to settings")));
    EXPECT_TRUE(logged(QStringLiteral("Generated new unique ID:")));
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^[1-9a-f][0-9a-f]{0,15}$")).match(first.uniqueId()).hasMatch())
        << first.uniqueId().toStdString();

    // What hosts expect of the certificate.
    const QByteArray pem = first.certificatePem();
    BIO* bio = BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(X509_get_version(cert), 2);
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert)), 0);
    char subject[256];
    X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof(subject));
    EXPECT_STREQ(subject, "/CN=NVIDIA GameStream Client");
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);
    int days = 0;
    int seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert), X509_get0_notAfter(cert)), 1);
    EXPECT_EQ(days * 86400LL + seconds, 630720000LL);
    EXPECT_EQ(X509_get_signature_nid(cert), NID_sha256WithRSAEncryption);
    EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(cert)), 2048);
    X509_free(cert);
    EXPECT_TRUE(first.privateKeyPem().startsWith("-----BEGIN PRIVATE KEY-----"));
    EXPECT_FALSE(first.privateKey().isNull());
    EXPECT_EQ(first.sslConfiguration().localCertificate(), first.certificate());
    EXPECT_EQ(first.sslConfiguration().privateKey(), first.privateKey());

    // The file holding the key is readable by its owner only.
    const QString path = QSettings().fileName();
    struct stat info = {};
    ASSERT_EQ(stat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The next start reuses everything, and an earlier writer's loose file mode is tightened.
    chmod(QFile::encodeName(path).constData(), 0644);
    g_Messages.clear();
    const ClientIdentity second;
    EXPECT_EQ(second.certificatePem(), first.certificatePem());
    EXPECT_EQ(second.privateKeyPem(), first.privateKeyPem());
    EXPECT_EQ(second.uniqueId(), first.uniqueId());
    EXPECT_TRUE(logged(QStringLiteral("Loaded unique ID from settings:")));
    EXPECT_FALSE(logged(QStringLiteral("Wrote new identity credentials")));
    ASSERT_EQ(stat(QFile::encodeName(path).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Nothing logged the key.
    for (const QString& message : g_Messages) {
        EXPECT_FALSE(message.contains(QStringLiteral("PRIVATE KEY")));
    }
}

TEST_F(ClientIdentityTest, MissingOrUnreadableCredentialsAreReplacedButTheIdStays)
{
    const ClientIdentity original;
    QSettings().setValue(QStringLiteral("uniqueid"), QStringLiteral("abc"));

    struct Case
    {
        const char* name;
        const char* key;
        QByteArray value; // empty: remove the key
        const char* expectedLog;
    };
    const Case cases[] = {
        {"certificate without key", "key", QByteArray(), "No existing credentials found"},
        {"unreadable certificate", "certificate", "-----BEGIN CERTIFICATE-----\nnot base64\n",
         "Certificate is unreadable"},
        {"unreadable key", "key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
         "Private key is unreadable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ClientIdentity before;
        {
            QSettings settings;
            if (c.value.isEmpty()) {
                settings.remove(QString::fromLatin1(c.key));
            } else {
                settings.setValue(QString::fromLatin1(c.key), c.value);
            }
        }
        g_Messages.clear();
        const ClientIdentity after;
        EXPECT_TRUE(logged(QString::fromLatin1(c.expectedLog)));
        EXPECT_NE(after.certificatePem(), before.certificatePem()) << "both are generated afresh";
        EXPECT_NE(after.privateKeyPem(), before.privateKeyPem());
        EXPECT_FALSE(after.privateKey().isNull());
        EXPECT_EQ(after.uniqueId(), QStringLiteral("abc")) << "a stored id is never regenerated";
    }
}

} // namespace
