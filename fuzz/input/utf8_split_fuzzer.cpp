// Text handed to the input stream, cut into packets. The first byte picks the piece size and whether
// each code point goes alone (GFE hosts); the text sits in a buffer of exactly its size, so any read
// past its end is caught. The pieces must be in order, adjacent, within the text and the size limit,
// and start at code-point boundaries.
#include <protocol/InputStreamInternal.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

size_t codePointLength(uint8_t lead)
{
    return lead < 0x80             ? 1
           : (lead & 0xE0) == 0xC0 ? 2
           : (lead & 0xF0) == 0xE0 ? 3
           : (lead & 0xF8) == 0xF0 ? 4
                                   : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const size_t maxPiece = 4 + data[0] % 61;
    const bool onePerPiece = (data[0] & 0x80) != 0;
    std::vector<uint8_t> text(data + 1, data + size);
    std::vector<Utf8Piece> pieces;
    bool whole = splitUtf8Text(text.data(), text.size(), maxPiece, onePerPiece, &pieces);

    size_t next = 0;
    for (const Utf8Piece& piece : pieces) {
        if (piece.offset != next || piece.length == 0 || piece.length > maxPiece ||
            piece.offset + piece.length > text.size()) {
            __builtin_trap();
        }
        size_t codePoints = 0;
        for (size_t at = piece.offset; at < piece.offset + piece.length; codePoints++) {
            size_t length = codePointLength(text[at]);
            if (length == 0 || at + length > piece.offset + piece.length) {
                __builtin_trap();
            }
            at += length;
        }
        if (onePerPiece && codePoints != 1) {
            __builtin_trap();
        }
        next = piece.offset + piece.length;
    }
    if (whole && next != text.size()) {
        __builtin_trap();
    }
    return 0;
}
