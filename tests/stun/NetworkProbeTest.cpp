// The network probes run outside a connection: the STUN query against Debian's coturn and against a
// scripted STUN server, and the port test against a connection-test peer (tools/hostsim) that answers
// only some ports. Runs in a network namespace of its own: the peers take fixed well-known ports.

#include "StreamHostHarness.h"
#include "StreamProtocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using harness::Child;

namespace {

// This is the STUN magic cookie. It appears in every header, and the port and address of
// XOR-MAPPED-ADDRESS are XORed with it.
constexpr uint32_t kCookie = 0x2112A442;

// A STUN server on loopback whose answer to each request the test scripts (empty: no answer).
class ScriptedStunServer
{
public:
    using Script = std::function<std::vector<uint8_t>(const std::vector<uint8_t>& request, int index)>;

    // Binding to loopback port 0 lets the kernel choose a free port, which getsockname then reads
    // back. The thread starts last, so serve never sees the socket or port before they are set.
    explicit ScriptedStunServer(Script script) : m_Script(std::move(script))
    {
        m_Socket = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_Socket, (struct sockaddr*)&address, sizeof(address));
        socklen_t length = sizeof(address);
        getsockname(m_Socket, (struct sockaddr*)&address, &length);
        m_Port = ntohs(address.sin_port);
        m_Thread = std::thread([this] { serve(); });
    }

    // serve polls with a 20 ms timeout, so join returns soon after m_Stop is set. The socket is
    // closed only after join, so the thread never uses a closed descriptor.
    ~ScriptedStunServer()
    {
        m_Stop = true;
        m_Thread.join();
        close(m_Socket);
    }

    unsigned short port() const { return m_Port; }
    // m_Requests is atomic because the server thread writes it while the test thread reads it.
    int requests() const { return m_Requests; }
    // Every request was a 20-byte binding request with the magic cookie.
    bool requestsWellFormed() const { return m_WellFormed; }

private:
    // Each datagram is counted and checked, then handed to the script with a zero-based index. An
    // empty reply sends nothing, which lets a script act out a lost answer.
    void serve()
    {
        while (!m_Stop) {
            struct pollfd entry = {m_Socket, POLLIN, 0};
            if (poll(&entry, 1, 20) <= 0) {
                continue;
            }
            // A datagram longer than 2048 bytes is truncated by recvfrom. It then fails the
            // 20-byte check below.
            std::vector<uint8_t> request(2048);
            struct sockaddr_in from = {};
            socklen_t fromLength = sizeof(from);
            ssize_t received =
                recvfrom(m_Socket, request.data(), request.size(), 0, (struct sockaddr*)&from, &fromLength);
            if (received < 0) {
                continue;
            }
            request.resize((size_t)received);
            // The request must be a bare 20-byte header with no attributes. Its type bytes must be
            // 00 01, its length field zero, and bytes 4 to 7 must hold kCookie in network order.
            bool wellFormed = request.size() == 20 && request[0] == 0 && request[1] == 1 && request[2] == 0 &&
                              request[3] == 0 && request[4] == 0x21 && request[5] == 0x12 &&
                              request[6] == 0xA4 && request[7] == 0x42;
            // The flag stays false once any request fails, so one bad resend among good ones is
            // still caught.
            m_WellFormed = m_WellFormed && wellFormed;
            // The post-increment hands the script the count before this request, so the first
            // request gets index 0.
            std::vector<uint8_t> reply = m_Script(request, m_Requests++);
            if (!reply.empty()) {
                sendto(m_Socket, reply.data(), reply.size(), 0, (struct sockaddr*)&from, fromLength);
            }
        }
    }

    Script m_Script;
    int m_Socket = -1;
    unsigned short m_Port = 0;
    std::thread m_Thread;
    std::atomic<bool> m_Stop{false};
    std::atomic<int> m_Requests{0};
    std::atomic<bool> m_WellFormed{true};
};

// Writes in network byte order, high byte first. For example, 0x0101 becomes 01 01.
void put16(std::vector<uint8_t>& out, uint16_t value)
{
    out.push_back((uint8_t)(value >> 8));
    out.push_back((uint8_t)value);
}

// Writes the high 16 bits before the low 16 bits, so the whole 32-bit value comes out big-endian.
void put32(std::vector<uint8_t>& out, uint32_t value)
{
    put16(out, (uint16_t)(value >> 16));
    put16(out, (uint16_t)value);
}

