/*
 * Keeps a list-model view of the manager's host records for the host grid and passes the grid's
 * actions (delete, pair, rename, wake, connection test, resume) on to the manager or to background
 * tasks. initialize takes a snapshot and subscribes to state changes. Each change either refreshes
 * one row or reconciles the whole list through applyComputerList, which prefers row inserts and
 * removals over a reset. m_PendingDeletes ties deleteComputer to that reconciliation by hiding
 * hosts the manager still lists. Background work reports back through deliverToModel, which posts
 * to the GUI thread and drops the result if the model has been destroyed by then.
 */
#include "ComputerModel.h"

#include "StreamProtocol.h"
#include <hosts/ComputerManager.h>
#include <hosts/NetworkProbes.h>
#include <hosts/NvComputer.h>
#include <streaming/Session.h>

#include <QCoreApplication>
#include <QPointer>
#include <QReadLocker>
#include <QSet>
#include <QThreadPool>
#include <QtDebug>

#include <memory>

namespace {

// Runs `work` on the GUI thread, unless the model is gone by then.
template <typename Work>
void deliverToModel(const QPointer<ComputerModel>& model, Work work)
{
    // The application object is the context, so the lambda is queued to the GUI thread even when
    // posted from a pool thread, and the guarded pointer is only read there.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [model, work]() {
            // The model may be destroyed between the post and the delivery; the QPointer is null
            // then and the work is dropped.
            if (!model.isNull()) {
                work(model.data());
            }
        },
        Qt::QueuedConnection);
}

} // namespace

ComputerModel::ComputerModel(QObject* parent) : QAbstractListModel(parent) {}

void ComputerModel::initialize(ComputerManager* computerManager)
{
    // Only the first non-null manager is taken; a second call would connect both signals again and
    // deliver every change twice.
    if (computerManager == nullptr || m_ComputerManager != nullptr) {
        return;
    }
    m_ComputerManager = computerManager;
    connect(m_ComputerManager, &ComputerManager::computerStateChanged, this,
            &ComputerModel::handleComputerStateChanged);
    connect(m_ComputerManager, &ComputerManager::pairingCompleted, this, &ComputerModel::handlePairingCompleted);

    // The row count goes from empty to the manager's whole list at once, so a reset is announced
    // rather than inserts.
    beginResetModel();
    m_Computers = m_ComputerManager->getComputers();
    endResetModel();
}

NvComputer* ComputerModel::computerAt(int computerIndex) const
{
    if (computerIndex < 0 || computerIndex >= m_Computers.size()) {
        return nullptr;
    }
    return m_Computers[computerIndex];
}

int ComputerModel::rowCount(const QModelIndex& parent) const
{
    // The list is flat: a valid parent index has no children.
    return parent.isValid() ? 0 : static_cast<int>(m_Computers.size());
}

QHash<int, QByteArray> ComputerModel::roleNames() const
{
    return {
        {NameRole, "name"},
        {OnlineRole, "online"},
        {PairedRole, "paired"},
        {BusyRole, "busy"},
        {WakeableRole, "wakeable"},
        {StatusUnknownRole, "statusUnknown"},
        {ServerSupportedRole, "serverSupported"},
        {DetailsRole, "details"},
    };
}

QVariant ComputerModel::data(const QModelIndex& index, int role) const
{
    // Invalid indexes, out-of-range rows and unknown roles all give an empty variant.
    NvComputer* computer = index.isValid() ? computerAt(index.row()) : nullptr;
    if (computer == nullptr) {
        return QVariant();
    }
    // Handled before the read lock is taken here, because detailsText takes the same record's read
    // lock itself; this keeps the lock from being held twice on one thread.
    if (role == DetailsRole) {
        return detailsText(computer);
    }

    QReadLocker locker(&computer->lock);
    switch (role) {
    case NameRole:
        return computer->name;
    case OnlineRole:
        return computer->state == NvComputer::HS_ONLINE;
    case PairedRole:
        return computer->pairingState == NvComputer::PS_PAIRED;
    case BusyRole:
        // Any nonzero running id counts as busy, even one that matches no app in the record's
        // list.
        return computer->runningGameId != 0;
    case WakeableRole:
        return !computer->macAddress.isEmpty();
    case StatusUnknownRole:
        return computer->state == NvComputer::HS_UNKNOWN;
    case ServerSupportedRole:
        return computer->serverVersionSupported;
    default:
        return QVariant();
    }
}

