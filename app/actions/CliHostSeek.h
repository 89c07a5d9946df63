#pragma once

#include <QObject>
#include <QString>

class ComputerManager;
class NvComputer;

// The stage every command-line launcher starts with: seek the named host until it is online or the
// time runs out. GUI thread only.
class CliHostSeek : public QObject
{
    Q_OBJECT

public:
    // Seeks the host for `launcher`; exactly one of its onComputerFound(computer, name, paired), with
    // the name and pairing state read together under the record's lock, and onComputerSeekFailed(text),
    // with the error to show, follows.
    template <typename Launcher>
    static void start(Launcher* launcher, ComputerManager* manager, const QString& computerName,
                      int timeoutMs)
    {
        auto* seek = new CliHostSeek(manager, computerName, launcher);
        connect(seek, &CliHostSeek::found, launcher, &Launcher::onComputerFound);
        connect(seek, &CliHostSeek::failed, launcher, &Launcher::onComputerSeekFailed);
        seek->startSeeker(timeoutMs);
    }

signals:
    void found(NvComputer* computer, const QString& name, bool paired);
    void failed(const QString& text);

private:
    CliHostSeek(ComputerManager* manager, const QString& computerName, QObject* parent);

    void startSeeker(int timeoutMs);

    ComputerManager* m_ComputerManager;
    QString m_ComputerName;
};
