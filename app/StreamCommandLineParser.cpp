#include "StreamCommandLineParser.h"

void StreamCommandLineParser::parse(const QStringList&, StreamingPreferences*) {}
