#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

class ComputerManager;
class NvComputer;

// Finds one host by name, UUID or address for a command-line action: wakes a known match, adds the
// address when nothing matches, polls until a match is online or the time runs out. GUI thread only.
class ComputerSeeker : public QObject
{
    Q_OBJECT

public:
    ComputerSeeker(ComputerManager* manager, const QString& computerName, QObject* parent = nullptr);

    void start(int timeoutMs);

signals:
    void computerFound(NvComputer* computer);
    void errorTimeout();

private slots:
    void onComputerUpdated(NvComputer* computer);
    void onTimeout();

private:
    bool matchComputer(NvComputer* computer) const;
    bool isOnline(NvComputer* computer) const;

    ComputerManager* m_ComputerManager;
    QString m_ComputerName;
    QTimer* m_TimeoutTimer;
};
