/*
 * Drives pairing from the command line as a small state machine. execute() takes a per-host lock
 * file and starts the host seek. onComputerFound() then pairs with the PIN, or ends at once when
 * the host is already paired. The pairing result comes back through
 * ComputerManager::pairingCompleted and is matched to the stored host. Outcomes reach the caller
 * only through signals, and launchApp() can then start a detached streaming process.
 */
#include "CliPair.h"

#include "CliHostSeek.h"
#include <base/DataPaths.h>
#include <hosts/ComputerManager.h>
#include <hosts/NvComputer.h>
#include <service/PresenceHandoff.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QLockFile>
#include <QtDebug>

namespace CliPair {

namespace {
constexpr int kSeekTimeoutMs = 10000;
// The name the user knows the cloud PC by, whatever the host calls itself.
const char* const kDisplayName = "Orvo Deruz";
} // namespace

Launcher::Launcher(const QString& computerName, const QString& pin, const QString& launchAppName,
                   QObject* parent)
    : QObject(parent), m_ComputerName(computerName), m_Pin(pin), m_LaunchAppName(launchAppName)
{
}

Launcher::~Launcher()
{
    // Deleting the QLockFile releases the lock, so a second pairing window for this host can start
    // only once this launcher is gone. It is null when locking failed or never ran.
    delete m_LockFile;
}

QString Launcher::lockFilePath(const QString& computerName)
{
    // A per-user directory: in a shared temporary directory another user could hold the name first
    // and keep this user from pairing.
    const QString hash = QString::fromLatin1(
        QCryptographicHash::hash(computerName.toUtf8(), QCryptographicHash::Sha256).toHex());
    // The SHA-256 hex digest always gives a 64-character file name, whatever characters the host
    // name holds. A name containing slashes therefore still maps to one file in the cache
    // directory.
    return DataPaths::cacheDirectory() + QStringLiteral("/orvo-pair-") + hash + QStringLiteral(".lock");
}

void Launcher::execute(ComputerManager* manager)
{
    if (m_State != StateInit || manager == nullptr) {
        return;
    }

    const QString lockPath = lockFilePath(m_ComputerName);
    // The cache directory may not exist yet, and the lock file cannot be created without it.
    QDir().mkpath(QFileInfo(lockPath).absolutePath());
    m_LockFile = new QLockFile(lockPath);
    // Never taken over on age: only a lock whose owner has died is free again.
    m_LockFile->setStaleLockTime(0);
    // A timeout of 0 means no waiting: a second window for the same host fails here at once.
    if (!m_LockFile->tryLock(0)) {
        const QLockFile::LockError lockError = m_LockFile->error();
        delete m_LockFile;
        m_LockFile = nullptr;
        m_State = StateFailed;
        // LockFailedError means another process holds the lock. Any other error is a file-system
        // problem and is reported with the path.
        if (lockError == QLockFile::LockFailedError) {
            emit failed(
                tr("Já existe uma janela de conexão aberta para esta máquina. Volte à primeira janela e "
                   "valide o PIN no site. Feche as janelas antigas antes de tentar novamente."));
        } else {
            qWarning() << "Unable to create the pairing lock file" << lockPath << "error" << lockError;
            emit failed(tr("Unable to create the pairing lock file %1").arg(lockPath));
        }
        return;
    }

    m_State = StateSeekComputer;
    m_ComputerManager = manager;
    connect(manager, &ComputerManager::pairingCompleted, this, &Launcher::onPairingCompleted);
    // With no PIN given, the manager generates one. The generated PIN is the one shown to the user
    // through pairing().
    if (m_Pin.isEmpty()) {
        m_Pin = manager->generatePinString();
    }

    CliHostSeek::start(this, manager, m_ComputerName, kSeekTimeoutMs);
    emit searchingComputer();
}

void Launcher::onComputerSeekFailed(const QString& text)
{
    m_State = StateFailed;
    emit failed(text);
}

void Launcher::onComputerFound(NvComputer* computer, const QString& /*name*/, bool paired)
{
    if (m_State != StateSeekComputer) {
        return;
    }

    // An unpaired host starts pairing. The host is remembered so onPairingCompleted can ignore
    // results for other hosts.
    if (!paired) {
        m_State = StatePairing;
        m_Computer = computer;
        m_ComputerManager->pairHost(computer, m_Pin);
        emit pairing(QString::fromUtf8(kDisplayName), m_Pin);
        return;
    }

    // An already paired host is a failure only when there is nothing to launch. With an app,
    // success lets the caller go straight to launchApp().
    if (m_LaunchAppName.isEmpty()) {
        m_State = StateFailed;
        emit failed(tr("%1 is already paired").arg(QString::fromUtf8(kDisplayName)));
    } else {
        m_State = StateSuccess;
        emit success();
    }
}

void Launcher::onPairingCompleted(NvComputer* computer, const QString& error)
{
    // pairingCompleted fires for every host the manager pairs. Results for other hosts, or results
    // arriving after this launcher left the pairing stage, are dropped.
    if (m_State != StatePairing || computer != m_Computer) {
        return;
    }
    if (error.isEmpty()) {
        m_State = StateSuccess;
        emit success();
        return;
    }

    m_State = StateFailed;
    // Any error text containing "409" gets the message about an earlier pending pairing. Other
    // errors are shown as given.
    if (error.contains(QLatin1String("409"))) {
        // The host still holds an earlier pairing attempt open.
        emit failed(
            tr("Existe um pareamento anterior pendente. Feche as outras janelas de conexão e use o PIN da "
               "primeira janela. Se ela já foi fechada, aguarde a tentativa anterior expirar antes de "
               "tentar novamente."));
    } else {
        emit failed(error);
    }
}

bool Launcher::launchApp()
{
    if (m_LaunchAppName.isEmpty()) {
        return false;
    }
    const QStringList arguments{QStringLiteral("stream"), m_ComputerName, m_LaunchAppName,
                                QStringLiteral("--packet-size"), QStringLiteral("1024")};
    // The child is this same executable run as the stream action for this host and app.
    const bool started = startDetachedWithHandoff(QCoreApplication::applicationFilePath(), arguments);
    if (!started) {
        qWarning() << "Unable to start the streaming process for" << m_LaunchAppName;
    }
    return started;
}

} // namespace CliPair
