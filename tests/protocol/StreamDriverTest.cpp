// The protocol core end to end: the stream driver against the simulated host's streaming side
// (tools/hostsim/streamhost.py), over loopback.

#include "StreamHostHarness.h"
#include "StreamProtocol.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <iostream>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

using harness::Child;
using harness::StreamHost;

namespace {

// Stream key given both to the driver and to every simulated host that takes one, so each side can
// decrypt the other's encrypted control messages.
const char* const kKey = "00112233445566778899aabbccddeeff";

// The outcome of one driver process: its exit code, the lines it printed on standard output, and
// the full text of its log file, all collected after the process ended.
struct DriverRun
{
    // Stays -1 unless finish returns a code; StalledTcpHostTest reads -1 as the driver never
    // having ended.
    int exitCode = -1;
    std::vector<std::string> lines;
    std::string log;

    // Whole-line match only; a line that merely starts with the text does not count.
    bool hasLine(const std::string& line) const
    {
        for (const std::string& l : lines) {
            if (l == line) {
                return true;
            }
        }
        return false;
    }

    // rfind(prefix, 0) == 0 is a starts-with test. The first matching line is copied into found;
    // found is left untouched when nothing matches.
    bool hasLinePrefix(const std::string& prefix, std::string* found = nullptr) const
    {
        for (const std::string& l : lines) {
            if (l.rfind(prefix, 0) == 0) {
                if (found != nullptr) {
                    *found = l;
                }
                return true;
            }
        }
        return false;
    }

