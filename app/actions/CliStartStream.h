#pragma once

#include <hosts/NvApp.h>
#include <streaming/Session.h>

#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariant>

class CliHostSeek;
class ComputerManager;
class NvComputer;
class StreamingPreferences;

namespace CliStartStream {

// The `stream` action: finds the host and the app (asking before quitting another running app),
// then creates the stream session that the stream page carries. GUI thread only.
class Launcher : public QObject
{
    Q_OBJECT
    friend class ::CliHostSeek;

public:
    Launcher(const QString& computerName, const QString& appName, StreamingPreferences* preferences,
             QObject* parent = nullptr);

    Q_INVOKABLE void execute(ComputerManager* manager);
    Q_INVOKABLE void quitRunningApp();
    Q_INVOKABLE bool isExecuted() const { return m_State != StateInit; }

signals:
    void searchingComputer();
    void searchingApp();
    void sessionCreated(const QString& appName, Session* session);
    void failed(const QString& text);
    void appQuitRequired(const QString& appName);

private slots:
    void onComputerFound(NvComputer* computer, const QString& name, bool paired);
    void onComputerUpdated(NvComputer* computer);
    void onComputerSeekFailed(const QString& text);
    void onTimeout();
    void onQuitAppCompleted(const QVariant& error);

private:
    enum State
    {
        StateInit = 0,
        StateSeekComputer = 1,
        StateSeekApp = 2,
        StateStartSession = 3,
        StateFailed = 4
    };

    // Looks for the app in the host's current list and moves on when it is there.
    void searchApp();
    // Where the stream session for the app will be created; null while this build has none.
    Session* createSession(const NvApp& app);

    QString m_ComputerName;
    QString m_AppName;
    StreamingPreferences* m_Preferences;
    State m_State = StateInit;
    ComputerManager* m_ComputerManager = nullptr;
    NvComputer* m_Computer = nullptr;
    QTimer m_AppSearchTimer;
    // Set once the user was asked to quit the running app, so later updates do not ask again.
    bool m_QuitAsked = false;
};

} // namespace CliStartStream
