// The input stream end to end: input calls fed to the stream driver arrive at the simulated host
// (tools/hostsim, which decrypts and decodes them independently of the client) in order and with the
// values the user gave, for every host version's encryption scheme and transport.

#include "StreamHostHarness.h"

#include <gtest/gtest.h>

#include <QJsonObject>

#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

using harness::Child;
using harness::StreamHost;

namespace {

const char* const kKey = "00112233445566778899aabbccddeeff";
// The first and last commands of every sequence: what lies between them at the host is the test's, and
// once the host has the last, everything before it has arrived.
const char* const kMarker = "key 0x7C 4 0 0";
constexpr int kMarkerCode = 0x7C;
const char* const kSentinel = "key 0x7B 3 0 0";
constexpr int kSentinelCode = 0x7B;

struct HostCase
{
    const char* name;
    const char* profile;
    const char* appVersion; // nullptr: the profile's own
    bool gfe;
    int major;
    // GFE hosts at least 7.1.409 take scrolling in whole notches only.
    bool notchScroll;
};

const HostCase kHosts[] = {
    {"CompatibleHostInsideEncryptedControlStream", "compatible", nullptr, false, 7, false},
    {"GfeHostInsideEncryptedControlStream", "gfe", nullptr, true, 7, true},
    {"Gen7AesGcmWithChainedIv", "old", "7.1.350.0", true, 7, false},
    {"Gen7AesCbcChain", "old", "6.0.0.0", true, 6, false},
    {"Gen5AesCbcChain", "old", "5.0.0.0", true, 5, false},
    {"Gen4AesCbcOverTcp", "gfe", "4.0.0.0", true, 4, false},
    {"Gen3AesCbcOverTcp", "gfe", "3.0.0.0", true, 3, false},
};

struct Session
{
    std::vector<QJsonObject> inputs;  // the host's "input" records between marker and sentinel
    std::vector<QJsonObject> errors;  // "input-error" records
    std::vector<std::string> results; // the driver's "input ..." lines
    std::string driverLog;
    int exitCode = -1;

    // The driver's result line for a command ("input key 0*150 2").
    std::string result(const std::string& command, int occurrence = 0) const
    {
        for (const std::string& line : results) {
            if (line.rfind("input " + command + " ", 0) == 0 && occurrence-- == 0) {
                return line.substr(7 + command.size());
            }
        }
        return "(missing)";
    }

