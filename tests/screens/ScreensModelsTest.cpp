// The grids' models and the box-art cache against hostsim on loopback: incremental host rows, the
// details text, the app rows and their flags, and the cache's treatment of empty, damaged, oversized
// and deleted pictures.

#include "HostSim.h"
#include <base/DataPaths.h>
#include <hosts/ComputerManager.h>
#include <hosts/NvComputer.h>
#include <preferences/StreamingPreferences.h>
#include <screens/AppModel.h>
#include <screens/BoxArtManager.h>
#include <screens/ComputerModel.h>
#include <screens/SystemProperties.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QReadLocker>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <QWriteLocker>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

bool waitFor(const std::function<bool()>& done, int timeoutMs = 30000)
{
    return waitForEvents(done, timeoutMs);
}

class ScreensModelsTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        ensureTestApplication();
        DataPaths::initialize(false);
    }

    void SetUp() override
    {
        resetSettingsForLoopback();
        QDir(DataPaths::boxArtCacheDirectory()).removeRecursively();
        manager = std::make_unique<ComputerManager>(StreamingPreferences::sharedInstance());
    }

    void TearDown() override
    {
        manager.reset();
        QThreadPool::globalInstance()->waitForDone();
    }

    NvComputer* add(const HostSim& host)
    {
        const QString address = QStringLiteral("127.0.0.1:%1").arg(host.httpPort());
        bool done = false;
        QObject context;
        QObject::connect(manager.get(), &ComputerManager::computerAddCompleted, &context,
                         [&done](const QVariant&, const QVariant&) { done = true; });
        manager->addNewHostManually(address);
        EXPECT_TRUE(waitFor([&done]() { return done; }));
        for (NvComputer* computer : manager->getComputers()) {
            QReadLocker locker(&computer->lock);
            if (computer->manualEndpoint.port == host.httpPort()) {
                return computer;
            }
        }
        return nullptr;
    }

    bool pair(NvComputer* computer)
    {
        QString error = QStringLiteral("none yet");
        QObject context;
        QObject::connect(manager.get(), &ComputerManager::pairingCompleted, &context,
                         [&error](NvComputer*, const QString& text) { error = text; });
        manager->pairHost(computer, QStringLiteral("1234"));
        waitFor([&error]() { return error != QLatin1String("none yet"); }, 60000);
        return error.isNull();
    }

    std::unique_ptr<ComputerManager> manager;
};

TEST_F(ScreensModelsTest, HostRowsChangeOneByOneAndDetailsDescribeTheHost)
{
    HostSim first({QStringLiteral("--hostname"), QStringLiteral("alpha")});
    HostSim second({QStringLiteral("--hostname"), QStringLiteral("beta")});
    ASSERT_TRUE(first.isRunning() && second.isRunning());

    ComputerModel model;
    model.initialize(manager.get());
    int resets = 0;
    int inserts = 0;
    int removals = 0;
    QObject::connect(&model, &QAbstractItemModel::modelReset, [&resets]() { resets++; });
    QObject::connect(&model, &QAbstractItemModel::rowsInserted, [&inserts]() { inserts++; });
    QObject::connect(&model, &QAbstractItemModel::rowsRemoved, [&removals]() { removals++; });

    // "beta" is added first and "alpha" lands before it: rows are inserted, never reset.
    NvComputer* beta = add(second);
    NvComputer* alpha = add(first);
    ASSERT_NE(alpha, nullptr);
    ASSERT_NE(beta, nullptr);
    ASSERT_TRUE(waitFor([&model]() { return model.rowCount() == 2; }));
    EXPECT_EQ(resets, 0);
    EXPECT_EQ(inserts, 2);
    EXPECT_EQ(model.data(model.index(0), ComputerModel::NameRole).toString(), "alpha");
    EXPECT_EQ(model.data(model.index(1), ComputerModel::NameRole).toString(), "beta");
    EXPECT_TRUE(model.data(model.index(0), ComputerModel::OnlineRole).toBool());
    EXPECT_FALSE(model.data(model.index(0), ComputerModel::PairedRole).toBool());
    EXPECT_TRUE(model.data(model.index(0), ComputerModel::WakeableRole).toBool());

    const QStringList details = model.data(model.index(0), ComputerModel::DetailsRole).toString().split('\n');
    ASSERT_EQ(details.size(), 12);
    const QString expected[] = {
        "Name: alpha",
        "Status: Online",
        QStringLiteral("Active Address: 127.0.0.1:%1").arg(first.httpPort()),
        "UUID: ",
        "Local Address: ",
        "Remote Address: ",
        "IPv6 Address: <NULL>",
        QStringLiteral("Manual Address: 127.0.0.1:%1").arg(first.httpPort()),
        "MAC Address: 02:00:5e:10:00:01",
        "Pair State: Unpaired",
        "Running Game ID: 0",
        QStringLiteral("HTTPS Port: %1").arg(first.httpsPort()),
    };
    for (int i = 0; i < 12; i++) {
        EXPECT_TRUE(details[i].startsWith(expected[i])) << details[i].toStdString();
    }

    // Every role of a row that does not exist is empty.
    for (int role = ComputerModel::NameRole; role <= ComputerModel::DetailsRole; role++) {
        EXPECT_FALSE(model.data(model.index(2), role).isValid());
        EXPECT_FALSE(model.data(model.index(-1), role).isValid());
    }

    // A deleted host leaves its row at once and does not come back while its delete task runs.
    model.deleteComputer(0);
    EXPECT_EQ(model.rowCount(), 1);
    ASSERT_TRUE(waitFor([this]() { return manager->getComputers().size() == 1; }));
    manager->notifyComputerChanged(beta);
    EXPECT_EQ(model.rowCount(), 1);
    EXPECT_EQ(removals, 1);
    EXPECT_EQ(resets, 0);
}

