#pragma once

#include <hosts/NvApp.h>

#include <QObject>
#include <QRunnable>
#include <QString>
#include <QUrl>

class NvComputer;

// Fetches one app's picture from its host and stores it as a PNG file. Runs on the box-art pool;
// the result reaches the manager's thread through a queued signal.
class NetworkBoxArtLoadTask : public QObject, public QRunnable
{
    Q_OBJECT

public:
    NetworkBoxArtLoadTask(NvComputer* computer, const NvApp& app, const QString& filePath);

    void run() override;

signals:
    // `path` is the file the task was to fill.
    void boxArtFetchCompleted(NvComputer* computer, NvApp app, QUrl image, QString path);

private:
    QUrl fetch();

    NvComputer* m_Computer;
    NvApp m_App;
    QString m_FilePath;
};
