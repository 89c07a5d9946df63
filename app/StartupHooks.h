#pragma once

#include <QString>

#include <memory>

class OrvoProfile;
class OrvoSessionNetworkFactory;
class QGuiApplication;
class QQmlApplicationEngine;
class ListCommandLineParser;

// The places where start-up reaches into the other layers: registrations, the identity, the service
// objects and the launchers of the command-line actions. Main thread, start-up only.
namespace StartupHooks {

void registerMetaTypes();
// Adopts the presence hand-off and removes its variable from the environment either way.
void consumePresenceHandoff();
// False when the start-up release check decides the program must not go on.
bool releaseCheckAllowsStart();
void registerQmlTypes();
void createClientIdentity();

// The service profile and its network factory; they outlive the QML engine.
class ServiceObjects
{
public:
    ServiceObjects();
    ~ServiceObjects();
    ServiceObjects(const ServiceObjects&) = delete;
    ServiceObjects& operator=(const ServiceObjects&) = delete;
    // Sets "orvoProfile", installs the network factory on the engine and lets a language switch of the
    // service screens re-evaluate every translated binding.
    void attach(QQmlApplicationEngine* engine);

private:
    std::unique_ptr<OrvoProfile> m_Profile;
    std::unique_ptr<OrvoSessionNetworkFactory> m_Factory;
};

// Each creates the action's launcher (parented to the application) and sets "launcher".
void createStreamLauncher(QQmlApplicationEngine* engine, QGuiApplication* app, const QString& host,
                          const QString& appName);
void createQuitLauncher(QQmlApplicationEngine* engine, QGuiApplication* app, const QString& host);
void createPairLauncher(QQmlApplicationEngine* engine, QGuiApplication* app, const QString& host,
                        const QString& pin, const QString& launchAppName);
// Starts the list launcher on a fresh computer manager; false when there is none to start.
bool runListLauncher(QGuiApplication* app, const ListCommandLineParser& parser);

} // namespace StartupHooks
