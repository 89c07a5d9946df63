/*
 * Presents the apps of one host computer as a flat, name-sorted QML list model that follows the
 * computer record held by ComputerManager. initialize() binds the model once, copying the app list
 * and the running-game id under the computer's read lock. Afterwards, handleComputerStateChanged()
 * repeats that copy on each state signal and diffs it into row removals, in-place changes and
 * sorted inserts. Edits such as hiding an app or choosing the direct-launch app are written into
 * the shared record under its write lock. They reach this model again through the manager's change
 * notification instead of touching rows directly.
 */
#include "AppModel.h"

#include "BoxArtManager.h"
#include <hosts/ComputerManager.h>
#include <hosts/NvComputer.h>
#include <streaming/Session.h>

#include <QReadLocker>
#include <QWriteLocker>
#include <QtDebug>

#include <algorithm>

// The BoxArtManager is parented to the model, so Qt deletes it together with the model.
AppModel::AppModel(QObject* parent) : QAbstractListModel(parent), m_BoxArtManager(new BoxArtManager(this))
{
    connect(m_BoxArtManager, &BoxArtManager::boxArtLoadComplete, this, &AppModel::handleBoxArtLoaded);
}

void AppModel::initialize(ComputerManager* computerManager, int computerIndex, bool showHiddenGames)
{
    // The second check makes binding one-shot: once a computer is bound, later calls do nothing. A
    // bad index, by contrast, leaves the model unbound, so a retry can still succeed.
    if (computerManager == nullptr || m_ComputerManager != nullptr) {
        return;
    }
    const QVector<NvComputer*> computers = computerManager->getComputers();
    if (computerIndex < 0 || computerIndex >= computers.size()) {
        qWarning() << "No computer at index" << computerIndex;
        return;
    }
    m_ComputerManager = computerManager;
    connect(m_ComputerManager, &ComputerManager::computerStateChanged, this,
            &AppModel::handleComputerStateChanged);
    m_Computer = computers[computerIndex];
    m_ShowHiddenGames = showHiddenGames;

    QVector<NvApp> apps;
    {
        // Both fields are read under one lock, so the running id and the app list come from the
        // same moment. Rows are then built from the copy after the lock is released.
        QReadLocker locker(&m_Computer->lock);
        m_CurrentRunningId = m_Computer->runningGameId;
        apps = m_Computer->apps;
    }
    updateAppList(apps);
}

QVector<NvApp> AppModel::shownApps(const QVector<NvApp>& apps)
{
    QVector<NvApp> shown;
    for (const NvApp& app : apps) {
        if (app.name.compare(QLatin1String("Desktop"), Qt::CaseInsensitive) == 0) {
            shown.append(app);
        }
    }
    return shown;
}

// This is a linear search over visible rows. It returns -1 when the id is not shown, and callers
// use that to skip apps without a row.
int AppModel::rowOfAppId(int32_t appId) const
{
    for (int row = 0; row < m_VisibleApps.size(); row++) {
        if (m_VisibleApps[row].id == appId) {
            return row;
        }
    }
    return -1;
}

int AppModel::insertionRow(const QString& lowerName) const
{
    // Rows stay sorted by lower-cased name, so the first one after it is found by bisection.
    const auto after = std::upper_bound(m_VisibleApps.cbegin(), m_VisibleApps.cend(), lowerName,
                                        [](const QString& name, const NvApp& app) {
                                            // upper_bound places a name equal to an existing one
                                            // after it. Example: with rows alpha and Gamma,
                                            // inserting beta compares beta < gamma first true at
                                            // Gamma, giving row 1.
                                            return name < app.name.toLower();
                                        });
    return static_cast<int>(after - m_VisibleApps.cbegin());
}

