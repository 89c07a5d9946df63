/*
 * Defines the static install entry point declared for the crash reporter.
 */
#include "CrashReporter.h"

void CrashReporter::install(const QString&) {}