    // The core's stop and clean-up texts, in order.
    std::vector<std::string> teardown() const
    {
        // Collects the log lines that start with "Stopping " or "Cleaning up " and contain "...",
        // cut just after the first "...", so anything the core appends after the dots does not
        // affect the comparison. A line such as "Cleaning up platform...ok" becomes "Cleaning up
        // platform...". Lines with either prefix but no "..." are skipped.
        std::vector<std::string> steps;
        std::istringstream text(log);
        std::string line;
        while (std::getline(text, line)) {
            size_t end = line.find("...");
            if ((line.rfind("Stopping ", 0) == 0 || line.rfind("Cleaning up ", 0) == 0) &&
                end != std::string::npos) {
                steps.push_back(line.substr(0, end + 3));
            }
        }
        return steps;
    }
};

// Builds the driver's argv: the binary, the key and key id always come first. With a host, its
// loopback address, RTSP URL and app version follow. The caller's arguments come last. Callers
// that pass no host (the trickling RTSP host, the IPv6 host) supply --address and --rtsp-url
// themselves.
std::vector<std::string> driverCommand(const StreamHost* host, const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv = {STREAMDRIVER_PATH, "--key", kKey, "--key-id", "0x1234"};
    if (host != nullptr) {
        argv.insert(argv.end(), {"--address", "127.0.0.1", "--rtsp-url", host->url(), "--app-version",
                                 host->appVersion()});
    }
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

// Waits up to timeoutMs for the child to exit, then takes its output lines and reads the log. The
// log is read only after finish so that it is complete, and it is deleted afterwards so no run
// leaves a file behind.
DriverRun finishDriver(Child& driver, const std::string& logPath, int timeoutMs = 30000)
{
    DriverRun run;
    run.exitCode = driver.finish(timeoutMs);
    run.lines = driver.lines();
    run.log = harness::readFile(logPath);
    unlink(logPath.c_str());
    return run;
}

// Runs the driver to completion (its standard input closed).
DriverRun runDriver(const StreamHost* host, const std::vector<std::string>& arguments)
{
    // A fresh temporary path for each run, so parallel or repeated runs do not share a log.
    std::string logPath = harness::tempPath("driver-log");
    // Leaks count as failures here: stop must free everything at every stage.
    Child driver(driverCommand(host, arguments), logPath, {"ASAN_OPTIONS=detect_leaks=1"});
    // No "stop" line is ever written here, so the driver ends by itself: when --run-ms runs out,
    // when a stage fails, or when it rejects its arguments.
    driver.closeInput();
    return finishDriver(driver, logPath);
}

// Stages 1..last each started then done, in order, and nothing else stage-related in between.
void expectStagesInOrder(const DriverRun& run, int last)
{
    // Keeps only the lines that start with "stage-", in output order, so that other output between
    // stages does not matter.
    std::vector<std::string> stageLines;
    for (const std::string& line : run.lines) {
        if (line.rfind("stage-", 0) == 0) {
            stageLines.push_back(line);
        }
    }
    // For last = 2 the expected list is "stage-starting 1", "stage-done 1", "stage-starting 2",
    // "stage-done 2". With last = 0 it is empty and the check passes trivially.
    std::vector<std::string> expected;
    for (int stage = 1; stage <= last; stage++) {
        expected.push_back("stage-starting " + std::to_string(stage));
        expected.push_back("stage-done " + std::to_string(stage));
    }
    // Too few stage lines fail at once instead of indexing past the end. Stage lines after the
    // expected ones, such as a stage-failed line, are not checked here.
    ASSERT_GE(stageLines.size(), expected.size()) << run.log;
    for (size_t i = 0; i < expected.size(); i++) {
        // Each line must start with the expected text followed by a space, so "stage-done 1" does
        // not accept a line for stage 10, and any trailing detail is ignored.
        EXPECT_EQ(stageLines[i].rfind(expected[i] + " ", 0), 0u) << "line " << i << ": " << stageLines[i];
    }
}

// The host records headers as an array of [name, value] pairs. The first pair whose name matches,
// ignoring case, wins. When no header matches, an empty string comes back and *present is false,
// which is how callers tell a missing header from an empty one.
std::string headerValue(const QJsonObject& request, const QString& name, bool* present = nullptr)
{
    for (const QJsonValue& header : request["headers"].toArray()) {
        QJsonArray pair = header.toArray();
        if (pair[0].toString().compare(name, Qt::CaseInsensitive) == 0) {
            if (present != nullptr) {
                *present = true;
            }
            return pair[1].toString().toStdString();
        }
    }
    if (present != nullptr) {
        *present = false;
    }
    return std::string();
}

// Turns the recorded SDP [name, value] pairs into a map. If a name repeats, the last value
// overwrites the earlier ones.
std::map<std::string, std::string> sdpAttributes(const QJsonObject& announce)
{
    std::map<std::string, std::string> attributes;
    for (const QJsonValue& attribute : announce["sdp"].toArray()) {
        QJsonArray pair = attribute.toArray();
        attributes[pair[0].toString().toStdString()] = pair[1].toString().toStdString();
    }
    return attributes;
}

// Returns the host's recorded "control-message" events with the given numeric type, in the order
// the host logged them.
std::vector<QJsonObject> controlMessages(const StreamHost& host, int type)
{
    std::vector<QJsonObject> found;
    for (const QJsonObject& record : host.events("control-message")) {
        if (record["type"].toInt() == type) {
            found.push_back(record);
        }
    }
    return found;
}

// ---------------------------------------------------------------------------------------------------
// The handshake and first control messages, per host profile and settings

struct HandshakeCase
{
    // Used as the gtest parameter name, so it must be unique and contain only identifier
    // characters.
    const char* name;
    const char* profile;
    // Passed to the host after --profile and --key.
    std::vector<std::string> hostArguments;
    std::vector<std::string> driverArguments;
    std::string videoSetup; // the driver's "video-setup ..." line
    std::string audioInit;  // the driver's "audio-init ..." line
    const char* hostHeader; // nullptr: no Host header (ENet)
    // Each of these must appear in the ANNOUNCE's SDP with exactly this value; other attributes
    // are not checked.
    std::map<std::string, std::string> attributes;
    // Attributes that must not appear at all for this profile.
    std::vector<std::string> absentAttributes;
};

// The expected values are what the driver derives from its arguments. For example, --bitrate 20000
// is announced as 16000 initial kbps in local mode (remote-mode 0), but as 15500 in remote mode.
// --height 1081 shows up as a 1080 viewport height. A requested packet size of 1400 is announced
// as 1392.
const HandshakeCase kHandshakeCases[] = {
    {"compatible_local_stereo_hevc",
     "compatible",
     {},
     {"--remote-mode", "0", "--bitrate", "20000", "--audio", "stereo", "--formats", "0x0101", "--packet-size",
      "1400", "--height", "1081"},
     "video-setup 0x100 1280 1080 60",
     "audio-init 0x302ca 48000 2 1 1 240 0,1",
     "127.0.0.1",
     {{"x-ml-general.featureFlags", "3"},
      {"x-ss-general.encryptionEnabled", "1"},
      {"x-ss-video[0].chromaSamplingType", "0"},
      {"x-nv-video[0].clientViewportWd", "1280"},
      {"x-nv-video[0].clientViewportHt", "1080"},
      {"x-nv-video[0].maxFPS", "60"},
      {"x-nv-video[0].packetSize", "1392"},
      {"x-nv-video[0].rateControlMode", "4"},
      {"x-nv-video[0].timeoutLengthMs", "7000"},
      {"x-nv-video[0].framesWithInvalidRefThreshold", "0"},
      {"x-nv-video[0].initialBitrateKbps", "16000"},
      {"x-nv-video[0].initialPeakBitrateKbps", "16000"},
      {"x-nv-vqos[0].bw.minimumBitrateKbps", "16000"},
      {"x-nv-vqos[0].bw.maximumBitrateKbps", "16000"},
      {"x-ml-video.configuredBitrateKbps", "20000"},
      {"x-nv-vqos[0].fec.enable", "1"},
      {"x-nv-vqos[0].videoQualityScoreUpdateTime", "5000"},
      {"x-nv-vqos[0].qosTrafficType", "5"},
      {"x-nv-aqos.qosTrafficType", "4"},
      {"x-nv-general.featureFlags", "135"},
      {"x-nv-general.useReliableUdp", "13"},
      {"x-nv-vqos[0].fec.minRequiredFecPackets", "2"},
      {"x-nv-vqos[0].bllFec.enable", "0"},
      {"x-nv-vqos[0].drc.enable", "0"},
      {"x-nv-general.enableRecoveryMode", "0"},
      {"x-nv-video[0].videoEncoderSlicesPerFrame", "1"},
      {"x-nv-clientSupportHevc", "1"},
      {"x-nv-vqos[0].bitStreamFormat", "1"},
      {"x-nv-video[0].dynamicRangeMode", "0"},
      {"x-nv-video[0].maxNumReferenceFrames", "1"},
      {"x-nv-video[0].clientRefreshRateX100", "6000"},
      {"x-nv-audio.surround.numChannels", "2"},
      {"x-nv-audio.surround.channelMask", "3"},
      {"x-nv-audio.surround.enable", "0"},
      {"x-nv-audio.surround.AudioQuality", "0"},
      {"x-nv-aqos.packetDuration", "5"},
      {"x-nv-video[0].encoderCscMode", "0"}},
     {"x-nv-video[0].averageBitrate", "x-nv-ri.useControlChannel", "x-nv-video[0].encoderFeatureSetting"}},

    {"compatible_remote_51_h264_encrypted_rfi",
     "compatible",
     {},
     {"--remote-mode", "1", "--bitrate", "20000", "--audio", "5.1", "--formats", "0x0001", "--encrypt", "3",
      "--color-space", "1", "--color-range", "1", "--video-caps", "0x02"},
     "video-setup 0x1 1280 720 60",
     "audio-init 0x3f06ca 48000 6 6 0 240 0,1,2,3,4,5",
     "0.0.0.0",
     {{"x-ss-general.encryptionEnabled", "7"},
      {"x-nv-video[0].packetSize", "1360"},
      {"x-nv-video[0].initialBitrateKbps", "15500"},
      {"x-ml-video.configuredBitrateKbps", "20000"},
      {"x-nv-vqos[0].qosTrafficType", "0"},
      {"x-nv-aqos.qosTrafficType", "0"},
      {"x-nv-general.featureFlags", "167"},
      {"x-nv-clientSupportHevc", "0"},
      {"x-nv-vqos[0].bitStreamFormat", "0"},
      {"x-nv-video[0].maxNumReferenceFrames", "0"},
      {"x-nv-audio.surround.numChannels", "6"},
      {"x-nv-audio.surround.channelMask", "63"},
      {"x-nv-audio.surround.enable", "1"},
      {"x-nv-audio.surround.AudioQuality", "1"},
      {"x-nv-aqos.packetDuration", "5"},
      {"x-nv-video[0].encoderCscMode", "3"}},
     {}},

    {"gfe_auto_remote_71_av1",
     "gfe",
     {"--codecs", "h264,hevc,av1"},
     {"--remote-mode", "2", "--bitrate", "10000", "--audio", "7.1", "--formats", "0x1101", "--packet-size",
      "1392"},
     "video-setup 0x1000 1280 720 60",
     "audio-init 0x63f08ca 48000 8 5 3 240 0,1,2,7,3,4,5,6",
     "0.0.0.0",
     {{"x-nv-video[0].packetSize", "1024"},
      {"x-nv-video[0].initialBitrateKbps", "7500"},
      {"x-nv-vqos[0].qosTrafficType", "0"},
      {"x-nv-aqos.qosTrafficType", "0"},
      {"x-nv-general.featureFlags", "135"},
      {"x-nv-general.useReliableUdp", "13"},
      {"x-nv-vqos[0].bitStreamFormat", "2"},
      {"x-nv-video[0].maxNumReferenceFrames", "1"},
      {"x-nv-audio.surround.numChannels", "8"},
      {"x-nv-audio.surround.channelMask", "1599"},
      {"x-nv-audio.surround.enable", "1"},
      {"x-nv-audio.surround.AudioQuality", "0"},
      {"x-nv-vqos[0].drc.enable", "0"}},
     {"x-ml-general.featureFlags", "x-ss-general.encryptionEnabled", "x-ss-video[0].chromaSamplingType",
      "x-ml-video.configuredBitrateKbps", "x-nv-clientSupportHevc"}},

    {"old_enet_local_stereo_hevc",
     "old",
     {},
     {"--remote-mode", "0", "--bitrate", "3000", "--audio", "stereo", "--formats", "0x0101"},
     "video-setup 0x100 1280 720 60",
     "audio-init 0x302ca 48000 2 1 1 240 0,1",
     nullptr,
     {{"x-nv-video[0].initialBitrateKbps", "2400"},
      {"x-nv-general.useReliableUdp", "1"},
      {"x-nv-ri.useControlChannel", "1"},
      {"x-nv-vqos[0].fec.repairPercent", "20"},
      {"x-nv-vqos[0].drc.enable", "0"},
      {"x-nv-general.enableRecoveryMode", "0"},
      {"x-nv-clientSupportHevc", "1"},
      {"x-nv-video[0].encoderFeatureSetting", "0"},
      {"x-nv-audio.surround.AudioQuality", "0"},
      {"x-nv-aqos.packetDuration", "5"}},
     {"x-nv-general.featureFlags", "x-ml-general.featureFlags", "x-nv-vqos[0].fec.minRequiredFecPackets"}},

    {"compatible_hevc_main10",
     "compatible",
     {},
     {"--formats", "0x0301", "--codec-support", "0x0F0301", "--packet-size", "100000"},
     "video-setup 0x200 1280 720 60",
     "audio-init 0x302ca 48000 2 1 1 240 0,1",
     "127.0.0.1",
     // A packet size beyond one datagram is capped to what fits (with 16 + 32 bytes of headers).
     {{"x-nv-video[0].dynamicRangeMode", "1"},
      {"x-nv-vqos[0].bitStreamFormat", "1"},
      {"x-nv-video[0].packetSize", "65456"}},
     {}},

    {"compatible_h264_444_slow_opus",
     "compatible",
     {"--codecs", "h264"},
     {"--formats", "0x0105", "--codec-support", "0x40001", "--audio-caps", "0x08", "--video-caps",
      "0x04000000"},
     "video-setup 0x4 1280 720 60",
     "audio-init 0x302ca 48000 2 1 1 480 0,1",
     "0.0.0.0",
     {{"x-ss-video[0].chromaSamplingType", "1"},
      {"x-nv-video[0].videoEncoderSlicesPerFrame", "4"},
      {"x-nv-aqos.packetDuration", "10"}},
     {}},
};

// An empty fixture; it exists only so that TEST_P can take a HandshakeCase.
class HandshakeTest : public testing::TestWithParam<HandshakeCase>
{
};

TEST_P(HandshakeTest, StagesRtspRequestsSdpAndFirstControlMessages)
{
    const HandshakeCase& c = GetParam();
    // Every host gets the profile and the shared key first; case-specific host arguments are
    // appended after them.
    std::vector<std::string> hostArguments = {"--profile", c.profile, "--key", kKey};
    hostArguments.insert(hostArguments.end(), c.hostArguments.begin(), c.hostArguments.end());
    StreamHost host(hostArguments);
    // A host that failed to start would make every later expectation meaningless, so the test
    // stops here and prints the host's errors.
    ASSERT_TRUE(host.ready()) << host.errors();

    std::vector<std::string> arguments = c.driverArguments;
    // Bounds the run so that runDriver returns by itself. The window must be long enough for the
    // periodic control messages, because at least three of them are required below.
    arguments.insert(arguments.end(), {"--run-ms", "700"});
    DriverRun run = runDriver(&host, arguments);
    ASSERT_EQ(run.exitCode, 0) << run.log;
    // Every stage up to and including input stream start must have started and finished in order.
    expectStagesInOrder(run, STAGE_INPUT_STREAM_START);
    EXPECT_TRUE(run.hasLine("connection-started"));
    EXPECT_TRUE(run.hasLine(c.videoSetup)) << run.log;
    EXPECT_TRUE(run.hasLine(c.audioInit)) << run.log;

    // The requests, in order, with the common headers.
    const bool enet = std::string(c.profile) == "old";
    // Requests common to every profile: OPTIONS and DESCRIBE on the host URL, then the audio and
    // video SETUPs.
    std::vector<std::pair<std::string, std::string>> expected = {
        {"OPTIONS", host.url()},
        {"DESCRIBE", host.url()},
        {"SETUP", "streamid=audio/0/0"},
        {"SETUP", "streamid=video/0/0"},
    };
    // The "old" profile sets up control on stream 1 and sends ANNOUNCE and two PLAYs on named
    // streams. The other profiles use control stream 13 and a single PLAY on "/".
    if (enet) {
        expected.insert(expected.end(), {{"SETUP", "streamid=control/1/0"},
                                         {"ANNOUNCE", "streamid=video"},
                                         {"PLAY", "streamid=video"},
                                         {"PLAY", "streamid=audio"}});
    } else {
        expected.insert(
            expected.end(),
            {{"SETUP", "streamid=control/13/0"}, {"ANNOUNCE", "streamid=control/13/0"}, {"PLAY", "/"}});
    }
    // The host's events are in arrival order, and the count must match exactly, so a missing,
    // extra or reordered request fails.
    std::vector<QJsonObject> requests = host.events("rtsp-request");
    ASSERT_EQ(requests.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        const QJsonObject& request = requests[i];
        // Labels every failure inside this iteration with the request number and method.
        SCOPED_TRACE("request " + std::to_string(i + 1) + " " + expected[i].first);
        EXPECT_EQ(request["method"].toString().toStdString(), expected[i].first);
        EXPECT_EQ(request["target"].toString().toStdString(), expected[i].second);
        QJsonArray headers = request["headers"].toArray();
        // The first two headers have a fixed order: CSeq, counting from 1 (so request i carries i
        // + 1), then the client version.
        ASSERT_GE(headers.size(), 2);
        EXPECT_EQ(headers[0].toArray()[0].toString(), "CSeq");
        EXPECT_EQ(headers[0].toArray()[1].toString().toStdString(), std::to_string(i + 1));
        EXPECT_EQ(headers[1].toArray()[0].toString(), "X-GS-ClientVersion");
        EXPECT_EQ(headers[1].toArray()[1].toString(), "14");
        bool present = false;
        std::string hostValue = headerValue(request, "Host", &present);
        // For ENet transport there is no Host header at all, and the host must have seen the
        // request over ENet.
        if (c.hostHeader == nullptr) {
            EXPECT_FALSE(present);
            EXPECT_EQ(request["transport"].toString(), "enet");
        } else {
            EXPECT_TRUE(present);
            EXPECT_EQ(hostValue, c.hostHeader);
            // When present, Host is always the third header. The compatible profile expects the
            // encrypted TCP transport, and the others plain TCP.
            EXPECT_EQ(headers[2].toArray()[0].toString(), "Host");
            EXPECT_EQ(request["transport"].toString(),
                      std::string(c.profile) == "compatible" ? "tcp-encrypted" : "tcp");
        }
        const std::string method = expected[i].first;
        // DESCRIBE and SETUP both carry the epoch If-Modified-Since date.
        if (method == "DESCRIBE") {
            EXPECT_EQ(headerValue(request, "Accept"), "application/sdp");
            EXPECT_EQ(headerValue(request, "If-Modified-Since"), "Thu, 01 Jan 1970 00:00:00 GMT");
        }
        if (method == "SETUP") {
            EXPECT_EQ(headerValue(request, "Transport"), "unicast;X-GS-ClientPort=50000-50001");
            EXPECT_EQ(headerValue(request, "If-Modified-Since"), "Thu, 01 Jan 1970 00:00:00 GMT");
        }
        // Requests from index 3 on, that is from the second SETUP onward, must carry the session
        // value. The first three requests are not checked for it.
        if (i >= 3) {
            EXPECT_EQ(headerValue(request, "Session"), "DEADBEEFCAFE");
        }
        if (method == "ANNOUNCE") {
            EXPECT_EQ(headerValue(request, "Content-type"), "application/sdp");
            // Content-length must be the byte count of the UTF-8 SDP text, not its character
            // count.
            EXPECT_EQ(headerValue(request, "Content-length"),
                      std::to_string(request["sdp_text"].toString().toUtf8().size()));
        }
    }

    // The SDP of the ANNOUNCE.
    const QJsonObject* announce = nullptr;
    // Keeps a pointer into requests, which lives to the end of the test. If there were several
    // ANNOUNCEs, the last one would be kept.
    for (const QJsonObject& request : requests) {
        if (request["method"].toString() == "ANNOUNCE") {
            announce = &request;
        }
    }
    ASSERT_NE(announce, nullptr);
    std::string sdp = (*announce)["sdp_text"].toString().toStdString();
    // The SDP must begin with these exact version, origin and session lines.
    EXPECT_EQ(sdp.rfind("v=0\r\no=android 0 14 IN IPv4 127.0.0.1\r\ns=NVIDIA Streaming Client\r\n", 0), 0u)
        << sdp;
    // The video port is read from the driver's own log: 12 is the length of "Video port: ", and
    // the value runs to the end of that log line.
    size_t videoPortAt = run.log.find("Video port: ");
    ASSERT_NE(videoPortAt, std::string::npos);
    std::string videoPort =
        run.log.substr(videoPortAt + 12, run.log.find('\n', videoPortAt) - videoPortAt - 12);
    ASSERT_NE(sdp.rfind("t=0 0"), std::string::npos);
    // After "t=0 0" the SDP must hold exactly one m=video line with that port and two trailing
    // spaces, and nothing more.
    EXPECT_EQ(sdp.substr(sdp.rfind("t=0 0")), "t=0 0\r\nm=video " + videoPort + "  \r\n");
    std::map<std::string, std::string> attributes = sdpAttributes(*announce);
    for (const auto& [key, value] : c.attributes) {
        ASSERT_TRUE(attributes.count(key)) << key << " missing in\n" << sdp;
        EXPECT_EQ(attributes[key], value) << key;
    }
    for (const std::string& key : c.absentAttributes) {
        EXPECT_FALSE(attributes.count(key)) << key << " should not be sent";
    }

    // Control: connect data from the SETUP answer, the two start messages, then the periodic traffic,
    // all decrypted with the stream key where the host encrypts.
    std::vector<QJsonObject> connects = host.events("control-connect");
    // Exactly one control connection. Its data value is compared with the fixed constant the test
    // expects the SETUP answer to carry.
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0]["data"].toInteger(), 0x1234ABCD);
    // Any control-error event means the host could not parse or decrypt a message.
    EXPECT_TRUE(host.events("control-error").empty());
    std::vector<QJsonObject> messages = host.events("control-message");
    ASSERT_GE(messages.size(), 3u);
    // The first two messages are the start messages. The first one's type depends on the
    // transport; the second has the same type for every profile.
    EXPECT_EQ(messages[0]["type"].toInt(), enet ? 0x0305 : 0x0302);
    EXPECT_EQ(messages[0]["payload"].toString(), "0000");
    EXPECT_EQ(messages[1]["type"].toInt(), 0x0307);
    EXPECT_EQ(messages[1]["payload"].toString(), "00");
    // Every control message is encrypted except on the ENet ("old") profile.
    for (const QJsonObject& message : messages) {
        EXPECT_EQ(message["encrypted"].toBool(), !enet);
    }
    // The ENet profile's periodic traffic is a loss-statistics message, and the others' is a
    // reliable ping. Only the first payload of each kind is compared, byte for byte.
    if (enet) {
        std::vector<QJsonObject> lossStats = controlMessages(host, 0x0201);
        ASSERT_GE(lossStats.size(), 3u);
        EXPECT_EQ(lossStats[0]["payload"].toString(),
                  "0000000032000000e80300000000000000000000000000000000000014000000");
    } else {
        std::vector<QJsonObject> pings = controlMessages(host, 0x0200);
        ASSERT_GE(pings.size(), 3u);
        EXPECT_EQ(pings[0]["payload"].toString(), "0400000000000000");
        EXPECT_TRUE(pings[0]["reliable"].toBool());
    }
    // Stop disconnects gracefully.
    EXPECT_NE(run.log.find("ENet peer acknowledged disconnection"), std::string::npos) << run.log;
}

