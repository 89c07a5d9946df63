// Internal to the erasure codec: the field tables and one set of byte kernels per variant.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rs {

// Bytes of one prepared coefficient for each method.
constexpr size_t kNibbleTableBytes = 32; // products of the low nibble values, then of the high ones
constexpr size_t kAffineBytes = 8;       // the 8x8 bit matrix of "multiply by c" for GF2P8AFFINEQB

struct FieldTables
{
    uint8_t exp[512]; // powers of 2 over two periods, so log a + log b indexes it without reduction
    uint8_t log[256];
    uint8_t inverse[256]; // inverse[0] is 0
    uint8_t multiply[256][256];
    // Every coefficient prepared for the vector kernels, so decoding prepares nothing.
    alignas(64) uint8_t nibbleTables[256][kNibbleTableBytes];
    alignas(64) uint8_t affineMatrices[256][kAffineBytes];
};

// Built once per process on first use.
const FieldTables& fieldTables();

// outputs[o] = sum over s of coefficients[o * sourceCount + s] * sources[s] (or ^= that sum when
// accumulate). Outputs must not overlap sources, except that one output may be its own single source.
using DotProductKernel = void (*)(uint8_t* const* outputs, int outputCount, const uint8_t* const* sources,
                                  int sourceCount, const uint8_t* coefficients, size_t length,
                                  bool accumulate);

struct KernelSet
{
    DotProductKernel dotProduct;
    size_t alignment;
};

// The kernels of a variant, or nullptr when it was not built for this architecture.
const KernelSet* kernelSetFor(int variant);

// Byte-at-a-time reference used for tails and by the table variant.
void dotProductBytes(uint8_t* const* outputs, int outputCount, const uint8_t* const* sources, int sourceCount,
                     const uint8_t* coefficients, size_t begin, size_t end, bool accumulate);

} // namespace rs
