/*
 * Reads the list action's host and its csv and verbose flags into the parser's fields, ending the
 * process on help, version or any error.
 */
#include "ListCommandLineParser.h"

#include "CommandLineSupport.h"

void ListCommandLineParser::parse(const QStringList& arguments)
{
    CommandLineSupport support(tr("\nList the available apps on the given host."));
    support.addPositional(QStringLiteral("list"), tr("list available apps"), QString());
    support.addPositional(QStringLiteral("host"), tr("Host computer name, UUID, or IP address"),
                          QStringLiteral("<host>"));
    support.addFlag(QStringLiteral("csv"), tr("Print as CSV with additional information"));
    support.addFlag(QStringLiteral("verbose"), tr("Displays additional information"));

    support.parse(arguments);
    support.rejectUnknownOptions();
    m_PrintCsv = support.isSet(QStringLiteral("csv"));
    m_Verbose = support.isSet(QStringLiteral("verbose"));
    support.handleHelpAndVersion();

    const QStringList positional = support.positionalArguments();
    // Positional 0 is the action word "list"; e.g. "list myhost" gives host "myhost", and any
    // further words are ignored.
    if (positional.size() < 2) {
        support.failWithHelp(tr("Host not provided"));
    }
    m_Host = positional.at(1);
}
