#pragma once

#include <QObject>
#include <QString>
#include <QVariant>

class CliHostSeek;
class ComputerManager;
class NvComputer;

namespace CliQuitStream {

// The `quit` action: finds the host and quits its running app; its page shows the stages and the
// error. GUI thread only.
class Launcher : public QObject
{
    Q_OBJECT
    friend class ::CliHostSeek;

public:
    explicit Launcher(const QString& computerName, QObject* parent = nullptr);

    Q_INVOKABLE void execute(ComputerManager* manager);
    Q_INVOKABLE bool isExecuted() const { return m_State != StateInit; }

signals:
    void searchingComputer();
    void quittingApp();
    void failed(const QString& text);

private slots:
    void onComputerFound(NvComputer* computer, const QString& name, bool paired);
    void onComputerSeekFailed(const QString& text);
    void onQuitAppCompleted(const QVariant& error);

private:
    enum State
    {
        StateInit = 0,
        StateSeekComputer = 1,
        StateQuitApp = 2,
        StateFailed = 3
    };

    QString m_ComputerName;
    State m_State = StateInit;
    ComputerManager* m_ComputerManager = nullptr;
};

} // namespace CliQuitStream
