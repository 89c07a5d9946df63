// The input stream's hooks for the connection stages (starting/stopping thread only), and the text
// splitter the sender uses (a pure function; any thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Stage 7.
void prepareInputStream();
// Stage 11: 0 or an error.
int openInputStream();
// Stop of stage 11.
void closeInputStream();
// Clean-up of stage 7.
void destroyInputStream();

// One piece of UTF-8 text: bytes [offset, offset + length) of the text.
struct Utf8Piece
{
    size_t offset;
    size_t length;
};

// Cuts text into pieces of whole code points: one code point per piece when onePerPiece, else as many
// as fit in maxPieceBytes (at least 4). Never reads past length. A byte that cannot start a code point,
// or a code point cut off by the end of the text, ends the text after one log line: the pieces before
// it are kept and false is returned.
bool splitUtf8Text(const uint8_t* text, size_t length, size_t maxPieceBytes, bool onePerPiece,
                   std::vector<Utf8Piece>* pieces);
