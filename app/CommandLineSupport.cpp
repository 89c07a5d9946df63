/*
 * Wraps Qt's command-line parser with option kinds that share one description style, typed readers
 * that turn bad values into help plus exit, and the process exits for help, version and errors.
 * Callers declare options through the add methods, call parse or parseIgnoringErrors, then read
 * values; the readers and checks only see what the last parse stored. Choice words are kept in
 * m_Choices beside the parser, keyed by option name, so choiceValue accepts only words registered
 * by addChoice.
 */
#include "CommandLineSupport.h"

#include <QCoreApplication>
#include <QRegularExpression>

#include <cstdio>
#include <cstdlib>

namespace {

// Converts to the local 8-bit encoding, adds a trailing newline only when the text lacks one, and
// flushes the stream at once.
void writeWithNewline(FILE* stream, const QString& text)
{
    QByteArray bytes = text.toLocal8Bit();
    if (!bytes.endsWith('\n')) {
        bytes.append('\n');
    }
    fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    fflush(stream);
}

// Qt's help option comes with a "--help-all" companion; both show our help.
const QString kHelpAllOption = QStringLiteral("help-all");

} // namespace

CommandLineSupport::CommandLineSupport(const QString& description)
{
    // Set before any parse: with this mode "-fps 60" is read as the long option fps, not as the
    // letters f, p and s.
    m_Parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    m_Parser.addHelpOption();
    m_Parser.addVersionOption();
    m_Parser.setApplicationDescription(description);
}

void CommandLineSupport::addPositional(const QString& name, const QString& description, const QString& syntax)
{
    m_Parser.addPositionalArgument(name, description, syntax);
}

void CommandLineSupport::addFlag(const QString& name, const QString& phrase)
{
    m_Parser.addOption(QCommandLineOption(name, tr("Use %1.").arg(phrase)));
}

void CommandLineSupport::addToggle(const QString& name, const QString& phrase)
{
    // Two independent options are registered; toggleValue later decides between them by their
    // position on the command line.
    m_Parser.addOption(QCommandLineOption(name, tr("Use %1.").arg(phrase)));
    m_Parser.addOption(QCommandLineOption(QStringLiteral("no-") + name, tr("Do not use %1.").arg(phrase)));
}

void CommandLineSupport::addValue(const QString& name, const QString& phrase)
{
    // The value name is the option name itself, so help shows the option followed by a placeholder
    // of the same name.
    m_Parser.addOption(QCommandLineOption(name, tr("Specify %1 to use.").arg(phrase), name));
}

void CommandLineSupport::addChoice(const QString& name, const QString& phrase, const QStringList& words)
{
    // The description joins the words with slashes in the caller's order, for example "Select
    // display mode: borderless/fullscreen/windowed."
    m_Parser.addOption(
        QCommandLineOption(name, tr("Select %1: %2.").arg(phrase, words.join(QLatin1Char('/'))), name));
    m_Choices.insert(name, words);
}

void CommandLineSupport::parse(const QStringList& arguments)
{
    if (!m_Parser.parse(arguments)) {
        failWithHelp(m_Parser.errorText());
    }
}

void CommandLineSupport::parseIgnoringErrors(const QStringList& arguments)
{
    m_Parser.parse(arguments);
}

int CommandLineSupport::intValue(const QString& name)
{
    const QString text = m_Parser.value(name);
    bool ok = false;
    // Base 10 only, so "0x10" and an empty text fail, as does a number too large for int; each
    // leads to status 1.
    const int value = text.toInt(&ok, 10);
    if (!ok) {
        failWithHelp(tr("Invalid %1 value: %2").arg(name, text));
    }
    return value;
}

bool CommandLineSupport::toggleValue(const QString& name, bool defaultValue) const
{
    const QString negated = QStringLiteral("no-") + name;
    const QStringList seen = m_Parser.optionNames();
    // Scans from the last option backwards, so the later of the pair wins: "--vsync --no-vsync"
    // meets "no-vsync" first and gives false; with neither present the default is returned.
    for (qsizetype i = seen.size() - 1; i >= 0; i--) {
        if (seen[i] == name) {
            return true;
        }
        if (seen[i] == negated) {
            return false;
        }
    }
    return defaultValue;
}

QString CommandLineSupport::choiceValue(const QString& name)
{
    const QString text = m_Parser.value(name);
    // Returns the registered spelling, so "hevc" yields "HEVC"; a name never passed to addChoice
    // has no words and always fails.
    for (const QString& word : m_Choices.value(name)) {
        if (word.compare(text, Qt::CaseInsensitive) == 0) {
            return word;
        }
    }
    failWithHelp(tr("Invalid %1 choice: %2").arg(name, text));
}

QSize CommandLineSupport::sizeValue(const QString& name)
{
    // ASCII digits only: other scripts' digits would match \d but never convert.
    static const QRegularExpression format(QStringLiteral("^([0-9]+)x([0-9]+)$"),
                                           QRegularExpression::CaseInsensitiveOption);
    const QString text = m_Parser.value(name);
    const QRegularExpressionMatch match = format.match(text);
    bool widthOk = false;
    bool heightOk = false;
    int width = 0;
    int height = 0;
    // Example: "1920x1080" or "1920X1080" gives 1920 and 1080; "1920x" does not match, and a width
    // too large for int fails its conversion, so both reach the error below.
    if (match.hasMatch()) {
        width = match.captured(1).toInt(&widthOk);
        height = match.captured(2).toInt(&heightOk);
    }
    if (!widthOk || !heightOk) {
        failWithHelp(tr("Invalid %1 format: %2").arg(name, text));
    }
    return QSize(width, height);
}

void CommandLineSupport::handleHelpAndVersion()
{
    if (m_Parser.isSet(QStringLiteral("help")) || m_Parser.isSet(kHelpAllOption)) {
        exitWithMessage(m_Parser.helpText());
    }
    if (m_Parser.isSet(QStringLiteral("version"))) {
        // Prints "<application name> <version>" and exits with status 0.
        m_Parser.showVersion();
    }
}

void CommandLineSupport::rejectUnknownOptions()
{
    // The names are listed comma-separated, e.g. "Unknown options: foo, bar".
    const QStringList unknown = m_Parser.unknownOptionNames();
    if (!unknown.isEmpty()) {
        failWithHelp(tr("Unknown options: %1").arg(unknown.join(QStringLiteral(", "))));
    }
}

void CommandLineSupport::failWithHelp(const QString& message)
{
    writeWithNewline(stderr, message + QStringLiteral("\n\n") + m_Parser.helpText());
    std::exit(1);
}

void CommandLineSupport::exitWithMessage(const QString& text)
{
    // Help and other messages go to standard output with status 0, unlike failures, which use
    // standard error and status 1.
    writeWithNewline(stdout, text);
    std::exit(0);
}
