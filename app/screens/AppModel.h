#pragma once

#include <hosts/NvApp.h>

#include <QAbstractListModel>
#include <QHash>
#include <QString>
#include <QUrl>
#include <QVector>

#include <cstdint>

class BoxArtManager;
class ComputerManager;
class NvComputer;
class Session;

// The apps of one host for the app grid, with their box art. Lives on the GUI thread; reads the host
// record under its read lock and changes app flags under its write lock. Rows are kept in order of
// their lower-cased names and updated one by one, so a long app list never rebuilds the grid.
class AppModel : public QAbstractListModel
{
    Q_OBJECT

public:
    enum Roles
    {
        NameRole = Qt::UserRole,
        RunningRole,
        BoxArtRole,
        HiddenRole,
        AppIdRole,
        DirectLaunchRole,
        AppCollectorGameRole,
    };

    explicit AppModel(QObject* parent = nullptr);

    Q_INVOKABLE void initialize(ComputerManager* computerManager, int computerIndex, bool showHiddenGames);
    Q_INVOKABLE Session* createSessionForApp(int appIndex);
    Q_INVOKABLE int getDirectLaunchAppIndex();
    Q_INVOKABLE int getRunningAppId();
    Q_INVOKABLE QString getRunningAppName();
    Q_INVOKABLE void quitRunningApp();
    Q_INVOKABLE void setAppHidden(int appIndex, bool hidden);
    Q_INVOKABLE void setAppDirectLaunch(int appIndex, bool directLaunch);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The apps a host's grid shows, in their order: those named "Desktop" in any case.
    static QVector<NvApp> shownApps(const QVector<NvApp>& apps);

signals:
    void computerLost();

private slots:
    void handleComputerStateChanged(NvComputer* computer);
    void handleBoxArtLoaded(NvComputer* computer, NvApp app, QUrl image);

private:
    void updateAppList(const QVector<NvApp>& newList);
    // The row of the first shown app whose lower-cased name sorts after `lowerName`.
    int insertionRow(const QString& lowerName) const;
    int rowOfAppId(int32_t appId) const;
    void notifyRecordChanged();

    ComputerManager* m_ComputerManager = nullptr;
    NvComputer* m_Computer = nullptr;
    BoxArtManager* m_BoxArtManager;
    bool m_ShowHiddenGames = false;
    QVector<NvApp> m_AllApps;
    QVector<NvApp> m_VisibleApps;
    uint32_t m_CurrentRunningId = 0;
};
