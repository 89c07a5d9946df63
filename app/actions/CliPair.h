#pragma once

#include <QObject>
#include <QString>

class CliHostSeek;
class ComputerManager;
class NvComputer;
class QLockFile;

namespace CliPair {

// The `pair` action: one pairing window per host at a time (a lock file held while the launcher
// lives), finds the host, pairs with the PIN the user confirms, and can start the streaming copy of
// the program afterwards. GUI thread only.
class Launcher : public QObject
{
    Q_OBJECT
    friend class ::CliHostSeek;

public:
    Launcher(const QString& computerName, const QString& pin, const QString& launchAppName,
             QObject* parent = nullptr);
    ~Launcher() override;

    Q_INVOKABLE void execute(ComputerManager* manager);
    Q_INVOKABLE bool isExecuted() const { return m_State != StateInit; }
    // Starts a detached copy of the program streaming the app; false without an app or when it
    // could not be started.
    Q_INVOKABLE bool launchApp();

    // The lock file that keeps a second pairing window for the same host from starting.
    static QString lockFilePath(const QString& computerName);

signals:
    void searchingComputer();
    void pairing(const QString& pcName, const QString& pin);
    void failed(const QString& text);
    void success();

private slots:
    void onComputerFound(NvComputer* computer, const QString& name, bool paired);
    void onComputerSeekFailed(const QString& text);
    void onPairingCompleted(NvComputer* computer, const QString& error);

private:
    enum State
    {
        StateInit = 0,
        StateSeekComputer = 1,
        StatePairing = 2,
        StateFailed = 3,
        StateSuccess = 4
    };

    QString m_ComputerName;
    QString m_Pin;
    QString m_LaunchAppName;
    State m_State = StateInit;
    ComputerManager* m_ComputerManager = nullptr;
    NvComputer* m_Computer = nullptr;
    QLockFile* m_LockFile = nullptr;
};

} // namespace CliPair
