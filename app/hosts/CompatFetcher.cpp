#include "CompatFetcher.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSettings>
#include <QtDebug>

#include <algorithm>

namespace {

const char* const kLatestSupportedVersion = "latestsupportedversion-v1";
const char* const kOriginSetting = "compatorigin";
const char* const kDefaultOrigin = "https://vantorell-stream.com";
// The answer is one version number; a body beyond this or a transfer slower than this is given up.
constexpr qint64 kMaxAnswerBytes = 4096;
constexpr int kTransferTimeoutMs = 30000;

// One part of a dotted version; a missing part counts as 0.
bool versionPart(const QStringList& parts, qsizetype index, uint& value)
{
    if (index >= parts.size()) {
        value = 0;
        return true;
    }
    bool ok = false;
    value = parts[index].toUInt(&ok, 10);
    return ok && !parts[index].startsWith(QLatin1Char('+'));
}

} // namespace

CompatFetcher::CompatFetcher(QObject* parent) : QObject(parent), m_Nam(new QNetworkAccessManager(this))
{
    m_Nam->setStrictTransportSecurityEnabled(true);
    m_Nam->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    connect(m_Nam, &QNetworkAccessManager::finished, this, &CompatFetcher::handleCompatInfoFetched);
}

QUrl CompatFetcher::compatibilityUrl()
{
    QUrl url(QSettings().value(kOriginSetting, QString::fromLatin1(kDefaultOrigin)).toString());
    url.setPath(QStringLiteral("/compatibility/v1"));
    return url;
}

void CompatFetcher::start()
{
    if (m_Nam == nullptr) {
        return;
    }
    QNetworkRequest request(compatibilityUrl());
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, true);
    // The answer is one version number: anything long or slow is given up while it arrives.
    request.setTransferTimeout(kTransferTimeoutMs);
    QNetworkReply* reply = m_Nam->get(request);
    // The network thread stops reading once one byte past the limit is held, however late this
    // thread gets to the progress report below.
    reply->setReadBufferSize(kMaxAnswerBytes + 1);
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
        if (received > kMaxAnswerBytes && reply->isRunning()) {
            qWarning() << "Compatibility data is too large: more than" << kMaxAnswerBytes << "bytes";
            reply->abort();
        }
    });
}

void CompatFetcher::handleCompatInfoFetched(QNetworkReply* reply)
{
    reply->deleteLater();
    // One download per fetcher: the access manager goes with the first answer.
    m_Nam->deleteLater();
    m_Nam = nullptr;

    if (reply->error() != QNetworkReply::NoError) {
        qWarning() << "Failed to download latest compatibility data:" << reply->error();
    } else {
        const QString latest = QString::fromUtf8(reply->read(kMaxAnswerBytes)).trimmed();
        QSettings().setValue(kLatestSupportedVersion, latest);
        qInfo() << "Latest supported GFE server:" << latest;
    }
    emit finished();
}

bool CompatFetcher::isServerVersionSupported(const QString& serverVersion)
{
    const QString latest = QSettings().value(kLatestSupportedVersion).toString();
    if (serverVersion.trimmed().isEmpty() || latest.isEmpty()) {
        return true;
    }

    const QStringList host = serverVersion.split(QLatin1Char('.'));
    const QStringList supported = latest.split(QLatin1Char('.'));
    if (host.size() <= 1) {
        qInfo() << "Failed to parse GFE version:" << serverVersion;
        return true;
    }
    if (supported.size() <= 1) {
        qInfo() << "Failed to parse latest supported version:" << latest;
        return true;
    }

    for (qsizetype i = 0; i < std::max(host.size(), supported.size()); i++) {
        uint hostPart = 0;
        uint supportedPart = 0;
        if (!versionPart(host, i, hostPart)) {
            qInfo() << "Failed to parse GFE version:" << serverVersion;
            return true;
        }
        if (!versionPart(supported, i, supportedPart)) {
            qInfo() << "Failed to parse latest supported version:" << latest;
            return true;
        }
        if (hostPart < supportedPart) {
            return true;
        }
        if (hostPart > supportedPart) {
            qWarning().noquote() << "GFE version" << serverVersion
                                 << "is not supported by this version of Vantorell";
            return false;
        }
    }
    return true;
}
