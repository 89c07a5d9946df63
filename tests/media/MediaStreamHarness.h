// Runs the stream driver against the simulated host with its media senders (streamhost.py --media),
// and reads back what the host sent (its dumps) and what the client delivered (the driver's files).
// Used from the test's main thread only.
#pragma once

#include "StreamHostHarness.h"
#include "StreamProtocol.h"

#include <gtest/gtest.h>

#include <QJsonObject>

#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace media {

using Bytes = std::vector<uint8_t>;

inline const char* kStreamKey = "00112233445566778899aabbccddeeff";

inline Bytes readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline Bytes stripZeros(Bytes bytes)
{
    while (!bytes.empty() && bytes.back() == 0) {
        bytes.pop_back();
    }
    return bytes;
}

inline uint32_t le32(const Bytes& b, size_t at)
{
    return (uint32_t)b[at] | ((uint32_t)b[at + 1] << 8) | ((uint32_t)b[at + 2] << 16) |
           ((uint32_t)b[at + 3] << 24);
}

struct SentFrame
{
    uint32_t index;
    bool keyframe;
    int frameType;
    Bytes data;
};

// media_sender.py's video dump: <frame index, timestamp, keyframe, frame type, length> then the bytes.
inline std::map<uint32_t, SentFrame> readSentVideo(const std::string& path)
{
    std::map<uint32_t, SentFrame> frames;
    Bytes d = readBytes(path);
    size_t p = 0;
    while (p + 14 <= d.size()) {
        SentFrame f;
        f.index = le32(d, p);
        f.keyframe = d[p + 8] != 0;
        f.frameType = d[p + 9];
        uint32_t length = le32(d, p + 10);
        p += 14;
        if (p + length > d.size()) {
            break;
        }
        f.data.assign(d.begin() + (long)p, d.begin() + (long)(p + length));
        p += length;
        frames[f.index] = f;
    }
    return frames;
}

struct GotFrame
{
    int number;
    int type;
    std::vector<int> kinds;
    Bytes data;
};

// The driver's --frame-log lines and --video-out bytes, frame by frame.
inline std::vector<GotFrame> readGotVideo(const std::string& logPath, const std::string& videoPath)
{
    std::vector<GotFrame> frames;
    Bytes video = readBytes(videoPath);
    std::istringstream lines(harness::readFile(logPath));
    std::string line;
    size_t position = 0;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        GotFrame f;
        int length = 0;
        unsigned latency = 0;
        unsigned timestamp = 0;
        std::string kinds;
        fields >> f.number >> f.type >> length >> latency >> timestamp >> kinds;
        std::istringstream kindList(kinds);
        std::string kind;
        while (std::getline(kindList, kind, ',')) {
            f.kinds.push_back(std::stoi(kind));
        }
        if (position + (size_t)length > video.size()) {
            break;
        }
        f.data.assign(video.begin() + (long)position, video.begin() + (long)(position + (size_t)length));
        position += (size_t)length;
        frames.push_back(f);
    }
    return frames;
}

// media_sender.py's audio dump: <sequence (16), length (32)> then the Opus packet, per data packet.
inline std::vector<Bytes> readSentAudio(const std::string& path)
{
    std::vector<Bytes> packets;
    Bytes d = readBytes(path);
    size_t p = 0;
    while (p + 6 <= d.size()) {
        uint32_t length = le32(d, p + 2);
        p += 6;
        if (p + length > d.size()) {
            break;
        }
        packets.emplace_back(d.begin() + (long)p, d.begin() + (long)(p + length));
        p += length;
    }
    return packets;
}

// The driver's --audio-out: each packet length-prefixed; length 0 is a lost packet.
inline std::vector<std::optional<Bytes>> readGotAudio(const std::string& path)
{
    std::vector<std::optional<Bytes>> packets;
    Bytes d = readBytes(path);
    size_t p = 0;
    while (p + 4 <= d.size()) {
        uint32_t length = le32(d, p);
        p += 4;
        if (p + length > d.size()) {
            break;
        }
        if (length == 0) {
            packets.emplace_back(std::nullopt);
        } else {
            packets.emplace_back(Bytes(d.begin() + (long)p, d.begin() + (long)(p + length)));
        }
        p += length;
    }
    return packets;
}

