// The core's building blocks on their own: the bounded queue, receive-buffer sizing, and the readers of
// RTSP, SDP and control input with the cases where the rules are easy to get wrong.

#include <protocol/AesGcmCipher.h>
#include <protocol/ConnectionState.h>
#include <protocol/ControlMessages.h>
#include <protocol/HostRepliesInternal.h>
#include <protocol/Platform.h>
#include <protocol/PlatformSockets.h>
#include <protocol/RtspHandshake.h>
#include <protocol/RtspMessage.h>
#include <protocol/SdpNegotiation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---------------------------------------------------------------------------------------------------
// Bounded queue

TEST(BoundedQueueTest, BoundShutdownAndWake)
{
    // Capacity 2: the third offer is refused as full; each offer brings its own QueueEntry, and
    // poll hands back the very item pointer offered.
    BoundedQueue queue;
    queue.initialize(2);
    QueueEntry entries[4];
    int items[4] = {1, 2, 3, 4};
    EXPECT_EQ(queue.offer(&entries[0], &items[0]), QUEUE_OFFER_ADDED);
    EXPECT_EQ(queue.offer(&entries[1], &items[1]), QUEUE_OFFER_ADDED);
    EXPECT_EQ(queue.offer(&entries[2], &items[2]), QUEUE_OFFER_FULL);

    void* data = nullptr;
    // Items come out in the order offered, so the first poll yields items[0].
    ASSERT_TRUE(queue.poll(&data));
    EXPECT_EQ(data, &items[0]);

    // A posted wake makes one wait return empty-handed even with an item queued.
    queue.wake();
    EXPECT_FALSE(queue.waitForItem(&data));
    // The wake used up no item: the next wait still returns items[1].
    ASSERT_TRUE(queue.waitForItem(&data));
    EXPECT_EQ(data, &items[1]);

    // After shutdown, offers are refused with their own result and waitForItem returns false
    // instead of blocking on the empty queue.
    queue.shutdown();
    EXPECT_EQ(queue.offer(&entries[3], &items[3]), QUEUE_OFFER_SHUT_DOWN);
    EXPECT_FALSE(queue.waitForItem(&data));
}

