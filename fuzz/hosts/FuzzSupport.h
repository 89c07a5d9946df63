#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QSettings>
#include <QString>

// What the host-answer fuzzers share: an application object, settings in a private folder (the client
// identity is written there) and no log output.
inline void setUpHostsFuzzing()
{
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    static int argc = 1;
    static char name[] = "hosts-fuzzer";
    static char* argv[] = {name, nullptr};
    QCoreApplication::setOrganizationName(QStringLiteral("Vantorell Fuzzing"));
    QCoreApplication::setApplicationName(QStringLiteral("hosts-fuzzer"));
    const QString dir = QDir::tempPath() + QStringLiteral("/vantorell-hosts-fuzzer");
    QDir().mkpath(dir);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir);
    new QCoreApplication(argc, argv);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
}