// Where the received audio starts in what was sent, and how the rest follows it: packets that differ
// from the ones sent at their place, lost ones (empty entries), and gaps where the client skipped
// packets that never reached it at all (the receive side then logs "Network dropped audio data").
struct AudioComparison
{
    long firstSentIndex = -1;
    long sentCount = 0;
    size_t received = 0;
    size_t mismatches = 0;
    size_t lost = 0;
    size_t gaps = 0;
    size_t skipped = 0;
    long firstMismatch = -1; // index among the received packets
};

inline std::ostream& operator<<(std::ostream& out, const AudioComparison& c)
{
    return out << "audio: " << c.received << " received, first is packet " << c.firstSentIndex << " of "
               << c.sentCount << " sent, " << c.mismatches << " differ (the first at " << c.firstMismatch
               << "), " << c.lost << " lost, " << c.gaps << " gaps skipping " << c.skipped;
}

inline AudioComparison compareAudio(const std::vector<Bytes>& sent,
                                    const std::vector<std::optional<Bytes>>& got)
{
    AudioComparison c;
    c.received = got.size();
    c.sentCount = (long)sent.size();
    size_t first = 0;
    while (first < got.size() && !got[first]) {
        first++;
    }
    if (first == got.size()) {
        return c;
    }
    for (size_t i = 0; i < sent.size(); i++) {
        if (sent[i] == *got[first]) {
            c.firstSentIndex = (long)i - (long)first;
            break;
        }
    }
    if (c.firstSentIndex < 0) {
        return c;
    }
    size_t s = (size_t)c.firstSentIndex;
    for (size_t i = 0; i < got.size(); i++, s++) {
        if (!got[i]) {
            c.lost++;
            c.mismatches++;
        } else if (s < sent.size() && sent[s] == *got[i]) {
            continue;
        } else {
            // A packet further on: the ones in between were skipped.
            size_t found = s;
            while (found < sent.size() && found < s + 1000 && sent[found] != *got[i]) {
                found++;
            }
            if (found < sent.size() && sent[found] == *got[i]) {
                c.gaps++;
                c.skipped += found - s;
                s = found;
                continue;
            }
            c.mismatches++;
        }
        if (c.firstMismatch < 0) {
            c.firstMismatch = (long)i;
        }
    }
    return c;
}

// One stream: the host with its media, the driver until its run time is up (or it terminates).
class MediaStream
{
public:
    MediaStream(const std::vector<std::string>& hostArguments,
                const std::vector<std::string>& driverArguments, int runMs)
        : m_Prefix(harness::tempPath("media")), m_HostArguments(hostArguments),
          m_DriverArguments(driverArguments), m_RunMs(runMs)
    {
    }

    ~MediaStream()
    {
        for (const char* suffix :
             {".sent-video", ".sent-audio", ".video", ".audio", ".frames", ".driver-log"}) {
            unlink((m_Prefix + suffix).c_str());
        }
    }

    // Starts both; false when the host did not come up.
    bool start()
    {
        std::vector<std::string> host = {"--key",
                                         kStreamKey,
                                         "--key-id",
                                         keyId,
                                         "--codecs",
                                         "h264,hevc,av1",
                                         "--media",
                                         "--video-dump",
                                         m_Prefix + ".sent-video",
                                         "--audio-dump",
                                         m_Prefix + ".sent-audio"};
        host.insert(host.end(), m_HostArguments.begin(), m_HostArguments.end());
        m_Host = std::make_unique<harness::StreamHost>(host);
        if (!m_Host->ready()) {
            return false;
        }
        std::vector<std::string> driver = {STREAMDRIVER_PATH,
                                           "--address",
                                           "127.0.0.1",
                                           "--rtsp-url",
                                           m_Host->url(),
                                           "--app-version",
                                           m_Host->appVersion(),
                                           "--key",
                                           kStreamKey,
                                           "--key-id",
                                           keyId,
                                           "--width",
                                           "320",
                                           "--height",
                                           "240",
                                           "--fps",
                                           "120",
                                           "--run-ms",
                                           std::to_string(m_RunMs),
                                           "--video-out",
                                           m_Prefix + ".video",
                                           "--audio-out",
                                           m_Prefix + ".audio",
                                           "--frame-log",
                                           m_Prefix + ".frames"};
        driver.insert(driver.end(), m_DriverArguments.begin(), m_DriverArguments.end());
        m_Driver = std::make_unique<harness::Child>(driver, m_Prefix + ".driver-log");
        return true;
    }

