/*
 * Talks to a local Discord client over its IPC socket, using blocking calls on the calling thread.
 * connectToDiscord() tries the numbered sockets in a directory and completes the handshake.
 * setActivity() sends one SET_ACTIVITY command and waits for its answer, and clear() sends a null
 * activity before closing. Every exchange goes through sendFrame() and readAnswer() under short
 * deadlines, and a failed one aborts the socket so the next connect starts fresh.
 */
#include "DiscordIpcClient.h"

#include "DiscordIpcFrame.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QUuid>
#include <QtDebug>

namespace {

// The wait for each socket; with ten sockets, a full miss costs about half a second before any
// handshake time.
constexpr int kConnectWaitMs = 50;
// The deadline for each write flush or each exact read.
constexpr int kIoWaitMs = 500;
constexpr int kMaxPingsInARow = 8;
constexpr int kSocketCount = 10;

QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

DiscordIpcClient::DiscordIpcClient(QString applicationId)
    : m_ApplicationId(std::move(applicationId)), m_Socket(std::make_unique<QLocalSocket>())
{
}

DiscordIpcClient::~DiscordIpcClient() = default;

QString DiscordIpcClient::socketDirectory()
{
    // XDG_RUNTIME_DIR wins over TMPDIR. When neither is set to a non-empty value, /tmp is used.
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
        const QString value = qEnvironmentVariable(name);
        if (!value.isEmpty()) {
            return value;
        }
    }
    return QStringLiteral("/tmp");
}

bool DiscordIpcClient::isConnected() const
{
    return m_Socket->state() == QLocalSocket::ConnectedState;
}

void DiscordIpcClient::abort()
{
    m_Socket->abort();
}

bool DiscordIpcClient::connectToDiscord(const QString& directory)
{
    for (int i = 0; i < kSocketCount; i++) {
        // Resets the socket before each attempt, so a half-done earlier connection does not carry
        // over.
        m_Socket->abort();
        m_Socket->connectToServer(directory + QStringLiteral("/discord-ipc-%1").arg(i));
        if (!m_Socket->waitForConnected(kConnectWaitMs)) {
            continue;
        }
        QJsonObject handshake;
        handshake.insert(QStringLiteral("v"), 1);
        handshake.insert(QStringLiteral("client_id"), m_ApplicationId);
        QByteArray payload;
        // The handshake sends version 1 and the application id. The answer must be a frame whose
        // evt is READY, or the next socket is tried.
        if (!sendFrame(DiscordIpcFrame::OP_HANDSHAKE, compact(handshake)) || !readAnswer(payload)) {
            qInfo() << "Discord IPC socket" << i << "did not complete the handshake";
            continue;
        }
        const std::optional<QJsonObject> ready = DiscordIpcFrame::parsePayload(payload);
        if (ready.has_value() && ready->value(QStringLiteral("evt")).toString() == QLatin1String("READY")) {
            qInfo() << "Discord IPC connected on socket" << i;
            return true;
        }
        qInfo() << "Discord IPC socket" << i << "answered the handshake without READY";
    }
    m_Socket->abort();
    return false;
}

bool DiscordIpcClient::setActivity(const QJsonValue& activity)
{
    QJsonObject args;
    // The process id tells the receiver which process the activity belongs to.
    args.insert(QStringLiteral("pid"), static_cast<qint64>(QCoreApplication::applicationPid()));
    args.insert(QStringLiteral("activity"), activity);
    QJsonObject command;
    command.insert(QStringLiteral("cmd"), QStringLiteral("SET_ACTIVITY"));
    // A fresh nonce for each command.
    command.insert(QStringLiteral("nonce"), QUuid::createUuid().toString(QUuid::WithoutBraces));
    command.insert(QStringLiteral("args"), args);
    QByteArray answer;
    if (!sendFrame(DiscordIpcFrame::OP_FRAME, compact(command)) || !readAnswer(answer) ||
        !DiscordIpcFrame::isGoodAnswer(answer)) {
        qInfo() << "Discord IPC: SET_ACTIVITY was not answered well; the next cycle reconnects";
        m_Socket->abort();
        return false;
    }
    return true;
}

void DiscordIpcClient::clear()
{
    if (isConnected()) {
        // A null activity clears what is shown. Its result is ignored because the socket is closed
        // next either way.
        setActivity(QJsonValue::Null);
    }
    m_Socket->abort();
}

bool DiscordIpcClient::sendFrame(uint32_t opcode, const QByteArray& payload)
{
    const QByteArray frame = DiscordIpcFrame::encode(opcode, payload);
    // An empty encoding is refused, and so is a write that takes fewer bytes than the frame has.
    if (frame.isEmpty() || !isConnected() || m_Socket->write(frame) != frame.size()) {
        return false;
    }
    // One deadline covers every wait in the loop, so the whole flush takes at most kIoWaitMs;
    // remainingTime shrinks with each pass.
    const QDeadlineTimer deadline(kIoWaitMs);
    while (m_Socket->bytesToWrite() > 0) {
        if (deadline.hasExpired() ||
            !m_Socket->waitForBytesWritten(static_cast<int>(deadline.remainingTime()))) {
            return false;
        }
    }
    return true;
}

bool DiscordIpcClient::readExactly(qsizetype count, QByteArray& out)
{
    const QDeadlineTimer deadline(kIoWaitMs);
    // Waits until the whole count is buffered before reading, so a frame split over several
    // packets still comes out in one piece.
    while (m_Socket->bytesAvailable() < count) {
        if (deadline.hasExpired() ||
            !m_Socket->waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
            return false;
        }
    }
    out = m_Socket->read(count);
    return out.size() == count;
}

bool DiscordIpcClient::readAnswer(QByteArray& payload)
{
    for (int pings = 0;;) {
        QByteArray headerBytes;
        // The fixed header comes first and names the payload length read next.
        if (!readExactly(DiscordIpcFrame::kHeaderSize, headerBytes)) {
            return false;
        }
        const std::optional<DiscordIpcFrame::Header> header = DiscordIpcFrame::parseHeader(headerBytes);
        if (!header.has_value()) {
            qWarning() << "Discord IPC: frame refused, payload length over" << DiscordIpcFrame::kMaxPayload;
            return false;
        }
        if (!readExactly(static_cast<qsizetype>(header->length), payload)) {
            return false;
        }
        if (header->opcode == DiscordIpcFrame::OP_PING) {
            pings++;
            // Each ping is answered with a pong that echoes its payload. The eighth ping in one
            // read ends it, even after its pong is sent.
            if (!sendFrame(DiscordIpcFrame::OP_PONG, payload) || pings >= kMaxPingsInARow) {
                return false;
            }
            continue;
        }
        // Any opcode other than a frame or a ping ends the read as a failure.
        if (header->opcode != DiscordIpcFrame::OP_FRAME) {
            qInfo() << "Discord IPC: unexpected opcode" << header->opcode;
            return false;
        }
        return true;
    }
}