QString ComputerModel::detailsText(NvComputer* computer)
{
    QReadLocker locker(&computer->lock);
    // The running game id and HTTPS port are printed only while online; in any other state both
    // read "Unknown".
    const bool online = computer->state == NvComputer::HS_ONLINE;

    QString status = tr("Unknown");
    if (computer->state == NvComputer::HS_ONLINE) {
        status = tr("Online");
    } else if (computer->state == NvComputer::HS_OFFLINE) {
        status = tr("Offline");
    }
    QString pairState = tr("Unknown");
    if (computer->pairingState == NvComputer::PS_PAIRED) {
        pairState = tr("Paired");
    } else if (computer->pairingState == NvComputer::PS_NOT_PAIRED) {
        pairState = tr("Unpaired");
    }
    QString mac = tr("Unknown");
    if (!computer->macAddress.isEmpty()) {
        // Each byte becomes two hex digits joined by colons, e.g. bytes 00 1A 2B 3C 4D 5E give
        // "00:1a:2b:3c:4d:5e".
        mac = QString::fromLatin1(computer->macAddress.toHex(':'));
    }

    QStringList lines;
    lines << tr("Name: %1").arg(computer->name);
    lines << tr("Status: %1").arg(status);
    lines << tr("Active Address: %1").arg(computer->activeEndpoint.toString());
    lines << tr("UUID: %1").arg(computer->uuid);
    lines << tr("Local Address: %1").arg(computer->localEndpoint.toString());
    lines << tr("Remote Address: %1").arg(computer->remoteEndpoint.toString());
    lines << tr("IPv6 Address: %1").arg(computer->ipv6Endpoint.toString());
    lines << tr("Manual Address: %1").arg(computer->manualEndpoint.toString());
    lines << tr("MAC Address: %1").arg(mac);
    lines << tr("Pair State: %1").arg(pairState);
    lines << tr("Running Game ID: %1")
                 .arg(online ? QString::number(computer->runningGameId) : tr("Unknown"));
    lines << tr("HTTPS Port: %1").arg(online ? QString::number(computer->activeHttpsPort) : tr("Unknown"));
    return lines.join(QLatin1Char('\n'));
}

void ComputerModel::handleComputerStateChanged(NvComputer* computer)
{
    QVector<NvComputer*> computers = m_ComputerManager->getComputers();
    // A deleted host stays in the manager's list until its delete task has run; its row is gone
    // already and must not come back. Once the manager has let it go, its address may be reused.
    if (!m_PendingDeletes.isEmpty()) {
        // Intersecting with the manager's current list forgets records it has let go, so a new
        // record that reuses a freed address is not hidden by mistake.
        const QSet<NvComputer*> listed(computers.cbegin(), computers.cend());
        m_PendingDeletes.intersect(listed);
        computers.removeIf([this](NvComputer* c) { return m_PendingDeletes.contains(c); });
    }
    // Compared pointer by pointer: if membership and order are unchanged, only the changed host's
    // row needs a dataChanged.
    if (computers != m_Computers) {
        applyComputerList(computers);
        return;
    }
    // A host that is hidden as a pending delete, or not listed at all, gives -1 and emits nothing.
    const auto row = m_Computers.indexOf(computer);
    if (row >= 0) {
        const QModelIndex changed = index(static_cast<int>(row));
        emit dataChanged(changed, changed);
    }
}

void ComputerModel::applyComputerList(const QVector<NvComputer*>& computers)
{
    // A host list of thousands must not be rebuilt for every host that appears or goes away: only the
    // rows that changed are announced, so the grid keeps its delegates, focus and scroll position.
    const QSet<NvComputer*> wanted(computers.cbegin(), computers.cend());
    // Walking from the end keeps the lower row numbers valid while rows are removed one by one.
    for (auto row = m_Computers.size() - 1; row >= 0; row--) {
        if (!wanted.contains(m_Computers[row])) {
            beginRemoveRows(QModelIndex(), static_cast<int>(row), static_cast<int>(row));
            m_Computers.remove(row);
            endRemoveRows();
        }
    }

    const QSet<NvComputer*> kept(m_Computers.cbegin(), m_Computers.cend());
    QVector<NvComputer*> keptInNewOrder;
    for (NvComputer* computer : computers) {
        if (kept.contains(computer)) {
            keptInNewOrder.append(computer);
        }
    }
    // If the surviving hosts changed their relative order, no series of inserts can produce the
    // new list; e.g. old [A,B,C] and new [B,A] leave [A,B] after C is removed, which differs from
    // [B,A], so the model resets.
    if (keptInNewOrder != m_Computers) {
        beginResetModel();
        m_Computers = computers;
        endResetModel();
        return;
    }

    // After the removals, m_Computers is an ordered subsequence of `computers`, so each mismatch
    // is a new host. E.g. [A,C] against [A,B,C,D]: row 1 inserts B, row 2 matches C, and row 3
    // lies past the end and inserts D.
    for (int row = 0; row < computers.size(); row++) {
        if (row < m_Computers.size() && m_Computers[row] == computers[row]) {
            continue;
        }
        beginInsertRows(QModelIndex(), row, row);
        m_Computers.insert(row, computers[row]);
        endInsertRows();
    }
}

