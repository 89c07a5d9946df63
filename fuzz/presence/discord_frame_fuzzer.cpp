// A frame from the Discord IPC socket: header, then the payload it names.

#include <service/DiscordIpcFrame.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const std::optional<DiscordIpcFrame::Header> header = DiscordIpcFrame::parseHeader(bytes);
    if (!header.has_value()) {
        return 0;
    }
    if (header->length > DiscordIpcFrame::kMaxPayload || bytes.size() < DiscordIpcFrame::kHeaderSize) {
        __builtin_trap(); // a header is only ever read from 8 bytes, with a length within the limit
    }
    const QByteArray payload = bytes.mid(DiscordIpcFrame::kHeaderSize, header->length);
    (void)DiscordIpcFrame::isGoodAnswer(payload);
    const QByteArray again = DiscordIpcFrame::encode(header->opcode, payload);
    if (DiscordIpcFrame::parseHeader(again)->length != static_cast<uint32_t>(payload.size())) {
        __builtin_trap(); // what is written reads back the same
    }
    return 0;
}
