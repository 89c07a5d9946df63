/*
 * Reads the quit action's host from the second positional argument, ending the process on help,
 * version, an unknown option or a missing host.
 */
#include "QuitCommandLineParser.h"

#include "CommandLineSupport.h"

void QuitCommandLineParser::parse(const QStringList& arguments)
{
    CommandLineSupport support(tr("\nQuit the currently running app on the given host."));
    support.addPositional(QStringLiteral("quit"), tr("quit running app"), QString());
    support.addPositional(QStringLiteral("host"), tr("Host computer name, UUID, or IP address"),
                          QStringLiteral("<host>"));

    support.parse(arguments);
    support.rejectUnknownOptions();
    support.handleHelpAndVersion();

    const QStringList positional = support.positionalArguments();
    // For example "quit" alone has only one positional argument and fails here.
    if (positional.size() < 2) {
        support.failWithHelp(tr("Host not provided"));
    }
    m_Host = positional.at(1);
}