    std::vector<QJsonObject> ofKind(const QString& kind) const
    {
        std::vector<QJsonObject> matching;
        for (const QJsonObject& record : inputs) {
            if (record["kind"].toString() == kind) {
                matching.push_back(record);
            }
        }
        return matching;
    }
};

// Starts host and driver, feeds the commands (plus the sentinel), waits for the sentinel at the host
// and stops the stream.
Session runSession(const HostCase& host, const std::vector<std::string>& commands)
{
    Session session;
    std::vector<std::string> hostArguments = {"--profile", host.profile, "--key",
                                              kKey,        "--key-id",   "0x5eed1234"};
    if (host.appVersion != nullptr) {
        hostArguments.insert(hostArguments.end(), {"--app-version", host.appVersion});
    }
    StreamHost streamHost(hostArguments);
    EXPECT_TRUE(streamHost.ready()) << streamHost.errors();
    if (!streamHost.ready()) {
        return session;
    }

    std::string logPath = harness::tempPath("driver-log");
    Child driver({STREAMDRIVER_PATH, "--key", kKey, "--key-id", "0x5eed1234", "--address", "127.0.0.1",
                  "--rtsp-url", streamHost.url(), "--app-version", streamHost.appVersion(), "--run-ms",
                  "60000"},
                 logPath);
    bool started = driver.waitForLine("connection-started", 20000);
    EXPECT_TRUE(started) << harness::readFile(logPath);
    if (started) {
        driver.write(kMarker);
        for (const std::string& command : commands) {
            driver.write(command);
        }
        driver.write(kSentinel);
        QJsonObject sentinel = streamHost.waitForEvent(
            [](const QJsonObject& r) {
                return r["event"].toString() == "input" && r["kind"].toString() == "key" &&
                       r["code"].toInt() == kSentinelCode;
            },
            15000);
        EXPECT_FALSE(sentinel.isEmpty()) << "the sentinel never reached the host\n"
                                         << harness::readFile(logPath);
        driver.write("stop");
    }
    session.exitCode = driver.finish(20000);
    for (const std::string& line : driver.lines()) {
        if (line.rfind("input ", 0) == 0) {
            session.results.push_back(line);
        }
    }
    session.driverLog = harness::readFile(logPath);
    unlink(logPath.c_str());

    // Start-up sends a small cursor nudge (and the haptics switch) before the marker.
    bool afterMarker = false;
    for (const QJsonObject& record : streamHost.events()) {
        QString event = record["event"].toString();
        if (event == "input-error") {
            session.errors.push_back(record);
        }
        if (event != "input") {
            continue;
        }
        bool key = record["kind"].toString() == "key";
        if (key && record["code"].toInt() == kMarkerCode) {
            afterMarker = true;
        } else if (afterMarker && !(key && record["code"].toInt() == kSentinelCode)) {
            session.inputs.push_back(record);
        }
    }
    return session;
}

// Consecutive relative moves, merged back into what the user did.
struct MoveRun
{
    int packets = 0;
    long long dx = 0;
    long long dy = 0;
    int largest = 0;
};

std::string describe(const QJsonObject& record)
{
    return QJsonDocument(record).toJson(QJsonDocument::Compact).toStdString();
}

class InputStreamTest : public testing::TestWithParam<HostCase>
{
};

// Keys, buttons, absolute and merged relative motion, scrolling, multi-byte text and a controller's
// arrival and state, in the order the user made them.
TEST_P(InputStreamTest, SequenceArrivesInOrderWithItsValues)
{
    const HostCase& host = GetParam();
    Session s = runSession(host, {
                                     "key 0xA0 3 0 0",       // left shift down
                                     "key 0x41 3 0x11 0x80", // 'A' with shift and a stray 0x10 bit
                                     "key 0x41 4 0x01 0",
                                     "button 7 1",
                                     "button 8 1",
                                     "abs 100 200 1920 1080",
                                     "move 100 0 1000",
                                     "scroll-clicks 1",
                                     "scroll-clicks -2",
                                     "text 61c3a9e282acf09f9880", // a é € 😀
                                     "arrival 1 3 1 0xffff 0x100",
                                     "state 1 3 0x1000 10 20 100 -200 300 -400",
                                 });
    EXPECT_EQ(s.exitCode, 0) << s.driverLog;
    EXPECT_TRUE(s.errors.empty()) << describe(s.errors.front());
    EXPECT_EQ(s.result("move"), "0*1000");

    // What the host must see, one entry per packet; relative moves are checked as a merged run.
    std::vector<std::string> expected;
    auto key = [&](int code, int action, int modifiers, int flags) {
        expected.push_back("key code=" + std::to_string(code) + " action=" + std::to_string(action) +
                           " modifiers=" + std::to_string(modifiers) + " flags=" + std::to_string(flags));
    };
    // GFE hosts get modifiers that agree with the key itself, never bit 0x10, and no key flags.
    key(0xA0, 3, host.gfe ? 0x01 : 0, 0);
    key(0x41, 3, host.gfe ? 0x01 : 0x11, host.gfe ? 0 : 0x80);
    key(0x41, 4, 0x01, 0);
    expected.push_back("button action=7 button=1");
    expected.push_back("button action=8 button=1");
    expected.push_back("absolute x=100 y=200 width=1920 height=1080");
    expected.push_back("moves dx=100000 dy=0");
    expected.push_back("scroll 120");
    if (host.notchScroll) {
        expected.push_back("scroll -120");
        expected.push_back("scroll -120");
    } else {
        expected.push_back("scroll -240");
    }
    if (host.gfe) {
        for (const char* piece : {"61", "c3a9", "e282ac", "f09f9880"}) {
            expected.push_back(std::string("text ") + piece);
        }
    } else {
        expected.push_back("text 61c3a9e282acf09f9880");
        // Compatible hosts hear of the pad itself; 0x100 in the capabilities brings 0x08 along.
        expected.push_back("arrival controller=1 type=1 capabilities=264 buttons=65535");
    }
    int pad = host.gfe ? 1 % 4 : 1;
    expected.push_back("state controller=" + std::to_string(host.major == 3 ? 0 : pad) +
                       " buttons=0 0 0 0 0 0 0");
    expected.push_back("state controller=" + std::to_string(host.major == 3 ? 0 : pad) +
                       " buttons=4096 10 20 100 -200 300 -400");

    std::vector<std::string> seen;
    MoveRun moves;
    for (const QJsonObject& r : s.inputs) {
        QString kind = r["kind"].toString();
        if (kind == "relative-mouse") {
            moves.packets++;
            moves.dx += r["dx"].toInt();
            moves.dy += r["dy"].toInt();
            moves.largest = std::max(moves.largest, std::abs(r["dx"].toInt()));
            if (seen.empty() || seen.back().rfind("moves", 0) != 0) {
                seen.push_back("moves");
            }
            seen.back() = "moves dx=" + std::to_string(moves.dx) + " dy=" + std::to_string(moves.dy);
            continue;
        }
        if (kind == "key") {
            seen.push_back("key code=" + std::to_string(r["code"].toInt()) +
                           " action=" + std::to_string(r["action"].toInt()) +
                           " modifiers=" + std::to_string(r["modifiers"].toInt()) +
                           " flags=" + std::to_string(r["flags"].toInt()));
        } else if (kind == "mouse-button") {
            seen.push_back("button action=" + std::to_string(r["action"].toInt()) +
                           " button=" + std::to_string(r["button"].toInt()));
        } else if (kind == "absolute-mouse") {
            seen.push_back("absolute x=" + std::to_string(r["x"].toInt()) + " y=" +
                           std::to_string(r["y"].toInt()) + " width=" + std::to_string(r["width"].toInt()) +
                           " height=" + std::to_string(r["height"].toInt()));
        } else if (kind == "scroll") {
            EXPECT_EQ(r["amount"].toInt(), r["amount2"].toInt());
            seen.push_back("scroll " + std::to_string(r["amount"].toInt()));
        } else if (kind == "text") {
            seen.push_back("text " + r["bytes"].toString().toStdString());
        } else if (kind == "controller-arrival") {
            seen.push_back("arrival controller=" + std::to_string(r["controller"].toInt()) +
                           " type=" + std::to_string(r["controller_type"].toInt()) +
                           " capabilities=" + std::to_string(r["capabilities"].toInt()) +
                           " buttons=" + std::to_string((long long)r["buttons"].toDouble()));
        } else if (kind == "controller-state") {
            EXPECT_TRUE(r["magic_ok"].toBool()) << describe(r);
            if (host.major > 3) {
                EXPECT_EQ(r["mask"].toInt(), 3) << describe(r);
            }
            seen.push_back("state controller=" + std::to_string(r["controller"].toInt()) +
                           " buttons=" + std::to_string(r["buttons"].toInt()) + " " +
                           std::to_string(r["lt"].toInt()) + " " + std::to_string(r["rt"].toInt()) + " " +
                           std::to_string(r["lx"].toInt()) + " " + std::to_string(r["ly"].toInt()) + " " +
                           std::to_string(r["rx"].toInt()) + " " + std::to_string(r["ry"].toInt()));
        } else {
            seen.push_back("unexpected " + describe(r));
        }
    }
    EXPECT_EQ(seen, expected);
    // A thousand moves leave as a handful of packets, none beyond what 16 bits carry.
    EXPECT_LE(moves.packets, 20);
    EXPECT_LE(moves.largest, 32767);
}

INSTANTIATE_TEST_SUITE_P(EncryptionSchemes, InputStreamTest, testing::ValuesIn(kHosts),
                         [](const testing::TestParamInfo<HostCase>& param) {
                             return std::string(param.param.name);
                         });

const HostCase& hostNamed(const char* name)
{
    for (const HostCase& host : kHosts) {
        if (std::string(host.name) == name) {
            return host;
        }
    }
    abort();
}

// While a GFE host's text holds the sender (it waits for reliable data to drain, then 50 ms), later
// input piles up: motion merges and is split only at the 16-bit limit, a controller state queued
// twice goes out once with the newer values, notches build from partial scrolls, and a full queue
// refuses the 151st packet.
TEST(InputMergingTest, InputQueuedBehindAStalledSenderMergesAndOverflows)
{
    Session s =
        runSession(hostNamed("GfeHostInsideEncryptedControlStream"), {
                                                                         "text 61",
                                                                         "sleep 5",
                                                                         "move 100 0 1000",
                                                                         "state 0 1 0x10 0 0 0 0 0 0",
                                                                         "state 0 1 0x10 5 6 7 8 9 10",
                                                                         "scroll 60",
                                                                         "scroll 60",
                                                                         "scroll 60",
                                                                         "scroll -60",
                                                                         "hscroll 60",
                                                                         "battery 0 1 50",
                                                                         "touch 1 1 0.5 0.5 1 0 0 0",
                                                                         "motion 0 1 1 2 3",
                                                                         "sleep 300",
                                                                         "text 62",
                                                                         "sleep 5",
                                                                         "key 0x42 3 0 0 151",
                                                                         "sleep 300",
                                                                     });
    EXPECT_EQ(s.exitCode, 0) << s.driverLog;
    EXPECT_TRUE(s.errors.empty());
    EXPECT_EQ(s.result("hscroll"), "-5501");
    EXPECT_EQ(s.result("battery"), "-5501");
    EXPECT_EQ(s.result("touch"), "-5501");
    EXPECT_EQ(s.result("motion"), "-5501");
    EXPECT_EQ(s.result("key", 1), "0*150 2");
    EXPECT_NE(s.driverLog.find("Input queue reached maximum size limit"), std::string::npos);

    std::vector<int> moves;
    for (const QJsonObject& r : s.ofKind("relative-mouse")) {
        EXPECT_EQ(r["dy"].toInt(), 0);
        moves.push_back(r["dx"].toInt());
    }
    EXPECT_EQ(moves, (std::vector<int>{32767, 32767, 32767, 1699}));

    std::vector<QJsonObject> states = s.ofKind("controller-state");
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0]["buttons"].toInt(), 0x10);
    EXPECT_EQ(states[0]["lt"].toInt(), 5);
    EXPECT_EQ(states[0]["ry"].toInt(), 10);

    std::vector<QJsonObject> scrolls = s.ofKind("scroll");
    ASSERT_EQ(scrolls.size(), 1u);
    EXPECT_EQ(scrolls[0]["amount"].toInt(), 120);

    std::vector<QJsonObject> keys = s.ofKind("key");
    EXPECT_EQ(keys.size(), 150u);
    std::vector<QJsonObject> texts = s.ofKind("text");
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[1]["text"].toString(), "b");
    // The text went out before anything queued behind it.
    EXPECT_EQ(s.inputs.front()["kind"].toString(), "text");
}

