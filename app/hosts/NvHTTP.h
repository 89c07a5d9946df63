#pragma once

#include "GfeHttpResponseException.h"
#include "HostEndpoint.h"
#include "NvApp.h"
#include "QtNetworkReplyException.h"
#include "StreamProtocol.h"

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QSslCertificate>
#include <QString>
#include <QUrl>
#include <QVector>

#include <cstdint>

class NvComputer;
class QNetworkAccessManager;
class QNetworkReply;

// The client of a host's HTTP/HTTPS control API. Requests are synchronous: the calling thread waits in
// a local event loop, so it needs an event dispatcher and must not be the GUI thread. One object per
// task or thread; not shared.
class NvHTTP : public QObject
{
    Q_OBJECT

public:
    enum NvLogLevel
    {
        NVLL_NONE = 0,
        NVLL_ERROR = 1,
        NVLL_VERBOSE = 2
    };

    static constexpr uint16_t kDefaultHttpPort = 47989;
    static constexpr uint16_t kDefaultHttpsPort = 47984;

    NvHTTP(const HostEndpoint& endpoint, uint16_t httpsPort, const QSslCertificate& serverCert,
           bool useRealUniqueId, QNetworkAccessManager* nam = nullptr);
    // Uses the record's active endpoint, HTTPS port and pinned certificate (read under its lock).
    explicit NvHTTP(NvComputer* computer, QNetworkAccessManager* nam = nullptr);
    ~NvHTTP() override;

    // The server-information XML. Throws GfeHttpResponseException or QtNetworkReplyException.
    QString getServerInfo(NvLogLevel logLevel, bool fastFail = false);
    // True when the last answer of getServerInfo came over HTTPS with the pinned certificate. Only
    // such an answer may mark a host paired.
    bool lastServerInfoWasSecure() const { return m_LastServerInfoSecure; }

    QVector<NvApp> getAppList();
    // Null image when the body is no decodable picture; transport failures throw.
    QImage getBoxArt(int appId);
    // Launches ("launch") or resumes ("resume") and returns the RTSP session URL.
    QString startApp(const QString& verb, bool isGfe, int appId, const STREAM_SETTINGS* streamConfig,
                     bool sops, bool localAudio, uint32_t gamepadMask,
                     bool persistGameControllersOnDisconnect);
    void quitApp();

    // The whole answer of one command as text. The pairing exchange uses this directly.
    QString openConnectionToString(const QUrl& baseUrl, const QString& command, const QString& arguments,
                                   int timeoutMs, NvLogLevel logLevel = NVLL_VERBOSE);

    void setAddress(const HostEndpoint& endpoint);
    HostEndpoint address() const { return m_Address; }
    void setHttpsPort(uint16_t port);
    uint16_t httpPort() const { return m_Address.port; }
    uint16_t httpsPort() const { return static_cast<uint16_t>(m_BaseUrlHttps.port(0)); }
    void setServerCert(const QSslCertificate& serverCert) { m_ServerCert = serverCert; }
    QSslCertificate serverCert() const { return m_ServerCert; }
    void setUseRealUniqueId(bool useRealUniqueId) { m_UseRealUniqueId = useRealUniqueId; }
    QUrl httpBaseUrl() const { return m_BaseUrlHttp; }
    QUrl httpsBaseUrl() const { return m_BaseUrlHttps; }

    // Text of the first element with exactly this tag name; empty when absent or unreadable.
    static QString getXmlString(const QString& xml, const QString& tagName);
    // Throws GfeHttpResponseException unless the root element reports status 200.
    static void verifyResponseStatus(const QString& xml);
    // Parses an "applist" answer whose status has been checked. Throws std::runtime_error.
    static QVector<NvApp> parseAppList(const QString& xml);
    // The argument string of a launch or resume request, parts in the order hosts expect.
    static QString buildLaunchArguments(bool isGfe, int appId, const STREAM_SETTINGS* streamConfig, bool sops,
                                        bool localAudio, uint32_t gamepadMask,
                                        bool persistGameControllersOnDisconnect);

private:
    // maxBodyBytes > 0 refuses a larger answer (QtNetworkReplyException) without reading it whole.
    // openConnection's parts.
    QUrl requestUrl(const QUrl& baseUrl, const QString& command, const QString& arguments) const;
    QNetworkReply* startRequest(const QUrl& url, qint64 maxBodyBytes);
    [[noreturn]] static void throwRequestFailure(QNetworkReply* reply, const QString& command,
                                                 NvLogLevel logLevel, qint64 maxBodyBytes);
    QNetworkReply* openConnection(const QUrl& baseUrl, const QString& command, const QString& arguments,
                                  int timeoutMs, NvLogLevel logLevel, qint64 maxBodyBytes = 0);

    HostEndpoint m_Address;
    QUrl m_BaseUrlHttp;
    QUrl m_BaseUrlHttps;
    QSslCertificate m_ServerCert;
    bool m_UseRealUniqueId;
    bool m_LastServerInfoSecure = false;
    QNetworkAccessManager* m_Nam;
    bool m_OwnsNam;
};
