#pragma once

#include <QCoreApplication>
#include <QString>
#include <QStringList>

// Main thread only. parse() ends the process on help, version or any error.
class ListCommandLineParser
{
    Q_DECLARE_TR_FUNCTIONS(ListCommandLineParser)

public:
    void parse(const QStringList& arguments);
    QString host() const { return m_Host; }
    bool isPrintCsv() const { return m_PrintCsv; }
    bool isVerbose() const { return m_Verbose; }

private:
    QString m_Host;
    bool m_PrintCsv = false;
    bool m_Verbose = false;
};