// A reply to request: header (type, attribute length, cookie, the request's transaction id) and the
// attributes as given.
std::vector<uint8_t> reply(const std::vector<uint8_t>& request, const std::vector<uint8_t>& attributes,
                           uint16_t type = 0x0101, uint32_t cookie = kCookie)
{
    // The length field counts only the attribute bytes, not the 20-byte header. Bytes 8 to 19 of
    // the request (its transaction id) are copied so the answer matches. This requires a request
    // of at least 20 bytes.
    std::vector<uint8_t> out;
    put16(out, type);
    put16(out, (uint16_t)attributes.size());
    put32(out, cookie);
    out.insert(out.end(), request.begin() + 8, request.begin() + 20);
    out.insert(out.end(), attributes.begin(), attributes.end());
    return out;
}

// XOR-MAPPED-ADDRESS (or another address attribute) for an IPv4 address given in host order.
std::vector<uint8_t> mappedAddress(uint32_t ipv4, uint16_t type = 0x0020, uint8_t family = 1)
{
    // The value is a zero byte, the family byte, a port and an address. The port is 4000 XOR
    // 0x2112 = 0x2EB2, and kMapped becomes 0xCB007107 ^ 0x2112A442 = 0xEA12D545, so the reader
    // must undo both XORs to recover 203.0.113.7.
    std::vector<uint8_t> out;
    put16(out, type);
    put16(out, 8);
    out.push_back(0);
    out.push_back(family);
    put16(out, (uint16_t)(4000 ^ (kCookie >> 16)));
    put32(out, ipv4 ^ kCookie);
    return out;
}

// The first vector is taken by value, so appending to it leaves the caller's copy untouched.
std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The argument is read as network byte order. The query's output is passed straight in, so the
// query must fill it in network order.
std::string dotted(uint32_t networkOrder)
{
    char text[INET_ADDRSTRLEN] = "";
    struct in_addr address;
    address.s_addr = networkOrder;
    inet_ntop(AF_INET, &address, text, sizeof(text));
    return text;
}

constexpr uint32_t kMapped = 0xCB007107; // 203.0.113.7

TEST(StunQueryTest, CoturnReportsTheAddressItSees)
{
    // A private directory holds coturn's pid, log and database files, so the server writes nothing
    // to system paths.
    std::string dir = harness::tempPath("coturn");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    Child turnserver({"/usr/bin/turnserver", "-n", "--stun-only", "--listening-ip=127.0.0.1",
                      "--listening-port=3478", "--no-cli", "--no-tls", "--no-dtls",
                      "--pidfile=" + dir + "/turn.pid", "--log-file=" + dir + "/turn.log", "--simple-log",
                      "--db=" + dir + "/turndb"},
                     dir + "/stderr");
    ASSERT_TRUE(turnserver.running());
    // The query's own resends (after 1 s and 2 s) cover the server's start-up.
    uint32_t address = 0;
    // The query resolves "localhost" itself. On failure, coturn's log is printed to help find the
    // cause.
    EXPECT_EQ(queryStunExternalIPv4("localhost", 3478, &address), 0) << harness::readFile(dir + "/turn.log");
    // coturn sees the client coming from loopback, so loopback is the mapped address it reports.
    EXPECT_EQ(dotted(address), "127.0.0.1");
}

