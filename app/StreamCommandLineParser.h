#pragma once

#include <QCoreApplication>
#include <QString>
#include <QStringList>

class CommandLineSupport;
class StreamingPreferences;

// Main thread only. parse() writes the options into the preferences (without saving them) and ends
// the process on help, version or any error.
//
// Diagnostics: with VANTORELL_DUMP_STREAM_PREFERENCES=1 in the environment, a successful parse prints
// the host, the app and every preference as "name=value" lines on standard output and exits with
// status 0 instead of streaming, so the effect of the options can be checked without a host.
class StreamCommandLineParser
{
    Q_DECLARE_TR_FUNCTIONS(StreamCommandLineParser)

public:
    void parse(const QStringList& arguments, StreamingPreferences* preferences);
    QString host() const { return m_Host; }
    QString appName() const { return m_AppName; }

private:
    static void declareOptions(CommandLineSupport& support);
    static void applyStreamModeOptions(CommandLineSupport& support, StreamingPreferences* preferences);
    static void applyToggleAndChoiceOptions(CommandLineSupport& support, StreamingPreferences* preferences);

    QString m_Host;
    QString m_AppName;
};
