#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// The one-click tuning of the physical network adapters, run as an elevated PowerShell script on
// Windows. Here it is unsupported (the card is hidden), but the pieces that must be right wherever it
// runs are built and tested: the script with its paths quoted against every quote character PowerShell
// accepts, the elevation command, and the readers of the result and of the user-writable backup, which
// let through only the keywords the script itself tunes. Pure functions; any thread.
class NetworkAdapterTuning
{
public:
    static constexpr qsizetype kMaxFileBytes = 256 * 1024;

    struct Result
    {
        bool ok = false;
        QStringList changed;
        QStringList failed;
        QString error;
    };

    struct BackupEntry
    {
        QString adapter;
        QString key;
        QStringList values;
    };

    // False on this system: the feature needs Windows' elevation and adapter registry.
    static bool supported();

    // The adapter keywords the script tunes, in order, plus "__power" for the power-management flag.
    static const QStringList& knownKeys();

    // A single-quoted PowerShell literal: every character PowerShell reads as a single quote (the ASCII
    // one and U+2018..U+201B) is doubled, so no path can end the literal early.
    static QString powershellLiteral(const QString& text);
    // The script with its three placeholders filled in one pass (a path holding "%2" stays as it is).
    static QString script(const QString& backupPath, const QString& resultPath, bool restore);
    // The command that runs the script elevated: its UTF-16LE Base64 form inside Start-Process.
    static QString elevationCommand(const QString& script);

    // The result file as the script wrote it (UTF-8, maybe with a byte-order mark); nothing when it is
    // unreadable.
    static std::optional<Result> parseResult(const QByteArray& bytes);
    // The backup file; entries whose key the script never records are dropped with a log line.
    static std::optional<QList<BackupEntry>> parseBackup(const QByteArray& bytes);

    // What the dashboard shows once PowerShell has ended: (ok, summary).
    static std::pair<bool, QString> summary(bool restore, int exitCode, const QByteArray& resultFile);
};