TEST(StunQueryTest, AnswersAreCheckedAttributeByAttribute)
{
    struct Case
    {
        const char* name;
        std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> answer;
        int expected;
    };
    // An attribute with a 3-byte value padded to 4 bytes.
    const std::vector<uint8_t> software = {0x80, 0x22, 0x00, 0x03, 'a', 'b', 'c', 0x00};
    // These cases check several rules. The 3-byte attribute must be skipped by rounding its length
    // up to 4 bytes. Setting the high bit of the type (0x8020) is still accepted. Only IPv4 is
    // wanted. A plain MAPPED-ADDRESS alone is not enough. The answer must carry the right type,
    // cookie and transaction id. A reply cut to 12 bytes is not even a header and gives -1.
    const Case cases[] = {
        {"plain", [&](auto& r) { return reply(r, mappedAddress(kMapped)); }, 0},
        {"after a padded 3-byte attribute",
         [&](auto& r) { return reply(r, concat(software, mappedAddress(kMapped))); }, 0},
        {"comprehension-optional type bit", [&](auto& r) { return reply(r, mappedAddress(kMapped, 0x8020)); },
         0},
        {"IPv6 family", [&](auto& r) { return reply(r, mappedAddress(kMapped, 0x0020, 2)); },
         STUN_ERROR_MALFORMED},
        {"IPv6 address length",
         [&](auto& r) {
             // This attribute has family 2 and a 20-byte value (the 0x0014 length) filled with
             // 0x11, so the whole attribute is 24 bytes. An IPv4 query must reject it as
             // malformed.
             std::vector<uint8_t> v6(24, 0x11);
             const uint8_t head[] = {0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0x10, 0x00};
             std::copy(std::begin(head), std::end(head), v6.begin());
             return reply(r, v6);
         },
         STUN_ERROR_MALFORMED},
        {"attribute longer than the message",
         [&](auto& r) {
             // The length field claims 0x0100 (256) value bytes, but only 4 follow, so the
             // attribute runs past the end of the message.
             return reply(r, {0x00, 0x20, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00});
         },
         STUN_ERROR_MALFORMED},
        {"attribute header cut off",
         [&](auto& r) {
             // After the padded attribute, only 2 of the next attribute's 4 header bytes are
             // present.
             return reply(r, concat(software, {0x00, 0x20}));
         },
         STUN_ERROR_MALFORMED},
        {"only the plain MAPPED-ADDRESS", [&](auto& r) { return reply(r, mappedAddress(kMapped, 0x0001)); },
         STUN_ERROR_NO_MAPPED_ADDRESS},
        {"error response", [&](auto& r) { return reply(r, mappedAddress(kMapped), 0x0111); },
         STUN_ERROR_WRONG_TYPE},
        {"bad cookie", [&](auto& r) { return reply(r, mappedAddress(kMapped), 0x0101, 0x2112A443); },
         STUN_ERROR_BAD_IDENTITY},
        {"another transaction",
         [&](auto& r) {
             std::vector<uint8_t> other = reply(r, mappedAddress(kMapped));
             // Flipping the last byte of the transaction id makes an otherwise valid answer belong
             // to some other request.
             other[19] ^= 0xFF;
             return other;
         },
         STUN_ERROR_BAD_IDENTITY},
        {"truncated header", [&](auto& r) { return std::vector<uint8_t>(r.begin(), r.begin() + 12); }, -1},
    };
    for (const Case& c : cases) {
        // A new server for each case gives each case its own port, request count and well-formed
        // flag.
        ScriptedStunServer server(
            [&](const std::vector<uint8_t>& request, int) { return c.answer(request); });
        uint32_t address = 0;
        EXPECT_EQ(queryStunExternalIPv4("127.0.0.1", server.port(), &address), c.expected) << c.name;
        if (c.expected == 0) {
            EXPECT_EQ(dotted(address), "203.0.113.7") << c.name;
        }
        // Every request the query sent, including any resends, must pass the header check in
        // serve.
        EXPECT_TRUE(server.requestsWellFormed()) << c.name;
    }
}

TEST(StunQueryTest, UnansweredRequestIsSentAgainThenGivenUp)
{
    {
        // The first request is lost; the resend a second later is answered.
        ScriptedStunServer server([](const std::vector<uint8_t>& request, int index) {
            // Index 0 gets no answer, so the first request is lost and the query has to send
            // again.
            return index == 0 ? std::vector<uint8_t>() : reply(request, mappedAddress(kMapped));
        });
        uint32_t address = 0;
        EXPECT_EQ(queryStunExternalIPv4("127.0.0.1", server.port(), &address), 0);
        // Exactly two requests arrive: the lost one and the answered resend, and nothing is sent
        // after the answer.
        EXPECT_EQ(server.requests(), 2);
    }
    {
        ScriptedStunServer server([](const std::vector<uint8_t>&, int) { return std::vector<uint8_t>(); });
        uint32_t address = 0;
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(queryStunExternalIPv4("127.0.0.1", server.port(), &address), STUN_ERROR_NO_RESPONSE);
        // With no answers, all three sends go out. The lower time bound shows the query waits out
        // its resend intervals before returning STUN_ERROR_NO_RESPONSE, rather than giving up
        // early.
        EXPECT_EQ(server.requests(), 3);
        EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2900));
    }
    uint32_t address = 0;
    // Names under .invalid never resolve, so the query fails at lookup. The test only requires
    // some nonzero result.
    EXPECT_NE(queryStunExternalIPv4("stun.example.invalid", 3478, &address), 0);
}

