#include "GlobalCommandLineParser.h"

#include "CommandLineSupport.h"

CommandLineAction GlobalCommandLineParser::parse(const QStringList& arguments)
{
    CommandLineSupport support(QStringList{
        QString(),
        tr("Starts Vantorell normally if no arguments are given."),
        QString(),
        tr("Available actions:"),
        tr("  list            List the available apps on a host"),
        tr("  quit            Quit the currently running app"),
        tr("  stream          Start streaming an app"),
        tr("  pair            Pair a new host"),
        QString(),
        tr("See 'vantorell <action> --help' for help of specific action."),
    }
                                   .join(QLatin1Char('\n')));
    support.addPositional(QStringLiteral("action"), tr("Action to execute"), QStringLiteral("<action>"));

    // The actions' own options are unknown here; their parsers judge them in the second pass.
    support.parseIgnoringErrors(arguments);

    const QStringList positional = support.positionalArguments();
    if (!positional.isEmpty()) {
        // The first action word decides wherever it stands; an unknown option never takes a value here,
        // so its value shows up as a positional argument and is passed over.
        for (const QString& word : positional) {
            const QString lowered = word.toLower();
            if (lowered == QLatin1String("quit")) {
                return CommandLineAction::Quit;
            }
            if (lowered == QLatin1String("stream")) {
                return CommandLineAction::Stream;
            }
            if (lowered == QLatin1String("pair")) {
                return CommandLineAction::Pair;
            }
            if (lowered == QLatin1String("list")) {
                return CommandLineAction::List;
            }
        }
        support.failWithHelp(tr("Invalid action"));
    }

    support.handleHelpAndVersion();
    support.rejectUnknownOptions();
    return CommandLineAction::None;
}
