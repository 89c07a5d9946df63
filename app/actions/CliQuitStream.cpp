#include "CliQuitStream.h"

#include "ComputerManager.h"
#include "ComputerSeeker.h"
#include "NvComputer.h"

#include <QCoreApplication>
#include <QReadLocker>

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
    connect(manager, &ComputerManager::quitAppCompleted, this, &Launcher::onQuitAppCompleted);

    m_Seeker = new ComputerSeeker(manager, m_ComputerName, this);
    connect(m_Seeker, &ComputerSeeker::computerFound, this, &Launcher::onComputerFound);
    connect(m_Seeker, &ComputerSeeker::errorTimeout, this, &Launcher::onComputerSeekTimeout);
    m_Seeker->start(kSeekTimeoutMs);
    emit searchingComputer();
}

void Launcher::onComputerSeekTimeout()
{
    if (m_State != StateSeekComputer) {
        return;
    }
    m_State = StateFailed;
    emit failed(tr("Failed to connect to %1").arg(m_ComputerName));
}

void Launcher::onComputerFound(NvComputer* computer)
{
    if (m_State != StateSeekComputer) {
        return;
    }

    QString name;
    bool paired = false;
    {
        QReadLocker locker(&computer->lock);
        name = computer->name;
        paired = computer->pairingState == NvComputer::PS_PAIRED;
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
    if (error.isNull()) {
        QCoreApplication::exit(0);
        return;
    }
    m_State = StateFailed;
    emit failed(tr("Quitting app failed, reason: %1").arg(error.toString()));
}

} // namespace CliQuitStream
