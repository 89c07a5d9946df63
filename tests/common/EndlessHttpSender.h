#pragma once

// A loopback HTTP endpoint whose answer never ends: to every connection it sends a 200 head announcing
// a gigabyte, then one chunk after another until the client goes away or `limit` bytes have been
// taken by the kernel. It runs on a thread of its own, so it keeps sending while the test's own thread
// (the client's GUI thread) is busy, as a real server would.
//
// Called from the test thread only; the sending thread is private.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <thread>

class EndlessHttpSender
{
public:
    explicit EndlessHttpSender(QByteArray chunk, int64_t limit = int64_t(256) * 1024 * 1024)
        : m_Chunk(std::move(chunk)), m_Limit(limit)
    {
        m_Listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (m_Listener < 0 ||
            ::bind(m_Listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(m_Listener, 4) != 0 ||
            ::getsockname(m_Listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        m_Port = ntohs(address.sin_port);
        m_Thread = std::thread([this] { run(); });
    }

    ~EndlessHttpSender()
    {
        m_Stop = true;
        if (m_Thread.joinable()) {
            m_Thread.join();
        }
        if (m_Listener >= 0) {
            ::close(m_Listener);
        }
    }

    EndlessHttpSender(const EndlessHttpSender&) = delete;
    EndlessHttpSender& operator=(const EndlessHttpSender&) = delete;

    bool listening() const { return m_Port != 0; }
    QString origin() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_Port); }
    // Body bytes the kernel took from this side so far.
    int64_t bytesSent() const { return m_Sent.load(); }

private:
    // Waits until `fd` is ready for `events`, checking every 100 ms whether the test is done.
    bool waitFor(int fd, short events) const
    {
        while (!m_Stop) {
            pollfd entry{fd, events, 0};
            const int ready = ::poll(&entry, 1, 100);
            if (ready > 0) {
                return (entry.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0 || (entry.revents & events) != 0;
            }
        }
        return false;
    }

    void run()
    {
        while (waitFor(m_Listener, POLLIN)) {
            const int connection = ::accept4(m_Listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (connection < 0) {
                continue;
            }
            serve(connection);
            ::close(connection);
        }
    }

    void serve(int connection)
    {
        // The request head, up to its blank line.
        QByteArray head;
        char buffer[4096];
        while (!head.contains("\r\n\r\n")) {
            if (!waitFor(connection, POLLIN)) {
                return;
            }
            const ssize_t got = ::recv(connection, buffer, sizeof(buffer), 0);
            if (got <= 0) {
                return;
            }
            head.append(buffer, int(got));
        }
        const QByteArray answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n"
                                  "Content-Length: 1073741824\r\n\r\n";
        if (!sendAll(connection, answer.constData(), answer.size(), false)) {
            return;
        }
        while (m_Sent.load() < m_Limit) {
            if (!sendAll(connection, m_Chunk.constData(), m_Chunk.size(), true)) {
                return;
            }
        }
        // Past the limit: hold the connection open, sending nothing, until the client leaves.
        while (waitFor(connection, POLLIN)) {
            if (::recv(connection, buffer, sizeof(buffer), 0) <= 0) {
                return;
            }
        }
    }

    bool sendAll(int connection, const char* data, qsizetype size, bool count)
    {
        qsizetype offset = 0;
        while (offset < size) {
            if (!waitFor(connection, POLLOUT)) {
                return false;
            }
            const ssize_t put = ::send(connection, data + offset, size_t(size - offset), MSG_NOSIGNAL);
            if (put < 0) {
                if (errno == EAGAIN || errno == EINTR) {
                    continue;
                }
                return false;
            }
            offset += put;
            if (count) {
                m_Sent += put;
            }
        }
        return true;
    }

    QByteArray m_Chunk;
    int64_t m_Limit;
    int m_Listener = -1;
    uint16_t m_Port = 0;
    std::atomic<bool> m_Stop{false};
    std::atomic<int64_t> m_Sent{0};
    std::thread m_Thread;
};