    // Waits for the driver to end; its exit status.
    int finish()
    {
        m_Driver->closeInput();
        m_ExitCode = m_Driver->finish(m_RunMs + 60000);
        m_Log = harness::readFile(m_Prefix + ".driver-log");
        return m_ExitCode;
    }

    bool run()
    {
        if (!start()) {
            return false;
        }
        finish();
        return true;
    }

    // Runs until the host has sent all its video frames (--video-frames) and a moment more, then stops
    // the driver; false when the host did not come up.
    bool runUntilVideoSent(int timeoutMs = 90000)
    {
        if (!start()) {
            return false;
        }
        m_Host->waitForEvent([](const QJsonObject& e) { return e["event"] == "video-sender-done"; },
                             timeoutMs);
        waitForVideoToSettle();
        m_Driver->write("stop");
        finish();
        return true;
    }

    // Once the host has sent its last frame: waits until the driver has written no frame for 700 ms,
    // so that frames still on their way are counted however slowly a busy machine delivers them.
    void waitForVideoToSettle() const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::string seen = harness::readFile(m_Prefix + ".frames");
        auto quietSince = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::string now = harness::readFile(m_Prefix + ".frames");
            if (now.size() != seen.size()) {
                seen = std::move(now);
                quietSince = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - quietSince >= std::chrono::milliseconds(700)) {
                return;
            }
        }
    }

    int exitCode() const { return m_ExitCode; }

    harness::StreamHost& host() { return *m_Host; }
    harness::Child& driver() { return *m_Driver; }
    const std::string& log() const { return m_Log; }
    bool logHas(const std::string& text) const { return m_Log.find(text) != std::string::npos; }
    // The rest of the first line the driver printed starting with `prefix`, if any.
    std::optional<std::string> driverLine(const std::string& prefix) const
    {
        for (const std::string& line : m_Driver->lines()) {
            if (line.rfind(prefix, 0) == 0) {
                return line.substr(prefix.size());
            }
        }
        return std::nullopt;
    }

    bool driverPrinted(const std::string& prefix) const
    {
        for (const std::string& line : m_Driver->lines()) {
            if (line.rfind(prefix, 0) == 0) {
                return true;
            }
        }
        return false;
    }

    std::map<uint32_t, SentFrame> sentVideo() const { return readSentVideo(m_Prefix + ".sent-video"); }
    std::vector<GotFrame> gotVideo() const { return readGotVideo(m_Prefix + ".frames", m_Prefix + ".video"); }
    std::vector<Bytes> sentAudio() const { return readSentAudio(m_Prefix + ".sent-audio"); }
    std::vector<std::optional<Bytes>> gotAudio() const { return readGotAudio(m_Prefix + ".audio"); }

    // The key id (rikeyid) both sides use; set before start().
    std::string keyId = "0x1234";

private:
    std::string m_Prefix;
    std::vector<std::string> m_HostArguments;
    std::vector<std::string> m_DriverArguments;
    int m_RunMs;
    std::unique_ptr<harness::StreamHost> m_Host;
    std::unique_ptr<harness::Child> m_Driver;
    int m_ExitCode = -1;
    std::string m_Log;
};

// Every delivered frame equals the frame of that number the host sent (ignoring zero padding at its
// end). Returns the number of frames compared.
inline size_t expectDeliveredFramesMatch(const std::map<uint32_t, SentFrame>& sent,
                                         const std::vector<GotFrame>& got)
{
    size_t compared = 0;
    for (const GotFrame& frame : got) {
        auto it = sent.find((uint32_t)frame.number);
        if (it == sent.end()) {
            ADD_FAILURE() << "frame " << frame.number << " was never sent";
            continue;
        }
        if (stripZeros(frame.data) != stripZeros(it->second.data)) {
            ADD_FAILURE() << "frame " << frame.number << " differs: " << frame.data.size()
                          << " bytes received, " << it->second.data.size() << " sent";
            continue;
        }
        compared++;
    }
    return compared;
}

} // namespace media
