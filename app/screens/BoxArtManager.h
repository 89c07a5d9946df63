#pragma once

#include <hosts/NvApp.h>

#include <QObject>
#include <QSet>
#include <QString>
#include <QThreadPool>
#include <QUrl>

class NvComputer;

// Gives every app of a host a picture URL at once and fetches missing pictures in the background,
// caching them as "<box-art dir>/<host uuid>/<app id>.png". Lives on the GUI thread; fetches run on a
// private pool of at most four threads. Fetches never outlive the event loop: when the application is
// about to quit, queued ones are dropped and running ones are waited for (their requests end then).
class BoxArtManager : public QObject
{
    Q_OBJECT

public:
    explicit BoxArtManager(QObject* parent = nullptr);
    ~BoxArtManager() override;

    // The cached picture, or the placeholder while a fetch is queued (or, without fetchIfMissing,
    // when the picture is not cached).
    QUrl loadBoxArt(NvComputer* computer, const NvApp& app, bool fetchIfMissing = true);
    // Fetches queued or running.
    qsizetype pendingFetchCount() const { return m_PendingFetches.size(); }
    // Removes the host's cached pictures.
    static void deleteBoxArt(NvComputer* computer);
    // Blocks until every fetch started so far has ended; any thread but a box-art pool thread.
    void waitForFetches();

signals:
    void boxArtLoadComplete(NvComputer* computer, NvApp app, QUrl image);

private slots:
    void handleBoxArtLoadComplete(NvComputer* computer, NvApp app, QUrl image, QString path);

private:
    void handleAboutToQuit();
    static QString hostDirectory(NvComputer* computer);

    QThreadPool m_ThreadPool;
    QSet<QString> m_PendingFetches; // files with a fetch queued or running; GUI thread only
};
