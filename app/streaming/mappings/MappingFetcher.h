#pragma once

#include <QObject>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;

// Downloads the public gamepad mapping list into the cache, at most once: its access manager goes
// with the first answer. A downloaded list takes effect at the next registration.
//
// Threads: the thread it lives on (the application's thread for the process-wide fetcher).
class MappingFetcher : public QObject
{
    Q_OBJECT

public:
    // The settings key holding the list's address; an empty address turns the download off.
    static constexpr const char* kUrlSetting = "gamepadmappingurl";
    // Bodies beyond this are not a mapping list (the real one is well under 1 MiB).
    static constexpr qint64 kMaxListSize = 16 * 1024 * 1024;
    static constexpr int kTransferTimeoutMs = 60000;

    explicit MappingFetcher(QObject* parent = nullptr);

    static QUrl mappingListUrl();

    void startMappingDownload();

    // The process-wide fetcher, created and started on the application's thread the first time.
    static void startProcessDownloadOnce();

public slots:
    void handleMappingListFetched(QNetworkReply* reply);

signals:
    // The download ended, whatever its result.
    void downloadFinished();

private:
    QNetworkAccessManager* m_Nam;
};
