#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QJSValue>
#include <QObject>
#include <QPointer>
#include <QSettings>
#include <QString>
#include <QVariantMap>

class ClientUpdateDownload;
class OrvoEnglishTranslator;
class QNetworkReply;
class QQmlEngine;

// The object the service screens see as "orvoProfile": local accounts with play time, the language
// switch of the service screens, the reading of service answers, and the few things the screens must
// not do themselves (opening the Discord authorisation page, the presence session). Created once before
// the QML engine; GUI thread only.
class OrvoProfile : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString email READ email NOTIFY changed)
    Q_PROPERTY(QString playTime READ playTime NOTIFY changed)
    Q_PROPERTY(QString serviceOrigin READ serviceOrigin CONSTANT)
    Q_PROPERTY(QString clientVersion READ clientVersion CONSTANT)

public:
    explicit OrvoProfile(QObject* parent = nullptr);
    ~OrvoProfile() override;

    QString email() const { return m_Email; }
    QString playTime();
    QString serviceOrigin() const;
    QString clientVersion() const;

    // Local accounts: empty on success, else the message to show.
    Q_INVOKABLE QString authenticate(const QString& email, const QString& password, bool create);
    Q_INVOKABLE void signOut();
    Q_INVOKABLE void startStream();
    Q_INVOKABLE void finishStream();

    // "en" or "pt-BR" (exactly); anything else changes nothing.
    Q_INVOKABLE void setLanguage(const QString& language);

    // The engine whose network stack (and so whose session cookie) the service calls use.
    void attachEngine(QQmlEngine* engine);

    // One call of the service's JSON API: method "GET" or "POST" to origin + "/api/" + path with the
    // given headers and body. done(status, value, ok) is called once on the GUI thread: status 0 when
    // no HTTP answer came (or the path is not one of ours), value the answer's JSON object and ok
    // whether the body was a JSON object of bounded size at all (else the screen keeps its last good
    // state). Every HTTP status reaches the screen, 409 and 410 included.
    Q_INVOKABLE void sendServiceRequest(const QString& method, const QString& path, const QVariantMap& headers,
                                        const QString& body, const QJSValue& done);

    // Opens the Discord authorisation page in the browser, but only an https address on Discord's own
    // host with the authorisation path and a query; anything else is refused (false) with a log line.
    Q_INVOKABLE bool openDiscordAuthorization(const QString& url);
    static bool isDiscordAuthorizationUrl(const QUrl& url);

    // Opens origin + path (a page of the service's website) in the browser.
    Q_INVOKABLE void openServicePage(const QString& path);

    Q_INVOKABLE void setPresenceSession(const QString& session);

    // The assigned cloud PC (AssignedMachine): the TCP probe of its host API port, answered by
    // assignedMachineProbeFinished, the start of the pairing copy, and its invite page, opened only
    // over https (or on loopback, where the test service lives).
    Q_INVOKABLE void probeAssignedMachine(const QString& host);
    Q_INVOKABLE bool openAssignedMachine(const QString& host);
    Q_INVOKABLE bool openInvite(const QString& url);
    // The verified installer download into the user's download folder; see ClientUpdateDownload.
    Q_INVOKABLE void downloadClientUpdate(const QString& version, const QString& sha256);
    // Shows the folder of the last verified installer in the file manager; false when there is none.
    Q_INVOKABLE bool openInstallerFolder();

    // The adapter tuning: unsupported on this system, so it reports that at once and the dashboard hides
    // its card; the backup's presence is still answered from the data folder.
    Q_INVOKABLE bool networkTuneSupported() const;
    Q_INVOKABLE void tuneNetworkAdapters(bool restore);
    Q_INVOKABLE bool networkTuneBackupExists() const;

    // A VPN ping of the assigned machine (a tailnet address); `tailscalePingFinished` follows once.
    // Several may run at once.
    Q_INVOKABLE void tailscalePing(const QString& host);

    // The per-user tuning switches: booleans under names of 1 to 32 ASCII letters ("powerPlan"...).
    // A name outside that pattern reads as the fallback and is never stored.
    Q_INVOKABLE bool tuning(const QString& key, bool fallback) const;
    Q_INVOKABLE void setTuning(const QString& key, bool value);

    // The English translator, or null before the first switch to English.
    const OrvoEnglishTranslator* englishTranslator() const { return m_Translator; }

signals:
    void changed();
    void languageChanged();
    void assignedMachineProbeFinished(const QString& host, bool reachable);
    void clientUpdateProgress(int percent);
    void clientUpdateFinished(bool ok, const QString& location);
    void networkTuneFinished(bool ok, const QString& summary);
    void tailscalePingFinished(const QString& host, bool ok, bool direct, int milliseconds, int jitter,
                               const QString& via);

private:
    void answer(QNetworkReply* reply, int status, const QByteArray& body);
    void dropPendingCalls();

    QPointer<QQmlEngine> m_Engine;
    // Callbacks of calls in flight; dropped before the engine goes, whose values they are.
    QHash<QNetworkReply*, QJSValue> m_Pending;
    QSettings m_Store;
    QString m_Prefix;
    QString m_Email;
    QElapsedTimer m_PlayTimer;
    OrvoEnglishTranslator* m_Translator = nullptr; // owned; created on first use
    bool m_TranslatorInstalled = false;
    ClientUpdateDownload* m_Update = nullptr; // child; created on first use
};
