#include "NvHTTP.h"

#include "ClientIdentity.h"
#include "NvComputer.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QEventLoop>
#include <QImageReader>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QReadLocker>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QSslError>
#include <QTimer>
#include <QUuid>
#include <QXmlStreamReader>
#include <QtDebug>

#include <algorithm>
#include <stdexcept>

namespace {

// Sent instead of the client's own id to hosts running NVIDIA's software.
const char* const kFixedUniqueId = "4837843190BEFFFC";

// No request may spend longer than this getting its bytes onto the wire.
constexpr int kConnectionTimeoutMs = 5000;

const char* const kTimeoutReason = "timeout_reason";
const char* const kCertificateMismatch = "certificate_mismatch";
const char* const kTlsEstablished = "tls_established";
const char* const kBodyTooLarge = "body_too_large";

// A host's picture is a cover image; an answer larger than this is refused as it arrives.
constexpr qint64 kMaxBoxArtBytes = 8 * 1024 * 1024;
const char* const kTooLarge = "too_large";
// Far above any answer a host gives (an app list of thousands of apps, a box-art image): a body
// beyond it is refused while it arrives instead of being buffered whole.
constexpr qint64 kMaxResponseBytes = 32 * 1024 * 1024;

// The pairing arguments carry the salt and the client's challenges: their URLs are logged without
// the query. (Launch keys are masked by the log sink itself.)
QString loggableUrl(const QUrl& url)
{
    if (url.path() == QLatin1String("/pair")) {
        return url.toString(QUrl::RemoveQuery);
    }
    return url.toString();
}

int parseHttpsPort(const QString& text, uint16_t fallback)
{
    bool ok = false;
    const uint value = text.toUInt(&ok);
    if (!ok || value == 0 || value > 0xFFFF) {
        return fallback;
    }
    return static_cast<int>(value);
}

} // namespace

NvHTTP::NvHTTP(const HostEndpoint& endpoint, uint16_t httpsPort, const QSslCertificate& serverCert,
               bool useRealUniqueId, QNetworkAccessManager* nam)
    : m_ServerCert(serverCert), m_UseRealUniqueId(useRealUniqueId), m_Nam(nam), m_OwnsNam(nam == nullptr)
{
    if (m_OwnsNam) {
        m_Nam = new QNetworkAccessManager(this);
    }
    // Hosts are always reached directly, whatever the system proxy says.
    m_Nam->setProxy(QNetworkProxy::NoProxy);

    m_BaseUrlHttp.setScheme(QStringLiteral("http"));
    m_BaseUrlHttps.setScheme(QStringLiteral("https"));
    setAddress(endpoint);
    setHttpsPort(httpsPort);
}

NvHTTP::NvHTTP(NvComputer* computer, QNetworkAccessManager* nam)
    : NvHTTP(HostEndpoint(), 0, QSslCertificate(), true, nam)
{
    QReadLocker locker(&computer->lock);
    setAddress(computer->activeEndpoint);
    setHttpsPort(computer->activeHttpsPort);
    m_ServerCert = computer->serverCertificate;
    m_UseRealUniqueId = !computer->isNvidiaSoftware;
}

NvHTTP::~NvHTTP() = default;

void NvHTTP::setAddress(const HostEndpoint& endpoint)
{
    m_Address = endpoint;
    m_BaseUrlHttp.setHost(endpoint.address, QUrl::DecodedMode);
    m_BaseUrlHttp.setPort(endpoint.port);
    m_BaseUrlHttps.setHost(endpoint.address, QUrl::DecodedMode);
}

void NvHTTP::setHttpsPort(uint16_t port)
{
    m_BaseUrlHttps.setPort(port);
}

QString NvHTTP::getServerInfo(NvLogLevel logLevel, bool fastFail)
{
    const int timeoutMs = fastFail ? 2000 : 5000;
    QString serverInfo;

    if (!m_ServerCert.isNull() && httpsPort() != 0) {
        try {
            serverInfo = openConnectionToString(m_BaseUrlHttps, QStringLiteral("serverinfo"), QString(),
                                                timeoutMs, logLevel);
            verifyResponseStatus(serverInfo);
            m_LastServerInfoSecure = true;
        } catch (const GfeHttpResponseException& e) {
            if (e.getStatusCode() != 401) {
                throw;
            }
            // The host no longer accepts this client, or shows another certificate: its plain answer
            // still says who it is and that we are not paired.
            serverInfo = openConnectionToString(m_BaseUrlHttp, QStringLiteral("serverinfo"), QString(),
                                                timeoutMs, logLevel);
            verifyResponseStatus(serverInfo);
            m_LastServerInfoSecure = false;
        }
        return serverInfo;
    }

    serverInfo =
        openConnectionToString(m_BaseUrlHttp, QStringLiteral("serverinfo"), QString(), timeoutMs, logLevel);
    verifyResponseStatus(serverInfo);
    m_LastServerInfoSecure = false;
    setHttpsPort(static_cast<uint16_t>(
        parseHttpsPort(getXmlString(serverInfo, QStringLiteral("HttpsPort")), kDefaultHttpsPort)));

    if (!m_ServerCert.isNull()) {
        return getServerInfo(logLevel, fastFail);
    }
    return serverInfo;
}

