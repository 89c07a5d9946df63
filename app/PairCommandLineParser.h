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
    QString host() const { return m_host; }
    QString pin() const { return m_pin; }
    QString launchAppName() const { return m_launchAppName; }

private:
    QString m_host;
    QString m_pin;
    QString m_launchAppName;
};
