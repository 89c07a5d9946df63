// Streaming preferences against a real settings store (the test's private XDG_CONFIG_HOME): defaults,
// keys, round trip, migrations, notifications, the default bitrate, QML exposure and retranslation.

#include <preferences/StreamingPreferences.h>

#include <QCoreApplication>
#include <QMetaProperty>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSettings>
#include <QSignalSpy>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

namespace {

using Prefs = StreamingPreferences;

// One row of the property table that the tests below walk; the row's order must match the order in
// which the class declares its QML properties, because the first test pairs rows with
// meta-properties by index.
struct PropertyRow
{
    const char* property;
    const char* key; // nullptr: not stored
    // The variant's type decides how sameValue compares: bool rows compare as booleans, and every
    // other row, enums included, compares through toInt.
    QVariant defaultValue;
    const char* notify; // nullptr: constant
    // Used as the setter's input and as the expected round-trip value; the constant row leaves it
    // invalid, and every test that uses it skips rows without a key or notify signal.
    QVariant otherValue;
};

// Every QML property in declaration order, with its key, default on an empty store, notify signal and
// a value different from the default.
const std::vector<PropertyRow>& propertyTable()
{
    // Built once, on the first call, and shared by every test after that.
    static const std::vector<PropertyRow> rows = {
        {"width", "width", 1920, "displayModeChanged", 1280},
        {"height", "height", 1080, "displayModeChanged", 720},
        {"fps", "fps", 60, "displayModeChanged", 120},
        {"bitrateKbps", "bitrate", 20000, "bitrateChanged", 15000},
        {"unlockBitrate", "unlockbitrate", false, "unlockBitrateChanged", true},
        {"autoAdjustBitrate", "autoadjustbitrate", true, "autoAdjustBitrateChanged", false},
        {"enableVsync", "vsync", false, "enableVsyncChanged", true},
        {"gameOptimizations", "gameopts", true, "gameOptimizationsChanged", false},
        {"playAudioOnHost", "hostaudio", false, "playAudioOnHostChanged", true},
        {"multiController", "multicontroller", true, "multiControllerChanged", false},
        {"enableMdns", "mdns", true, "enableMdnsChanged", false},
        {"quitAppAfter", "quitAppAfter", false, "quitAppAfterChanged", true},
        {"absoluteMouseMode", "mouseacceleration", false, "absoluteMouseModeChanged", true},
        {"absoluteTouchMode", "abstouchmode", true, "absoluteTouchModeChanged", false},
        {"framePacing", "framepacing", false, "framePacingChanged", true},
        {"connectionWarnings", "connwarnings", true, "connectionWarningsChanged", false},
        {"configurationWarnings", "confwarnings", true, "configurationWarningsChanged", false},
        {"richPresence", "richpresence", true, "richPresenceChanged", false},
        {"gamepadMouse", "gamepadmouse", true, "gamepadMouseChanged", false},
        {"detectNetworkBlocking", "detectnetblocking", true, "detectNetworkBlockingChanged", false},
        {"showPerformanceOverlay", "showperfoverlay", false, "showPerformanceOverlayChanged", true},
        {"audioConfig", "audiocfg", int(Prefs::AC_STEREO), "audioConfigChanged", int(Prefs::AC_71_SURROUND)},
        {"videoCodecConfig", "videocfg", int(Prefs::VCC_AUTO), "videoCodecConfigChanged",
         int(Prefs::VCC_FORCE_AV1)},
        {"enableHdr", "hdr", false, "enableHdrChanged", true},
        {"enableYUV444", "yuv444", false, "enableYUV444Changed", true},
        {"videoDecoderSelection", "videodec", int(Prefs::VDS_AUTO), "videoDecoderSelectionChanged",
         int(Prefs::VDS_FORCE_SOFTWARE)},
        {"rendererSelection", "renderer", int(Prefs::RS_AUTO), "rendererSelectionChanged",
         int(Prefs::RS_PROBE_ONLY)},
        {"windowMode", "windowmode", int(Prefs::WM_FULLSCREEN_DESKTOP), "windowModeChanged",
         int(Prefs::WM_WINDOWED)},
        {"recommendedFullScreenMode", nullptr, int(Prefs::WM_FULLSCREEN_DESKTOP), nullptr, QVariant()},
        {"uiDisplayMode", "uidisplaymode", int(Prefs::UI_WINDOWED), "uiDisplayModeChanged",
         int(Prefs::UI_MAXIMIZED)},
        {"swapMouseButtons", "swapmousebuttons", false, "mouseButtonsChanged", true},
        {"muteOnFocusLoss", "muteonfocusloss", false, "muteOnFocusLossChanged", true},
        {"backgroundGamepad", "backgroundgamepad", false, "backgroundGamepadChanged", true},
        {"reverseScrollDirection", "reversescroll", false, "reverseScrollDirectionChanged", true},
        {"swapFaceButtons", "swapfacebuttons", false, "swapFaceButtonsChanged", true},
        {"keepAwake", "keepawake", true, "keepAwakeChanged", false},
        {"captureSysKeysMode", "capturesyskeys", int(Prefs::CSK_OFF), "captureSysKeysModeChanged",
         int(Prefs::CSK_ALWAYS)},
        {"language", "language", int(Prefs::LANG_AUTO), "languageChanged", int(Prefs::LANG_PT_BR)},
    };
    return rows;
}

// Settings files hand bools back as text, so compare in the expected value's own type.
bool sameValue(const QVariant& actual, const QVariant& expected)
{
    // Values read from the settings file can come back as text, such as "true". toBool reads that
    // text correctly, whereas comparing the raw variants would fail.
    if (expected.typeId() == QMetaType::Bool) {
        return actual.toBool() == expected.toBool();
    }
    // An invalid variant reads as 0 here, so expected values of 0 or false also match a property
    // that returned nothing.
    return actual.toInt() == expected.toInt();
}

QVariant readProperty(const Prefs& preferences, const char* name)
{
    // Reads through the meta-object by name, the same path QML uses, instead of calling each typed
    // getter.
    return preferences.property(name);
}

class StreamingPreferencesTest : public ::testing::Test
{
protected:
    // Each test starts from an empty store. Tests that loop over cases call this again by hand
    // between cases.
    void SetUp() override
    {
        QSettings settings;
        settings.clear();
        // Flushes the cleared store to disk before any preferences object opens its own QSettings
        // on the same file.
        settings.sync();
    }