// The case name becomes the test name, for example HandshakeTest/compatible_hevc_main10.
INSTANTIATE_TEST_SUITE_P(Profiles, HandshakeTest, testing::ValuesIn(kHandshakeCases),
                         [](const testing::TestParamInfo<HandshakeCase>& p) {
                             return std::string(p.param.name);
                         });

// ---------------------------------------------------------------------------------------------------
// Host messages while streaming

// A running driver connected to a host; the driver stays until told to stop.
struct RunningStream
{
    // Each stream gets its own log path, read and deleted by stop.
    std::string logPath = harness::tempPath("driver-log");
    std::unique_ptr<Child> driver;

    RunningStream(const StreamHost& host, const std::vector<std::string>& arguments = {})
    {
        std::vector<std::string> all = arguments;
        // 30000 ms keeps the driver running for longer than any test here needs, so the stream
        // ends only through stop or a termination from the host. Unlike runDriver, no
        // leak-detection environment is passed.
        all.insert(all.end(), {"--run-ms", "30000"});
        driver = std::make_unique<Child>(driverCommand(&host, all), logPath);
    }

    // Up to 20 s, since every stage of the start must complete before this line is printed.
    bool started() { return driver->waitForLine("connection-started", 20000); }

    // Writes "stop" before closing input so the driver stops on the command; finishDriver then
    // waits up to its default 30 s and collects the output and the log.
    DriverRun stop()
    {
        driver->write("stop");
        driver->closeInput();
        return finishDriver(*driver, logPath);
    }
};

