#pragma once

#include <QCryptographicHash>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

class QNetworkAccessManager;
class QNetworkReply;
class QTemporaryFile;

// Fetches the client installer from the service into the user's download folder and keeps it only when
// its SHA-256 matches the one the service published. The bytes go to a partial file that is renamed to
// "OrvoDeruz-Setup-<version>.exe" after the check; a failed or interrupted download leaves no file, and
// a verified one replaces the installers earlier runs left. The file is never executed. One download at
// a time; GUI thread only.
class ClientUpdateDownload : public QObject
{
    Q_OBJECT

public:
    static constexpr qint64 kMaxBytes = 209715200;

    explicit ClientUpdateDownload(QObject* parent = nullptr);
    ~ClientUpdateDownload() override;

    // origin + "/downloads/OrvoDeruz-Setup.exe" into folder. Every outcome ends in finished(); a call
    // while a download runs is ignored.
    void start(const QString& origin, const QString& folder, const QString& version, const QString& sha256);
    bool busy() const { return m_Busy; }
    // The verified installer of the last successful download, or empty.
    QString installerPath() const { return m_InstallerPath; }

    static bool isVersion(const QString& text);
    static bool isDigest(const QString& text);

signals:
    void progress(int percent);
    // location: the folder holding the verified installer, empty on failure.
    void finished(bool ok, const QString& location);

private:
    void drain();
    void complete();
    void fail(const char* why);
    void removeLeftovers(const QString& keep) const;

    bool m_Busy = false;
    bool m_Failed = false;
    QString m_Folder;
    QString m_Version;
    QString m_Expected;
    QString m_InstallerPath;
    std::unique_ptr<QNetworkAccessManager> m_Network;
    QPointer<QNetworkReply> m_Reply;
    std::unique_ptr<QTemporaryFile> m_File;
    std::unique_ptr<QCryptographicHash> m_Hash;
};