void ComputerModel::deleteComputer(int computerIndex)
{
    NvComputer* computer = computerAt(computerIndex);
    if (computer == nullptr) {
        return;
    }
    // The row goes before the manager is asked, and the pointer is marked pending, so a state
    // change handled while the record is still listed does not bring the row back.
    beginRemoveRows(QModelIndex(), computerIndex, computerIndex);
    m_Computers.remove(computerIndex);
    m_PendingDeletes.insert(computer);
    m_ComputerManager->deleteHost(computer);
    endRemoveRows();
}

QString ComputerModel::generatePinString()
{
    // Before initialize there is no manager, and the PIN is an empty string.
    return m_ComputerManager != nullptr ? m_ComputerManager->generatePinString() : QString();
}

void ComputerModel::pairComputer(int computerIndex, const QString& pin)
{
    NvComputer* computer = computerAt(computerIndex);
    if (computer != nullptr) {
        m_ComputerManager->pairHost(computer, pin);
    }
}

void ComputerModel::renameComputer(int computerIndex, const QString& name)
{
    NvComputer* computer = computerAt(computerIndex);
    // Names that are empty or only whitespace are ignored; any other name is passed on trimmed.
    if (computer != nullptr && !name.trimmed().isEmpty()) {
        m_ComputerManager->renameHost(computer, name.trimmed());
    }
}

void ComputerModel::wakeComputer(int computerIndex)
{
    NvComputer* computer = computerAt(computerIndex);
    if (computer == nullptr) {
        return;
    }
    // The task wakes a copy: the record itself may be deleted while the datagrams go out.
    auto copy = std::make_shared<NvComputer>(*computer);
    // The shared pointer keeps the copy alive inside the pool task for as long as the wake takes.
    QThreadPool::globalInstance()->start([copy]() {
        if (!copy->wake()) {
            qWarning() << "Wake-on-LAN failed for" << copy->name;
        }
    });
}

// The index is unused: the test probes the connection-test host, not the selected computer.
void ComputerModel::testConnectionForComputer(int)
{
    const QPointer<ComputerModel> model(this);
    QThreadPool::globalInstance()->start([model]() {
        const int result =
            NetworkProbes::probeHostPorts(NetworkProbes::connectionTestHost(), 443, ML_PORT_FLAG_ALL);
        QString blockedPorts;
        // A positive result is a set of port flags, written one per line into a zeroed 512-byte
        // buffer; zero and negative results leave the text empty.
        if (result > 0) {
            char text[512] = {};
            formatPortFlags(static_cast<unsigned int>(result), "\n", text, sizeof(text));
            blockedPorts = QString::fromLatin1(text);
        }
        deliverToModel(model, [result, blockedPorts](ComputerModel* target) {
            emit target->connectionTestCompleted(result, result < 0 ? QString() : blockedPorts);
        });
    });
}

Session* ComputerModel::createSessionForCurrentGame(int computerIndex)
{
    NvComputer* computer = computerAt(computerIndex);
    if (computer == nullptr) {
        return nullptr;
    }
    NvApp runningApp;
    {
        QReadLocker locker(&computer->lock);
        for (const NvApp& app : computer->apps) {
            // Id 0 is skipped so that a host running nothing (running id 0) never matches an app
            // whose id is 0; the cast compares against the unsigned running id.
            if (app.id != 0 && static_cast<uint32_t>(app.id) == computer->runningGameId) {
                runningApp = app;
                break;
            }
        }
    }
    // A default NvApp stays uninitialized when no listed app matches, so no session is made.
    if (!runningApp.isInitialized()) {
        return nullptr;
    }
    return new Session(computer, runningApp);
}

void ComputerModel::handlePairingCompleted(NvComputer*, const QString& error)
{
    // A null error string means success and becomes an invalid variant; a non-null empty string
    // would still be passed on as error text.
    emit pairingCompleted(error.isNull() ? QVariant() : QVariant(error));
}