struct HostMessageCase
{
    const char* profile;
    // Without these messages the test sends only rumble and HDR.
    bool extendedMessages; // triggers, motion, LED, adaptive triggers (7.1.431 and later)
    bool hdrMetadata;      // compatible hosts send the metadata
};

class HostMessageTest : public testing::TestWithParam<HostMessageCase>
{
};

// Each host command must produce its driver line within 5 s before the next command is sent, so
// the order of the callbacks is checked as well.
TEST_P(HostMessageTest, HostRequestsReachTheCallbacks)
{
    const HostMessageCase& c = GetParam();
    StreamHost host({"--profile", c.profile, "--key", kKey});
    ASSERT_TRUE(host.ready()) << host.errors();
    RunningStream stream(host);
    ASSERT_TRUE(stream.started());

    // With HDR metadata, the driver echoes the host's 13 numbers after "metadata"; without it,
    // only the mode is printed.
    std::vector<std::pair<std::string, std::string>> exchanges = {
        {"rumble 1 1000 2000", "rumble 1 1000 2000"},
        {"hdr 1 1 2 3 4 5 6 7 8 9 10 11 12 13",
         c.hdrMetadata ? "hdr 1 metadata 1 2 3 4 5 6 7 8 9 10 11 12 13" : "hdr 1"},
    };
    if (c.extendedMessages) {
        // The driver's lines do not always mirror the command. The motion arguments come back as
        // "motion 3 2 200", and the 20 adaptive-trigger values 1..20 are printed as two 10-byte
        // hex strings: "0102030405060708090a" and "0b0c0d0e0f1011121314".
        exchanges.insert(exchanges.end(),
                         {{"triggers 2 300 400", "trigger-rumble 2 300 400"},
                          {"motion 3 200 2", "motion 3 2 200"},
                          {"led 0 255 128 7", "led 0 255 128 7"},
                          {"adaptive 1 2 3 4 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20",
                           "adaptive 1 2 3 4 0102030405060708090a 0b0c0d0e0f1011121314"}});
    }
    for (const auto& [command, expected] : exchanges) {
        ASSERT_TRUE(host.command(command)) << command;
        EXPECT_TRUE(stream.driver->waitForLine(expected, 5000))
            << "no \"" << expected << "\" after " << command;
    }
    DriverRun run = stream.stop();
    EXPECT_EQ(run.exitCode, 0) << run.log;
}

