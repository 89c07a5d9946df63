/*
 * Reads the pair action's host, an optional PIN and an optional app to launch after pairing,
 * checking the PIN format and ending the process on help, version or any error.
 */
#include "PairCommandLineParser.h"

#include "CommandLineSupport.h"

#include <QRegularExpression>

void PairCommandLineParser::parse(const QStringList& arguments)
{
    CommandLineSupport support(tr("\nPair with the specified host."));
    support.addPositional(QStringLiteral("pair"), tr("pair host"), QString());
    support.addPositional(QStringLiteral("host"), tr("Host computer name, UUID, or IP address"),
                          QStringLiteral("<host>"));
    support.addValue(QStringLiteral("pin"), tr("4 digit pairing PIN"));
    support.addValue(QStringLiteral("launch"), tr("app to stream after pairing"));

    support.parse(arguments);
    support.rejectUnknownOptions();
    support.handleHelpAndVersion();

    const QStringList positional = support.positionalArguments();
    if (positional.size() < 2) {
        support.failWithHelp(tr("Host not provided"));
    }
    m_Host = positional.at(1);
    // An option that was not given reads as an empty string, which these fields then keep.
    m_Pin = support.value(QStringLiteral("pin"));
    m_LaunchAppName = support.value(QStringLiteral("launch"));

    // ASCII digits only: the PIN is sent to the host as typed.
    static const QRegularExpression pinFormat(QStringLiteral("^[0-9]{4}$"));
    // An empty PIN passes; "0123" passes, while "123" or "12a4" end the process with status 1.
    if (!m_Pin.isEmpty() && !pinFormat.match(m_Pin).hasMatch()) {
        support.failWithHelp(tr("PIN must be 4 digits"));
    }
}
