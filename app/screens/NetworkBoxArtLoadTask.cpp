#include "NetworkBoxArtLoadTask.h"

#include <hosts/NvComputer.h>
#include <hosts/NvHTTP.h>

#include <QFile>
#include <QSaveFile>
#include <QImage>
#include <QtDebug>

#include <exception>

NetworkBoxArtLoadTask::NetworkBoxArtLoadTask(NvComputer* computer, const NvApp& app, const QString& filePath)
    : m_Computer(computer), m_App(app), m_FilePath(filePath)
{
}

QUrl NetworkBoxArtLoadTask::fetch()
{
    QImage image;
    try {
        NvHTTP http(m_Computer);
        image = http.getBoxArt(m_App.id);
    } catch (const std::exception&) {
        return QUrl();
    }
    if (image.isNull()) {
        return QUrl();
    }
    // Written to a temporary file and renamed into place, so a reader never sees half a picture and
    // a failed or concurrent write never leaves a broken one behind.
    QSaveFile file(m_FilePath);
    if (!file.open(QIODevice::WriteOnly) || !image.save(&file, "PNG") || !file.commit()) {
        qWarning() << "Unable to save box art for app" << m_App.id << "to" << m_FilePath;
        return QUrl();
    }
    return QUrl::fromLocalFile(m_FilePath);
}

void NetworkBoxArtLoadTask::run()
{
    QUrl image = fetch();
    if (image.isEmpty()) {
        image = fetch();
    }
    emit boxArtFetchCompleted(m_Computer, m_App, image, m_FilePath);
}
