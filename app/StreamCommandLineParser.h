#pragma once

#include <QString>
#include <QStringList>

class StreamingPreferences;

// Main thread only. parse() writes the options into the preferences (without saving them) and ends
// the process on help, version or any error.
class StreamCommandLineParser
{
public:
    void parse(const QStringList& arguments, StreamingPreferences* preferences);
    QString host() const { return m_host; }
    QString appName() const { return m_appName; }

private:
    QString m_host;
    QString m_appName;
};
