#pragma once

#include <QCoreApplication>
#include <QString>
#include <QStringList>

// Main thread only. parse() ends the process on help, version or any error.
class PairCommandLineParser
{
    Q_DECLARE_TR_FUNCTIONS(PairCommandLineParser)

public:
    void parse(const QStringList& arguments);
    QString host() const { return m_Host; }
    QString pin() const { return m_Pin; }
    QString launchAppName() const { return m_LaunchAppName; }

private:
    QString m_Host;
    QString m_Pin;
    QString m_LaunchAppName;
};