// Motion merges only into a packet with nothing queued behind it: while a GFE host's text holds the
// sender, a move waiting before a click must not take the motion made after it (nor an absolute
// position the later one), or the host moves the pointer first and clicks in the wrong place. Runs of
// motion still leave as few packets.
TEST(InputMergingTest, MotionNeverOvertakesInputQueuedAfterIt)
{
    Session s = runSession(hostNamed("GfeHostInsideEncryptedControlStream"), {
                                                                                 "text 61",
                                                                                 "sleep 5",
                                                                                 "move 1 0",
                                                                                 "button 7 1",
                                                                                 "move 100 0 1000",
                                                                                 "abs 10 20 1920 1080",
                                                                                 "button 8 1",
                                                                                 "abs 30 40 1920 1080",
                                                                                 "abs 50 60 1920 1080",
                                                                                 "sleep 300",
                                                                             });
    EXPECT_EQ(s.exitCode, 0) << s.driverLog;
    EXPECT_TRUE(s.errors.empty());
    EXPECT_EQ(s.result("move", 1), "0*1000");

    // One entry per run: relative moves summed, absolute positions by the last of the run.
    std::vector<std::string> seen;
    int relativePackets = 0;
    long long dx = 0;
    long long dy = 0;
    for (const QJsonObject& r : s.inputs) {
        QString kind = r["kind"].toString();
        std::string previous = seen.empty() ? "" : seen.back();
        if (kind == "relative-mouse") {
            relativePackets++;
            if (previous.rfind("moves", 0) != 0) {
                dx = dy = 0;
                seen.push_back("");
            }
            dx += r["dx"].toInt();
            dy += r["dy"].toInt();
            seen.back() = "moves dx=" + std::to_string(dx) + " dy=" + std::to_string(dy);
        } else if (kind == "absolute-mouse") {
            if (previous.rfind("absolute", 0) != 0) {
                seen.push_back("");
            }
            seen.back() =
                "absolute x=" + std::to_string(r["x"].toInt()) + " y=" + std::to_string(r["y"].toInt());
        } else if (kind == "mouse-button") {
            seen.push_back("button action=" + std::to_string(r["action"].toInt()));
        } else {
            seen.push_back(kind.toStdString());
        }
    }
    EXPECT_EQ(seen,
              (std::vector<std::string>{"text", "moves dx=1 dy=0", "button action=7", "moves dx=100000 dy=0",
                                        "absolute x=10 y=20", "button action=8", "absolute x=50 y=60"}));
    EXPECT_LE(relativePackets, 20);
}