void AppModel::updateAppList(const QVector<NvApp>& newList)
{
    // The whole list is kept, while rows show only a subset of it. getRunningAppName() and the
    // change check in handleComputerStateChanged() both use the whole list.
    m_AllApps = newList;
    const QVector<NvApp> shown = shownApps(newList);

    QHash<int32_t, int> shownById;
    for (int i = 0; i < shown.size(); i++) {
        shownById.insert(shown[i].id, i);
    }

    // Rows that stay are updated in place, rows that went are removed.
    for (int row = static_cast<int>(m_VisibleApps.size()) - 1; row >= 0; row--) {
        // Walking from the last row down means a removal never shifts a row that has not yet been
        // visited.
        const auto found = shownById.constFind(m_VisibleApps[row].id);
        if (found == shownById.constEnd()) {
            beginRemoveRows(QModelIndex(), row, row);
            m_VisibleApps.remove(row);
            endRemoveRows();
        } else if (shown[found.value()] != m_VisibleApps[row]) {
            // A renamed row is removed here and gets its sorted place in the insert loop below,
            // because visibleIds is rebuilt without it.
            const bool renamed = shown[found.value()].name != m_VisibleApps[row].name;
            m_VisibleApps[row] = shown[found.value()];
            if (renamed) {
                // A new name may belong elsewhere in the order: the row goes and comes back below.
                beginRemoveRows(QModelIndex(), row, row);
                m_VisibleApps.remove(row);
                endRemoveRows();
            } else {
                // The name is unchanged but other fields differ, so the row stays where it is and
                // all of its roles are signalled.
                emit dataChanged(index(row), index(row));
            }
        }
    }

    // Rebuilt after the removals so that it holds only rows still present; renamed rows are absent
    // from it and come back through the insert loop.
    QHash<int32_t, int> visibleIds;
    for (int row = 0; row < m_VisibleApps.size(); row++) {
        visibleIds.insert(m_VisibleApps[row].id, row);
    }
    for (const NvApp& app : shown) {
        if (visibleIds.contains(app.id)) {
            continue;
        }
        const int row = insertionRow(app.name.toLower());
        beginInsertRows(QModelIndex(), row, row);
        m_VisibleApps.insert(row, app);
        endInsertRows();
        // Only contains() is asked of this hash, so row numbers made stale by later inserts do no
        // harm. It also stops a duplicate id in the new list from being inserted twice.
        visibleIds.insert(app.id, row);
    }
}

int AppModel::rowCount(const QModelIndex& parent) const
{
    // The model is a flat list, so any valid parent has no children.
    return parent.isValid() ? 0 : static_cast<int>(m_VisibleApps.size());
}

QHash<int, QByteArray> AppModel::roleNames() const
{
    // These are the names QML delegates use to read each role.
    return {
        {NameRole, "name"},
        {RunningRole, "running"},
        {BoxArtRole, "boxart"},
        {HiddenRole, "hidden"},
        {AppIdRole, "appid"},
        {DirectLaunchRole, "directLaunch"},
        {AppCollectorGameRole, "appCollectorGame"},
    };
}

QVariant AppModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= m_VisibleApps.size()) {
        return QVariant();
    }
    const NvApp& app = m_VisibleApps[index.row()];
    switch (role) {
    case NameRole:
        return app.name;
    case RunningRole:
        // An id of 0 never counts as running, so a running id of 0 marks no row. The signed app id
        // is cast so it can be compared with the unsigned running id.
        return app.id != 0 && static_cast<uint32_t>(app.id) == m_CurrentRunningId;
    case BoxArtRole:
        // This is asked each time a view reads the role. Once the art is ready,
        // handleBoxArtLoaded() signals the row again so the view asks once more.
        return m_BoxArtManager->loadBoxArt(m_Computer, app);
    case HiddenRole:
        return app.hidden;
    case AppIdRole:
        return app.id;
    case DirectLaunchRole:
        return app.directLaunch;
    case AppCollectorGameRole:
        return app.appCollectorGame;
    default:
        return QVariant();
    }
}

void AppModel::handleComputerStateChanged(NvComputer* computer)
{
    if (computer != m_Computer) {
        return;
    }

    QVector<NvApp> apps;
    uint32_t runningId = 0;
    bool lost = false;
    {
        QReadLocker locker(&m_Computer->lock);
        // Going offline or losing pairing ends this model's use: computerLost is emitted and the
        // rows are left as they are.
        lost = m_Computer->state != NvComputer::HS_ONLINE || m_Computer->pairingState != NvComputer::PS_PAIRED;
        apps = m_Computer->apps;
        runningId = m_Computer->runningGameId;
    }
    if (lost) {
        emit computerLost();
        return;
    }

    // Comparing the whole list skips the diff when only other fields of the record changed.
    if (apps != m_AllApps) {
        updateAppList(apps);
    }

    if (runningId != m_CurrentRunningId) {
        const uint32_t previous = m_CurrentRunningId;
        m_CurrentRunningId = runningId;
        // Both the new and the previous running app need repainting. Example: if 7 changes to 12,
        // the rows for 12 and 7 get RunningRole. If 7 changes to 0, the 0 is skipped and only the
        // row for 7 is signalled.
        for (const uint32_t id : {runningId, previous}) {
            const int row = rowOfAppId(static_cast<int32_t>(id));
            if (id != 0 && row >= 0) {
                emit dataChanged(index(row), index(row), {RunningRole});
            }
        }
    }
}

