#pragma once

#include "HostDisplayMode.h"
#include "HostEndpoint.h"
#include "NvApp.h"

#include <QByteArray>
#include <QHostAddress>
#include <QMetaType>
#include <QReadWriteLock>
#include <QSslCertificate>
#include <QString>
#include <QVector>

#include <cstdint>

class NvHTTP;
class QSettings;

// The client's record of one host. Shared by the GUI thread, the host's polling thread and worker
// tasks: every field is guarded by `lock` (readers for serialisation, endpoint lists and details;
// writers for merges, renames and the quit flag). Lock order: the computer manager's lock first.
class NvComputer
{
public:
    enum HostState
    {
        HS_UNKNOWN = 0,
        HS_ONLINE = 1,
        HS_OFFLINE = 2
    };
    enum PairingState
    {
        PS_UNKNOWN = 0,
        PS_PAIRED = 1,
        PS_NOT_PAIRED = 2
    };
    enum AddressReachability
    {
        AR_UNKNOWN = 0,
        AR_LAN = 1,
        AR_VPN = 2
    };

    // From a host's server-information answer, fetched through `http`. Throws
    // GfeHttpResponseException (-1) when the answer names no usable unique id.
    NvComputer(NvHTTP& http, const QString& serverInfo);
    // From one element of the persisted host array (the caller positions the settings on it).
    // Throws std::runtime_error when the stored unique id is not a safe identifier.
    explicit NvComputer(QSettings& settings);
    // Copies every field under the other record's read lock.
    NvComputer(const NvComputer& other);
    NvComputer& operator=(const NvComputer&) = delete;

    // Takes the read lock.
    void serialize(QSettings& settings, bool serializeApps) const;
    // Takes this record's write lock and the other's read lock. True when anything but the apps changed.
    bool mergeFrom(const NvComputer& other);
    // The caller holds the write lock. True when the app list changed.
    bool mergeApps(const QVector<NvApp>& newApps);
    // Takes the read lock. Active, local, remote, IPv6, manual; empty and repeated ones dropped.
    QVector<HostEndpoint> uniqueEndpoints() const;
    // Takes the write lock.
    void setRemoteAddress(const QHostAddress& address);

    // Blocking network work: never on the GUI thread.
    AddressReachability classifyActiveAddress() const;
    // True when at least one Wake-on-LAN datagram was sent (or the host is already online).
    bool wake() const;

    // A unique id is used as a directory name (box-art cache): only hex digits and dashes pass.
    static bool isSafeUniqueId(const QString& uniqueId);
    static void sortAppList(QVector<NvApp>& apps);

    mutable QReadWriteLock lock;

    // guarded by lock (all fields below)
    bool quitPending = false;
    HostState state = HS_UNKNOWN;
    PairingState pairingState = PS_UNKNOWN;
    HostEndpoint activeEndpoint;
    uint16_t activeHttpsPort = 0;
    uint32_t runningGameId = 0;
    QString hostSoftwareVersion;
    QString hostAppVersion;
    QVector<HostDisplayMode> displayModes;
    uint32_t maxLumaPixelsHevc = 0;
    uint32_t codecModeSupport = 0;
    QString gpuModel;
    bool serverVersionSupported = true;
    HostEndpoint localEndpoint;
    HostEndpoint remoteEndpoint;
    HostEndpoint ipv6Endpoint;
    HostEndpoint manualEndpoint;
    QByteArray macAddress;
    QString name;
    bool hasCustomName = false;
    QString uuid;
    QSslCertificate serverCertificate;
    QVector<NvApp> apps;
    bool isNvidiaSoftware = false;
    uint16_t externalPort = 0;
    // The record was read from an answer over TLS with the pinned certificate. Only such a record may
    // move a paired host's addresses (a plain answer can come from anyone who knows its unique id).
    // Not saved.
    bool secureAnswer = false;
};

Q_DECLARE_METATYPE(NvComputer*)