// tools/hostsim/port_test_peer.py with its log in a file.
class PortTestPeer
{
public:
    // The Python interpreter and the source directory come from environment variables, with
    // /usr/bin/python3 as the default interpreter. The peer counts as ready once it prints a line
    // beginning {"ready" within 10 s.
    explicit PortTestPeer(const std::vector<std::string>& arguments)
        : m_Log(harness::tempPath("porttest-log"))
    {
        std::vector<std::string> argv = {
            harness::env("VANTORELL_PYTHON", "/usr/bin/python3"),
            harness::env("VANTORELL_SOURCE_DIR") + "/tools/hostsim/port_test_peer.py", "--log", m_Log};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        m_Stderr = harness::tempPath("porttest-stderr");
        m_Child = std::make_unique<Child>(argv, m_Stderr);
        m_Ready = m_Child->waitForLine("{\"ready\"", 10000);
    }
    ~PortTestPeer()
    {
        // Asks the peer to quit, waits up to 5 s for it, then deletes the log and stderr files.
        m_Child->write("quit");
        m_Child->finish(5000);
        unlink(m_Log.c_str());
        unlink(m_Stderr.c_str());
    }
    bool ready() const { return m_Ready; }
    std::string errors() const { return harness::readFile(m_Stderr); }
    // The log is read again on each call, so a count taken earlier can be compared with a later
    // one.
    std::vector<QJsonObject> events() const { return harness::readJsonLines(m_Log); }

private:
    std::string m_Log;
    std::string m_Stderr;
    std::unique_ptr<Child> m_Child;
    bool m_Ready = false;
};

// The size is passed apart from the 128-byte buffer so truncation can be tested. Callers must keep
// it at or below 128.
std::string portText(unsigned int flags, const char* separator = ", ", int size = 128)
{
    char buffer[128];
    formatPortFlags(flags, separator, buffer, size);
    return buffer;
}

TEST(PortTest, ReportsThePortsThatDoNotAnswer)
{
    {
        // The spec's example: only UDP 47998 answers; UDP 48000 is closed.
        PortTestPeer peer({"--tcp", "47989", "--udp", "47998"});
        ASSERT_TRUE(peer.ready()) << peer.errors();
        // The peer answers TCP 47989 and UDP 47998, so of the ports requested for this termination
        // reason only 0x400 (UDP 48000) is reported.
        unsigned int requested = portsToTestForTermination(TERMINATED_NO_VIDEO_TRAFFIC);
        EXPECT_EQ(probeHostPorts("127.0.0.1", 47989, requested), 0x400);
        EXPECT_EQ(portText(0x400), "UDP 48000");

        // Each UDP probe must reach 47998 as a 1040-byte datagram that starts with
        // "vantorell-ctest" and a zero byte. Allowing up to 3 leaves room for resends.
        int datagrams = 0;
        for (const QJsonObject& e : peer.events()) {
            if (e["event"].toString() == "udp-datagram") {
                datagrams++;
                EXPECT_EQ(e["port"].toInt(), 47998);
                EXPECT_EQ(e["length"].toInt(), 1040);
                EXPECT_EQ(e["head"].toString(), QString("vantorell-ctest").toLatin1().toHex() + "00");
            }
        }
        EXPECT_GE(datagrams, 1);
        EXPECT_LE(datagrams, 3);
    }
    {
        // Every kind of failure at once: a closed TCP port, a closed UDP port and one that swallows.
        PortTestPeer peer({"--tcp", "47984,47989", "--udp", "47999,48010", "--silent-udp", "47998"});
        ASSERT_TRUE(peer.ready()) << peer.errors();
        // TCP 48010 has no listener, UDP 47998 takes datagrams without answering, and UDP 48000 is
        // not open at all. The result is 0x504, and 0x10 adds no port.
        int failed = probeHostPorts("localhost", 47984, ML_PORT_FLAG_ALL | 0x10);
        EXPECT_EQ(failed, 0x504);
        EXPECT_EQ(portText((unsigned int)failed), "TCP 48010, UDP 47998, UDP 48000");

        // The event count is taken before the 0x10-only probe, so the next check can tell whether
        // that probe sent anything.
        size_t before = peer.events().size();
        EXPECT_EQ(probeHostPorts("127.0.0.1", 47984, 0x10), 0);
        EXPECT_EQ(peer.events().size(), before) << "a request without known ports must send nothing";

        // The test host itself unreachable.
        EXPECT_EQ(probeHostPorts("127.0.0.1", 47000, 0x500), -1);
    }
}

// Names come out in ascending bit order (0x004, 0x400, 0x800 for 0xC04). A null separator joins
// them with nothing, and no flags gives an empty string. With size 12, "UDP 47998, " (11
// characters plus the terminator) fills the buffer, so the second name is left out.
TEST(PortTest, PortListText)
{
    EXPECT_EQ(portText(0x500), "UDP 47998, UDP 48000");
    EXPECT_EQ(portText(0x007, nullptr), "TCP 47984TCP 47989TCP 48010");
    EXPECT_EQ(portText(0xC04, " | "), "TCP 48010 | UDP 48000 | UDP 48010");
    EXPECT_EQ(portText(0x0, ", "), "");
    // Output stops when the buffer is full, still terminated.
    EXPECT_EQ(portText(0x500, ", ", 12), "UDP 47998, ");
}

} // namespace
