#pragma once

#include <QMetaType>
#include <QString>

#include <cstdint>

class QSettings;

// One app of a host. Plain value type; any thread.
struct NvApp
{
    int32_t id = 0;
    QString name;
    bool hdrSupported = false;
    bool appCollectorGame = false;
    // Client-side choices of the user; the host never reports these.
    bool hidden = false;
    bool directLaunch = false;

    NvApp() = default;
    // Reads one element of the "apps" settings array (the caller positions the settings on it).
    explicit NvApp(QSettings& settings);

    void serialize(QSettings& settings) const;
    bool isInitialized() const { return id != 0 && !name.isNull(); }

    bool operator==(const NvApp& other) const
    {
        return id == other.id && name == other.name && hdrSupported == other.hdrSupported &&
               appCollectorGame == other.appCollectorGame && hidden == other.hidden &&
               directLaunch == other.directLaunch;
    }
    bool operator!=(const NvApp& other) const { return !(*this == other); }
};

Q_DECLARE_METATYPE(NvApp)
