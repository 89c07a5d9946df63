// The control stream's requests from the video stream (reference frame invalidation, LTR
// acknowledgements, FEC status) and its frame-dependent behaviour, driven in-process against the
// simulated host. One connection at a time: the core's state is process-wide.

#include "StreamHostHarness.h"
#include "StreamProtocol.h"
#include <protocol/ControlStream.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdarg>
#include <mutex>

using harness::StreamHost;

namespace {

// The key the simulated host gets through --key; start() turns each pair of hex digits into one
// byte of the 16-byte stream key, so both ends encrypt with the same key.
const char* const kKeyHex = "00112233445566778899aabbccddeeff";

// g_lock and g_changed hand termination from the core's callback thread to the test thread blocked
// in waitForTermination.
std::mutex g_lock;
std::condition_variable g_changed;
// These globals persist across tests in the process, so start() clears them before each
// connection.
bool g_terminated = false; // guarded by g_lock
int g_terminationCode = 0; // guarded by g_lock

// Records the code and sets the flag under the lock, then wakes every waiter so the predicate in
// waitForTermination is checked again.
void onTerminated(int code)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_terminated = true;
    g_terminationCode = code;
    g_changed.notify_all();
}

bool g_stopInCallback = false;
bool g_stoppedInCallback = false; // guarded by g_lock

// Calls stopStreamConnection before taking g_lock; if that stop never returned,
// g_stoppedInCallback would stay false and the test's wait would time out.
void onTerminatedStopping(int code)
{
    // The session may tear the connection down from inside the callback.
    stopStreamConnection();
    std::lock_guard<std::mutex> guard(g_lock);
    g_stoppedInCallback = true;
    g_terminated = true;
    g_terminationCode = code;
    g_changed.notify_all();
}

// Discards the core's log lines to keep test output quiet.
void quietLog(const char*, ...) {}

class ControlStreamTest : public testing::Test
{
protected:
    // Only a start that reached startStreamConnection's success is stopped here.
    void TearDown() override
    {
        if (m_Started) {
            stopStreamConnection();
        }
    }

    // Starts a connection to host with HEVC and RFI for HEVC, so the invalidation thread runs.
    void start(const StreamHost& host)
    {
        {
            std::lock_guard<std::mutex> guard(g_lock);
            g_terminated = false;
            g_stoppedInCallback = false;
        }
        // hostAppVersion and rtspUrl point into strings owned by host, so they are valid only
        // while that host object lives.
        SERVER_INFORMATION server = {};
        server.hostAddress = "127.0.0.1";
        server.hostAppVersion = host.appVersion().c_str();
        server.rtspUrl = host.url().c_str();
        server.serverCodecModeSupport = 0x0F0301;
        STREAM_SETTINGS settings;
        resetStreamSettings(&settings);
        settings.width = 1280;
        settings.height = 720;
        settings.fps = 60;
        settings.bitrate = 20000;
        settings.packetSize = 1392;
        settings.audioLayoutCode = AUDIO_LAYOUT_STEREO;
        settings.acceptedFormats = VFMT_H264 | VFMT_HEVC;
        // i = 1 reads the characters at offsets 2 and 3 of kKeyHex.
        for (int i = 0; i < 16; i++) {
            settings.streamAesKey[i] = (unsigned char)std::stoi(std::string(kKeyHex + 2 * i, 2), nullptr, 16);
        }
        CONNECTION_CALLBACKS callbacks = {};
        // g_stopInCallback is read only here, so it must be set before start() to take effect.
        callbacks.streamTerminated = g_stopInCallback ? onTerminatedStopping : onTerminated;
        callbacks.logLine = quietLog;
        VIDEO_CALLBACKS video;
        resetVideoCallbacks(&video);
        video.capabilities = CAPABILITY_RFI_HEVC;
        // An ASSERT inside this helper returns only from start(), not from the test; m_Started
        // stays false on failure so TearDown skips the stop.
        ASSERT_EQ(
            startStreamConnection(&server, &settings, &callbacks, &video, nullptr, nullptr, 0, nullptr, 0),
            0);
        m_Started = true;
        ASSERT_TRUE(referenceFrameInvalidationActive());
    }

    // Blocks up to 5000 ms for the first control-message record of the given type; callers check
    // isEmpty() before reading its fields.
    static QJsonObject waitForMessage(const StreamHost& host, int type)
    {
        return host.waitForEvent(
            [type](const QJsonObject& record) {
                return record["event"].toString() == "control-message" && record["type"].toInt() == type;
            },
            5000);
    }

    // The code is copied even on a 5-second timeout; the return value says whether g_terminated
    // was actually set.
    static bool waitForTermination(int* code)
    {
        std::unique_lock<std::mutex> guard(g_lock);
        bool done = g_changed.wait_for(guard, std::chrono::seconds(5), [] { return g_terminated; });
        *code = g_terminationCode;
        return done;
    }

    bool m_Started = false;
};

