/*
 * Builds and reads the frames of the local IPC and checks reply payloads. encode writes the opcode
 * and then the length, each byte by byte, before the payload. parseHeader reads them back through
 * u32le. Both parseHeader and parsePayload refuse sizes over kMaxPayload, so a bad length never
 * leads to a large read. isGoodAnswer builds on parsePayload.
 */
#include "DiscordIpcFrame.h"

#include <QJsonDocument>

QByteArray DiscordIpcFrame::encode(uint32_t opcode, const QByteArray& payload)
{
    // The size is checked before the uint32_t cast, so an oversize payload cannot be cut down into
    // a wrong length field; the empty result tells the caller to send nothing.
    if (static_cast<quint64>(payload.size()) > kMaxPayload) {
        return {};
    }
    const auto length = static_cast<uint32_t>(payload.size());
    QByteArray frame;
    frame.reserve(kHeaderSize + payload.size());
    // Example: opcode 1 and length 300 (0x12C) give the bytes 01 00 00 00 2C 01 00 00.
    for (uint32_t value : {opcode, length}) {
        for (int shift = 0; shift < 32; shift += 8) {
            frame.append(static_cast<char>((value >> shift) & 0xff));
        }
    }
    frame.append(payload);
    return frame;
}

namespace {

// Reads a little-endian 32-bit value at `offset`, checked against the bytes there are.
std::optional<uint32_t> u32le(const QByteArray& bytes, qsizetype offset)
{
    // Written as size minus offset, so the check cannot overflow for a large offset.
    if (offset < 0 || bytes.size() - offset < 4) {
        return std::nullopt;
    }
    uint32_t value = 0;
    // Walks from the last byte down, so the first byte ends up lowest.
    for (int i = 3; i >= 0; i--) {
        value = (value << 8) | static_cast<uint8_t>(bytes[offset + i]);
    }
    return value;
}

} // namespace

std::optional<DiscordIpcFrame::Header> DiscordIpcFrame::parseHeader(const QByteArray& bytes)
{
    const std::optional<uint32_t> opcode = u32le(bytes, 0);
    const std::optional<uint32_t> length = u32le(bytes, 4);
    // An oversize length is refused here at the header, before any payload bytes are read.
    if (!opcode || !length || *length > kMaxPayload) {
        return std::nullopt;
    }
    return Header{*opcode, *length};
}

std::optional<QJsonObject> DiscordIpcFrame::parsePayload(const QByteArray& payload)
{
    if (static_cast<quint64>(payload.size()) > kMaxPayload) {
        return std::nullopt;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(payload, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return std::nullopt;
    }
    return document.object();
}

bool DiscordIpcFrame::isGoodAnswer(const QByteArray& payload)
{
    const std::optional<QJsonObject> object = parsePayload(payload);
    return object.has_value() && !object->isEmpty() &&
           object->value(QStringLiteral("evt")).toString() != QLatin1String("ERROR");
}