QVector<NvApp> NvHTTP::getAppList()
{
    const QString xml =
        openConnectionToString(m_BaseUrlHttps, QStringLiteral("applist"), QString(), 5000, NVLL_ERROR);
    verifyResponseStatus(xml);
    return parseAppList(xml);
}

QVector<NvApp> NvHTTP::parseAppList(const QString& xml)
{
    QVector<NvApp> apps;
    QXmlStreamReader reader(xml);

    auto rejectIfIncomplete = [&apps]() {
        if (!apps.isEmpty() && !apps.last().isInitialized()) {
            qWarning() << "Invalid applist XML";
            throw std::runtime_error("Invalid applist XML");
        }
    };

    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement) {
            continue;
        }
        const QStringView name = reader.name();
        if (name == QLatin1String("App")) {
            rejectIfIncomplete();
            apps.append(NvApp());
        } else if (apps.isEmpty()) {
            continue;
        } else if (name == QLatin1String("AppTitle")) {
            QString title = reader.readElementText();
            apps.last().name = title.isNull() ? QStringLiteral("") : title;
        } else if (name == QLatin1String("ID")) {
            apps.last().id = reader.readElementText().toInt();
        } else if (name == QLatin1String("IsHdrSupported")) {
            apps.last().hdrSupported = reader.readElementText() == QLatin1String("1");
        } else if (name == QLatin1String("IsAppCollectorGame")) {
            apps.last().appCollectorGame = reader.readElementText() == QLatin1String("1");
        }
    }

    if (reader.hasError()) {
        qWarning() << "Invalid applist XML:" << reader.errorString();
        throw std::runtime_error("Invalid applist XML");
    }
    // The last app gets the same check as the others: an app without id or name cannot be launched.
    rejectIfIncomplete();
    return apps;
}

QImage NvHTTP::getBoxArt(int appId)
{
    QNetworkReply* reply =
        openConnection(m_BaseUrlHttps, QStringLiteral("appasset"),
                       QStringLiteral("appid=%1&AssetType=2&AssetIdx=0").arg(appId), 5000, NVLL_VERBOSE,
                       kMaxBoxArtBytes);
    const QByteArray body = reply->readAll();
    delete reply;

    QBuffer buffer;
    buffer.setData(body);
    buffer.open(QIODevice::ReadOnly);
    QImageReader imageReader(&buffer);
    QImage image = imageReader.read();
    if (image.isNull()) {
        qWarning() << "Unable to decode box art for app" << appId << ':' << imageReader.errorString();
    }
    return image;
}

QString NvHTTP::buildLaunchArguments(bool isGfe, int appId, const STREAM_SETTINGS* streamConfig, bool sops,
                                     bool localAudio, uint32_t gamepadMask,
                                     bool persistGameControllersOnDisconnect)
{
    // NVIDIA's software refuses frame rates above 60 in the mode; it streams them when asked for 0.
    const STREAM_SETTINGS& config = *streamConfig;
    const int fps = (config.fps > 60 && isGfe) ? 0 : config.fps;

    const unsigned char* iv = config.streamAesIv;
    const auto riKeyId = static_cast<int32_t>((uint32_t(iv[0]) << 24) | (uint32_t(iv[1]) << 16) |
                                              (uint32_t(iv[2]) << 8) | uint32_t(iv[3]));

    const int channelCount = (config.audioLayoutCode >> 8) & 0xFF;
    const int channelMask = (config.audioLayoutCode >> 16) & 0xFFFF;

    QString arguments;
    arguments += QStringLiteral("appid=") + QString::number(appId);
    arguments += QStringLiteral("&mode=%1x%2x%3").arg(config.width).arg(config.height).arg(fps);
    arguments += QStringLiteral("&additionalStates=1&sops=") + QString::number(sops ? 1 : 0);
    arguments += QStringLiteral("&rikey=") +
                 QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(config.streamAesKey),
                                                sizeof(config.streamAesKey))
                                         .toHex());
    arguments += QStringLiteral("&rikeyid=") + QString::number(riKeyId);
    if (config.acceptedFormats & VFMT_MASK_10BIT) {
        arguments += QStringLiteral("&hdrMode=1&clientHdrCapVersion=0&clientHdrCapSupportedFlagsInUint32=0"
                                    "&clientHdrCapMetaDataId=NV_STATIC_METADATA_TYPE_1"
                                    "&clientHdrCapDisplayData=0x0x0x0x0x0x0x0x0x0x0");
    }
    arguments += QStringLiteral("&localAudioPlayMode=") + QString::number(localAudio ? 1 : 0);
    arguments += QStringLiteral("&surroundAudioInfo=") + QString::number((channelMask << 16) + channelCount);
    arguments += QStringLiteral("&remoteControllersBitmap=") + QString::number(gamepadMask);
    arguments += QStringLiteral("&gcmap=") + QString::number(gamepadMask);
    arguments += QStringLiteral("&gcpersist=") + QString::number(persistGameControllersOnDisconnect ? 1 : 0);
    arguments += QString::fromLatin1(launchQuerySuffix());
    return arguments;
}

