#pragma once

#include <QStringList>

enum class CommandLineAction { None = 0, Stream = 1, Quit = 2, Pair = 3, List = 4 };

// Finds the action word; main thread only.
class GlobalCommandLineParser
{
public:
    CommandLineAction parse(const QStringList& arguments);
};
