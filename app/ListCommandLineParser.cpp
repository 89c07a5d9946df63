#include "ListCommandLineParser.h"

void ListCommandLineParser::parse(const QStringList&) {}