// A controller state updated thousands of times while the sender works: every packet the host gets is
// one the user made (the four sticks always move together), and no state's newest values are lost: in
// each of 200 runs of the same buttons, the last packet the host gets for that run carries the run's
// last values, whether they were merged into a queued packet or queued anew.
TEST(InputMergingTest, ControllerStateIsNeverTornOrLost)
{
    std::vector<std::string> commands = {"state 2 4 0x1000 1 2 0 0 0 0 5000"};
    for (int run = 1; run <= 200; run++) {
        commands.push_back("state 2 4 " + std::to_string(run) + " 1 2 0 0 0 0 20");
        // Lets the sender catch up, so the queue's bound does not drop whole runs.
        commands.push_back("sleep 1");
    }
    commands.push_back("sleep 200");
    Session s = runSession(hostNamed("CompatibleHostInsideEncryptedControlStream"), commands);
    EXPECT_EQ(s.exitCode, 0) << s.driverLog;
    EXPECT_EQ(s.result("state"), "0*5000");
    std::vector<QJsonObject> states = s.ofKind("controller-state");
    ASSERT_FALSE(states.empty());
    std::map<int, int> lastOfRun;
    int previous = -1;
    int previousButtons = -1;
    for (const QJsonObject& r : states) {
        int lx = r["lx"].toInt();
        int buttons = r["buttons"].toInt();
        EXPECT_TRUE(lx == r["ly"].toInt() && lx == r["rx"].toInt() && lx == r["ry"].toInt()) << describe(r);
        if (buttons == previousButtons) {
            EXPECT_GE(lx, previous) << describe(r);
        }
        previous = lx;
        previousButtons = buttons;
        lastOfRun[buttons] = lx;
        EXPECT_EQ(r["channel"].toInt(), 0x12);
    }
    EXPECT_EQ(lastOfRun[0x1000], 4999);
    int accepted = 0;
    int lost = 0;
    for (int run = 1; run <= 200; run++) {
        // A full queue refuses a new packet by design; only runs whose every call was taken count.
        if (s.result("state", run) != "0*20") {
            continue;
        }
        accepted++;
        lost += lastOfRun.count(run) == 0 || lastOfRun[run] != 19 ? 1 : 0;
    }
    EXPECT_GE(accepted, 150);
    EXPECT_EQ(lost, 0) << "runs whose last values never reached the host";
}

