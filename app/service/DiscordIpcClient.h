#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>

#include <memory>

class QLocalSocket;

// Discord's rich-presence IPC over its local socket, "<dir>/discord-ipc-N" for N = 0..9, with blocking
// waits of at most 500 ms each. Only the thread that created it may call it (the presence reporter).
class DiscordIpcClient
{
public:
    explicit DiscordIpcClient(QString applicationId);
    ~DiscordIpcClient();
    DiscordIpcClient(const DiscordIpcClient&) = delete;
    DiscordIpcClient& operator=(const DiscordIpcClient&) = delete;

    // $XDG_RUNTIME_DIR, else $TMPDIR, else /tmp.
    static QString socketDirectory();

    bool isConnected() const;
    // Tries the ten sockets in order; the first that answers the handshake with READY wins.
    bool connectToDiscord(const QString& directory);
    // SET_ACTIVITY with this activity (null clears it); false (and the socket aborted) when the send
    // or the answer fails.
    bool setActivity(const QJsonValue& activity);
    // Clears the activity when connected, then aborts the socket in every case.
    void clear();
    void abort();

private:
    bool sendFrame(uint32_t opcode, const QByteArray& payload);
    bool readExactly(qsizetype count, QByteArray& out);
    // Reads until a frame answer, answering pings; the payload of that frame.
    bool readAnswer(QByteArray& payload);

    QString m_ApplicationId;
    std::unique_ptr<QLocalSocket> m_Socket;
};
