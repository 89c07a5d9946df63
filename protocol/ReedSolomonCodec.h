// The erasure codec under the video and audio FEC: a systematic Reed-Solomon code over GF(2^8)
// (polynomial 0x11D, generator 2) with the Cauchy parity matrix P[i][j] = 1 / ((ps + j) XOR i). The
// client only decodes: it rebuilds missing data shards from any equal number of parity shards. The
// byte kernels are chosen per codec from the processor's features (or forced, for tests and
// benchmarks).
//
// Threads: a codec is used by one thread at a time; the process-wide tables and the forced variant
// may be touched from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Kernel variants, in the order they are preferred.
enum ReedSolomonVariant
{
    RS_VARIANT_AUTO = 0,
    RS_VARIANT_AVX512_GFNI = 1,
    RS_VARIANT_AVX512 = 2,
    RS_VARIANT_AVX2_GFNI = 3,
    RS_VARIANT_AVX2 = 4,
    RS_VARIANT_SSSE3_GFNI = 5,
    RS_VARIANT_SSSE3 = 6,
    RS_VARIANT_PORTABLE = 7,
    RS_VARIANT_COUNT = 8,
};

struct ReedSolomonCodec;

// None for counts outside 1..255 each or a total above 256 (the Cauchy construction needs ds + ps
// distinct field elements), or when memory runs out.
ReedSolomonCodec* createCodec(int dataShards, int parityShards);
// As createCodec with the given variant; none when this processor (or its operating system) cannot
// run it.
ReedSolomonCodec* createCodecWithVariant(int dataShards, int parityShards, int variant);
void destroyCodec(ReedSolomonCodec* codec);

// A codec built in memory the caller owns (and frees; never destroyCodec), so that a stream can keep a
// few blocks and build every block shape it meets in them without allocating. The storage must hold
// codecStorageBytes and be aligned to kCodecStorageAlignment; codecStorageBytes is 0 where createCodec
// would fail for the counts, createCodecInStorage none.
constexpr size_t kCodecStorageAlignment = 64;
size_t codecStorageBytes(int dataShards, int parityShards);
ReedSolomonCodec* createCodecInStorage(void* storage, size_t bytes, int dataShards, int parityShards);

// shards: ds data buffers then ps parity buffers, blockSize bytes each; marks[i] != 0 means shard i is
// missing. On success (0) every missing data buffer holds its rebuilt bytes; missing parity is not
// rebuilt and present shards are not changed. -1 for bad arguments or too few shards, leaving every
// buffer as it was. Allocates nothing.
int decodeShards(ReedSolomonCodec* codec, uint8_t* const* shards, const uint8_t* marks, int shardCount,
                 int blockSize);

// The ps x ds parity matrix, row-major; callers may overwrite it to match another encoder.
uint8_t* codecParityMatrix(ReedSolomonCodec* codec);
int codecDataShards(const ReedSolomonCodec* codec);
int codecParityShards(const ReedSolomonCodec* codec);
int codecVariant(const ReedSolomonCodec* codec);

// Processor support, names and forcing.
bool reedSolomonVariantSupported(int variant);
// The variant createCodec picks without forcing.
int reedSolomonPreferredVariant();
const char* reedSolomonVariantName(int variant);
// Makes createCodec use this variant (RS_VARIANT_AUTO restores the choice by features). -1 when the
// variant is not supported here.
int forceReedSolomonVariant(int variant);

// Field arithmetic.
uint8_t gfMultiply(uint8_t a, uint8_t b);
uint8_t gfInverse(uint8_t a);

// The variant's kernels on one buffer, for tests and benchmarks: dst ^= c * src, dst = c * src and
// buffer = c * buffer. Nothing happens for an unsupported variant.
void reedSolomonMultiplyAccumulate(int variant, uint8_t* dst, const uint8_t* src, uint8_t c, size_t length);
void reedSolomonMultiplyInto(int variant, uint8_t* dst, const uint8_t* src, uint8_t c, size_t length);
void reedSolomonMultiplyInPlace(int variant, uint8_t* buffer, uint8_t c, size_t length);