TEST_F(ScreensModelsTest, AppRowsShowDesktopAppsAndDirectLaunchIsExclusive)
{
    HostSim host;
    ASSERT_TRUE(host.isRunning());
    NvComputer* computer = add(host);
    ASSERT_NE(computer, nullptr);
    ASSERT_TRUE(pair(computer));
    manager->startPolling();
    ASSERT_TRUE(waitFor([computer]() {
        QReadLocker locker(&computer->lock);
        return computer->apps.size() == 3;
    }));
    {
        // A second desktop in lower case, and another app holding the direct-launch flag.
        QWriteLocker locker(&computer->lock);
        NvApp lower;
        lower.id = 77;
        lower.name = QStringLiteral("desktop");
        computer->apps.append(lower);
        for (NvApp& app : computer->apps) {
            app.directLaunch = app.name == QLatin1String("Lunar Rally");
        }
    }

    AppModel model;
    model.initialize(manager.get(), 0, false);
    ASSERT_EQ(model.rowCount(), 2);
    EXPECT_EQ(model.data(model.index(0), AppModel::NameRole).toString(), "Desktop");
    EXPECT_EQ(model.data(model.index(1), AppModel::NameRole).toString(), "desktop");
    EXPECT_EQ(model.getDirectLaunchAppIndex(), -1);
    EXPECT_FALSE(model.data(model.index(5), AppModel::NameRole).isValid());

    model.setAppDirectLaunch(0, true);
    {
        QReadLocker locker(&computer->lock);
        int flagged = 0;
        for (const NvApp& app : computer->apps) {
            flagged += app.directLaunch ? 1 : 0;
            EXPECT_EQ(app.directLaunch, app.name == QLatin1String("Desktop")) << app.name.toStdString();
        }
        EXPECT_EQ(flagged, 1);
    }
    EXPECT_EQ(model.getDirectLaunchAppIndex(), 0);
    model.setAppDirectLaunch(0, false);
    EXPECT_EQ(model.getDirectLaunchAppIndex(), -1);
    manager->stopPollingAsync();
}

