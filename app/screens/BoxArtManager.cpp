#include "BoxArtManager.h"

#include "NetworkBoxArtLoadTask.h"
#include <base/DataPaths.h>
#include <hosts/NvComputer.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QReadLocker>
#include <QtDebug>

BoxArtManager::BoxArtManager(QObject* parent) : QObject(parent)
{
    m_ThreadPool.setMaxThreadCount(4);
    QDir().mkpath(DataPaths::boxArtCacheDirectory());
    if (QCoreApplication::instance() != nullptr) {
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this,
                &BoxArtManager::handleAboutToQuit);
    }
}

BoxArtManager::~BoxArtManager()
{
    m_ThreadPool.clear();
    m_ThreadPool.waitForDone();
}

void BoxArtManager::handleAboutToQuit()
{
    // A request needs the application's event machinery: none may still run once it is torn down.
    m_ThreadPool.clear();
    m_ThreadPool.waitForDone();
}

void BoxArtManager::waitForFetches()
{
    m_ThreadPool.waitForDone();
}

QString BoxArtManager::hostDirectory(NvComputer* computer)
{
    QString uuid;
    {
        QReadLocker locker(&computer->lock);
        uuid = computer->uuid;
    }
    // The uuid names a directory: only a safe one may (records refuse others, this is the last guard).
    if (!NvComputer::isSafeUniqueId(uuid)) {
        return QString();
    }
    return DataPaths::boxArtCacheDirectory() + QLatin1Char('/') + uuid;
}

QUrl BoxArtManager::loadBoxArt(NvComputer* computer, const NvApp& app, bool fetchIfMissing)
{
    const QString directory = hostDirectory(computer);
    if (directory.isEmpty()) {
        return QUrl(QStringLiteral("qrc:/res/no_app_image.png"));
    }
    QDir().mkpath(directory);
    const QString path = directory + QLatin1Char('/') + QString::number(app.id) + QStringLiteral(".png");

    const QFileInfo file(path);
    if (file.exists() && file.size() > 0) {
        if (QImageReader(path).canRead()) {
            return QUrl::fromLocalFile(path);
        }
        // Not a picture (a damaged cache): fetched again rather than kept for good.
        qWarning() << "Discarding unreadable box art" << path;
        QFile::remove(path);
    }

    // A grid asks for the same picture many times while it is on its way: one fetch per file.
    if (!fetchIfMissing || m_PendingFetches.contains(path)) {
        return QUrl(QStringLiteral("qrc:/res/no_app_image.png"));
    }
    m_PendingFetches.insert(path);
    auto* task = new NetworkBoxArtLoadTask(computer, app, path);
    connect(task, &NetworkBoxArtLoadTask::boxArtFetchCompleted, this,
            &BoxArtManager::handleBoxArtLoadComplete, Qt::QueuedConnection);
    m_ThreadPool.start(task);
    return QUrl(QStringLiteral("qrc:/res/no_app_image.png"));
}

void BoxArtManager::deleteBoxArt(NvComputer* computer)
{
    const QString directory = hostDirectory(computer);
    if (!directory.isEmpty()) {
        QDir(directory).removeRecursively();
    }
}

void BoxArtManager::handleBoxArtLoadComplete(NvComputer* computer, NvApp app, QUrl image, QString path)
{
    m_PendingFetches.remove(path);
    if (!image.isEmpty()) {
        emit boxArtLoadComplete(computer, app, image);
    }
}
