// What the program's log shows of a pairing and a launch: the launch keys masked by the log sink,
// and nothing of the pairing's PIN, salt or challenges.

#include "HostSim.h"

#include <base/LogSink.h>
#include <hosts/ClientIdentity.h>
#include <hosts/NvComputer.h>
#include <hosts/NvHTTP.h>
#include <hosts/PinPairing.h>

#include <QFile>
#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(LaunchLogTest, LaunchKeysAreMaskedAndPairingSecretsNeverLogged)
{
    ensureTestApplication();
    ClientIdentity::sharedInstance();

    QTemporaryFile logFile;
    ASSERT_TRUE(logFile.open());
    // The sink writes to this temporary file, and the handlers route the program's log messages
    // into it, so the file shows what the program's own log would hold.
    LogSink::attachFile(logFile.handle());
    LogSink::start();
    LogSink::installHandlers();

    HostSim sim({QStringLiteral("--pin"), QStringLiteral("7305")});
    ASSERT_TRUE(sim.isRunning());
    NvHTTP http(HostEndpoint(QStringLiteral("127.0.0.1"), sim.httpPort()), 0, QSslCertificate(), true);
    NvComputer computer(http, http.getServerInfo(NvHTTP::NVLL_VERBOSE));
    // A null result means pairing succeeded; the helper was started with the same PIN.
    ASSERT_TRUE(PinPairing::pairComputer(&computer, QStringLiteral("7305")).isNull());

    STREAM_SETTINGS config{};
    config.width = 1280;
    config.height = 720;
    config.fps = 60;
    config.audioLayoutCode = 0x302CA;
    config.acceptedFormats = VFMT_H264;
    for (int i = 0; i < 16; i++) {
        // Key bytes 0xA0 to 0xAF, whose hex text a0a1 to af is what the host must receive and the
        // program's log must not show.
        config.streamAesKey[i] = static_cast<unsigned char>(0xA0 + i);
    }
    const unsigned char iv[4] = {0x80, 0x00, 0x00, 0x01};
    // The IV bytes 80 00 00 01, read as a big-endian signed 32-bit number, give -2147483647, the
    // rikeyid value the host log is checked for.
    memcpy(config.streamAesIv, iv, sizeof(iv));
    NvHTTP paired(&computer);
    paired.getServerInfo(NvHTTP::NVLL_VERBOSE);
    paired.startApp(QStringLiteral("launch"), false, 1001, &config, false, false, 1, false);

    // Handlers are restored and the sink drained before reading, so every queued line has reached
    // the file.
    LogSink::restoreHandlers();
    LogSink::drain();
    QFile reader(logFile.fileName());
    ASSERT_TRUE(reader.open(QIODevice::ReadOnly));
    const QString log = QString::fromUtf8(reader.readAll());

    // The launch URL is in the log, its keys are not.
    EXPECT_TRUE(log.contains(QStringLiteral("Executing request:"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("/launch?"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("&rikey=REDACTED&rikeyid=REDACTED&"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Launch response:")));
    EXPECT_FALSE(log.contains(QStringLiteral("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf")));
    EXPECT_FALSE(log.contains(QStringLiteral("-2147483647")));
    // The host did get them.
    EXPECT_TRUE(
        sim.log().contains(QStringLiteral("&rikey=a0a1a2a3a4a5a6a7a8a9aaabacadaeaf&rikeyid=-2147483647&")));

    // Pairing requests are logged without their arguments.
    EXPECT_TRUE(log.contains(QStringLiteral("/pair"))) << log.toStdString();
    // Neither the argument names of the pairing requests, the PIN nor a private key block may
    // appear anywhere in the log.
    for (const char* secret : {"salt=", "clientchallenge=", "serverchallengeresp=", "clientpairingsecret=",
                               "7305", "PRIVATE KEY"}) {
        EXPECT_FALSE(log.contains(QString::fromLatin1(secret))) << secret;
    }
}

} // namespace
