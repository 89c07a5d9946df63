#include "MappingFetcher.h"

#include "GamepadMappings.h"
#include "MappingListParser.h"

#include <base/DataPaths.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QSettings>
#include <QtDebug>

#include <SDL_stdinc.h>

#include <mutex>

namespace {

const char* const kDefaultUrl =
    "https://raw.githubusercontent.com/mdqinc/SDL_GameControllerDB/master/gamecontrollerdb.txt";

} // namespace

MappingFetcher::MappingFetcher(QObject* parent) : QObject(parent), m_Nam(new QNetworkAccessManager(this))
{
    m_Nam->setStrictTransportSecurityEnabled(true);
    m_Nam->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    connect(m_Nam, &QNetworkAccessManager::finished, this, &MappingFetcher::handleMappingListFetched);
}

QUrl MappingFetcher::mappingListUrl()
{
    return QUrl(QSettings().value(kUrlSetting, QString::fromLatin1(kDefaultUrl)).toString().trimmed());
}

void MappingFetcher::startProcessDownloadOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        QCoreApplication* app = QCoreApplication::instance();
        if (app == nullptr) {
            return;
        }
        // The fetcher needs a thread with an event loop that outlives the caller's; it lives as long
        // as the application object.
        QMetaObject::invokeMethod(app, [app] { (new MappingFetcher(app))->startMappingDownload(); });
    });
}

void MappingFetcher::startMappingDownload()
{
    if (m_Nam == nullptr) {
        return;
    }

    const QUrl url = mappingListUrl();
    if (url.isEmpty()) {
        // An empty address turns the download off.
        qInfo().noquote() << "Gamepad mapping download is turned off";
        m_Nam->deleteLater();
        m_Nam = nullptr;
        emit downloadFinished();
        return;
    }
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, true);

    const QFileInfo cached = DataPaths::cacheFileInfo(QString::fromLatin1(GamepadMappings::kMappingFileName));
    if (cached.exists()) {
        const QDateTime modified = cached.lastModified().toUTC();
        if (cached.size() > 0 && modified <= QDateTime::currentDateTimeUtc()) {
            request.setHeader(QNetworkRequest::IfModifiedSinceHeader, modified);
        } else {
            // An empty or future-dated copy would make the host answer "not modified" for good.
            DataPaths::deleteCacheFile(QString::fromLatin1(GamepadMappings::kMappingFileName));
        }
    }
    // A list that never ends, or arrives too slowly, is given up while it arrives.
    request.setTransferTimeout(kTransferTimeoutMs);
    QNetworkReply* reply = m_Nam->get(request);
    // The network thread stops reading once one byte past the limit is held, however late this
    // thread gets to the progress report below.
    reply->setReadBufferSize(kMaxListSize + 1);
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
        if (received > kMaxListSize && reply->isRunning()) {
            qWarning().noquote() << "Downloaded gamepad mappings are too large: more than" << kMaxListSize
                                 << "bytes";
            reply->abort();
        }
    });
}

void MappingFetcher::handleMappingListFetched(QNetworkReply* reply)
{
    reply->deleteLater();
    m_Nam->deleteLater();
    m_Nam = nullptr;

    if (reply->error() != QNetworkReply::NoError) {
        qWarning().noquote() << "Failed to download updated gamepad mappings:"
                             << QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(reply->error());
        emit downloadFinished();
        return;
    }

    if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 304) {
        qInfo().noquote() << "Gamepad mappings are up to date";
        emit downloadFinished();
        return;
    }

    if (reply->bytesAvailable() > kMaxListSize) {
        qWarning().noquote() << "Downloaded gamepad mappings are too large:" << reply->bytesAvailable()
                             << "bytes";
        emit downloadFinished();
        return;
    }
    const QByteArray body = reply->readAll();
    if (!body.isEmpty()) {
        // A body that is no mapping list (an error page from a proxy, a cut-off transfer) must not
        // replace a good copy.
        const MappingListParser::Result parsed =
            MappingListParser::parse(body.constData(), static_cast<size_t>(body.size()), SDL_GetPlatform());
        if (parsed.rejectedLines > 0 || parsed.mappings.size() + parsed.skippedLines == 0) {
            qWarning().nospace() << "Downloaded gamepad mappings are damaged: " << parsed.rejectedLines
                                 << " bad lines, first at line " << parsed.firstRejectedLine << " ("
                                 << parsed.firstRejectReason << ")";
            emit downloadFinished();
            return;
        }

        // Written aside and renamed, so that a registration on another thread never reads half a list.
        const QFileInfo target =
            DataPaths::cacheFileInfo(QString::fromLatin1(GamepadMappings::kMappingFileName));
        QDir().mkpath(target.absolutePath());
        QSaveFile file(target.absoluteFilePath());
        if (!file.open(QIODevice::WriteOnly) || file.write(body) != body.size() || !file.commit()) {
            qWarning().noquote() << "Unable to save downloaded gamepad mappings:" << file.errorString();
            emit downloadFinished();
            return;
        }
    }
    qInfo().noquote() << "Downloaded updated gamepad mappings";
    emit downloadFinished();
}