TEST_F(ControlStreamTest, InvalidationLtrAckAndFecStatusReachHost)
{
    StreamHost host({"--profile", "compatible", "--key", kKeyHex});
    ASSERT_TRUE(host.ready()) << host.errors();
    start(host);

    // Invalidation runs from the frame after the last one handed to the decoder.
    recordVideoFrameDelivered(9);
    requestFrameRangeInvalidation(12);
    QJsonObject invalidation = waitForMessage(host, 0x0301);
    ASSERT_FALSE(invalidation.isEmpty());
    // Three little-endian 64-bit fields: the first frame 10 (0x0a), the last frame 12 (0x0c), then
    // zero.
    EXPECT_EQ(invalidation["payload"].toString(), "0a00000000000000"
                                                  "0c00000000000000"
                                                  "0000000000000000");
    EXPECT_EQ(invalidation["channel"].toInt(), 1);
    EXPECT_TRUE(invalidation["reliable"].toBool());

    acknowledgeLtrFrame(5);
    QJsonObject ack = waitForMessage(host, 0x0350);
    ASSERT_FALSE(ack.isEmpty());
    EXPECT_EQ(ack["payload"].toString(), "0500000000000000");
    EXPECT_EQ(ack["channel"].toInt(), 1);

    // 21 bytes 0xA0 to 0xB4; the host echoes them as hex in the same order, and this message goes
    // unreliably, unlike the invalidation.
    uint8_t record[21];
    for (int i = 0; i < 21; i++) {
        record[i] = (uint8_t)(0xA0 + i);
    }
    submitFrameFecStatus(record);
    QJsonObject status = waitForMessage(host, 0x5502);
    ASSERT_FALSE(status.isEmpty());
    EXPECT_EQ(status["payload"].toString().toStdString(), "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4");
    EXPECT_FALSE(status["reliable"].toBool());
    EXPECT_TRUE(host.events("control-error").empty());
}

TEST_F(ControlStreamTest, GracefulTerminationAfterFirstFrameIsZero)
{
    StreamHost host({"--profile", "compatible", "--key", kKeyHex});
    ASSERT_TRUE(host.ready()) << host.errors();
    start(host);
    // Seeing frame 1 first makes the host's 0x0100 reason count as coming after the first frame,
    // which maps to TERMINATED_GRACEFULLY.
    recordVideoFrameSeen(1);
    ASSERT_TRUE(host.command("terminate 0x0100"));
    int code = -999;
    ASSERT_TRUE(waitForTermination(&code));
    EXPECT_EQ(code, TERMINATED_GRACEFULLY);
}

TEST_F(ControlStreamTest, StopFromInsideTheTerminationCallback)
{
    StreamHost host({"--profile", "gfe", "--key", kKeyHex});
    ASSERT_TRUE(host.ready()) << host.errors();
    // Set before start() so it installs onTerminatedStopping, and cleared after the wait so later
    // tests get onTerminated.
    g_stopInCallback = true;
    start(host);
    // The 32-bit reason 0x800E9403 maps to TERMINATED_HOST_ENCODER_ERROR whether or not a frame
    // was seen.
    ASSERT_TRUE(host.command("terminate 0x800E9403 wide"));
    int code = 0;
    ASSERT_TRUE(waitForTermination(&code));
    g_stopInCallback = false;
    EXPECT_EQ(code, TERMINATED_HOST_ENCODER_ERROR);
    {
        std::lock_guard<std::mutex> guard(g_lock);
        EXPECT_TRUE(g_stoppedInCallback);
    }
    // Stopped already; a second stop is harmless, and a new connection starts cleanly.
    stopStreamConnection();
    m_Started = false;
    // Reconnecting to the same host checks that the stop inside the callback left no state that
    // blocks a new start or its invalidation thread.
    start(host);
}

TEST_F(ControlStreamTest, IdrRequestOfOlderHostInvalidatesTheLast32Frames)
{
    StreamHost host({"--profile", "old"});
    ASSERT_TRUE(host.ready()) << host.errors();
    start(host);
    struct Case
    {
        uint32_t lastSeen;
        const char* payload;
    } cases[] = {
        {20, "0000000000000000"
             "1400000000000000"
             "0000000000000000"},
        {100, "4400000000000000"
              "6400000000000000"
              "0000000000000000"},
    };
    // The range ends at the last frame seen and starts 32 frames earlier, never below zero: 100
    // gives 68 (0x44) to 100 (0x64); 20 gives 0 to 20 (0x14).
    for (const Case& c : cases) {
        recordVideoFrameSeen(c.lastSeen);
        requestIdrFrame();
        // Matching on the payload too keeps a request from the previous case from satisfying this
        // one.
        QJsonObject request = host.waitForEvent(
            [&](const QJsonObject& record) {
                return record["event"].toString() == "control-message" && record["type"].toInt() == 0x0301 &&
                       record["payload"].toString() == c.payload;
            },
            5000);
        EXPECT_FALSE(request.isEmpty()) << "last seen " << c.lastSeen;
    }
}

} // namespace