TEST_P(HostMessageTest, IdrRequestReachesHost)
{
    const HostMessageCase& c = GetParam();
    StreamHost host({"--profile", c.profile, "--key", kKey});
    ASSERT_TRUE(host.ready()) << host.errors();
    RunningStream stream(host);
    ASSERT_TRUE(stream.started());
    // The driver's "idr" input asks the core to request a key frame from the host.
    stream.driver->write("idr");

    // Every profile except "old" uses the same message type as start message A, so the predicate
    // also requires sequence 2 or later for them.
    const bool generation7Encrypted = std::string(c.profile) != "old";
    // The predicate runs on each recorded event for up to 5 s. An empty object means nothing
    // matched, which the next line rejects.
    QJsonObject request = host.waitForEvent(
        [&](const QJsonObject& record) {
            return record["event"].toString() == "control-message" &&
                   record["type"].toInt() == (generation7Encrypted ? 0x0302 : 0x0301) &&
                   // start message A has the same type; the IDR request comes after start B
                   (!generation7Encrypted || record["sequence"].toInt() >= 2);
        },
        5000);
    ASSERT_FALSE(request.isEmpty());
    if (generation7Encrypted) {
        EXPECT_EQ(request["payload"].toString(), "0000");
    } else {
        // Frames last-seen minus 32 (0 below 32) to last seen: 0 to 0 before any video.
        EXPECT_EQ(request["payload"].toString(), QString(48, '0'));
    }
    // GFE hosts get every message on channel 0; compatible hosts get the IDR request on channel 1.
    EXPECT_EQ(request["channel"].toInt(), std::string(c.profile) == "compatible" ? 1 : 0);
    // The IDR request must be sent reliably on every profile.
    EXPECT_TRUE(request["reliable"].toBool());
    DriverRun run = stream.stop();
    EXPECT_NE(run.log.find("IDR frame request sent"), std::string::npos);
}

// Only the compatible profile sends HDR metadata, and only the "old" profile lacks the extended
// messages.
INSTANTIATE_TEST_SUITE_P(Profiles, HostMessageTest,
                         testing::Values(HostMessageCase{"compatible", true, true},
                                         HostMessageCase{"gfe", true, false},
                                         HostMessageCase{"old", false, false}),
                         [](const testing::TestParamInfo<HostMessageCase>& p) {
                             return std::string(p.param.profile);
                         });

struct ReplayCase
{
    const char* profile;
    // When true, the driver must log its warning about the host offering only the first encryption
    // form; when false, it must not.
    bool firstEncryptionForm; // GFE hosts offer nothing else; the client warns
};

class ReplayTest : public testing::TestWithParam<ReplayCase>
{
};

// A host message sent again byte for byte (a recorded datagram) decrypts fine but is dropped: its
// sequence number does not come after the last one.
TEST_P(ReplayTest, ReplayedHostMessageIsDropped)
{
    const ReplayCase& c = GetParam();
    StreamHost host({"--profile", c.profile, "--key", kKey});
    ASSERT_TRUE(host.ready()) << host.errors();
    RunningStream stream(host);
    ASSERT_TRUE(stream.started());
    // A first rumble, delivered, is the message the host will send again.
    ASSERT_TRUE(host.command("rumble 1 1000 2000"));
    ASSERT_TRUE(stream.driver->waitForLine("rumble 1 1000 2000", 5000));
    // The host sends the recorded message again, then a new rumble. The new one must still arrive,
    // so the replay cost nothing but itself.
    ASSERT_TRUE(host.command("replay"));
    ASSERT_TRUE(host.command("rumble 2 5 6"));
    ASSERT_TRUE(stream.driver->waitForLine("rumble 2 5 6", 5000));
    DriverRun run = stream.stop();
    EXPECT_EQ(run.exitCode, 0) << run.log;
    // The first rumble must have reached the callback exactly once, despite the replay.
    EXPECT_EQ(std::count(run.lines.begin(), run.lines.end(), "rumble 1 1000 2000"), 1) << run.log;
    EXPECT_NE(run.log.find("Discarding control message with sequence number "), std::string::npos) << run.log;
    // Compares the warning's presence with the case flag, so both a missing warning and an
    // unexpected one fail.
    EXPECT_EQ(run.log.find("the host offers only the first control encryption form") != std::string::npos,
              c.firstEncryptionForm)
        << run.log;
}

INSTANTIATE_TEST_SUITE_P(Profiles, ReplayTest,
                         testing::Values(ReplayCase{"compatible", false}, ReplayCase{"gfe", true}),
                         [](const testing::TestParamInfo<ReplayCase>& p) {
                             return std::string(p.param.profile);
                         });

