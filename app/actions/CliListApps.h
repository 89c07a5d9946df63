#pragma once

#include <hosts/NvApp.h>

#include <QObject>
#include <QString>
#include <QVector>

class BoxArtManager;
class CliHostSeek;
class ComputerManager;
class NvComputer;

namespace CliListApps {

struct Options
{
    bool printCsv = false;
    bool verbose = false;
};

// The `list` action: finds the host, fetches its app list and prints it to the console, then ends the
// event loop with the action's exit code. GUI thread only; the request runs on the global pool.
class Launcher : public QObject
{
    Q_OBJECT
    friend class ::CliHostSeek;

public:
    Launcher(const QString& computerName, const Options& options, QObject* parent = nullptr);

    Q_INVOKABLE void execute(ComputerManager* manager);
    Q_INVOKABLE bool isExecuted() const { return m_State != StateInit; }

private slots:
    void onComputerFound(NvComputer* computer, const QString& name, bool paired);
    void onComputerSeekFailed(const QString& text);

private:
    enum State
    {
        StateInit = 0,
        StateSeekComputer = 1,
        StateListApps = 2,
        StateFailed = 3
    };

    void onAppListFetched(NvComputer* computer, const QVector<NvApp>& apps, const QString& error);
    void printApps(NvComputer* computer, const QVector<NvApp>& apps);

    QString m_ComputerName;
    Options m_Options;
    State m_State = StateInit;
    BoxArtManager* m_BoxArtManager = nullptr;
};

} // namespace CliListApps