// Pieces of text never split a code point, long text goes in 32-byte packets to compatible hosts, and
// text that ends inside a code point or holds a byte no code point starts with stops there.
TEST(InputTextTest, TextIsCutAtCodePointsAndStopsAtBadBytes)
{
    std::string twentyAccents;
    for (int i = 0; i < 20; i++) {
        twentyAccents += "c3a9";
    }
    Session s = runSession(hostNamed("CompatibleHostInsideEncryptedControlStream"),
                           {"text " + twentyAccents, "text 61e282", "text 61ff62", "text 78"});
    EXPECT_EQ(s.exitCode, 0) << s.driverLog;
    std::vector<std::string> pieces;
    for (const QJsonObject& r : s.ofKind("text")) {
        pieces.push_back(r["bytes"].toString().toStdString());
        EXPECT_EQ(r["channel"].toInt(), 2);
        EXPECT_TRUE(r["reliable"].toBool());
    }
    EXPECT_EQ(pieces, (std::vector<std::string>{twentyAccents.substr(0, 64), twentyAccents.substr(64), "61",
                                                "61", "78"}));
    EXPECT_NE(s.driverLog.find("Unicode code point starting with e2 is cut off by the end of the text"),
              std::string::npos);
    EXPECT_NE(s.driverLog.find("Invalid unicode code point starting byte: ff"), std::string::npos);
}

