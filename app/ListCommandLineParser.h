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
    QString host() const { return m_host; }
    bool isPrintCsv() const { return m_printCsv; }
    bool isVerbose() const { return m_verbose; }

private:
    QString m_host;
    bool m_printCsv = false;
    bool m_verbose = false;
};
