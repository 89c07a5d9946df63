/*
 * Applies and undoes per-process latency tuning, keeping all state in one mutex-guarded global.
 * apply raises the process priority. When the powerPlan setting is on, it also takes a
 * "performance" hold from the power-profiles daemon over a private system-bus connection. restore
 * releases the hold, closes that connection and puts the old nice value back. The applied flag
 * pairs the two calls: apply does nothing again until restore runs, and restore does nothing
 * before apply.
 */
#include "LowLatencyTuning.h"

#include <QSettings>
#include <QtDebug>

#include <gio/gio.h>

#include <mutex>

#include <cerrno>
#include <sys/resource.h>

namespace {

constexpr const char* kBusName = "net.hadess.PowerProfiles";
constexpr const char* kObjectPath = "/net/hadess/PowerProfiles";
constexpr int kCallTimeoutMs = 2000;
constexpr int kRaisedNice = -5;

// priorityChanged and previousNice are set only when setpriority succeeded, and holding, bus and
// holdCookie only when the hold was granted, so restore undoes exactly what apply did.
struct State
{
    bool applied = false;
    bool priorityChanged = false;
    int previousNice = 0;
    GDBusConnection* bus = nullptr; // owned while a hold is taken
    guint32 holdCookie = 0;
    bool holding = false;
};

std::mutex g_Lock;
State g_State; // guarded by g_Lock

QString activeProfile(GDBusConnection* bus)
{
    GError* error = nullptr;
    // Reads the daemon's ActiveProfile property through Properties.Get; NO_AUTO_START keeps an
    // absent daemon from being started, so the call fails instead, within kCallTimeoutMs.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kBusName, kObjectPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kBusName, "ActiveProfile"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
        kCallTimeoutMs, nullptr, &error);
    if (reply == nullptr) {
        qInfo() << "Power profiles daemon not available:" << error->message;
        g_error_free(error);
        return {};
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    QString profile;
    // A value that is not a string leaves the profile empty, which holdPerformance treats like a
    // missing daemon.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
        profile = QString::fromUtf8(g_variant_get_string(value, nullptr));
    }
    g_variant_unref(value);
    g_variant_unref(reply);
    return profile;
}

// Holds "performance" on a private bus connection, so the hold lives exactly as long as it is open.
bool holdPerformance(State& state)
{
    GError* error = nullptr;
    // A private connection rather than the shared system bus: the hold belongs to this connection,
    // so closing it in releaseHold ends the hold.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (address == nullptr) {
        qInfo() << "No system bus for the power profile:" << error->message;
        g_error_free(error);
        return false;
    }
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (bus == nullptr) {
        qInfo() << "System bus not reachable for the power profile:" << error->message;
        g_error_free(error);
        return false;
    }
    // Keeps the close in releaseHold, or a drop of the bus, from ending the whole process.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    const QString current = activeProfile(bus);
    if (current.isEmpty() || current == QLatin1String("performance")) {
        // Nothing to hold: no daemon, or the machine is already there (and is left as it is).
        g_object_unref(bus);
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kBusName, kObjectPath, kBusName, "HoldProfile",
        g_variant_new("(sss)", "performance", "Streaming", "com.vantorell_stream.Vantorell"), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
    if (reply == nullptr) {
        qInfo() << "Power profile hold refused:" << error->message;
        g_error_free(error);
        g_object_unref(bus);
        return false;
    }
    // The cookie names this hold for ReleaseProfile; the connection's reference passes to state
    // here, while every earlier return unrefs it.
    g_variant_get(reply, "(u)", &state.holdCookie);
    g_variant_unref(reply);
    state.bus = bus;
    state.holding = true;
    return true;
}

void releaseHold(State& state)
{
    if (!state.holding) {
        return;
    }
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(state.bus, kBusName, kObjectPath, kBusName, "ReleaseProfile",
                                    g_variant_new("(u)", state.holdCookie), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                    kCallTimeoutMs, nullptr, &error);
    if (reply == nullptr) {
        // Closing the connection below drops the hold all the same.
        qInfo() << "Power profile release failed:" << error->message;
        g_error_free(error);
    } else {
        g_variant_unref(reply);
    }
    // Closing also ends the daemon-side hold when ReleaseProfile failed; the fields are reset so a
    // later apply starts clean.
    g_dbus_connection_close_sync(state.bus, nullptr, nullptr);
    g_object_unref(state.bus);
    state.bus = nullptr;
    state.holding = false;
    state.holdCookie = 0;
}

} // namespace

LowLatencyTuning::Report LowLatencyTuning::apply()
{
    std::lock_guard<std::mutex> lock(g_Lock);
    if (g_State.applied) {
        // A second apply answers a default Report, whose fields are empty strings rather than
        // "unchanged".
        return {};
    }
    g_State.applied = true;

    Report report{QStringLiteral("unchanged"), QStringLiteral("unchanged"), QStringLiteral("not used"),
                  QStringLiteral("unchanged")};

    // Raising needs the right to (CAP_SYS_NICE or a permissive RLIMIT_NICE); refused means unchanged.
    errno = 0;
    // getpriority can legitimately return -1, so only the errno cleared just above tells an error
    // apart.
    const int nice = getpriority(PRIO_PROCESS, 0);
    // Only a nice value of 0 or more is changed, so a process already at a higher priority is left
    // alone; for example, nice 0 becomes -5 and previousNice keeps 0 for restore.
    if (errno == 0 && nice >= 0 && setpriority(PRIO_PROCESS, 0, kRaisedNice) == 0) {
        g_State.previousNice = nice;
        g_State.priorityChanged = true;
        report.priority = QStringLiteral("raised");
    }

    const QSettings tuning(QStringLiteral("Orvo Deruz"), QStringLiteral("Tuning"));
    // The setting defaults to on when absent; when it is off, the short circuit keeps the system
    // bus untouched.
    if (tuning.value(QStringLiteral("powerPlan"), true).toBool() && holdPerformance(g_State)) {
        report.powerPlan = QStringLiteral("high performance");
    }

    qInfo("Orvo low latency: priority %s, power throttling %s, Wi-Fi %s, power plan %s",
          qPrintable(report.priority), qPrintable(report.powerThrottling), qPrintable(report.wifi),
          qPrintable(report.powerPlan));
    return report;
}

void LowLatencyTuning::restore()
{
    std::lock_guard<std::mutex> lock(g_Lock);
    if (!g_State.applied) {
        return;
    }
    releaseHold(g_State);
    if (g_State.priorityChanged) {
        // The return value is ignored; priorityChanged is cleared either way.
        setpriority(PRIO_PROCESS, 0, g_State.previousNice);
        g_State.priorityChanged = false;
    }
    // Clearing the flag lets a later apply run again.
    g_State.applied = false;
    qInfo() << "Orvo low latency: restored";
}

bool LowLatencyTuning::applied()
{
    std::lock_guard<std::mutex> lock(g_Lock);
    return g_State.applied;
}