// A disconnect from the host's address but another port, and from the host's port but another
// address: neither is the host.
TEST(DisconnectInterceptorTest, DisconnectFromAnotherAddressIsIgnored)
{
    // Each command gets its own host and stream, so the second check is not affected by the first.
    for (const char* command : {"spoof-disconnect", "spoof-disconnect address"}) {
        SCOPED_TRACE(command);
        StreamHost host({"--profile", "compatible", "--key", kKey});
        ASSERT_TRUE(host.ready()) << host.errors();
        RunningStream stream(host);
        ASSERT_TRUE(stream.started());
        ASSERT_TRUE(host.command(command));
        // Long enough for a swallowed disconnect to end the stream (100 ms + 1000 ms without events).
        EXPECT_FALSE(stream.driver->waitForLine("terminated", 2000));
        // A rumble that still reaches the driver proves the control stream kept working after the
        // forged disconnect.
        ASSERT_TRUE(host.command("rumble 0 1 2"));
        EXPECT_TRUE(stream.driver->waitForLine("rumble 0 1 2", 5000));
        DriverRun run = stream.stop();
        EXPECT_EQ(run.exitCode, 0);
        // The forged disconnect must not even have been held as pending.
        EXPECT_EQ(run.log.find("ENet disconnect event pending"), std::string::npos) << run.log;
    }
}

// A generation 4 host (TCP control) that stops answering without closing anything (the process is
// stopped): the driver still stops when told to, and left alone the stream ends by itself once a
// control reply is overdue.
struct StalledHostCase
{
    const char* name;
    bool stopDriver;
};

class StalledTcpHostTest : public testing::TestWithParam<StalledHostCase>
{
};

TEST_P(StalledTcpHostTest, StalledHostCannotHoldTheClient)
{
    const StalledHostCase& c = GetParam();
    // With video flowing, so that only the control stream can notice the host is gone.
    StreamHost host({"--profile", "gfe", "--app-version", "4.1.0.0", "--key", kKey, "--media", "--video",
                     "synthetic", "--synthetic-bitrate", "1000000", "--audio-source", "none"});
    ASSERT_TRUE(host.ready()) << host.errors();
    RunningStream stream(host);
    ASSERT_TRUE(stream.started());
    // Waits up to 20 s for the host to start sending media, so that the stall happens mid-stream.
    ASSERT_FALSE(
        host.waitForEvent([](const QJsonObject& e) { return e["event"] == "media-start"; }, 20000).isEmpty());
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // SIGSTOP freezes the host without closing any of its sockets, so the driver sees silence
    // rather than a disconnect.
    ASSERT_EQ(kill(host.pid(), SIGSTOP), 0);
    auto stalled = std::chrono::steady_clock::now();
    DriverRun run;
    // In this case the clock restarts at the stop request, so the printed time measures how long
    // stop took against a frozen host.
    if (c.stopDriver) {
        // Long enough for the control requests to be waiting on replies that never come.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        stalled = std::chrono::steady_clock::now();
        stream.driver->write("stop");
        stream.driver->closeInput();
        // A longer limit than the default, because stop must get past control requests that will
        // never be answered.
        run = finishDriver(*stream.driver, stream.logPath, 60000);
    } else {
        // Left alone, the driver must end on its own within 60 s with termination code 10060,
        // after logging the overdue control reply.
        bool ended = stream.driver->waitForLine("terminated", 60000);
        run = finishDriver(*stream.driver, stream.logPath, 30000);
        EXPECT_TRUE(ended) << run.log;
        EXPECT_TRUE(run.hasLine("terminated 10060")) << run.log;
        EXPECT_NE(run.log.find("no reply to control message"), std::string::npos) << run.log;
    }
    long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                          stalled)
                  .count();
    // The time is printed for information only; the test asserts no bound on it.
    std::cout << c.name << ": the driver ended " << ms << " ms after the host stalled\n";
    // Resumes the host before StreamHost is destroyed at the end of the test.
    kill(host.pid(), SIGCONT);
    EXPECT_NE(run.exitCode, -1) << "the driver did not end\n" << run.log;
}

INSTANTIATE_TEST_SUITE_P(Control, StalledTcpHostTest,
                         testing::Values(StalledHostCase{"stopped_by_user", true},
                                         StalledHostCase{"left_alone", false}),
                         [](const testing::TestParamInfo<StalledHostCase>& p) {
                             return std::string(p.param.name);
                         });

struct TerminationCase
{
    const char* name;
    const char* profile;
    const char* command;
    int code;
    const char* logged;
};

class TerminationTest : public testing::TestWithParam<TerminationCase>
{
};

