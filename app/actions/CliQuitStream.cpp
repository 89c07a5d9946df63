/*
 * Quits the running app on a host from the command line. execute() starts the host seek, and a
 * paired host gets a quit request. The manager's quitAppCompleted result then ends the event loop
 * with status 0, or reports the failure through failed().
 */
#include "CliQuitStream.h"

#include "CliHostSeek.h"
#include <hosts/ComputerManager.h>
#include <hosts/NvComputer.h>

#include <QCoreApplication>

namespace CliQuitStream {

namespace {
constexpr int kSeekTimeoutMs = 10000;
}

Launcher::Launcher(const QString& computerName, QObject* parent)
    : QObject(parent), m_ComputerName(computerName)
{
}

void Launcher::execute(ComputerManager* manager)
{
    if (m_State != StateInit || manager == nullptr) {
        return;
    }
    m_State = StateSeekComputer;
    m_ComputerManager = manager;
    // The connection is made before any request goes out, so the completion cannot be missed. The
    // state check in onQuitAppCompleted drops results that arrive outside the quit stage.
    connect(manager, &ComputerManager::quitAppCompleted, this, &Launcher::onQuitAppCompleted);

    CliHostSeek::start(this, manager, m_ComputerName, kSeekTimeoutMs);
    emit searchingComputer();
}

void Launcher::onComputerSeekFailed(const QString& text)
{
    m_State = StateFailed;
    emit failed(text);
}

void Launcher::onComputerFound(NvComputer* computer, const QString& name, bool paired)
{
    if (m_State != StateSeekComputer) {
        return;
    }

    if (!paired) {
        m_State = StateFailed;
        emit failed(
            tr("Computer %1 has not been paired. Please open Vantorell to pair before streaming.").arg(name));
        return;
    }

    m_State = StateQuitApp;
    emit quittingApp();
    m_ComputerManager->quitRunningApp(computer);
}

void Launcher::onQuitAppCompleted(const QVariant& error)
{
    if (m_State != StateQuitApp) {
        return;
    }
    // A null error means success. The process exits without emitting a signal, so the page only
    // ever sees failures.
    if (error.isNull()) {
        QCoreApplication::exit(0);
        return;
    }
    m_State = StateFailed;
    emit failed(tr("Quitting app failed, reason: %1").arg(error.toString()));
}

} // namespace CliQuitStream
