#include "PairCommandLineParser.h"

void PairCommandLineParser::parse(const QStringList&) {}
