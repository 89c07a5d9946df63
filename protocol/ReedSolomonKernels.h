// Internal to the erasure codec: the field tables and one set of byte kernels per variant.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rs {

struct FieldTables
{
    uint8_t exp[512]; // powers of 2 over two periods, so log a + log b indexes it without reduction
    uint8_t log[256];
    uint8_t inverse[256]; // inverse[0] is 0
    uint8_t multiply[256][256];
};

// Built once per process on first use.
const FieldTables& fieldTables();

// Bytes of one prepared coefficient for each method.
constexpr size_t kNibbleTableBytes = 32; // products of the low nibble values, then of the high ones
constexpr size_t kAffineBytes = 8;       // the 8x8 bit matrix of "multiply by c" for GF2P8AFFINEQB

void prepareNibbleTables(uint8_t c, uint8_t* out);
void prepareAffine(uint8_t c, uint8_t* out);

// outputs[o] = sum over s of coefficients[o * sourceCount + s] * sources[s] (or ^= that sum when
// accumulate). prepared holds each coefficient's representation at the same index, preparedBytes
// apiece. Outputs must not overlap sources, except that one output may be its own single source.
using DotProductKernel = void (*)(uint8_t* const* outputs, int outputCount, const uint8_t* const* sources,
                                  int sourceCount, const uint8_t* coefficients, const uint8_t* prepared,
                                  size_t length, bool accumulate);

struct KernelSet
{
    DotProductKernel dotProduct;
    size_t preparedBytes; // 0 for the table variant, which reads the coefficients themselves
    void (*prepare)(uint8_t c, uint8_t* out);
    size_t alignment;
};

// The kernels of a variant, or nullptr when it was not built for this architecture.
const KernelSet* kernelSetFor(int variant);

// Byte-at-a-time reference used for tails and by the table variant.
void dotProductBytes(uint8_t* const* outputs, int outputCount, const uint8_t* const* sources, int sourceCount,
                     const uint8_t* coefficients, size_t begin, size_t end, bool accumulate);

} // namespace rs