void AppModel::handleBoxArtLoaded(NvComputer* computer, NvApp app, QUrl)
{
    if (computer != m_Computer) {
        return;
    }
    // The match uses whole-NvApp equality. If the app changed after its art was requested, no row
    // matches and only the warning results.
    const auto found = std::find(m_VisibleApps.cbegin(), m_VisibleApps.cend(), app);
    if (found == m_VisibleApps.cend()) {
        qWarning() << "App not found for box art callback:" << app.name;
        return;
    }
    const int row = static_cast<int>(found - m_VisibleApps.cbegin());
    emit dataChanged(index(row), index(row), {BoxArtRole});
}

int AppModel::getDirectLaunchAppIndex()
{
    // The result indexes visible rows. It is -1 when no shown row has the flag, including when the
    // direct-launch app is filtered out.
    for (int row = 0; row < m_VisibleApps.size(); row++) {
        if (m_VisibleApps[row].directLaunch) {
            return row;
        }
    }
    return -1;
}

int AppModel::getRunningAppId()
{
    return static_cast<int>(m_CurrentRunningId);
}

QString AppModel::getRunningAppName()
{
    // This searches all apps rather than just the visible rows, so the name is found even for an
    // app with no row; it returns an empty string when nothing matches.
    for (const NvApp& app : std::as_const(m_AllApps)) {
        if (app.id != 0 && static_cast<uint32_t>(app.id) == m_CurrentRunningId) {
            return app.name;
        }
    }
    return QString();
}

Session* AppModel::createSessionForApp(int appIndex)
{
    // Returns null before initialize() or for an out-of-range row. appIndex is a visible row, not
    // a position in the record.
    if (m_Computer == nullptr || appIndex < 0 || appIndex >= m_VisibleApps.size()) {
        return nullptr;
    }
    return new Session(m_Computer, m_VisibleApps[appIndex]);
}

void AppModel::quitRunningApp()
{
    // m_ComputerManager is set in the same successful initialize() as m_Computer, so a non-null
    // computer means the manager is present too.
    if (m_Computer != nullptr) {
        m_ComputerManager->quitRunningApp(m_Computer);
    }
}

void AppModel::notifyRecordChanged()
{
    // The manager saves the record and tells every model, this one included, which then picks up
    // the new flags like any other change.
    m_ComputerManager->notifyComputerChanged(m_Computer);
}

void AppModel::setAppHidden(int appIndex, bool hidden)
{
    if (m_Computer == nullptr || appIndex < 0 || appIndex >= m_VisibleApps.size()) {
        return;
    }
    // The record is searched by id because visible row numbers do not match positions in the
    // record's app list.
    const int32_t appId = m_VisibleApps[appIndex].id;
    {
        QWriteLocker locker(&m_Computer->lock);
        for (NvApp& app : m_Computer->apps) {
            if (app.id == appId) {
                app.hidden = hidden;
                break;
            }
        }
    }
    // The write locker's scope ends before notifying, because the change comes back to this model
    // through handleComputerStateChanged(), which takes the same lock for reading.
    notifyRecordChanged();
}

void AppModel::setAppDirectLaunch(int appIndex, bool directLaunch)
{
    if (m_Computer == nullptr || appIndex < 0 || appIndex >= m_VisibleApps.size()) {
        return;
    }
    const int32_t appId = m_VisibleApps[appIndex].id;
    {
        QWriteLocker locker(&m_Computer->lock);
        for (NvApp& app : m_Computer->apps) {
            if (directLaunch) {
                // Enabling makes this app the only one with the flag and clears it on every other
                // app; disabling touches only this app. Example: if app 3 has the flag and app 5
                // is enabled, app 3 becomes false and app 5 becomes true.
                app.directLaunch = app.id == appId;
            } else if (app.id == appId) {
                app.directLaunch = false;
            }
        }
    }
    notifyRecordChanged();
}
