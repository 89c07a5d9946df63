#pragma once

#include <QCoreApplication>
#include <QString>
#include <QStringList>

// Main thread only. parse() ends the process on help, version or any error.
class QuitCommandLineParser
{
    Q_DECLARE_TR_FUNCTIONS(QuitCommandLineParser)

public:
    void parse(const QStringList& arguments);
    QString host() const { return m_Host; }

private:
    QString m_Host;
};
