#include "LogSink.h"

// Placeholder until the sink lands: writes straight to standard error.
#include <cstdio>

std::atomic<int32_t> LogSink::activeStreamCount{0};

void LogSink::attachFile(int) {}
void LogSink::start() {}
void LogSink::installHandlers() {}
void LogSink::restoreHandlers() {}
void LogSink::setQuiet() {}
void LogSink::drain() {}
QString LogSink::timeStamp() { return QStringLiteral("00:00:00"); }
void LogSink::write(const QString& line)
{
    fputs(line.toLocal8Bit().constData(), stderr);
}
