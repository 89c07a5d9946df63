// The computer manager on its own, against hostsim on loopback: manual adds (address forms), the
// registry written by the flush thread and read back by the next manager, the crash copy preferred at
// start, renames and deletions.

#include "HostSim.h"
#include <base/DataPaths.h>
#include <hosts/ComputerManager.h>
#include <hosts/NvComputer.h>
#include <preferences/StreamingPreferences.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QReadLocker>
#include <QSettings>
#include <QThread>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

// Gives every wait in this file a 20-second default, so a hung manager fails the test instead of
// blocking it; callers use the returned value as "the condition became true in time".
bool waitFor(const std::function<bool()>& done, int timeoutMs = 20000)
{
    return waitForEvents(done, timeoutMs);
}

// Filled by a computerAddCompleted handler; reported stays false if no completion signal arrived
// before the wait ended, so a test can tell a missing report from a failed add.
struct AddResult
{
    bool reported = false;
    bool success = false;
    bool portBlocking = false;
};

class ComputerManagerTest : public ::testing::Test
{
protected:
    // Runs once for the whole suite, before any test builds a manager, so every manager sees the
    // same application object and data paths.
    static void SetUpTestSuite()
    {
        ensureTestApplication();
        DataPaths::initialize(false);
    }

    void SetUp() override
    {
        // Each test starts from the settings prepared by resetSettingsForLoopback, so a registry
        // left by an earlier test does not reach the next manager.
        resetSettingsForLoopback();
    }

    std::unique_ptr<ComputerManager> newManager()
    {
        // Every manager is built on the shared StreamingPreferences instance; the tests rely on a
        // fresh manager loading the saved registry during construction, because they read
        // getComputers() right after this returns.
        return std::make_unique<ComputerManager>(StreamingPreferences::sharedInstance());
    }

    static AddResult add(ComputerManager& manager, const QString& address)
    {
        AddResult result;
        // The connection is tied to this local object, so it is dropped when add() returns and a
        // late completion signal cannot write into a result that no longer exists.
        QObject context;
        QObject::connect(&manager, &ComputerManager::computerAddCompleted, &context,
                         [&result](const QVariant& success, const QVariant& portBlocking) {
                             result.reported = true;
                             result.success = success.toBool();
                             result.portBlocking = portBlocking.toBool();
                         });
        manager.addNewHostManually(address);
        // The wait's outcome is not checked here; the caller learns of a timeout through
        // result.reported staying false.
        waitFor([&result]() { return result.reported; });
        return result;
    }

    // Returns the uuid of the first entry in the named settings array, or an empty string when the
    // array is empty, so a test can see whether the flush thread has written a copy yet.
    static QString hostsArrayUuid(const char* array)
    {
        QSettings settings;
        const int count = settings.beginReadArray(array);
        QString uuid;
        if (count > 0) {
            settings.setArrayIndex(0);
            uuid = settings.value("uuid").toString();
        }
        settings.endArray();
        return uuid;
    }
};

TEST_F(ComputerManagerTest, AddressFormsOfManualAdds)
{
    HostSim host;
    ASSERT_TRUE(host.isRunning());
    auto manager = newManager();

    struct Case
    {
        QString address;
        bool success;
    };
    const Case cases[] = {
        {QStringLiteral("127.0.0.1:%1").arg(host.httpPort()), true},
        {QStringLiteral("LOCALHOST:%1").arg(host.httpPort()), true},
        // Valid forms where nothing answers: reported as failures, without port blocking.
        {QStringLiteral("[::1]:%1").arg(host.httpPort()), false},
        {QStringLiteral("127.0.0.1:1"), false},
        // No host at all.
        {QStringLiteral("not a host!"), false},
        {QStringLiteral(""), false},
    };
    // All cases run on one manager, so the second successful form must land on the record the
    // first one created rather than add a new one.
    for (const Case& c : cases) {
        const AddResult result = add(*manager, c.address);
        EXPECT_TRUE(result.reported) << c.address.toStdString();
        EXPECT_EQ(result.success, c.success) << c.address.toStdString();
        EXPECT_FALSE(result.portBlocking) << c.address.toStdString();
    }

    // Both successful forms reached the same host: one record, reachable at the typed port.
    waitFor([&manager]() { return manager->getComputers().size() == 1; });
    const QVector<NvComputer*> computers = manager->getComputers();
    ASSERT_EQ(computers.size(), 1);
    // The manager's threads also write these fields, so they are read under the computer's own
    // lock.
    QReadLocker locker(&computers[0]->lock);
    EXPECT_EQ(computers[0]->manualEndpoint.port, host.httpPort());
    EXPECT_EQ(computers[0]->state, NvComputer::HS_ONLINE);
}

