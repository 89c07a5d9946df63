#include "GlobalCommandLineParser.h"

CommandLineAction GlobalCommandLineParser::parse(const QStringList&) { return CommandLineAction::None; }