// The host sends the termination command's reason, and the driver must report the mapped code and
// log the raw reason.
TEST_P(TerminationTest, HostReasonMapsToTerminationCode)
{
    const TerminationCase& c = GetParam();
    StreamHost host({"--profile", c.profile, "--key", kKey});
    ASSERT_TRUE(host.ready()) << host.errors();
    RunningStream stream(host);
    ASSERT_TRUE(stream.started());
    ASSERT_TRUE(host.command(c.command));
    std::string terminated;
    // Waits up to 10 s for a line starting with "terminated " and captures the whole line in
    // terminated.
    ASSERT_TRUE(stream.driver->waitForLine("terminated ", 10000, &terminated));
    EXPECT_EQ(terminated, "terminated " + std::to_string(c.code));
    DriverRun run = stream.stop();
    // Code 0 exits with 0. Every other code, including -1 for a bare disconnect, exits with 3.
    EXPECT_EQ(run.exitCode, c.code == 0 ? 0 : 3);
    EXPECT_NE(run.log.find(c.logged), std::string::npos) << run.log;
    // Reported once, on its own thread, and stop still tears everything down.
    int reports = 0;
    for (const std::string& line : run.lines) {
        reports += line.rfind("terminated ", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(reports, 1);
    EXPECT_TRUE(run.hasLine("stopped"));
}

// Reasons mapped to named codes become those codes; other reasons pass through unchanged. 0x0005
// stays 5, and 0x80001234 becomes the negative int with the same bits. The log prints the reason
// in lower-case hex, for example 0x800E9302 becomes "0x800e9302".
INSTANTIATE_TEST_SUITE_P(
    Reasons, TerminationTest,
    testing::Values(
        // Before the first video frame a graceful end means the host ended the stream early.
        TerminationCase{"graceful16_before_video", "compatible", "terminate 0x0100", TERMINATED_EARLY_BY_HOST,
                        "Server notified termination reason: 0x0100"},
        TerminationCase{"graceful32_before_video", "compatible", "terminate 0x80030023 wide",
                        TERMINATED_EARLY_BY_HOST, "Server notified termination reason: 0x80030023"},
        TerminationCase{"content_protection", "gfe", "terminate 0x800E9302 wide",
                        TERMINATED_HOST_CONTENT_PROTECTION, "Server notified termination reason: 0x800e9302"},
        TerminationCase{"encoder_error", "compatible", "terminate 0x800E9403 wide",
                        TERMINATED_HOST_ENCODER_ERROR, "Server notified termination reason: 0x800e9403"},
        TerminationCase{"other16", "old", "terminate 0x0005", 5,
                        "Server notified termination reason: 0x0005"},
        TerminationCase{"other32", "gfe", "terminate 0x80001234 wide", (int)0x80001234u,
                        "Server notified termination reason: 0x80001234"},
        // The host's ENet disconnect without a reason: the interceptor holds it, then it ends the stream.
        TerminationCase{"disconnect", "compatible", "disconnect", -1, "ENet disconnect event pending"}),
    [](const testing::TestParamInfo<TerminationCase>& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------------------------------
// Failures at each stage, and stop after them

TEST(ControlConnectTest, UnansweredConnectInterruptedEndsQuicklyWithoutTermination)
{
    // With --silent-control the host never answers the control connection, so stage 8 waits until
    // it is interrupted or times out.
    StreamHost host({"--profile", "compatible", "--key", kKey, "--silent-control"});
    ASSERT_TRUE(host.ready()) << host.errors();
    // Interrupted while it waits for the control connection, however long the stages before took.
    DriverRun run = runDriver(&host, {"--interrupt-in-stage", "8", "--interrupt-after-ms", "300"});
    // Exit code 2 means the start failed.
    EXPECT_EQ(run.exitCode, 2);
    std::string result;
    std::string interrupting;
    ASSERT_TRUE(run.hasLinePrefix("start-result ", &result)) << run.log;
    ASSERT_TRUE(run.hasLinePrefix("interrupting ", &interrupting)) << run.log;
    int code = 0;
    long long elapsed = 0;
    long long interruptedAt = 0;
    // start-result carries the code and an elapsed time in ms, and interrupting carries the time
    // the interruption was issued. Both must parse, or the comparison below would use zeros.
    ASSERT_EQ(sscanf(result.c_str(), "start-result %d %lld", &code, &elapsed), 2);
    ASSERT_EQ(sscanf(interrupting.c_str(), "interrupting %lld", &interruptedAt), 1);
    EXPECT_EQ(code, STREAM_ERROR_INTERRUPTED);
    // The time from the interruption to the start result must stay under 2 s.
    EXPECT_LT(elapsed - interruptedAt, 2000) << "the interrupted ENet wait must end within its 100 ms slices";
    // The interrupted stage reports 10004 as its failure code.
    EXPECT_TRUE(run.hasLinePrefix("stage-failed 8 control stream establishment 10004")) << run.log;
    // A failed start is not a termination, so no terminated line may appear.
    EXPECT_FALSE(run.hasLinePrefix("terminated"));
    EXPECT_NE(run.log.find("ENet wait interrupted\n"), std::string::npos);
}

TEST(ControlConnectTest, UnansweredConnectTimesOutAtStageEight)
{
    StreamHost host({"--profile", "gfe", "--key", kKey, "--silent-control"});
    ASSERT_TRUE(host.ready()) << host.errors();
    DriverRun run = runDriver(&host, {});
    EXPECT_EQ(run.exitCode, 2);
    // Without an interruption, stage 8 fails on its own with 10060.
    EXPECT_TRUE(run.hasLinePrefix("stage-failed 8 control stream establishment 10060")) << run.log;
    size_t failure = run.log.find("Failed to establish ENet connection on UDP port ");
    ASSERT_NE(failure, std::string::npos) << run.log;
    // Skips the port number: the 12 characters from the first ':' after the message must be ":
    // timed out\n". For example "...UDP port N: timed out" passes for any N.
    EXPECT_EQ(run.log.substr(run.log.find(':', failure), 12), ": timed out\n");
    EXPECT_FALSE(run.hasLinePrefix("terminated"));
}

// A host that answers RTSP one byte every 100 ms, for ever: each read succeeds, so only a limit on the
// whole reply (or an interruption) ends the wait. Listens on loopback until destroyed.
class TricklingRtspHost
{
public:
    // Binds to loopback with port 0 (the address is zero-initialised), so the kernel picks a free
    // port; getsockname reads it back. If any step fails, m_Port stays 0.
    TricklingRtspHost()
    {
        m_Listener = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (bind(m_Listener, (struct sockaddr*)&address, length) == 0 && listen(m_Listener, 4) == 0 &&
            getsockname(m_Listener, (struct sockaddr*)&address, &length) == 0) {
            m_Port = ntohs(address.sin_port);
        }
        // The thread starts only after the listener is set up, because serve polls m_Listener.
        m_Thread = std::thread([this] { serve(); });
    }

    ~TricklingRtspHost()
    {
        // serve notices m_Stop within one 100 ms poll and closes its clients. The listener is
        // closed only after join, so serve never polls a closed descriptor.
        m_Stop = true;
        m_Thread.join();
        close(m_Listener);
    }

    std::string url() const { return "rtsp://127.0.0.1:" + std::to_string(m_Port); }

private:
    void serve()
    {
        // The reply's last header line has no line end, so the driver never sees a complete reply
        // however long it reads. At one byte per pass, the 100,000 bytes would take hours.
        const std::string reply = "RTSP/1.0 200 OK\r\nCSeq: 1\r\nX-Slow: " + std::string(100000, 'z');
        std::vector<int> clients;
        size_t sent = 0;
        while (!m_Stop) {
            struct pollfd entry = {m_Listener, POLLIN, 0};
            // Waits at most 100 ms for a new connection, which both paces the trickle and bounds
            // how long a stop request goes unnoticed.
            if (poll(&entry, 1, 100) > 0) {
                clients.push_back(accept(m_Listener, nullptr, nullptr));
            }
            // One byte per client per pass, without blocking and without SIGPIPE if a client has
            // gone. The position in the reply is shared by all clients and wraps around through
            // the modulo.
            for (int client : clients) {
                (void)!send(client, reply.data() + sent % reply.size(), 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            sent++;
        }
        for (int client : clients) {
            close(client);
        }
    }

    // Set once in the constructor, then only polled and accepted on by the serve thread, and
    // closed by the destructor after join.
    int m_Listener = -1;
    uint16_t m_Port = 0;
    // Written by the destructor's thread and read by serve's thread, hence atomic.
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
};

struct SlowRtspCase
{
    // Used as the test name.
    const char* name;
    std::vector<std::string> driverArguments;
    // Log text that must appear, telling which limit ended the wait.
    const char* failure;
};

class SlowRtspTest : public testing::TestWithParam<SlowRtspCase>
{
};

// The start gives up on a trickling RTSP host: when interrupted, or once the reply's whole time is up.
TEST_P(SlowRtspTest, TricklingHostCannotHoldTheStart)
{
    const SlowRtspCase& c = GetParam();
    TricklingRtspHost host;
    std::vector<std::string> arguments = {"--address", "127.0.0.1",     "--rtsp-url",
                                          host.url(),  "--app-version", "7.1.450.0"};
    arguments.insert(arguments.end(), c.driverArguments.begin(), c.driverArguments.end());
    // The measured duration is printed only; the test asserts the outcome, not the time.
    auto begun = std::chrono::steady_clock::now();
    DriverRun run = runDriver(nullptr, arguments);
    long ms =
        (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun)
            .count();
    std::cout << c.name << ": the driver ended after " << ms << " ms\n";
    EXPECT_EQ(run.exitCode, 2) << run.log;
    // The failure must be in stage 4, the RTSP handshake.
    EXPECT_TRUE(run.hasLinePrefix("stage-failed 4 RTSP handshake")) << run.log;
    EXPECT_NE(run.log.find(c.failure), std::string::npos) << run.log;
}

INSTANTIATE_TEST_SUITE_P(
    Rtsp, SlowRtspTest,
    testing::Values(SlowRtspCase{"interrupted",
                                 {"--interrupt-in-stage", "4", "--interrupt-after-ms", "1000"},
                                 "RTSP request interrupted"},
                    SlowRtspCase{"left_alone", {}, "RTSP request timed out"}),
    [](const testing::TestParamInfo<SlowRtspCase>& p) { return std::string(p.param.name); });

TEST(ControlConnectTest, Ipv6OnlyHostFailsAtStageEightWithReason)
{
    // The host listens only on ::1 and is given no key.
    StreamHost host({"--profile", "gfe", "--bind", "::1"});
    ASSERT_TRUE(host.ready()) << host.errors();
    DriverRun run = runDriver(
        nullptr, {"--address", "::1", "--rtsp-url", host.url(), "--app-version", host.appVersion()});
    EXPECT_EQ(run.exitCode, 2);
    // Stages 1 through input stream init succeed over IPv6; only the control stream needs IPv4.
    expectStagesInOrder(run, STAGE_INPUT_STREAM_INIT);
    // Stage 8 fails with 10047, and the log names the reason and the host address.
    EXPECT_TRUE(run.hasLinePrefix("stage-failed 8 control stream establishment 10047")) << run.log;
    EXPECT_NE(run.log.find("The control stream needs an IPv4 host address, but the host is ::1"),
              std::string::npos)
        << run.log;
}

struct StageFailureCase
{
    const char* name;
    std::vector<std::string> hostArguments; // empty: no host
    std::vector<std::string> driverArguments;
    // With 0, result -1 means the arguments were rejected before any stage, and result 0 means a
    // full start.
    int failedStage; // 0: rejected before any stage
    // The code printed on the start-result line.
    int result;
    // Exactly the teardown lines the stop must log, in order; empty means none.
    std::vector<std::string> teardown;
};

// A full stop: four streams stopped, then cleaned up in a different order, with the platform last.
const std::vector<std::string> kFullTeardown = {
    "Stopping input stream...",      "Stopping audio stream...",    "Stopping video stream...",
    "Stopping control stream...",    "Cleaning up input stream...", "Cleaning up video stream...",
    "Cleaning up control stream...", "Cleaning up audio stream...", "Cleaning up platform..."};

class StageFailureTest : public testing::TestWithParam<StageFailureCase>
{
};

TEST_P(StageFailureTest, StopUndoesExactlyTheCompletedStages)
{
    const StageFailureCase& c = GetParam();
    // Stays null for cases with no host; driverCommand then omits the host's address, and the case
    // passes its own.
    std::unique_ptr<StreamHost> host;
    if (!c.hostArguments.empty()) {
        host = std::make_unique<StreamHost>(c.hostArguments);
        ASSERT_TRUE(host->ready()) << host->errors();
    }
    DriverRun run = runDriver(host.get(), c.driverArguments);
    // runDriver turns leak detection on, so any sanitizer report in the log fails the case.
    EXPECT_EQ(run.log.find("Sanitizer"), std::string::npos) << run.log;
    // The trailing space keeps result 5 from matching a line for 50.
    EXPECT_TRUE(run.hasLinePrefix("start-result " + std::to_string(c.result) + " ")) << run.log;
    // A failure in stage N requires stages 1..N-1 to have completed in order and stage N to have
    // reported its failure.
    if (c.failedStage > 0) {
        expectStagesInOrder(run, c.failedStage - 1);
        EXPECT_TRUE(run.hasLinePrefix("stage-failed " + std::to_string(c.failedStage) + " ")) << run.log;
        EXPECT_EQ(run.exitCode, 2);
    } else if (c.result != 0) {
        // A rejected start must not have begun any stage.
        EXPECT_FALSE(run.hasLinePrefix("stage-starting"));
        EXPECT_EQ(run.exitCode, 2);
    } else {
        EXPECT_EQ(run.exitCode, 0) << run.log;
    }
    // Compares the whole sequence, so an extra, missing or reordered stop or clean-up step fails
    // the case.
    EXPECT_EQ(run.teardown(), c.teardown);
    // No case here may end with a termination report.
    EXPECT_FALSE(run.hasLinePrefix("terminated"));
}

// The profile and key shared by most stage cases.
const std::vector<std::string> kCompatibleHost = {"--profile", "compatible", "--key", kKey};

// Each rejection case fails with -1 and tears nothing down. A refused ANNOUNCE cleans up only
// audio and the platform. A refused video setup also stops control and cleans up every stream. A
// refused audio init additionally stops video.
INSTANTIATE_TEST_SUITE_P(
    Stages, StageFailureTest,
    testing::Values(
        StageFailureCase{"packet_size_too_small", kCompatibleHost, {"--packet-size", "15"}, 0, -1, {}},
        StageFailureCase{"negative_packet_size", kCompatibleHost, {"--packet-size", "-64"}, 0, -1, {}},
        StageFailureCase{"bad_audio_layout", kCompatibleHost, {"--audio", "0x3F09CA"}, 0, -1, {}},
        StageFailureCase{"pull_renderer_with_submit", kCompatibleHost, {"--video-caps", "0x20"}, 0, -1, {}},
        StageFailureCase{"zero_codec_support", kCompatibleHost, {"--codec-support", "0"}, 0, -1, {}},
        // A scope-less link-local address resolves (numerically) but cannot be connected to.
        StageFailureCase{"name_resolution",
                         {},
                         {"--address", "fe80::1", "--rtsp-url", "rtsp://[fe80::1]:48011"},
                         STAGE_NAME_RESOLUTION,
                         10022,
                         {"Cleaning up platform..."}},
        StageFailureCase{"rtsp_announce_refused",
                         {"--profile", "gfe", "--fail", "ANNOUNCE=500"},
                         {},
                         STAGE_RTSP_HANDSHAKE,
                         500,
                         {"Cleaning up audio stream...", "Cleaning up platform..."}},
        StageFailureCase{"video_setup_refused",
                         kCompatibleHost,
                         {"--fail-video-setup", "7"},
                         STAGE_VIDEO_STREAM_START,
                         7,
                         {"Stopping control stream...", "Cleaning up input stream...",
                          "Cleaning up video stream...", "Cleaning up control stream...",
                          "Cleaning up audio stream...", "Cleaning up platform..."}},
        StageFailureCase{"audio_init_refused",
                         kCompatibleHost,
                         {"--fail-audio-init", "9"},
                         STAGE_AUDIO_STREAM_START,
                         9,
                         {"Stopping video stream...", "Stopping control stream...",
                          "Cleaning up input stream...", "Cleaning up video stream...",
                          "Cleaning up control stream...", "Cleaning up audio stream...",
                          "Cleaning up platform..."}},
        StageFailureCase{"all_stages", kCompatibleHost, {}, 0, 0, kFullTeardown}),
    [](const testing::TestParamInfo<StageFailureCase>& p) { return std::string(p.param.name); });

} // namespace
