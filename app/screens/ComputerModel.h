#pragma once

#include <QAbstractListModel>
#include <QSet>
#include <QString>
#include <QVariant>
#include <QVector>

class ComputerManager;
class NvComputer;
class Session;

// One row per known host, in the manager's order, for the host grid. Lives on the GUI thread; reads
// host records under their read locks. Wake and connection tests run on the global pool and answer
// by signal.
class ComputerModel : public QAbstractListModel
{
    Q_OBJECT

public:
    enum Roles
    {
        NameRole = Qt::UserRole,
        OnlineRole,
        PairedRole,
        BusyRole,
        WakeableRole,
        StatusUnknownRole,
        ServerSupportedRole,
        DetailsRole,
    };

    explicit ComputerModel(QObject* parent = nullptr);

    Q_INVOKABLE void initialize(ComputerManager* computerManager);
    Q_INVOKABLE void deleteComputer(int computerIndex);
    Q_INVOKABLE QString generatePinString();
    Q_INVOKABLE void pairComputer(int computerIndex, const QString& pin);
    Q_INVOKABLE void testConnectionForComputer(int computerIndex);
    Q_INVOKABLE void wakeComputer(int computerIndex);
    Q_INVOKABLE void renameComputer(int computerIndex, const QString& name);
    // Null when the host runs no app this client knows.
    Q_INVOKABLE Session* createSessionForCurrentGame(int computerIndex);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The twelve-line text of the details dialog. Takes the record's read lock.
    static QString detailsText(NvComputer* computer);

signals:
    // Invalid variant on success, else the error text.
    void pairingCompleted(QVariant error);
    // (-1, "") when the test could not run.
    void connectionTestCompleted(int result, QString blockedPorts);

private slots:
    void handleComputerStateChanged(NvComputer* computer);
    void handlePairingCompleted(NvComputer* computer, const QString& error);

private:
    NvComputer* computerAt(int computerIndex) const;
    // Brings m_Computers to `computers` with row inserts and removals where the surviving rows keep
    // their order; anything else (a rename that moved a host) resets the model.
    void applyComputerList(const QVector<NvComputer*>& computers);

    ComputerManager* m_ComputerManager = nullptr;
    QVector<NvComputer*> m_Computers;
    QSet<NvComputer*> m_PendingDeletes; // rows removed whose records the manager still lists
};
