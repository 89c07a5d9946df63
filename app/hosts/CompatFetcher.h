#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;

// Downloads, once, the newest host-software version this client supports and stores it in the
// settings. Lives on the thread that created it (the GUI thread); isServerVersionSupported may be
// called from any thread.
class CompatFetcher : public QObject
{
    Q_OBJECT

public:
    explicit CompatFetcher(QObject* parent = nullptr);

    void start();

    // The maker's origin, overridable through the settings key "compatorigin" (tests point it at a
    // loopback server).
    static QUrl compatibilityUrl();
    static bool isServerVersionSupported(const QString& serverVersion);

signals:
    // Emitted once the download ended, whatever its outcome.
    void finished();

private slots:
    void handleCompatInfoFetched(QNetworkReply* reply);

private:
    QNetworkAccessManager* m_Nam;
};