QString NvHTTP::startApp(const QString& verb, bool isGfe, int appId, const STREAM_SETTINGS* streamConfig,
                         bool sops, bool localAudio, uint32_t gamepadMask,
                         bool persistGameControllersOnDisconnect)
{
    const QString response =
        openConnectionToString(m_BaseUrlHttps, verb,
                               buildLaunchArguments(isGfe, appId, streamConfig, sops, localAudio, gamepadMask,
                                                    persistGameControllersOnDisconnect),
                               120000, NVLL_VERBOSE);
    qInfo() << "Launch response:" << response;
    verifyResponseStatus(response);
    return getXmlString(response, QStringLiteral("sessionUrl0"));
}

void NvHTTP::quitApp()
{
    const QString response =
        openConnectionToString(m_BaseUrlHttps, QStringLiteral("cancel"), QString(), 30000, NVLL_VERBOSE);
    qInfo() << "Quit response:" << response;
    verifyResponseStatus(response);

    // A host that still runs an app after "cancel" was asked by another client; it will not quit it.
    const QString serverInfo = getServerInfo(NVLL_ERROR, false);
    if (getXmlString(serverInfo, QStringLiteral("state")).endsWith(QLatin1String("_SERVER_BUSY")) &&
        getXmlString(serverInfo, QStringLiteral("currentgame")).toUInt() != 0) {
        throw GfeHttpResponseException(599, QString());
    }
}

QString NvHTTP::getXmlString(const QString& xml, const QString& tagName)
{
    QXmlStreamReader reader(xml);
    while (!reader.atEnd()) {
        if (reader.readNext() == QXmlStreamReader::StartElement && reader.name() == tagName) {
            return reader.readElementText(QXmlStreamReader::IncludeChildElements);
        }
    }
    return QString();
}

void NvHTTP::verifyResponseStatus(const QString& xml)
{
    QXmlStreamReader reader(xml);
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement || reader.name() != QLatin1String("root")) {
            continue;
        }

        const QXmlStreamAttributes attributes = reader.attributes();
        bool ok = false;
        int statusCode = attributes.value(QLatin1String("status_code")).toInt(&ok);
        if (!ok) {
            statusCode = 0;
        }
        if (statusCode == 200) {
            return;
        }

        QString statusMessage = attributes.value(QLatin1String("status_message")).toString();
        if (statusCode != 401) {
            qWarning() << "Request failed:" << statusCode << statusMessage;
        }
        if (statusCode == -1 && statusMessage == QLatin1String("Invalid")) {
            // What NVIDIA's software answers when the host has no audio output to capture.
            statusMessage = QCoreApplication::translate(
                "NvHTTP",
                "Missing audio capture device. Reinstalling GeForce Experience should resolve this error.");
            statusCode = 418;
        }
        throw GfeHttpResponseException(statusCode, statusMessage);
    }

    qWarning() << "Host answer has no root element";
    throw GfeHttpResponseException(-1, QStringLiteral("Malformed XML (missing root element)"));
}

QString NvHTTP::openConnectionToString(const QUrl& baseUrl, const QString& command, const QString& arguments,
                                       int timeoutMs, NvLogLevel logLevel)
{
    QNetworkReply* reply = openConnection(baseUrl, command, arguments, timeoutMs, logLevel);
    const QString text = QString::fromUtf8(reply->readAll());
    delete reply;
    return text;
}