TEST_F(ComputerManagerTest, RegistrySurvivesRenameAndIsGoneAfterDelete)
{
    HostSim host;
    ASSERT_TRUE(host.isRunning());
    QString uuid;
    {
        auto manager = newManager();
        ASSERT_TRUE(add(*manager, QStringLiteral("127.0.0.1:%1").arg(host.httpPort())).success);
        ASSERT_TRUE(waitFor([&manager]() { return manager->getComputers().size() == 1; }));
        NvComputer* computer = manager->getComputers()[0];
        {
            QReadLocker locker(&computer->lock);
            uuid = computer->uuid;
        }
        // Waits until the flush thread has written this host to "hosts", so the rename below is a
        // second, separate write that is still pending when the manager is destroyed.
        ASSERT_TRUE(waitFor([&uuid]() { return hostsArrayUuid("hosts") == uuid; }));
        manager->renameHost(computer, QStringLiteral("Living Room"));
        // Destroying the manager writes what is still pending.
    }
    // An empty "hostsbackup" after a normal shutdown shows the last write ran to completion,
    // leaving no crash copy behind.
    EXPECT_EQ(hostsArrayUuid("hostsbackup"), QString());

    // Box art is stored in a folder named after the host's uuid; a picture is placed there so the
    // deletion below has something to remove.
    const QString boxArtDir = DataPaths::boxArtCacheDirectory() + QLatin1Char('/') + uuid;
    QDir().mkpath(boxArtDir);
    QFile picture(boxArtDir + QStringLiteral("/1001.png"));
    ASSERT_TRUE(picture.open(QIODevice::WriteOnly));
    picture.write("png");
    picture.close();

    {
        auto manager = newManager();
        const QVector<NvComputer*> computers = manager->getComputers();
        ASSERT_EQ(computers.size(), 1);
        {
            QReadLocker locker(&computers[0]->lock);
            EXPECT_EQ(computers[0]->uuid, uuid);
            EXPECT_EQ(computers[0]->name, QStringLiteral("Living Room"));
            EXPECT_TRUE(computers[0]->hasCustomName);
            EXPECT_EQ(computers[0]->manualEndpoint.port, host.httpPort());
        }

        // A poll does not undo the custom name.
        manager->startPolling();
        ASSERT_TRUE(waitFor([&computers]() {
            QReadLocker locker(&computers[0]->lock);
            return computers[0]->state == NvComputer::HS_ONLINE;
        }));
        {
            QReadLocker locker(&computers[0]->lock);
            EXPECT_EQ(computers[0]->name, QStringLiteral("Living Room"));
        }

        // Deleting while the host is being polled waits for its thread, then drops record and pictures.
        manager->deleteHost(computers[0]);
        ASSERT_TRUE(waitFor([&manager]() { return manager->getComputers().isEmpty(); }));
        ASSERT_TRUE(waitFor([&boxArtDir]() { return !QDir(boxArtDir).exists(); }));
        // Lets any task still queued on the global pool finish before polling is stopped and the
        // manager is destroyed at the end of this scope.
        QThreadPool::globalInstance()->waitForDone();
        manager->stopPollingAsync();
    }
    // The deletion reached the registry before the manager was destroyed, so "hosts" has no
    // entries left.
    EXPECT_EQ(hostsArrayUuid("hosts"), QString());
    EXPECT_TRUE(newManager()->getComputers().isEmpty());
}

TEST_F(ComputerManagerTest, CrashCopyIsPreferredAtStart)
{
    // A write interrupted after the backup: "hostsbackup" is the complete copy, "hosts" a stale one.
    {
        // Writes both arrays by hand and syncs them, so the manager built next reads them from the
        // store exactly as a crashed run would have left them.
        QSettings settings;
        settings.beginWriteArray("hostsbackup", 1);
        settings.setArrayIndex(0);
        settings.setValue("hostname", "fresh");
        settings.setValue("uuid", "AAAA-1111");
        settings.endArray();
        settings.beginWriteArray("hosts", 1);
        settings.setArrayIndex(0);
        settings.setValue("hostname", "stale");
        settings.setValue("uuid", "BBBB-2222");
        settings.endArray();
        settings.sync();
    }
    auto manager = newManager();
    const QVector<NvComputer*> computers = manager->getComputers();
    ASSERT_EQ(computers.size(), 1);
    QReadLocker locker(&computers[0]->lock);
    // "fresh" comes only from "hostsbackup", so this name shows the backup won over the stale
    // "hosts" array.
    EXPECT_EQ(computers[0]->name, QStringLiteral("fresh"));
}

} // namespace
