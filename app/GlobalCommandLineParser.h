#pragma once

#include <QCoreApplication>
#include <QStringList>

enum class CommandLineAction
{
    None = 0,
    Stream = 1,
    Quit = 2,
    Pair = 3,
    List = 4
};

// Finds the action word; the action's own parser validates the rest. Main thread only.
class GlobalCommandLineParser
{
    Q_DECLARE_TR_FUNCTIONS(GlobalCommandLineParser)

public:
    // Ends the process on help, version or an error; otherwise returns the action (None: GUI launch).
    CommandLineAction parse(const QStringList& arguments);
};