QUrl NvHTTP::requestUrl(const QUrl& baseUrl, const QString& command, const QString& arguments) const
{
    QUrl url(baseUrl);
    url.setPath(QLatin1Char('/') + command);

    ClientIdentity* identity = ClientIdentity::sharedInstance();
    QString query = QStringLiteral("uniqueid=") +
                    (m_UseRealUniqueId ? identity->uniqueId() : QString::fromLatin1(kFixedUniqueId)) +
                    QStringLiteral("&uuid=") + QString::fromLatin1(QUuid::createUuid().toRfc4122().toHex());
    if (!arguments.isEmpty()) {
        query += QLatin1Char('&') + arguments;
    }
    url.setQuery(query);
    return url;
}

// Sends the request with the pinned-certificate check and the answer's size limits attached.
QNetworkReply* NvHTTP::startRequest(const QUrl& url, qint64 maxBodyBytes)
{
    ClientIdentity* identity = ClientIdentity::sharedInstance();
    QNetworkRequest request(url);
    request.setSslConfiguration(identity->sslConfiguration());
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    // Hosts misbehave when a connection is reused across requests.
    request.setAttribute(QNetworkRequest::ConnectionCacheExpiryTimeoutSecondsAttribute, 0);
    // A host never redirects; following one would send the query (pairing secrets, launch keys) to
    // wherever it points, or leave a pairing stage waiting on an address that never answers.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);

    QNetworkReply* reply = m_Nam->get(request);
    // The size checks below run on this thread while the network thread reads: a bounded buffer
    // stops that thread reading once one byte past the limit is held, so a busy thread here cannot
    // let an endless answer pile up before it is refused.
    reply->setReadBufferSize((maxBodyBytes > 0 ? std::min(maxBodyBytes, kMaxResponseBytes) : kMaxResponseBytes) + 1);
    const QSslCertificate pinned = m_ServerCert;

    // A host's certificate is self-signed: the only acceptable errors are those about the very
    // certificate pinned at pairing.
    connect(reply, &QNetworkReply::sslErrors, reply, [reply, pinned](const QList<QSslError>& errors) {
        if (pinned.isNull()) {
            return;
        }
        for (const QSslError& error : errors) {
            if (error.certificate() != pinned) {
                return;
            }
        }
        reply->ignoreSslErrors(errors);
    });
    // A certificate that passes the system's checks is still not the host's unless it is the pinned
    // one; abort before the request (and its launch keys) is sent.
    connect(reply, &QNetworkReply::encrypted, reply, [reply, pinned]() {
        if (pinned.isNull() || reply->sslConfiguration().peerCertificate() != pinned) {
            reply->setProperty(kCertificateMismatch, true);
            reply->abort();
            return;
        }
        reply->setProperty(kTlsEstablished, true);
    });

    if (maxBodyBytes > 0) {
        // Refused by its announced length, or once more than the limit has arrived: never held whole.
        auto refuseIfTooLarge = [reply, maxBodyBytes](qint64 received) {
            const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
            if (received > maxBodyBytes || (announced.isValid() && announced.toLongLong() > maxBodyBytes)) {
                if (!reply->property(kBodyTooLarge).toBool()) {
                    reply->setProperty(kBodyTooLarge, true);
                    reply->abort();
                }
            }
        };
        connect(reply, &QNetworkReply::metaDataChanged, reply, [refuseIfTooLarge]() { refuseIfTooLarge(0); });
        connect(reply, &QNetworkReply::downloadProgress, reply,
                [refuseIfTooLarge](qint64 received, qint64) { refuseIfTooLarge(received); });
    }
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64 total) {
        if ((received > kMaxResponseBytes || total > kMaxResponseBytes) && !reply->property(kTooLarge).toBool()) {
            reply->setProperty(kTooLarge, true);
            reply->abort();
        }
    });
    return reply;
}

