// Replies on the TCP control connection as a host sends them, cut into the pieces a socket may give:
// the first byte seeds the piece sizes, the rest is the stream. The reader must take no byte beyond
// its reply and keep exactly the payload the header announced.
#include <protocol/HostRepliesInternal.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    uint32_t pieces = data[0] * 2654435761u + 1;
    const uint8_t* stream = data + 1;
    const size_t streamLength = size - 1;

    TcpControlReply reply;
    size_t taken = 0;
    while (!reply.complete() && taken < streamLength) {
        pieces = pieces * 1103515245u + 12345u;
        size_t piece = 1 + (pieces >> 16) % 300;
        piece = piece < streamLength - taken ? piece : streamLength - taken;
        // As recv(): never more than the reader asks for.
        if (piece > reply.missing()) {
            piece = reply.missing();
        }
        memcpy(reply.next(), stream + taken, piece);
        reply.received(piece);
        taken += piece;
    }
    if (!reply.complete()) {
        // A connection that closed early: the reply is simply not whole.
        return 0;
    }
    const size_t announced = streamLength >= 4 ? (size_t)(stream[2] | (stream[3] << 8)) : 0;
    if (taken != 4 + announced || reply.payload().size() != announced ||
        reply.type() != (uint16_t)(stream[0] | (stream[1] << 8)) ||
        (announced > 0 && memcmp(reply.payload().data(), stream + 4, announced) != 0)) {
        __builtin_trap();
    }
    return 0;
}
