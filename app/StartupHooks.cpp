/*
 * Gathers the start-up calls that reach into other layers: metatype and QML registrations, the
 * client identity, the release check, the presence hand-off, the service objects and one launcher
 * per command-line action. Most functions forward a single call; the launchers are created with
 * the application as parent, so the application deletes them, and the QML-facing ones are exposed
 * under the one context name "launcher". ServiceObjects owns the profile and the network factory,
 * and attach wires both into one engine.
 */
#include "StartupHooks.h"

#include "ListCommandLineParser.h"
#include <actions/CliListApps.h>
#include <actions/CliPair.h>
#include <actions/CliQuitStream.h>
#include <actions/CliStartStream.h>
#include <hosts/ClientIdentity.h>
#include <hosts/ComputerManager.h>
#include <hosts/NvApp.h>
#include <hosts/NvComputer.h>
#include <preferences/StreamingPreferences.h>
#include <screens/AppModel.h>
#include <screens/ComputerModel.h>
#include <screens/SdlGamepadKeyNavigation.h>
#include <screens/SystemProperties.h>
#include <service/AutoUpdateChecker.h>
#include <service/ConnectionTest.h>
#include <service/OrvoProfile.h>
#include <service/OrvoSessionNetworkFactory.h>
#include <service/PresenceHandoff.h>
#include <service/ReleaseCheck.h>
#include <streaming/Session.h>

#include <QGuiApplication>
#include <QHostAddress>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QtQml>

namespace StartupHooks {

void registerMetaTypes()
{
    // The string names let these types travel through queued signal connections and QVariant under
    // the names used in signal signatures.
    qRegisterMetaType<NvApp>("NvApp");
    qRegisterMetaType<NvComputer*>("NvComputer*");
}

void consumePresenceHandoff()
{
    adoptPresenceHandoff();
}

bool releaseCheckAllowsStart()
{
    return ReleaseCheck::runStartupReleaseCheck();
}

void registerQmlTypes()
{
    // QML may use Session objects handed to it but cannot instantiate one; the string is the error
    // reported if it tries.
    qmlRegisterUncreatableType<Session>("Session", 1, 0, "Session",
                                        QStringLiteral("Session cannot be created from QML"));
    qmlRegisterSingletonType<ComputerManager>(
        "ComputerManager", 1, 0, "ComputerManager", [](QQmlEngine* engine, QJSEngine*) -> QObject* {
            // Each engine that first asks for the singleton gets a new manager built on that
            // engine's shared preferences.
            return new ComputerManager(StreamingPreferences::sharedInstance(engine));
        });
    qmlRegisterSingletonType<StreamingPreferences>(
        "StreamingPreferences", 1, 0, "StreamingPreferences", [](QQmlEngine* engine, QJSEngine*) -> QObject* {
            StreamingPreferences* preferences = StreamingPreferences::sharedInstance(engine);
            // Process-wide object: the engine must not delete it with itself.
            QJSEngine::setObjectOwnership(preferences, QJSEngine::CppOwnership);
            return preferences;
        });
    qmlRegisterSingletonType<SystemProperties>(
        "SystemProperties", 1, 0, "SystemProperties",
        [](QQmlEngine*, QJSEngine*) -> QObject* { return new SystemProperties(); });
    qmlRegisterSingletonType<SdlGamepadKeyNavigation>(
        "SdlGamepadKeyNavigation", 1, 0, "SdlGamepadKeyNavigation", [](QQmlEngine* engine, QJSEngine*) -> QObject* {
            return new SdlGamepadKeyNavigation(StreamingPreferences::sharedInstance(engine));
        });
    qmlRegisterType<ComputerModel>("ComputerModel", 1, 0, "ComputerModel");
    qmlRegisterType<AppModel>("AppModel", 1, 0, "AppModel");
    ConnectionTest::registerQmlType();
    AutoUpdateChecker::registerQmlType();
}

void createClientIdentity()
{
    // Called only so the shared instance is constructed at this point; the returned value is
    // discarded.
    ClientIdentity::sharedInstance();
}

ServiceObjects::ServiceObjects()
    : m_Profile(std::make_unique<OrvoProfile>()), m_Factory(std::make_unique<OrvoSessionNetworkFactory>())
{
}

// Defaulted here, where the profile and factory types are complete, as the std::unique_ptr
// deleters require.
ServiceObjects::~ServiceObjects() = default;

void ServiceObjects::attach(QQmlApplicationEngine* engine)
{
    engine->rootContext()->setContextProperty(QStringLiteral("orvoProfile"), m_Profile.get());
    // The engine does not take ownership of the factory, which is why this object keeps it and
    // must outlive the engine.
    engine->setNetworkAccessManagerFactory(m_Factory.get());
    m_Profile->attachEngine(engine);
    // With the engine as context object, the connection is dropped when the engine is destroyed.
    QObject::connect(m_Profile.get(), &OrvoProfile::languageChanged, engine, &QQmlEngine::retranslate);
}

void createStreamLauncher(QQmlApplicationEngine* engine, QGuiApplication* app, const QString& host,
                          const QString& appName)
{
    auto* launcher = new CliStartStream::Launcher(host, appName, StreamingPreferences::sharedInstance(), app);
    // Every create function sets the same "launcher" name, so a later call on the same engine
    // replaces the earlier value.
    engine->rootContext()->setContextProperty(QStringLiteral("launcher"), launcher);
}

void createQuitLauncher(QQmlApplicationEngine* engine, QGuiApplication* app, const QString& host)
{
    auto* launcher = new CliQuitStream::Launcher(host, app);
    engine->rootContext()->setContextProperty(QStringLiteral("launcher"), launcher);
}

void createPairLauncher(QQmlApplicationEngine* engine, QGuiApplication* app, const QString& host,
                        const QString& pin, const QString& launchAppName)
{
    auto* launcher = new CliPair::Launcher(host, pin, launchAppName, app);
    engine->rootContext()->setContextProperty(QStringLiteral("launcher"), launcher);
}

bool runListLauncher(QGuiApplication* app, const ListCommandLineParser& parser)
{
    CliListApps::Options options;
    options.printCsv = parser.isPrintCsv();
    options.verbose = parser.isVerbose();
    auto* launcher = new CliListApps::Launcher(parser.host(), options, app);
    // Both objects are parented to the application, and the manager uses the process-wide
    // preferences; the function returns true once execute has been called.
    auto* manager = new ComputerManager(StreamingPreferences::sharedInstance(), app);
    launcher->execute(manager);
    return true;
}

} // namespace StartupHooks