QNetworkReply* NvHTTP::openConnection(const QUrl& baseUrl, const QString& command, const QString& arguments,
                                      int timeoutMs, NvLogLevel logLevel, qint64 maxBodyBytes)
{
    const QUrl url = requestUrl(baseUrl, command, arguments);
    QNetworkReply* reply = startRequest(url, maxBodyBytes);

    QEventLoop loop;
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (QCoreApplication::instance() != nullptr) {
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, &loop, &QEventLoop::quit);
    }

    QTimer requestTimer;
    requestTimer.setSingleShot(true);
    connect(&requestTimer, &QTimer::timeout, &loop, &QEventLoop::quit);
    if (timeoutMs > 0) {
        requestTimer.start(timeoutMs);
    }

    QTimer connectionTimer;
    connectionTimer.setSingleShot(true);
    connect(reply, &QNetworkReply::requestSent, &connectionTimer, &QTimer::stop);
    connect(&connectionTimer, &QTimer::timeout, reply, [reply, logLevel, &url]() {
        if (reply->isFinished()) {
            return;
        }
        if (logLevel > NVLL_NONE) {
            qWarning() << "Aborting timed out connection for" << loggableUrl(url);
        }
        reply->setProperty(kTimeoutReason, QStringLiteral("connection_timeout"));
        reply->abort();
    });
    connectionTimer.start(kConnectionTimeoutMs);

    if (logLevel >= NVLL_VERBOSE) {
        qInfo() << "Executing request:" << loggableUrl(url);
    }

    if (!reply->isFinished()) {
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    connectionTimer.stop();
    requestTimer.stop();

    if (!reply->isFinished()) {
        if (logLevel > NVLL_NONE) {
            qWarning() << "Aborting timed out request for" << loggableUrl(url);
        }
        reply->abort();
    }

    const QNetworkReply::NetworkError error = reply->error();
    if (error == QNetworkReply::NoError &&
        reply->attribute(QNetworkRequest::RedirectionTargetAttribute).isValid()) {
        if (logLevel > NVLL_NONE) {
            qWarning() << command << "request refused: the host answered with a redirect";
        }
        delete reply;
        throw QtNetworkReplyException(QNetworkReply::InsecureRedirectError, QStringLiteral("Redirect refused"));
    }
    if (error == QNetworkReply::NoError) {
        return reply;
    }

    throwRequestFailure(reply, command, logLevel, maxBodyBytes);
}

// Turns a failed reply into the exception its callers expect, and frees it.
void NvHTTP::throwRequestFailure(QNetworkReply* reply, const QString& command, NvLogLevel logLevel,
                                 qint64 maxBodyBytes)
{
    const QNetworkReply::NetworkError error = reply->error();
    if (logLevel > NVLL_NONE) {
        qWarning() << command << "request failed with error:" << error;
    }
    // Qt's text quotes the whole URL, query and all: the pairing salt, challenges and secret would
    // reach the log and the pairing dialog. Every URL in it loses its query.
    static const QRegularExpression urlQuery(QStringLiteral("(\\b[a-z][a-z0-9+.-]*://[^\\s?]*)\\?\\S*"),
                                             QRegularExpression::CaseInsensitiveOption);
    const QString errorText = reply->errorString().replace(urlQuery, QStringLiteral("\\1"));
    if (reply->property(kBodyTooLarge).toBool()) {
        const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
        qWarning() << command << "answer refused: larger than" << maxBodyBytes << "bytes (announced"
                   << (announced.isValid() ? announced.toLongLong() : -1) << ")";
        delete reply;
        throw QtNetworkReplyException(QNetworkReply::UnknownContentError, QStringLiteral("Answer too large"));
    }
    const bool certificateMismatch = reply->property(kCertificateMismatch).toBool();
    const bool tooLarge = reply->property(kTooLarge).toBool();
    const bool connectionTimeout =
        reply->property(kTimeoutReason).toString() == QLatin1String("connection_timeout");
    // Under TLS 1.3 the client's side of the handshake is over before the host checks the client
    // certificate, so a host that refuses it (it dropped the pairing) answers with an alert and a
    // closed connection instead of a failed handshake. It is the same refusal.
    const bool refusedAfterHandshake =
        reply->property(kTlsEstablished).toBool() &&
        reply->sslConfiguration().sessionProtocol() == QSsl::TlsV1_3 &&
        !reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid() &&
        (error == QNetworkReply::RemoteHostClosedError || error == QNetworkReply::UnknownNetworkError);
    delete reply;

    if (error == QNetworkReply::SslHandshakeFailedError || certificateMismatch || refusedAfterHandshake) {
        throw GfeHttpResponseException(401, QStringLiteral("Server certificate mismatch"));
    }
    if (tooLarge) {
        qWarning() << command << "response refused: larger than" << kMaxResponseBytes << "bytes";
        throw QtNetworkReplyException(QNetworkReply::ProtocolFailure, QStringLiteral("Response too large"));
    }
    if (error == QNetworkReply::OperationCanceledError) {
        throw QtNetworkReplyException(QNetworkReply::TimeoutError,
                                      connectionTimeout ? QStringLiteral("Connection timed out")
                                                        : QStringLiteral("Request timed out"));
    }
    throw QtNetworkReplyException(error, errorText);
}
