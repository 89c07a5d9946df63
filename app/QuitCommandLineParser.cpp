#include "QuitCommandLineParser.h"

void QuitCommandLineParser::parse(const QStringList&) {}