// Compatible hosts' own packets: channels, reliability and values of touch, pen, controller touch,
// motion, battery and horizontal scroll.
TEST(InputCompatibleHostTest, ExtendedPacketsCarryTheirValues)
{
    Session s = runSession(hostNamed("CompatibleHostInsideEncryptedControlStream"),
                           {
                               "touch 1 7 0.25 0.5 0.75 1.5 2.5 90",
                               "touch 3 7 0.3 0.6 0.75 1.5 2.5 90",
                               "pen 0 1 0 0.1 0.2 0.3 0 0 45 30",
                               "pen 0 1 2 0.1 0.2 0.3 0 0 45 30",
                               "ctouch 1 1 0 9 0.1 0.2 0.3",
                               "motion 3 1 1 2 3",
                               "sleep 20",
                               "motion 3 2 0 0 0",
                               "motion 3 7 0 0 0",
                               "battery 1 2 80",
                               "hscroll-clicks -1",
                           });
    EXPECT_EQ(s.exitCode, 0) << s.driverLog;
    EXPECT_TRUE(s.errors.empty());
    EXPECT_EQ(s.result("motion", 2), "-3");

    struct Expected
    {
        const char* kind;
        int channel;
        bool reliable;
    };
    const Expected expected[] = {
        {"touch", 5, true},
        {"touch", 5, false}, // moves may be dropped
        {"pen", 4, false},
        {"pen", 4, true}, // a button change may not
        {"controller-touch", 0x11, true},
        {"controller-motion", 0x23, false},
        {"controller-motion", 0x23, true}, // a gyroscope at rest
        {"controller-battery", 0x11, true},
        {"hscroll", 3, true},
    };
    ASSERT_EQ(s.inputs.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); i++) {
        const QJsonObject& r = s.inputs[i];
        EXPECT_EQ(r["kind"].toString(), expected[i].kind) << i;
        EXPECT_EQ(r["channel"].toInt(), expected[i].channel) << describe(r);
        EXPECT_EQ(r["reliable"].toBool(), expected[i].reliable) << describe(r);
    }
    const QJsonObject& touch = s.inputs[0];
    EXPECT_EQ(touch["pointer"].toInt(), 7);
    EXPECT_DOUBLE_EQ(touch["x"].toDouble(), 0.25);
    EXPECT_DOUBLE_EQ(touch["minor"].toDouble(), 2.5);
    EXPECT_EQ(touch["rotation"].toInt(), 90);
    const QJsonObject& pen = s.inputs[3];
    EXPECT_EQ(pen["buttons"].toInt(), 2);
    EXPECT_EQ(pen["tilt"].toInt(), 30);
    EXPECT_EQ(pen["rotation"].toInt(), 45);
    EXPECT_EQ(s.inputs[4]["pointer"].toInt(), 9);
    const QJsonObject& motion = s.inputs[5];
    EXPECT_EQ(motion["motion_type"].toInt(), 1);
    EXPECT_DOUBLE_EQ(motion["z"].toDouble(), 3.0);
    EXPECT_EQ(s.inputs[7]["percentage"].toInt(), 80);
    EXPECT_EQ(s.inputs[8]["amount"].toInt(), -120);
}

} // namespace