TEST(BoundedQueueTest, TwoWaitersBothWakeForTwoItemsOfferedTogether)
{
    // Waking only when the queue turns non-empty would leave the second waiter asleep beside an item.
    for (int round = 0; round < 50; round++) {
        BoundedQueue queue;
        queue.initialize(8);
        // waiting counts threads about to block; the yield loop and the 2 ms sleep make it likely
        // both are inside waitForItem before the offers, and 50 rounds give a missed wake many
        // chances to show.
        std::atomic<int> received{0};
        std::atomic<int> waiting{0};
        auto waiter = [&]() {
            void* data = nullptr;
            waiting++;
            if (queue.waitForItem(&data)) {
                received++;
            }
        };
        std::thread first(waiter);
        std::thread second(waiter);
        while (waiting < 2) {
            std::this_thread::yield();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        QueueEntry entries[2];
        int items[2] = {1, 2};
        queue.offer(&entries[0], &items[0]);
        queue.offer(&entries[1], &items[1]);
        // The 2-second deadline bounds a lost wake; the shutdown that follows releases any waiter
        // still blocked so join cannot hang.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (received < 2 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(received.load(), 2) << "round " << round;
        queue.shutdown();
        first.join();
        second.join();
        // One failing round is enough; later rounds would only repeat the failure.
        if (received != 2) {
            break;
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// Receive buffer sizing

int readProcInt(const char* path)
{
    // If the file cannot be read, value keeps its 0, which makes any stepped-down grant fail the
    // cap check.
    std::ifstream in(path);
    int value = 0;
    in >> value;
    return value;
}

TEST(ReceiveBufferTest, GrantedSizeIsTheLargestStepTheKernelAccepts)
{
    const int requested = 1000000;
    SOCKET s = bindUdpSocket(AF_INET, nullptr, 0, 0);
    ASSERT_NE(s, INVALID_SOCKET);
    int granted = setReceiveBufferSize(s, requested);
    int actual = 0;
    socklen_t length = sizeof(actual);
    ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_RCVBUF, &actual, &length), 0);
    closeSocket(s);

    // With CAP_NET_ADMIN SO_RCVBUFFORCE grants the request; otherwise the kernel caps at rmem_max and
    // the request steps down by 16384 bytes to the first value at or below the cap.
    int cap = readProcInt("/proc/sys/net/core/rmem_max");
    // Example with a cap of 212992: 48 steps give 213568, still above it, and 49 steps give
    // 197184, which is at most the cap while 197184 + 16384 exceeds it.
    if (granted != requested) {
        ASSERT_GT(granted, 0);
        EXPECT_EQ((requested - granted) % 16384, 0);
        EXPECT_LE(granted, cap);
        EXPECT_GT(granted + 16384, cap);
    }
    // Linux reports double the value set through SO_RCVBUF, so half of what getsockopt reads must
    // cover the grant.
    EXPECT_GE(actual / 2, granted) << "the kernel must really hold what was reported";
}

// ---------------------------------------------------------------------------------------------------
// RTSP messages

TEST(RtspMessageTest, ParsesRepliesWithBareLineFeedsAndReplacesRepeatedHeaders)
{
    // Lines end in bare LF; the second Session header, spelled in lower case, replaces the first,
    // so two headers remain and the lookup ignores case.
    const std::string text = "RTSP/1.0 200 OK\nCSeq: 4\nSession:  ABC;timeout = 90 \nsession: XYZ\n\nbody";
    RtspMessage message;
    const char* why = nullptr;
    ASSERT_TRUE(parseRtspMessage(text.data(), text.size(), &message, &why)) << why;
    EXPECT_FALSE(message.isRequest);
    EXPECT_EQ(message.statusCode, 200);
    EXPECT_EQ(message.sequenceNumber, 4);
    ASSERT_NE(message.header("SESSION"), nullptr);
    EXPECT_EQ(*message.header("SESSION"), "XYZ");
    EXPECT_EQ(message.headers.size(), 2u);
    EXPECT_EQ(message.payload, "body");
}

TEST(RtspMessageTest, RejectsMalformedMessages)
{
    // Each case must be refused, the empty text included; why gets the reason, which is unused
    // here.
    const char* const cases[] = {
        "RTSP/1.0 200 OK\r\nCSeq: 1\r\n",           // headers never end
        "RTSP/1.0 0 OK\r\n\r\n",                    // status must be positive
        "RTSP/1.0 abc OK\r\n\r\n",                  // status must be decimal
        "RTSP/1.0 200 OK\r\nno colon here\r\n\r\n", // header without a colon
        "RTSP/1.0 200 OK\r\nCSeq: -1\r\n\r\n",      // negative CSeq
        "OPTIONS rtsp://x RTSP/2.0\r\n\r\n",        // unknown protocol
        "",
    };
    for (const char* text : cases) {
        RtspMessage message;
        const char* why = nullptr;
        EXPECT_FALSE(parseRtspMessage(text, strlen(text), &message, &why)) << text;
    }
}

// A reply may carry kMaxRtspHeaders header lines and no more: the 80,000 distinct names a hostile host
// can fit in 1 MiB are refused instead of being looked up one by one among the earlier ones.
TEST(RtspMessageTest, HeaderCountIsCapped)
{
    // Exactly kMaxRtspHeaders lines parse; one more is refused with the reason text, as are 80000.
    for (size_t count : {kMaxRtspHeaders, kMaxRtspHeaders + 1, (size_t)80000}) {
        std::string text = "RTSP/1.0 200 OK\r\n";
        for (size_t i = 0; i < count; i++) {
            text += 'H';
            text += std::to_string(i);
            text += ": 1\r\n";
        }
        text += "\r\n";
        RtspMessage message;
        const char* why = nullptr;
        bool parsed = parseRtspMessage(text.data(), text.size(), &message, &why);
        EXPECT_EQ(parsed, count <= kMaxRtspHeaders) << count;
        if (!parsed) {
            EXPECT_STREQ(why, "too many header lines");
        }
    }
}

TEST(RtspMessageTest, EncryptedFrameChecksInOrder)
{
    // Writes a big-endian 32-bit word whose top bit marks encryption and whose low bits give the
    // declared length; the rest is zeros, and frames under 4 bytes get no word at all.
    auto frame = [](uint32_t declared, size_t total, bool encryptedBit) {
        std::vector<unsigned char> data(total, 0);
        uint32_t field = declared | (encryptedBit ? 0x80000000u : 0);
        if (total >= 4) {
            data[0] = (unsigned char)(field >> 24);
            data[1] = (unsigned char)(field >> 16);
            data[2] = (unsigned char)(field >> 8);
            data[3] = (unsigned char)field;
        }
        return data;
    };
    struct Case
    {
        uint32_t declared;
        size_t total;
        bool encryptedBit;
        EncryptedRtspCheck expected;
    } cases[] = {
        {0, 24, true, ENCRYPTED_RTSP_TOO_SMALL},        {100, 124, false, ENCRYPTED_RTSP_NOT_ENCRYPTED},
        {100, 100, true, ENCRYPTED_RTSP_PARTIAL},       {100, 130, true, ENCRYPTED_RTSP_EXCESS_DATA},
        {0x7FFFFFFF, 40, true, ENCRYPTED_RTSP_PARTIAL}, {100, 124, true, ENCRYPTED_RTSP_OK},
    };
    // OK needs the encrypted bit and exactly 24 bytes more than declared: with 100 declared, 124
    // bytes pass, 100 are partial and 130 are excess; a declared 0x7FFFFFFF against 40 bytes
    // counts as partial.
    for (const Case& c : cases) {
        std::vector<unsigned char> data = frame(c.declared, c.total, c.encryptedBit);
        unsigned int sequence = 0;
        size_t cipherLength = 0;
        EXPECT_EQ(checkEncryptedRtspFrame(data.data(), data.size(), &sequence, &cipherLength), c.expected)
            << c.declared << "/" << c.total;
    }
}

TEST(RtspUrlTest, HostPartAndPort)
{
    struct Case
    {
        const char* url;
        const char* host; // nullptr: not found
        unsigned port;
        bool portParsed;
    } cases[] = {
        {"rtsp://192.168.1.5:47000", "192.168.1.5", 47000, true},
        {"rtspenc://[fe80::1%eth0]:48010", "[fe80::1%eth0]", 48010, true},
        {"rtsp://hostname", "hostname", 48010, false},
        {"rtsp://hostname/path", "hostname", 48010, false},
        {"rtsp://host:0", "host", 48010, false},
        {"rtsp://host:70000", "host", 48010, false},
        {"rtsp://[::1", nullptr, 1, true},
        {"not a url", nullptr, 48010, false},
    };
    // A missing port, one past a path, 0 or above 65535 yields 48010 with parsed false; a
    // bracketed IPv6 host keeps its brackets and zone suffix.
    for (const Case& c : cases) {
        RtspUrlParts parts = splitRtspUrlHost(c.url);
        EXPECT_EQ(parts.hostFound, c.host != nullptr) << c.url;
        if (c.host != nullptr) {
            EXPECT_STREQ(parts.host, c.host) << c.url;
        }
        bool parsed = false;
        EXPECT_EQ(rtspPortFromUrl(c.url, &parsed), c.port) << c.url;
        EXPECT_EQ(parsed, c.portParsed) << c.url;
    }
}

// The fields the start takes from SETUP replies, where a host's odd values must fall back rather than
// be half-read.
TEST(RtspReplyFieldsTest, PortPingSessionAndConnectData)
{
    struct Case
    {
        const char* headers;
        uint16_t port;
        const char* ping;
        RtspSessionCheck session;
        const char* sessionId;
        uint32_t connectData;
    } cases[] = {
        {"Transport: unicast;server_port=48000-48001\r\nSession: DEADBEEF;timeout = 90\r\n"
         "X-SS-Ping-Payload: 0123456789ABCDEF\r\nX-SS-Connect-Data: 0x1234abcd\r\n",
         48000, "0123456789ABCDEF", RTSP_SESSION_OK, "DEADBEEF", 0x1234abcd},
        {"Transport: server_port=65536\r\nSession: ;timeout=90\r\nX-SS-Ping-Payload: SHORT\r\n"
         "X-SS-Connect-Data: 42\r\n",
         0, "", RTSP_SESSION_MALFORMED, "", 42},
        {"Transport: server_port=0000047999\r\nX-SS-Ping-Payload: 0123456789ABCDEFG\r\n", 47999, "",
         RTSP_SESSION_MISSING, "", 0},
        {"Transport: client_port=50000;server_port=x\r\nSession: 7\r\nX-SS-Ping-Payload: "
         "0123456789ABCDE\x7f\r\n",
         0, "", RTSP_SESSION_OK, "7", 0},
    };
    // Case by case: a server_port range gives its first port and leading zeros are allowed, while
    // 65536 or a non-number gives 0; only a ping payload of exactly 16 characters without the 0x7f
    // byte is taken, else the result is empty; an empty id before ';' is malformed; connect data
    // reads both 0x-hex and decimal.
    for (const Case& c : cases) {
        std::string text = std::string("RTSP/1.0 200 OK\r\nCSeq: 3\r\n") + c.headers + "\r\n";
        RtspMessage reply;
        ASSERT_TRUE(decodeRtspReply((const unsigned char*)text.data(), text.size(), nullptr, &reply)) << text;
        EXPECT_EQ(rtspServerPort(reply), c.port) << text;
        // The "garbage" and "stale" starting values show each reader overwrites its output even
        // when the field falls back.
        char ping[17] = "garbage";
        rtspPingPayload(reply, ping);
        EXPECT_STREQ(ping, c.ping) << text;
        std::string sessionId = "stale";
        EXPECT_EQ(rtspSessionId(reply, &sessionId), c.session) << text;
        EXPECT_EQ(sessionId, c.sessionId) << text;
        EXPECT_EQ(rtspConnectData(reply), c.connectData) << text;
    }
    // A request where a reply belongs is refused.
    const std::string request = "OPTIONS rtsp://host RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    RtspMessage reply;
    EXPECT_FALSE(decodeRtspReply((const unsigned char*)request.data(), request.size(), nullptr, &reply));
}

// A control reply trickled a byte or a few at a time is taken whole, and the reader asks for nothing of
// the bytes after it.
TEST(TcpControlReplyTest, TakesExactlyOneReplyFromPieces)
{
    // A 4-byte header of type 0x0305 and length 3, little-endian, then "abc", then the header of a
    // second, empty message.
    const std::vector<uint8_t> stream = {0x05, 0x03, 0x03, 0x00, 'a', 'b', 'c', 0x01, 0x03, 0x00, 0x00};
    for (size_t piece : {(size_t)1, (size_t)2, (size_t)64}) {
        TcpControlReply reply;
        size_t taken = 0;
        while (!reply.complete()) {
            ASSERT_LT(taken, stream.size());
            // missing() never reaches past the current message, so even 64-byte pieces stop after
            // 7 bytes and leave the next header unread.
            size_t count = std::min({piece, reply.missing(), stream.size() - taken});
            memcpy(reply.next(), stream.data() + taken, count);
            reply.received(count);
            taken += count;
        }
        EXPECT_EQ(taken, 7u) << piece;
        EXPECT_EQ(reply.type(), 0x0305) << piece;
        EXPECT_EQ(std::string(reply.payload().begin(), reply.payload().end()), "abc") << piece;
    }
    // A zero length completes the message on its header alone, with an empty payload.
    TcpControlReply empty;
    const uint8_t header[4] = {0x01, 0x03, 0x00, 0x00};
    memcpy(empty.next(), header, 4);
    empty.received(4);
    EXPECT_TRUE(empty.complete());
    EXPECT_TRUE(empty.payload().empty());
}

// ---------------------------------------------------------------------------------------------------
// SDP

TEST(SdpTest, AudioLayouts)
{
    struct Case
    {
        const char* name;
        const char* sdp;
        int channels;
        int result;
        int streams;
        int coupled;
        std::vector<int> mapping;
        bool highQuality;
    } cases[] = {
        {"stereo needs no parameters", "", 2, 0, 1, 1, {0, 1}, false},
        // The LFE channel moves from last to fourth for 5.1 and 7.1.
        {"5.1 reordered", "a=fmtp:97 surround-params=642014523\r\n", 6, 0, 4, 2, {0, 1, 4, 3, 5, 2}, false},
        {"7.1 reordered",
         "a=fmtp:97 surround-params=85301234567\r\n",
         8,
         0,
         5,
         3,
         {0, 1, 2, 7, 3, 4, 5, 6},
         false},
        {"second occurrence is high quality",
         "a=fmtp:97 surround-params=642014523\r\na=fmtp:97 surround-params=660012345\r\n",
         6,
         0,
         4,
         2,
         {0, 1, 4, 3, 5, 2},
         true},
        {"5.1 default without parameters",
         "a=fmtp:97 surround-params=21101\r\n",
         6,
         0,
         4,
         2,
         {0, 4, 1, 5, 2, 3},
         false},
        {"other counts need parameters", "", 4, -4, 0, 0, {}, false},
        {"stream count not a digit", "a=fmtp:97 surround-params=6x2014523", 6, -1, 0, 0, {}, false},
        {"coupled count not a digit", "a=fmtp:97 surround-params=64x014523", 6, -2, 0, 0, {}, false},
        {"mapping cut short", "a=fmtp:97 surround-params=64201", 6, -3, 0, 0, {}, false},
        {"nine channels", "", 9, -1, 0, 0, {}, false},
    };
    // surround-params digits are channels, streams, coupled streams, then the mapping: 642014523
    // is 6, 4, 2 with mapping 0 1 4 5 2 3, and moving the last entry to fourth gives 0 1 4 3 5 2.
    for (const Case& c : cases) {
        AUDIO_STREAM_LAYOUT normal;
        AUDIO_STREAM_LAYOUT highQuality;
        // Starts true so each case shows the flag is cleared when no second surround-params line
        // exists.
        bool highQualityAvailable = true;
        int result = parseAudioLayouts(c.sdp, c.channels, &normal, &highQuality, &highQualityAvailable);
        EXPECT_EQ(result, c.result) << c.name;
        // Error results are -1 for a stream count that is not a digit or for nine channels, -2 for
        // a bad coupled count, -3 for a short mapping and -4 for a count other than 2 without
        // parameters.
        if (result != 0) {
            continue;
        }
        EXPECT_EQ(normal.sampleRate, 48000) << c.name;
        EXPECT_EQ(normal.channelCount, c.channels) << c.name;
        EXPECT_EQ(normal.streams, c.streams) << c.name;
        EXPECT_EQ(normal.coupledStreams, c.coupled) << c.name;
        EXPECT_EQ(std::vector<int>(normal.mapping, normal.mapping + c.channels), c.mapping) << c.name;
        EXPECT_EQ(highQualityAvailable, c.highQuality) << c.name;
        if (c.highQuality) {
            // The high-quality layout is taken as the host wrote it.
            EXPECT_EQ(highQuality.streams, 6);
            EXPECT_EQ(std::vector<int>(highQuality.mapping, highQuality.mapping + 6),
                      (std::vector<int>{0, 1, 2, 3, 4, 5}));
        }
    }
}

TEST(SdpTest, VideoFormatChoice)
{
    const char* av1AndHevc = "a=rtpmap:98 AV1/90000\r\na=fmtp:96 sprop-parameter-sets=AAAAAUAMAf\r\n";
    const char* hevcOnly = "a=fmtp:96 sprop-parameter-sets=AAAAAUAMAf\r\n";
    struct Case
    {
        const char* sdp;
        int accepted;
        int hostModes;
        int expected;
    } cases[] = {
        {av1AndHevc, VFMT_H264 | VFMT_HEVC | VFMT_AV1, 0, VFMT_AV1},
        {av1AndHevc, VFMT_H264 | VFMT_HEVC | VFMT_AV1 | VFMT_AV1_10BIT, SCM_AV1_MAIN10, VFMT_AV1_10BIT},
        {av1AndHevc, VFMT_AV1 | VFMT_AV1_444_10BIT, SCM_AV1_444_10BIT | SCM_AV1_MAIN10, VFMT_AV1_444_10BIT},
        {av1AndHevc, VFMT_H264 | VFMT_HEVC, 0, VFMT_HEVC},
        {hevcOnly, VFMT_H264 | VFMT_HEVC | VFMT_HEVC_10BIT, SCM_HEVC_MAIN10, VFMT_HEVC_10BIT},
        {hevcOnly, VFMT_HEVC | VFMT_HEVC_444, SCM_HEVC_444 | SCM_HEVC_MAIN10, VFMT_HEVC_444},
        {hevcOnly, VFMT_H264 | VFMT_H264_444, SCM_H264_444, VFMT_H264_444},
        {"", VFMT_H264 | VFMT_HEVC, SCM_HEVC_MAIN10, VFMT_H264},
    };
    // AV1 wins when accepted; a 10-bit or 4:4:4 variant needs both the accepted flag and the
    // host's SCM flag, with 4:4:4 chosen over Main10; an empty SDP falls back to H.264 despite the
    // host's HEVC Main10 flag.
    for (const Case& c : cases) {
        EXPECT_EQ(chooseVideoFormat(c.sdp, c.accepted, c.hostModes), c.expected)
            << c.sdp << " accepted " << c.accepted;
    }
}

TEST(SdpTest, NumberAttributes)
{
    const char* sdp = "a=x-ss-general.featureFlags:0x3\r\na=x-ss-general.encryptionSupported:7\r\n"
                      "a=x-ss-general.encryptionRequested";
    // The 0x prefix is honoured, so featureFlags reads 3.
    EXPECT_EQ(sdpNumberAttribute(sdp, "x-ss-general.featureFlags"), 3u);
    EXPECT_EQ(sdpNumberAttribute(sdp, "x-ss-general.encryptionSupported"), 7u);
    // The key at the very end, with no value after it.
    EXPECT_EQ(sdpNumberAttribute(sdp, "x-ss-general.encryptionRequested"), 0u);
    EXPECT_EQ(sdpNumberAttribute(sdp, "absent"), 0u);
}

// ---------------------------------------------------------------------------------------------------
// Control messages from the host

const unsigned char kKey[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// A host message the way the host encrypts it, with an inner length that may lie.
std::vector<uint8_t> hostFrame(bool v2, uint32_t sequence, uint16_t type, const std::vector<uint8_t>& payload,
                               int innerLength)
{
    // Inner header: type then the possibly false inner length, both little-endian 16-bit.
    std::vector<uint8_t> inner = {(uint8_t)type, (uint8_t)(type >> 8), (uint8_t)innerLength,
                                  (uint8_t)(innerLength >> 8)};
    inner.insert(inner.end(), payload.begin(), payload.end());
    AesGcmCipher encryptor;
    EXPECT_TRUE(encryptor.initialize(true, kKey, controlIvLength(v2)));
    // Outer layout: byte 0 is 0x01, bytes 2 and 3 hold the length of all but the first 4 bytes,
    // byte 4 the sequence's low byte, bytes 8 to 23 the tag and the ciphertext from 24; the good
    // frame below is 38 bytes with total 34.
    std::vector<uint8_t> frame(24 + inner.size());
    uint16_t total = (uint16_t)(20 + inner.size());
    frame[0] = 0x01;
    frame[2] = (uint8_t)total;
    frame[3] = (uint8_t)(total >> 8);
    frame[4] = (uint8_t)sequence;
    uint8_t iv[16];
    controlIv(sequence, v2, true, iv);
    EXPECT_TRUE(encryptor.encrypt(iv, inner.data(), inner.size(), frame.data() + 24, frame.data() + 8));
    return frame;
}

TEST(ControlMessageTest, DecryptsHostMessagesAndDropsBadOnes)
{
    for (bool v2 : {true, false}) {
        AesGcmCipher decryptor;
        ASSERT_TRUE(decryptor.initialize(false, kKey, controlIvLength(v2)));
        std::vector<uint8_t> plain;
        ControlMessageView view;

        // Payload offsets 4, 6 and 8 hold controller 1 and the little-endian values 0x2710 (10000)
        // and 0x4e20 (20000).
        std::vector<uint8_t> good = hostFrame(v2, 3, 0x010b, {0, 0, 0, 0, 1, 0, 0x10, 0x27, 0x20, 0x4e}, 10);
        ASSERT_TRUE(decryptControlPacket(decryptor, v2, good.data(), good.size(), &plain, &view));
        HostMessage rumble = parseHostMessage(CONTROL_GEN_7_ENCRYPTED, true, view);
        EXPECT_EQ(rumble.kind, HOST_MESSAGE_RUMBLE);
        EXPECT_EQ(rumble.controllerNumber, 1);
        EXPECT_EQ(rumble.first, 10000);
        EXPECT_EQ(rumble.second, 20000);

        // An inner length beyond the decrypted bytes is dropped, not read past.
        std::vector<uint8_t> lying = hostFrame(v2, 4, 0x010b, {1, 2, 3}, 200);
        EXPECT_FALSE(decryptControlPacket(decryptor, v2, lying.data(), lying.size(), &plain, &view));

        // A flipped ciphertext bit fails authentication.
        std::vector<uint8_t> tampered = good;
        // The last byte is ciphertext, so flipping it makes the GCM tag check fail.
        tampered.back() ^= 0x01;
        EXPECT_FALSE(decryptControlPacket(decryptor, v2, tampered.data(), tampered.size(), &plain, &view));

        // The outer length must match the packet: shorter packets and runt lengths are dropped.
        std::vector<uint8_t> truncated(good.begin(), good.end() - 1);
        EXPECT_FALSE(decryptControlPacket(decryptor, v2, truncated.data(), truncated.size(), &plain, &view));
        // The runt's length field is 16, below the 20 bytes the header already counts; the
        // unencrypted packet lacks the 0x01 marker byte.
        std::vector<uint8_t> runt = {0x01, 0x00, 0x10, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        EXPECT_FALSE(decryptControlPacket(decryptor, v2, runt.data(), runt.size(), &plain, &view));
        std::vector<uint8_t> unencrypted = {0x0b, 0x01, 0, 0, 0, 0};
        EXPECT_FALSE(
            decryptControlPacket(decryptor, v2, unencrypted.data(), unencrypted.size(), &plain, &view));
    }
}

TEST(ControlMessageTest, ShortPayloadsReadAsZeroAndTerminationWidths)
{
    // HDR with only the flag: metadata values read as 0.
    uint8_t hdr[] = {1, 0x10, 0x00};
    HostMessage message =
        parseHostMessage(CONTROL_GEN_7_ENCRYPTED, true, ControlMessageView{0x010e, hdr, sizeof(hdr)});
    EXPECT_EQ(message.kind, HOST_MESSAGE_HDR_MODE);
    EXPECT_TRUE(message.hdrEnabled);
    EXPECT_EQ(message.hdrMetadata.displayPrimaries[0].x, 0x10);
    EXPECT_EQ(message.hdrMetadata.maxFullFrameLuminance, 0);

    struct Case
    {
        uint16_t type;
        std::vector<uint8_t> payload;
        bool frameSeen;
        int code;
    } cases[] = {
        {0x0109, {0x00, 0x01}, false, TERMINATED_EARLY_BY_HOST},
        {0x0109, {0x00, 0x01}, true, TERMINATED_GRACEFULLY},
        {0x0109, {}, true, 0},
        {0x0109, {0x80, 0x03, 0x00, 0x23}, true, TERMINATED_GRACEFULLY},
        {0x0109, {0x80, 0x0E, 0x93, 0x02}, true, TERMINATED_HOST_CONTENT_PROTECTION},
        {0x0109, {0x80, 0x0E, 0x94, 0x03}, false, TERMINATED_HOST_ENCODER_ERROR},
        {0x0109, {0x12, 0x00, 0x00}, true, 0x12},
    };
    for (const Case& c : cases) {
        HostMessage termination = parseHostMessage(
            CONTROL_GEN_7_ENCRYPTED, true, ControlMessageView{c.type, c.payload.data(), c.payload.size()});
        ASSERT_EQ(termination.kind, HOST_MESSAGE_TERMINATION);
        EXPECT_EQ(terminationCodeForReason(termination.terminationReason, termination.terminationReason32,
                                           c.frameSeen),
                  c.code);
    }
    // The older generation's termination type is 0x0100, which the encrypted generation does not know.
    uint8_t reason[] = {0x00, 0x01};
    // Which generation parses the message decides whether type 0x0100 is a termination.
    EXPECT_EQ(parseHostMessage(CONTROL_GEN_7, false, ControlMessageView{0x0100, reason, 2}).kind,
              HOST_MESSAGE_TERMINATION);
    EXPECT_EQ(parseHostMessage(CONTROL_GEN_7_ENCRYPTED, false, ControlMessageView{0x0100, reason, 2}).kind,
              HOST_MESSAGE_NONE);
}

} // namespace
