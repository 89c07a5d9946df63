#pragma once

#include <QByteArray>
#include <QJsonObject>

#include <cstdint>
#include <optional>

// One frame of Discord's local IPC, both ways: opcode and payload length as 32-bit little-endian, then
// the payload, compact UTF-8 JSON. Pure functions, any thread.
class DiscordIpcFrame
{
public:
    enum Opcode : uint32_t
    {
        OP_HANDSHAKE = 0,
        OP_FRAME = 1,
        OP_CLOSE = 2,
        OP_PING = 3,
        OP_PONG = 4,
    };
    static constexpr int kHeaderSize = 8;
    static constexpr uint32_t kMaxPayload = 65536;

    struct Header
    {
        uint32_t opcode = 0;
        uint32_t length = 0;
    };

    // Header and payload; empty when the payload is over the limit.
    static QByteArray encode(uint32_t opcode, const QByteArray& payload);
    // The header of the first 8 bytes; nothing when fewer are given or the length is over the limit.
    static std::optional<Header> parseHeader(const QByteArray& bytes);
    // A payload as a JSON object; nothing when it is not one.
    static std::optional<QJsonObject> parsePayload(const QByteArray& payload);
    // Whether a reply frame (opcode 1) is a good answer: a non-empty object whose "evt" is not "ERROR".
    static bool isGoodAnswer(const QByteArray& payload);
};
