#pragma once

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHash>
#include <QSize>
#include <QString>
#include <QStringList>

// Shared option kinds, typed reading and help/error output of the command-line parsers, on top of
// Qt's parser. Every failure prints the message and the help text and ends the process with status 1;
// help and version end it with status 0. Main thread only.
class CommandLineSupport
{
    Q_DECLARE_TR_FUNCTIONS(CommandLineSupport)

public:
    // Single-dash words read as long options (-fps 60 equals --fps 60), the standard help and version
    // options, then the description.
    explicit CommandLineSupport(const QString& description);

    void addPositional(const QString& name, const QString& description, const QString& syntax);
    // An option without value, described "Use <phrase>."
    void addFlag(const QString& name, const QString& phrase);
    // The option and its "no-" counterpart; the later one on the command line wins.
    void addToggle(const QString& name, const QString& phrase);
    void addValue(const QString& name, const QString& phrase);
    // words in the order they are listed in the help text.
    void addChoice(const QString& name, const QString& phrase, const QStringList& words);

    // Qt's own parse errors (such as a missing value) fail here.
    void parse(const QStringList& arguments);
    // Parses without failing; the global pass does not know the actions' options.
    void parseIgnoringErrors(const QStringList& arguments);

    bool isSet(const QString& name) const { return m_Parser.isSet(name); }
    QString value(const QString& name) const { return m_Parser.value(name); }
    QStringList positionalArguments() const { return m_Parser.positionalArguments(); }
    // Names of the options in the order they appeared on the command line, unknown ones included.
    QStringList optionNames() const { return m_Parser.optionNames(); }

    int intValue(const QString& name);
    bool toggleValue(const QString& name, bool defaultValue) const;
    // The word of the choice table that the value equals ignoring case (the first such word).
    QString choiceValue(const QString& name);
    QSize sizeValue(const QString& name);

    void handleHelpAndVersion();
    void rejectUnknownOptions();

    [[noreturn]] void failWithHelp(const QString& message);
    [[noreturn]] static void exitWithMessage(const QString& text);

private:
    QCommandLineParser m_Parser;
    QHash<QString, QStringList> m_Choices;
};
