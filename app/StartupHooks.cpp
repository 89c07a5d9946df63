#include "StartupHooks.h"

#include "ClientIdentity.h"
#include "ListCommandLineParser.h"
#include "NvApp.h"
#include "StreamingPreferences.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QtQml>

namespace StartupHooks {

void registerMetaTypes()
{
    qRegisterMetaType<NvApp>("NvApp");
}

void consumePresenceHandoff()
{
    qunsetenv("ORVO_PRESENCE_HANDOFF");
}

bool releaseCheckAllowsStart()
{
    return true;
}

void registerQmlTypes()
{
    qmlRegisterSingletonType<StreamingPreferences>(
        "StreamingPreferences", 1, 0, "StreamingPreferences", [](QQmlEngine* engine, QJSEngine*) -> QObject* {
            StreamingPreferences* preferences = StreamingPreferences::sharedInstance(engine);
            // Process-wide object: the engine must not delete it with itself.
            QJSEngine::setObjectOwnership(preferences, QJSEngine::CppOwnership);
            return preferences;
        });
}

void createClientIdentity()
{
    ClientIdentity::sharedInstance();
}

ServiceObjects::ServiceObjects() = default;
ServiceObjects::~ServiceObjects() = default;
void ServiceObjects::attach(QQmlApplicationEngine*) {}

void createStreamLauncher(QQmlApplicationEngine*, QGuiApplication*, const QString&, const QString&) {}
void createQuitLauncher(QQmlApplicationEngine*, QGuiApplication*, const QString&) {}
void createPairLauncher(QQmlApplicationEngine*, QGuiApplication*, const QString&, const QString&,
                        const QString&)
{
}

bool runListLauncher(QGuiApplication*, const ListCommandLineParser&)
{
    return false;
}

} // namespace StartupHooks