TEST_F(ScreensModelsTest, BoxArtCacheRefetchesEmptyAndDamagedPicturesAndRefusesHugeOnes)
{
    QTemporaryDir scratch;
    const QString huge = scratch.filePath("huge.bin");
    {
        // 50 MB of picture-looking bytes: a PNG signature and then filler.
        QFile file(huge);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray("\x89PNG\r\n\x1a\n", 8));
        file.write(QByteArray(50 * 1024 * 1024, 'x'));
    }
    HostSim host;
    HostSim hugeHost({QStringLiteral("--hostname"), QStringLiteral("huge"), QStringLiteral("--raw"),
                      QStringLiteral("appasset=") + huge});
    ASSERT_TRUE(host.isRunning() && hugeHost.isRunning());
    NvComputer* computer = add(host);
    NvComputer* hugeComputer = add(hugeHost);
    ASSERT_NE(computer, nullptr);
    ASSERT_NE(hugeComputer, nullptr);
    ASSERT_TRUE(pair(computer));
    ASSERT_TRUE(pair(hugeComputer));

    QString uuid;
    QString hugeUuid;
    {
        QReadLocker locker(&computer->lock);
        uuid = computer->uuid;
    }
    {
        QReadLocker locker(&hugeComputer->lock);
        hugeUuid = hugeComputer->uuid;
    }
    const QString directory = DataPaths::boxArtCacheDirectory() + '/' + uuid;
    const QString path = directory + "/881448767.png";
    NvApp desktop;
    desktop.id = 881448767;
    desktop.name = QStringLiteral("Desktop");

    BoxArtManager boxArt;
    int loaded = 0;
    QObject::connect(&boxArt, &BoxArtManager::boxArtLoadComplete, [&loaded]() { loaded++; });
    const QUrl placeholder(QStringLiteral("qrc:/res/no_app_image.png"));
    struct Case
    {
        const char* what;
        QByteArray cached;
    };
    const Case cases[] = {{"zero-byte file", QByteArray()}, {"damaged file", QByteArray("not a picture")}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QDir().mkpath(directory);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(c.cached);
        file.close();
        const int before = loaded;
        // Asked twice while the fetch is on its way: one fetch.
        EXPECT_EQ(boxArt.loadBoxArt(computer, desktop), placeholder);
        EXPECT_EQ(boxArt.loadBoxArt(computer, desktop), placeholder);
        ASSERT_TRUE(waitFor([&]() { return loaded == before + 1; }));
        boxArt.waitForFetches();
        QCoreApplication::processEvents();
        EXPECT_EQ(loaded, before + 1);
        EXPECT_EQ(boxArt.loadBoxArt(computer, desktop), QUrl::fromLocalFile(path));
        QFile::remove(path);
    }
    EXPECT_EQ(host.log().count("/appasset?"), 2);
    // No temporary file is left beside the pictures.
    EXPECT_EQ(QDir(directory).entryList(QDir::Files).size(), 0);

    // 50 MB is refused as it arrives: no picture, the placeholder stays, nothing is signalled.
    const int before = loaded;
    EXPECT_EQ(boxArt.loadBoxArt(hugeComputer, desktop), placeholder);
    boxArt.waitForFetches();
    QCoreApplication::processEvents();
    EXPECT_EQ(loaded, before);
    EXPECT_EQ(QDir(DataPaths::boxArtCacheDirectory() + '/' + hugeUuid).entryList(QDir::Files).size(), 0);

    // Deleting one host removes only its pictures.
    EXPECT_EQ(boxArt.loadBoxArt(computer, desktop), placeholder);
    boxArt.waitForFetches();
    ASSERT_TRUE(QFile::exists(path));
    QFile marker(DataPaths::boxArtCacheDirectory() + '/' + hugeUuid + "/1.png");
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    marker.write("x");
    marker.close();
    BoxArtManager::deleteBoxArt(computer);
    EXPECT_FALSE(QDir(directory).exists());
    EXPECT_TRUE(marker.exists());
}

TEST(SystemPropertiesRules, RefreshRatesAndArchitectureNames)
{
    const std::pair<int, int> rates[] = {{0, 60}, {-1, 60}, {59, 60}, {58, 60}, {62, 60}, {63, 63},
                                         {29, 30}, {32, 30}, {27, 27}, {120, 120}, {144, 144}};
    for (const auto& [reported, listed] : rates) {
        EXPECT_EQ(SystemProperties::normalizeRefreshRate(reported), listed) << reported;
    }
    EXPECT_EQ(SystemProperties::friendlyArchName("i386"), "x86");
    EXPECT_EQ(SystemProperties::friendlyArchName("x86_64"), "x64");
    EXPECT_EQ(SystemProperties::friendlyArchName("arm64"), "ARM64");
}

} // namespace
