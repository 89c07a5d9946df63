/*
 * Starts a stream from the command line in stages. execute() seeks the host, and onComputerFound()
 * checks pairing and starts a bounded app search. searchApp() runs again on each update of that
 * host until the named app appears in its list. If a different app is running, the page is asked
 * once through appQuitRequired() and may call quitRunningApp(); the next host update then resumes
 * the search. Once the app is found and nothing else runs, a Session is created and handed over
 * with sessionCreated().
 */
#include "CliStartStream.h"

#include "CliHostSeek.h"
#include <hosts/ComputerManager.h>
#include <hosts/NvComputer.h>

#include <QReadLocker>
#include <QtDebug>

namespace CliStartStream {

namespace {
constexpr int kSeekTimeoutMs = 30000;
constexpr int kAppSearchTimeoutMs = 10000;
const char* const kDisplayName = "Orvo Deruz";
} // namespace

Launcher::Launcher(const QString& computerName, const QString& appName, StreamingPreferences* preferences,
                   QObject* parent)
    : QObject(parent), m_ComputerName(computerName), m_AppName(appName), m_Preferences(preferences)
{
    // Single-shot: the timer bounds the app search once, and searchApp() stops it as soon as the
    // app is found.
    m_AppSearchTimer.setSingleShot(true);
    connect(&m_AppSearchTimer, &QTimer::timeout, this, &Launcher::onTimeout);
}

void Launcher::execute(ComputerManager* manager)
{
    if (m_State != StateInit || manager == nullptr) {
        return;
    }
    m_State = StateSeekComputer;
    m_ComputerManager = manager;
    // Updates for every host arrive here; onComputerUpdated keeps only those for the found host.
    connect(manager, &ComputerManager::computerStateChanged, this, &Launcher::onComputerUpdated);
    connect(manager, &ComputerManager::quitAppCompleted, this, &Launcher::onQuitAppCompleted);

    CliHostSeek::start(this, manager, m_ComputerName, kSeekTimeoutMs);
    emit searchingComputer();
}

void Launcher::onComputerFound(NvComputer* computer, const QString& /*name*/, bool paired)
{
    if (m_State != StateSeekComputer) {
        return;
    }

    if (!paired) {
        m_State = StateFailed;
        emit failed(tr("Computer %1 has not been paired. Please open Vantorell to pair before streaming.")
                        .arg(QString::fromUtf8(kDisplayName)));
        return;
    }

    m_State = StateSeekApp;
    m_Computer = computer;
    // The search gets 10 seconds from now. onTimeout fails the launcher if the app has not
    // appeared in the host's list by then.
    m_AppSearchTimer.start(kAppSearchTimeoutMs);
    emit searchingApp();

    // The list the record holds now may already be the current one: when the host's fresh list equals
    // it, the update that announces the fetch may have been the one that found the host.
    searchApp();
}

void Launcher::onComputerUpdated(NvComputer* computer)
{
    if (m_State != StateSeekApp || computer != m_Computer) {
        return;
    }
    searchApp();
}

void Launcher::searchApp()
{
    QVector<NvApp> apps;
    uint32_t runningGameId = 0;
    {
        QReadLocker locker(&m_Computer->lock);
        apps = m_Computer->apps;
        runningGameId = m_Computer->runningGameId;
    }
    // An empty list means the host's apps have not arrived yet. A later update calls this again.
    if (apps.isEmpty()) {
        return;
    }

    const NvApp* found = nullptr;
    for (const NvApp& app : apps) {
        // Names match case-insensitively and the first match wins, so "steam" finds an app listed
        // as "Steam".
        if (app.name.compare(m_AppName, Qt::CaseInsensitive) == 0) {
            found = &app;
            break;
        }
    }
    if (found == nullptr) {
        return;
    }
    // Once the app is found, the timeout no longer applies, even while waiting for another app to
    // quit.
    m_AppSearchTimer.stop();

    // A running id of 0 means nothing runs. When a different app runs, the user is asked only
    // once. After the quit, a later update sees 0 or the found app's id and goes on to the
    // session.
    if (runningGameId != 0 && runningGameId != static_cast<uint32_t>(found->id)) {
        if (m_QuitAsked) {
            return;
        }
        m_QuitAsked = true;
        // The placeholder is used when the running id matches no app in the list.
        QString runningName = QStringLiteral("<UNKNOWN>");
        for (const NvApp& app : apps) {
            if (static_cast<uint32_t>(app.id) == runningGameId) {
                runningName = app.name;
                break;
            }
        }
        emit appQuitRequired(runningName);
        return;
    }

    m_State = StateStartSession;
    const NvApp app = *found;
    Session* session = createSession(app);
    if (session == nullptr) {
        m_State = StateFailed;
        emit failed(
            tr("Streaming %1 is not available in this build: the stream session could not be created.")
                .arg(app.name));
        return;
    }
    emit sessionCreated(app.name, session);
}

Session* Launcher::createSession(const NvApp& app)
{
    return new Session(m_Computer, app, m_Preferences, this);
}

void Launcher::quitRunningApp()
{
    if (m_State != StateSeekApp) {
        return;
    }
    m_ComputerManager->quitRunningApp(m_Computer);
}

void Launcher::onQuitAppCompleted(const QVariant& error)
{
    // Only failures during the app search are reported. A successful quit shows up through the
    // next host update instead.
    if (m_State != StateSeekApp || error.isNull()) {
        return;
    }
    m_State = StateFailed;
    emit failed(tr("Quitting app failed, reason: %1").arg(error.toString()));
}

void Launcher::onComputerSeekFailed(const QString& text)
{
    m_State = StateFailed;
    emit failed(text);
}

void Launcher::onTimeout()
{
    // A timeout in any other state does nothing, so a late timer event cannot override success or
    // an earlier failure.
    if (m_State == StateSeekApp) {
        m_State = StateFailed;
        emit failed(tr("Failed to find application %1").arg(m_AppName));
    }
}

} // namespace CliStartStream