    // Writes raw key/value pairs as an older build might have left them, then syncs so that the
    // next load sees them.
    static void store(const QVariantMap& values)
    {
        QSettings settings;
        for (auto it = values.cbegin(); it != values.cend(); ++it) {
            settings.setValue(it.key(), it.value());
        }
        settings.sync();
    }
};

TEST_F(StreamingPreferencesTest, EmptyStoreGivesEveryDefaultInPropertyOrder)
{
    const auto preferences = Prefs::loadDetached();
    const QMetaObject* metaObject = preferences->metaObject();
    const auto& rows = propertyTable();
    // Subtracting the offset counts only properties declared on the preferences class itself, not
    // objectName inherited from QObject. Every row must have a matching property and no property
    // may be left out.
    ASSERT_EQ(metaObject->propertyCount() - metaObject->propertyOffset(), static_cast<int>(rows.size()));

    for (size_t i = 0; i < rows.size(); i++) {
        const PropertyRow& row = rows[i];
        const QMetaProperty property =
            metaObject->property(metaObject->propertyOffset() + static_cast<int>(i));
        SCOPED_TRACE(row.property);
        EXPECT_STREQ(property.name(), row.property);
        // Checks the default value that the class falls back to when its key is absent from the
        // store.
        EXPECT_TRUE(sameValue(property.read(preferences.get()), row.defaultValue))
            << property.read(preferences.get()).toString().toStdString();
        if (row.notify != nullptr) {
            EXPECT_TRUE(property.isWritable());
            EXPECT_EQ(property.notifySignal().name(), QByteArray(row.notify));
        } else {
            // A property without a notify signal must be read-only and constant; only
            // recommendedFullScreenMode is such a property.
            EXPECT_FALSE(property.isWritable());
            EXPECT_TRUE(property.isConstant());
        }
    }
    EXPECT_EQ(preferences->customPacketSize, 0);
}

TEST_F(StreamingPreferencesTest, SaveWritesEveryKeyAndLoadsBack)
{
    {
        const auto preferences = Prefs::loadDetached();
        for (const PropertyRow& row : propertyTable()) {
            if (row.notify != nullptr) {
                // setProperty returns false for an unknown or read-only name, so a misspelled row
                // stops the test here.
                ASSERT_TRUE(preferences->setProperty(row.property, row.otherValue)) << row.property;
            }
        }
        preferences->customPacketSize = 1392;
        // The preferences object goes out of scope right after saving, so the reload below has to
        // come entirely from the store.
        preferences->save();
    }

    QSettings settings;
    // Saving stamps the current defaults version, so the migrations tested below do not run again
    // on the next load.
    EXPECT_EQ(settings.value("defaultver").toInt(), 3);
    EXPECT_EQ(settings.value("packetsize").toInt(), 1392);
    // The legacy switches are only ever read.
    EXPECT_FALSE(settings.contains("fullscreen"));
    EXPECT_FALSE(settings.contains("startwindowed"));

    const auto reloaded = Prefs::loadDetached();
    for (const PropertyRow& row : propertyTable()) {
        SCOPED_TRACE(row.property);
        if (row.key == nullptr) {
            continue;
        }
        // Checks the raw stored value under the row's key, which catches a property saved under
        // the wrong key even when loading reads it back consistently.
        EXPECT_TRUE(sameValue(settings.value(row.key), row.otherValue))
            << "stored " << settings.value(row.key).toString().toStdString();
        EXPECT_TRUE(sameValue(readProperty(*reloaded, row.property), row.otherValue));
    }
    EXPECT_EQ(reloaded->customPacketSize, 1392);
}

struct MigrationCase
{
    const char* name;
    QVariantMap stored;
    QVariantMap expected; // property name -> value after loading
};

TEST_F(StreamingPreferencesTest, LoadingMigratesOldStores)
{
    // Each case holds the stored keys and the property values expected after a load. For example,
    // with width 1280, height 720, fps 60 and no bitrate key, bitrateKbps comes out as 10000,
    // matching the DefaultBitrate table; adding yuv444 doubles it to 20000.
    const std::vector<MigrationCase> cases = {
        {"no version: V-Sync and pacing off",
         {{"vsync", true}, {"framepacing", true}},
         {{"enableVsync", false}, {"framePacing", false}}},
        {"version 1",
         {{"defaultver", 1}, {"vsync", true}, {"framepacing", true}},
         {{"enableVsync", false}, {"framePacing", false}}},
        {"version 2",
         {{"defaultver", 2}, {"vsync", true}, {"framepacing", true}},
         {{"enableVsync", false}, {"framePacing", false}}},
        {"version 3 is honoured",
         {{"defaultver", 3}, {"vsync", true}, {"framepacing", true}},
         {{"enableVsync", true}, {"framePacing", true}}},
        {"HDR codec choice",
         {{"defaultver", 3}, {"videocfg", 3}},
         {{"videoCodecConfig", int(Prefs::VCC_AUTO)}, {"enableHdr", true}}},
        {"legacy windowed stream", {{"fullscreen", false}}, {{"windowMode", int(Prefs::WM_WINDOWED)}}},
        {"legacy full-screen stream",
         {{"fullscreen", true}},
         {{"windowMode", int(Prefs::WM_FULLSCREEN_DESKTOP)}}},
        {"explicit window mode wins",
         {{"fullscreen", false}, {"windowmode", int(Prefs::WM_FULLSCREEN)}},
         {{"windowMode", int(Prefs::WM_FULLSCREEN)}}},
        {"legacy maximised GUI", {{"startwindowed", false}}, {{"uiDisplayMode", int(Prefs::UI_MAXIMIZED)}}},
        {"legacy windowed GUI", {{"startwindowed", true}}, {{"uiDisplayMode", int(Prefs::UI_WINDOWED)}}},
        {"explicit GUI mode wins",
         {{"startwindowed", false}, {"uidisplaymode", int(Prefs::UI_FULLSCREEN)}},
         {{"uiDisplayMode", int(Prefs::UI_FULLSCREEN)}}},
        {"bitrate default follows the stored mode",
         {{"width", 1280}, {"height", 720}, {"fps", 60}},
         {{"bitrateKbps", 10000}}},
        {"bitrate default follows the stored YUV 4:4:4 choice",
         {{"width", 1280}, {"height", 720}, {"fps", 60}, {"yuv444", true}},
         {{"bitrateKbps", 20000}, {"enableYUV444", true}}},
        {"stored bitrate stays", {{"width", 1280}, {"bitrate", 12345}}, {{"bitrateKbps", 12345}}},
        {"malformed number reads as 0", {{"width", "wide"}}, {{"width", 0}}},
        {"no range check", {{"fps", 1000}, {"audiocfg", 7}}, {{"fps", 1000}, {"audioConfig", 7}}},
    };

    for (const MigrationCase& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // All cases share one test, so the store is cleared by hand before each case to keep keys
        // from one case out of the next.
        SetUp();
        store(testCase.stored);
        const auto preferences = Prefs::loadDetached();
        for (auto it = testCase.expected.cbegin(); it != testCase.expected.cend(); ++it) {
            EXPECT_TRUE(sameValue(readProperty(*preferences, it.key().toLatin1().constData()), it.value()))
                << it.key().toStdString() << " is "
                << readProperty(*preferences, it.key().toLatin1().constData()).toString().toStdString();
        }
    }
}

TEST_F(StreamingPreferencesTest, MigrationsAreWrittenBackOnSave)
{
    store({{"defaultver", 2}, {"vsync", true}, {"framepacing", true}, {"videocfg", 3}});
    // Saving a loaded version-2 store must persist the migrated values. Expected results: videocfg
    // 3 becomes 0 with hdr on, vsync is forced off, and defaultver becomes 3.
    Prefs::loadDetached()->save();

    QSettings settings;
    EXPECT_EQ(settings.value("defaultver").toInt(), 3);
    EXPECT_EQ(settings.value("videocfg").toInt(), 0);
    EXPECT_TRUE(settings.value("hdr").toBool());
    EXPECT_FALSE(settings.value("vsync").toBool());

    // From now on the store is current, so a V-Sync choice made later survives a reload.
    settings.setValue("vsync", true);
    settings.sync();
    EXPECT_TRUE(Prefs::loadDetached()->enableVsync());
}

TEST_F(StreamingPreferencesTest, SettersNotifyOnlyOnChangeAndNeverWriteTheStore)
{
    for (const PropertyRow& row : propertyTable()) {
        if (row.notify == nullptr) {
            continue;
        }
        SCOPED_TRACE(row.property);
        // A fresh object for each row, so signals emitted for earlier rows do not count against
        // this one.
        const auto preferences = Prefs::loadDetached();

        // One spy per signal, so a setter that emits the wrong signal is caught too.
        std::vector<std::unique_ptr<QSignalSpy>> spies;
        const QMetaObject* metaObject = preferences->metaObject();
        // Starting at methodOffset skips signals inherited from QObject, such as destroyed,
        // leaving only the preferences' own signals.
        for (int i = metaObject->methodOffset(); i < metaObject->methodCount(); i++) {
            if (metaObject->method(i).methodType() == QMetaMethod::Signal) {
                spies.push_back(std::make_unique<QSignalSpy>(preferences.get(), metaObject->method(i)));
            }
        }
        // Lists one name per emission, so a signal emitted twice shows up twice and fails the
        // single-emission check.
        auto emitted = [&spies]() {
            QStringList names;
            for (const auto& spy : spies) {
                for (int i = 0; i < spy->count(); i++) {
                    names << QString::fromLatin1(spy->signal());
                }
            }
            return names;
        };

        // On an empty store each property already holds its default, so setting the default must
        // not emit anything.
        preferences->setProperty(row.property, row.defaultValue);
        EXPECT_TRUE(emitted().isEmpty()) << emitted().join(' ').toStdString();

        preferences->setProperty(row.property, row.otherValue);
        const QStringList names = emitted();
        // width, height and fps share displayModeChanged, yet each change must still emit it
        // exactly once.
        ASSERT_EQ(names.size(), 1) << names.join(' ').toStdString();
        // The spy reports the full signature with its parameter list, so only the start of it is
        // compared with the signal name.
        EXPECT_TRUE(names.first().startsWith(QLatin1String(row.notify))) << names.first().toStdString();
        EXPECT_TRUE(sameValue(readProperty(*preferences, row.property), row.otherValue));
    }
    // No preferences object here ever calls save, so the store that SetUp cleared must still have
    // no keys after every setter has run.
    EXPECT_TRUE(QSettings().allKeys().isEmpty());
}

struct BitrateCase
{
    int width;
    int height;
    int fps;
    bool yuv444;
    int kbps;
};

TEST(DefaultBitrate, Examples)
{
    // Expected defaults in kbps for width, height, fps and 4:4:4. Beyond 3840x2160 the value stays
    // at 80000, and very high frame rates still give finite values.
    const BitrateCase cases[] = {
        {1920, 1080, 60, false, 20000},
        {1280, 720, 60, false, 10000},
        {3840, 2160, 60, false, 80000},
        {2560, 1440, 120, false, 57000},
        {1920, 1080, 144, false, 31000},
        {1366, 768, 60, false, 11000},
        {1920, 1080, 60, true, 40000},
        {640, 360, 30, false, 1000},
        {1920, 1080, 30, false, 10000},
        {7680, 4320, 60, false, 80000},
        {320, 240, 60, false, 2000},
        {854, 480, 60, false, 4000},
        // 7.5 Mbps: halves round away from zero.
        {1280, 720, 45, false, 8000},
        {1280, 720, 90, true, 24000},
        {1600, 900, 500, false, 42000},
    };
    const auto preferences = Prefs::loadDetached();
    for (const BitrateCase& c : cases) {
        EXPECT_EQ(preferences->getDefaultBitrate(c.width, c.height, c.fps, c.yuv444), c.kbps)
            << c.width << "x" << c.height << "@" << c.fps << (c.yuv444 ? " 4:4:4" : "");
    }
}

TEST(DefaultBitrate, MonotonicInsideTheTableAndFlatOutside)
{
    const auto preferences = Prefs::loadDetached();
    int previous = 0;
    // Square-ish sizes walking from below the first row to beyond the last.
    for (int width = 320; width <= 7680; width += 16) {
        // Integer division keeps the sizes in a 16:9 shape, for example 320 gives 180 and 336
        // gives 189.
        const int height = width * 9 / 16;
        const int kbps = preferences->getDefaultBitrate(width, height, 60, false);
        ASSERT_GE(kbps, previous) << width << "x" << height;
        previous = kbps;
        // 230400 pixels is 640x360; at 60 fps anything up to that size gets the 2000 kbps floor.
        if (width * height <= 230400) {
            EXPECT_EQ(kbps, 2000) << width << "x" << height;
        }
        // 8294400 pixels is 3840x2160; from there upward the value stays at the 80000 ceiling.
        if (width * height >= 8294400) {
            EXPECT_EQ(kbps, 80000) << width << "x" << height;
        }
    }
    // No overflow for sizes no display has.
    EXPECT_EQ(preferences->getDefaultBitrate(100000, 100000, 60, false), 80000);
}

TEST_F(StreamingPreferencesTest, SharedInstanceIsOneObjectAcrossThreads)
{
    // Atomic slots, because eight threads write their own slot concurrently with the main thread,
    // which reads them only after wait returns.
    std::atomic<Prefs*> seen[8] = {};
    std::vector<std::unique_ptr<QThread>> threads;
    for (auto& slot : seen) {
        threads.emplace_back(QThread::create([&slot]() { slot = Prefs::sharedInstance(); }));
        threads.back()->start();
    }
    for (auto& thread : threads) {
        // Every thread has finished before any slot is read, so all calls to sharedInstance have
        // raced and returned.
        thread->wait();
    }
    Prefs* first = seen[0];
    ASSERT_NE(first, nullptr);
    for (auto& slot : seen) {
        EXPECT_EQ(slot.load(), first);
    }
    EXPECT_EQ(Prefs::sharedInstance(), first);
    // Created on a thread that is gone by now, yet it must live on the application's thread for QML.
    EXPECT_EQ(first->thread(), QCoreApplication::instance()->thread());
}

TEST_F(StreamingPreferencesTest, QmlSeesPropertiesEnumsAndInvokables)
{
    QQmlEngine engine;
    // The shared instance can outlive this test's engine; with C++ ownership, the engine does not
    // delete it when it is destroyed.
    Prefs* shared = Prefs::sharedInstance(&engine);
    QJSEngine::setObjectOwnership(shared, QJSEngine::CppOwnership);
    qmlRegisterSingletonInstance("StreamingPreferences", 1, 0, "StreamingPreferences", shared);
    // Starts from a known mode, because the shared instance keeps state across tests; the later
    // switch to windowed must then be a real change that emits once.
    shared->setWindowMode(Prefs::WM_FULLSCREEN_DESKTOP);

    // A plain object type of our own as the root, so the test needs no QML modules installed.
    qmlRegisterType<QObject>("PreferencesTest", 1, 0, "Holder");

    // QML source given inline with an empty URL, so no file lookup is involved.
    QQmlComponent component(&engine);
    component.setData(
        "import PreferencesTest 1.0\n"
        "import StreamingPreferences 1.0\n"
        "Holder {\n"
        "  property int windowed: StreamingPreferences.WM_WINDOWED\n"
        "  property int av1: StreamingPreferences.VCC_FORCE_AV1\n"
        "  property int probeOnly: StreamingPreferences.RS_PROBE_ONLY\n"
        "  property int ptBr: StreamingPreferences.LANG_PT_BR\n"
        "  property int recommended: StreamingPreferences.recommendedFullScreenMode\n"
        "  property int kbps: StreamingPreferences.getDefaultBitrate(1280, 720, 60, false)\n"
        "  function makeWindowed() { StreamingPreferences.windowMode = StreamingPreferences.WM_WINDOWED }\n"
        "}\n",
        QUrl());
    std::unique_ptr<QObject> object(component.create());
    ASSERT_NE(object, nullptr) << component.errorString().toStdString();
    // These numbers pin the enum values as QML sees them; reordering the C++ enums would change
    // them and break stored settings and QML alike.
    EXPECT_EQ(object->property("windowed").toInt(), 2);
    EXPECT_EQ(object->property("av1").toInt(), 4);
    EXPECT_EQ(object->property("probeOnly").toInt(), -1);
    EXPECT_EQ(object->property("ptBr").toInt(), 19);
    EXPECT_EQ(object->property("recommended").toInt(), 1);
    // Calls the invokable method from QML with the same mode as the C++ bitrate example, 1280x720
    // at 60 fps giving 10000.
    EXPECT_EQ(object->property("kbps").toInt(), 10000);
    // Created after the component, so only the change made through the QML function is counted.
    QSignalSpy windowModeChanged(shared, &Prefs::windowModeChanged);
    // invokeMethod finds the QML function by name on the created object and returns false if it is
    // absent.
    ASSERT_TRUE(QMetaObject::invokeMethod(object.get(), "makeWindowed"));
    EXPECT_EQ(shared->windowMode(), Prefs::WM_WINDOWED);
    EXPECT_EQ(windowModeChanged.count(), 1);
}

QStringList g_messages;

void collectMessage(QtMsgType, const QMessageLogContext&, const QString& message)
{
    // Collects log output from retranslate so that the test can check which translation it reports
    // loading.
    g_messages << message;
}

TEST_F(StreamingPreferencesTest, RetranslateInstallsAndReplacesTheTranslation)
{
    const auto preferences = Prefs::loadDetached();
    const char* context = "StreamingPreferencesTest";
    g_messages.clear();
    // The previous handler is put back at the end before the checks, so gtest's failure output is
    // printed normally.
    QtMessageHandler previous = qInstallMessageHandler(collectMessage);

    preferences->setLanguage(Prefs::LANG_FR);
    EXPECT_TRUE(preferences->retranslate());
    // The lookup succeeds only while the French translator installed by retranslate is active in
    // the application.
    EXPECT_EQ(QCoreApplication::translate(context, "Streaming preferences"),
              QString::fromUtf8("Préférences de diffusion"));

    // A language without a translation removes the earlier one instead of leaving it in place.
    preferences->setLanguage(Prefs::LANG_DE);
    EXPECT_TRUE(preferences->retranslate());
    // Passing the source text back unchanged shows that the French translator was removed, not
    // merely left without a German one to replace it.
    EXPECT_EQ(QCoreApplication::translate(context, "Streaming preferences"),
              QStringLiteral("Streaming preferences"));

    qInstallMessageHandler(previous);
    EXPECT_TRUE(g_messages.contains(QStringLiteral("Successfully loaded translation for \"fr\"")))
        << g_messages.join('\n').toStdString();
    EXPECT_TRUE(g_messages.contains(QStringLiteral("No translation available for \"de\"")))
        << g_messages.join('\n').toStdString();
}

} // namespace

int main(int argc, char** argv)
{
    // The application object must exist before any QSettings or QQmlEngine is used, and before
    // gtest starts running tests.
    QCoreApplication app(argc, argv);
    // Together with the application name, this decides which settings file every QSettings() in
    // these tests opens.
    QCoreApplication::setOrganizationName(QStringLiteral("Vantorell Game Streaming Project"));
    QCoreApplication::setApplicationName(QStringLiteral("Vantorell"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
