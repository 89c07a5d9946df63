#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

class QNetworkAccessManager;

// The manifest-based update checker: reads origin + "/downloads/updates.json" and tells QML when the
// entry for this platform and architecture names a newer version. A QML singleton
// ("AutoUpdateChecker"); GUI thread only. The screens do not start it.
class AutoUpdateChecker : public QObject
{
    Q_OBJECT

public:
    struct Update
    {
        QString version;
        QString url;
    };

    explicit AutoUpdateChecker(QObject* parent = nullptr);
    ~AutoUpdateChecker() override;

    static void registerQmlType();

    // The manifest's verdict for a platform: the newer version and its page, or nothing (with the
    // reason in the log). Versions compare part by part, missing parts counting as 0.
    static std::optional<Update> findUpdate(const QByteArray& manifest, const QString& platform, const QString& arch,
                                            const QString& kernelVersion, const QList<int>& builtIn);
    static QList<int> versionParts(const QString& text);

    Q_INVOKABLE void start();

signals:
    void onUpdateAvailable(const QString& newVersion, const QString& url);

private:
    std::unique_ptr<QNetworkAccessManager> m_Network;
};
