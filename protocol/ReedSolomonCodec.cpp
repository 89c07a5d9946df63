// The erasure codec: field tables, codec records, the variant choice and the decoder.
//
// Decoding solves the small system first and touches the shard bytes once: with E the missing data
// shards, R the parity rows used and K the present data shards, the missing data is
// x_E = M^-1 * (p_R - P[R][K] * x_K) where M = P[R][E]. M^-1 and M^-1 * P[R][K] are n x n and n x k
// byte matrices (n <= ps), so all of the per-byte work is one dot product of the ds surviving shards
// into the n missing ones, with the partial sums held in vector registers. The result equals
// eliminating on the buffers themselves; it costs n * ds vector multiply-adds instead of about
// n * (ds + n) read-modify-write passes.
//
// While the parity rows used are still the codec's own Cauchy rows, the coefficients have a closed
// form and cost O(n * ds) field operations instead of an O(n^3) inversion and an O(n^2 * ds) product:
// with x_j the parity row indices, y_i = ps + e_i the missing columns and z = ps + k a present one,
//   (M^-1)[i][j]        = A_j * B_i / (x_j + y_i)
//   (M^-1 P[R][K])[i][k] = C_k * B_i / (z + y_i)
//   A_j = prod_l (x_j + y_l) / prod_{l != j} (x_j + x_l)
//   B_i = prod_l (y_i + x_l) / prod_{l != i} (y_i + y_l)
//   C_k = prod_l (z + y_l) / prod_l (z + x_l)
// (in characteristic 2 the subtraction of the known data is the same addition). Every factor is a sum
// of distinct field elements, so none is zero and the products are sums of logarithms. A caller that
// replaced the matrix (the audio stream does) gets the general inversion.
#include "ReedSolomonCodec.h"

#include "ReedSolomonKernels.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace rs {

const KernelSet* vectorKernelSet(int variant);

namespace {

FieldTables s_tables;

void buildTables()
{
    FieldTables& t = s_tables;
    unsigned value = 1;
    for (int i = 0; i < 255; i++) {
        t.exp[i] = (uint8_t)value;
        t.exp[i + 255] = (uint8_t)value;
        t.log[value] = (uint8_t)i;
        value <<= 1;
        if (value & 0x100) {
            value ^= 0x11D;
        }
    }
    // Two entries past both periods keep log a + log b (at most 508) inside the table.
    t.exp[510] = t.exp[0];
    t.exp[511] = t.exp[1];
    t.log[0] = 0;
    t.inverse[0] = 0;
    for (int a = 1; a < 256; a++) {
        t.inverse[a] = t.exp[255 - t.log[a]];
    }
    for (int a = 0; a < 256; a++) {
        for (int b = 0; b < 256; b++) {
            t.multiply[a][b] = (a == 0 || b == 0) ? 0 : t.exp[t.log[a] + t.log[b]];
        }
    }
    for (int c = 0; c < 256; c++) {
        for (int i = 0; i < 16; i++) {
            t.nibbleTables[c][i] = t.multiply[c][i];
            t.nibbleTables[c][16 + i] = t.multiply[c][i << 4];
        }
        // Row i of the bit matrix (in byte 7 - i) selects the input bits whose products by c carry bit i.
        for (int i = 0; i < 8; i++) {
            uint8_t row = 0;
            for (int j = 0; j < 8; j++) {
                if ((t.multiply[c][1 << j] >> i) & 1) {
                    row |= (uint8_t)(1 << j);
                }
            }
            t.affineMatrices[c][7 - i] = row;
        }
    }
}

void tableDotProduct(uint8_t* const* outputs, int outputCount, const uint8_t* const* sources, int sourceCount,
                     const uint8_t* coefficients, size_t length, bool accumulate)
{
    dotProductBytes(outputs, outputCount, sources, sourceCount, coefficients, 0, length, accumulate);
}

const KernelSet kTableKernels = {tableDotProduct, 8};

struct CpuFeatures
{
    bool ssse3 = false;
    bool gfni = false;
    bool avx2 = false;
    bool avx512f = false;
    bool avx512bw = false;
    // The operating system saves the YMM (and for AVX-512 the ZMM and mask) state across switches.
    bool osYmm = false;
    bool osZmm = false;
};

#if defined(__x86_64__) || defined(__i386__)
uint64_t readXcr0()
{
    uint32_t low;
    uint32_t high;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return ((uint64_t)high << 32) | low;
}

CpuFeatures detectFeatures()
{
    CpuFeatures f;
    unsigned a;
    unsigned b;
    unsigned c;
    unsigned d;
    if (__get_cpuid(0, &a, &b, &c, &d) == 0) {
        return f;
    }
    unsigned maxLeaf = a;
    __cpuid(1, a, b, c, d);
    f.ssse3 = (c & (1u << 9)) != 0;
    bool osxsave = (c & (1u << 27)) != 0;
    bool avx = (c & (1u << 28)) != 0;
    if (maxLeaf >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        f.avx2 = (b & (1u << 5)) != 0 && avx;
        f.avx512f = (b & (1u << 16)) != 0;
        f.avx512bw = (b & (1u << 30)) != 0;
        f.gfni = (c & (1u << 8)) != 0;
    }
    if (osxsave) {
        uint64_t xcr0 = readXcr0();
        f.osYmm = (xcr0 & 0x6) == 0x6;
        f.osZmm = (xcr0 & 0xE6) == 0xE6;
    }
    return f;
}
#else
CpuFeatures detectFeatures()
{
    return CpuFeatures();
}
#endif

const CpuFeatures& cpuFeatures()
{
    static const CpuFeatures features = detectFeatures();
    return features;
}

std::atomic<int> s_forcedVariant{RS_VARIANT_AUTO};

} // namespace

const FieldTables& fieldTables()
{
    // A function-local static: after the first call its guard is one load and a branch, where
    // call_once would call into the threading library on every decode.
    static const bool built = (buildTables(), true);
    (void)built;
    return s_tables;
}

void dotProductBytes(uint8_t* const* outputs, int outputCount, const uint8_t* const* sources, int sourceCount,
                     const uint8_t* coefficients, size_t begin, size_t end, bool accumulate)
{
    const FieldTables& t = fieldTables();
    for (int o = 0; o < outputCount; o++) {
        uint8_t* out = outputs[o];
        const uint8_t* row = coefficients + (size_t)o * sourceCount;
        for (size_t i = begin; i < end; i++) {
            uint8_t sum = accumulate ? out[i] : 0;
            for (int s = 0; s < sourceCount; s++) {
                sum ^= t.multiply[row[s]][sources[s][i]];
            }
            out[i] = sum;
        }
    }
}

const KernelSet* kernelSetFor(int variant)
{
    if (variant == RS_VARIANT_PORTABLE) {
        return &kTableKernels;
    }
    return vectorKernelSet(variant);
}

} // namespace rs

using rs::fieldTables;
using rs::KernelSet;

struct ReedSolomonCodec
{
    int dataShards;
    int parityShards;
    int totalShards;
    int variant;
    const KernelSet* kernels;
    // Everything below points into the same allocation.
    uint8_t* parity;       // ps x ds
    uint8_t* cauchy;       // ps x ds: the Cauchy rows as built, to tell whether parity still holds them
    uint8_t* system;       // m x m, m = min(ds, ps)
    uint8_t* inverse;      // m x m
    uint8_t* coefficients; // m x ds
    uint8_t* knownParity;  // m x ds: the parity rows used, restricted to the present data shards
    const uint8_t** sources;
    uint8_t** outputs;
    int* missing;
    int* parityRows;
    int* present;
    // The closed form's field elements and logarithms (see cauchyCoefficients).
    uint8_t* rowPoints;     // m
    uint8_t* missingPoints; // m
    uint8_t* presentPoints; // ds
    int* logRows;           // m
    int* logPresent;        // ds
};

namespace {

size_t roundUp(size_t value, size_t alignment)
{
    return (value + alignment - 1) / alignment * alignment;
}

// In-place Gauss-Jordan on an n x n matrix; false when it is singular. A Cauchy matrix never is, but
// callers may replace the parity matrix (the audio stream does), so a zero pivot swaps rows.
bool invertMatrix(uint8_t* matrix, uint8_t* inverse, int n)
{
    const rs::FieldTables& t = fieldTables();
    memset(inverse, 0, (size_t)n * n);
    for (int i = 0; i < n; i++) {
        inverse[i * n + i] = 1;
    }
    for (int col = 0; col < n; col++) {
        int pivot = col;
        while (pivot < n && matrix[pivot * n + col] == 0) {
            pivot++;
        }
        if (pivot == n) {
            return false;
        }
        if (pivot != col) {
            for (int j = 0; j < n; j++) {
                uint8_t a = matrix[col * n + j];
                matrix[col * n + j] = matrix[pivot * n + j];
                matrix[pivot * n + j] = a;
                uint8_t b = inverse[col * n + j];
                inverse[col * n + j] = inverse[pivot * n + j];
                inverse[pivot * n + j] = b;
            }
        }
        uint8_t scale = t.inverse[matrix[col * n + col]];
        if (scale != 1) {
            for (int j = 0; j < n; j++) {
                matrix[col * n + j] = t.multiply[scale][matrix[col * n + j]];
                inverse[col * n + j] = t.multiply[scale][inverse[col * n + j]];
            }
        }
        for (int row = 0; row < n; row++) {
            uint8_t factor = matrix[row * n + col];
            if (row == col || factor == 0) {
                continue;
            }
            const uint8_t* factorRow = t.multiply[factor];
            for (int j = 0; j < n; j++) {
                matrix[row * n + j] ^= factorRow[matrix[col * n + j]];
                inverse[row * n + j] ^= factorRow[inverse[col * n + j]];
            }
        }
    }
    return true;
}

} // namespace

bool reedSolomonVariantSupported(int variant)
{
    const auto& f = rs::cpuFeatures();
    switch (variant) {
    case RS_VARIANT_AVX512_GFNI:
        // The 512-bit forms of the byte instructions (shuffles, GFNI) are AVX-512BW encodings.
        return f.avx512f && f.avx512bw && f.gfni && f.osZmm && rs::kernelSetFor(variant) != nullptr;
    case RS_VARIANT_AVX512:
        return f.avx512f && f.avx512bw && f.osZmm && rs::kernelSetFor(variant) != nullptr;
    case RS_VARIANT_AVX2_GFNI:
        return f.avx2 && f.gfni && f.osYmm && rs::kernelSetFor(variant) != nullptr;
    case RS_VARIANT_AVX2:
        return f.avx2 && f.osYmm && rs::kernelSetFor(variant) != nullptr;
    case RS_VARIANT_SSSE3_GFNI:
        return f.ssse3 && f.gfni && rs::kernelSetFor(variant) != nullptr;
    case RS_VARIANT_SSSE3:
        return f.ssse3 && rs::kernelSetFor(variant) != nullptr;
    case RS_VARIANT_PORTABLE:
        return true;
    default:
        return false;
    }
}

int reedSolomonPreferredVariant()
{
    for (int variant = RS_VARIANT_AVX512_GFNI; variant < RS_VARIANT_PORTABLE; variant++) {
        if (reedSolomonVariantSupported(variant)) {
            return variant;
        }
    }
    return RS_VARIANT_PORTABLE;
}

const char* reedSolomonVariantName(int variant)
{
    static const char* const names[RS_VARIANT_COUNT] = {"auto", "avx512-gfni", "avx512", "avx2-gfni",
                                                        "avx2", "ssse3-gfni",  "ssse3",  "portable"};
    return variant >= 0 && variant < RS_VARIANT_COUNT ? names[variant] : "unknown";
}

int forceReedSolomonVariant(int variant)
{
    if (variant != RS_VARIANT_AUTO && !reedSolomonVariantSupported(variant)) {
        return -1;
    }
    rs::s_forcedVariant.store(variant);
    return 0;
}

namespace {

// Where each part of a codec goes in its block; size 0 for counts or a variant that cannot be built.
struct CodecLayout
{
    int variant = 0;
    const KernelSet* kernels = nullptr;
    size_t alignment = 0;
    size_t parityOffset = 0;
    size_t cauchyOffset = 0;
    size_t systemOffset = 0;
    size_t inverseOffset = 0;
    size_t coefficientsOffset = 0;
    size_t knownParityOffset = 0;
    size_t sourcesOffset = 0;
    size_t outputsOffset = 0;
    size_t missingOffset = 0;
    size_t size = 0;
};

CodecLayout codecLayout(int dataShards, int parityShards, int variant)
{
    CodecLayout layout;
    if (dataShards < 1 || dataShards > 255 || parityShards < 1 || parityShards > 255 ||
        dataShards + parityShards > 256) {
        return layout;
    }
    if (variant == RS_VARIANT_AUTO) {
        variant = reedSolomonPreferredVariant();
    }
    if (!reedSolomonVariantSupported(variant)) {
        return layout;
    }
    const KernelSet* kernels = rs::kernelSetFor(variant);
    size_t ds = (size_t)dataShards;
    size_t ps = (size_t)parityShards;
    size_t m = ds < ps ? ds : ps;
    size_t alignment = kernels->alignment < alignof(void*) ? alignof(void*) : kernels->alignment;
    size_t offset = roundUp(sizeof(ReedSolomonCodec), alignment);
    size_t parityOffset = offset;
    offset = roundUp(offset + ps * ds, alignment);
    size_t cauchyOffset = offset;
    offset = roundUp(offset + ps * ds, alignment);
    size_t systemOffset = offset;
    offset = roundUp(offset + m * m, alignment);
    size_t inverseOffset = offset;
    offset = roundUp(offset + m * m, alignment);
    size_t coefficientsOffset = offset;
    offset = roundUp(offset + m * ds, alignment);
    size_t knownParityOffset = offset;
    offset = roundUp(offset + m * ds, alignment);
    size_t sourcesOffset = offset;
    offset = roundUp(offset + ds * sizeof(uint8_t*), alignment);
    size_t outputsOffset = offset;
    offset = roundUp(offset + m * sizeof(uint8_t*), alignment);
    size_t missingOffset = offset;
    offset = roundUp(offset + (m + m + ds + m + ds) * sizeof(int) + m + m + ds, alignment);

    layout.variant = variant;
    layout.kernels = kernels;
    layout.alignment = alignment;
    layout.parityOffset = parityOffset;
    layout.cauchyOffset = cauchyOffset;
    layout.systemOffset = systemOffset;
    layout.inverseOffset = inverseOffset;
    layout.coefficientsOffset = coefficientsOffset;
    layout.knownParityOffset = knownParityOffset;
    layout.sourcesOffset = sourcesOffset;
    layout.outputsOffset = outputsOffset;
    layout.missingOffset = missingOffset;
    layout.size = offset;
    return layout;
}

ReedSolomonCodec* buildCodec(uint8_t* block, const CodecLayout& layout, int dataShards, int parityShards)
{
    const rs::FieldTables& t = fieldTables();
    size_t ds = (size_t)dataShards;
    size_t ps = (size_t)parityShards;
    size_t m = ds < ps ? ds : ps;
    memset(block, 0, layout.size);
    ReedSolomonCodec* codec = (ReedSolomonCodec*)block;
    codec->dataShards = dataShards;
    codec->parityShards = parityShards;
    codec->totalShards = dataShards + parityShards;
    codec->variant = layout.variant;
    codec->kernels = layout.kernels;
    codec->parity = block + layout.parityOffset;
    codec->cauchy = block + layout.cauchyOffset;
    codec->system = block + layout.systemOffset;
    codec->inverse = block + layout.inverseOffset;
    codec->coefficients = block + layout.coefficientsOffset;
    codec->knownParity = block + layout.knownParityOffset;
    codec->sources = (const uint8_t**)(block + layout.sourcesOffset);
    codec->outputs = (uint8_t**)(block + layout.outputsOffset);
    codec->missing = (int*)(block + layout.missingOffset);
    codec->parityRows = codec->missing + m;
    codec->present = codec->parityRows + m;
    codec->logRows = codec->present + ds;
    codec->logPresent = codec->logRows + m;
    codec->rowPoints = (uint8_t*)(codec->logPresent + ds);
    codec->missingPoints = codec->rowPoints + m;
    codec->presentPoints = codec->missingPoints + m;

    // Cauchy matrix with x_i = i and y_j = ps + j.
    for (size_t i = 0; i < ps; i++) {
        for (size_t j = 0; j < ds; j++) {
            codec->parity[i * ds + j] = t.inverse[(uint8_t)((ps + j) ^ i)];
        }
    }
    memcpy(codec->cauchy, codec->parity, ps * ds);
    return codec;
}

} // namespace

ReedSolomonCodec* createCodecWithVariant(int dataShards, int parityShards, int variant)
{
    const CodecLayout layout = codecLayout(dataShards, parityShards, variant);
    if (layout.size == 0) {
        return nullptr;
    }
    uint8_t* block = (uint8_t*)aligned_alloc(layout.alignment, layout.size);
    if (block == nullptr) {
        return nullptr;
    }
    return buildCodec(block, layout, dataShards, parityShards);
}

size_t codecStorageBytes(int dataShards, int parityShards)
{
    const CodecLayout layout = codecLayout(dataShards, parityShards, rs::s_forcedVariant.load());
    return layout.alignment <= kCodecStorageAlignment ? layout.size : 0;
}

ReedSolomonCodec* createCodecInStorage(void* storage, size_t bytes, int dataShards, int parityShards)
{
    const CodecLayout layout = codecLayout(dataShards, parityShards, rs::s_forcedVariant.load());
    if (layout.size == 0 || layout.size > bytes || layout.alignment > kCodecStorageAlignment ||
        ((uintptr_t)storage % layout.alignment) != 0) {
        return nullptr;
    }
    return buildCodec((uint8_t*)storage, layout, dataShards, parityShards);
}

ReedSolomonCodec* createCodec(int dataShards, int parityShards)
{
    return createCodecWithVariant(dataShards, parityShards, rs::s_forcedVariant.load());
}

void destroyCodec(ReedSolomonCodec* codec)
{
    free(codec);
}

uint8_t* codecParityMatrix(ReedSolomonCodec* codec)
{
    return codec->parity;
}

int codecDataShards(const ReedSolomonCodec* codec)
{
    return codec->dataShards;
}

int codecParityShards(const ReedSolomonCodec* codec)
{
    return codec->parityShards;
}

int codecVariant(const ReedSolomonCodec* codec)
{
    return codec->variant;
}

namespace {

bool parityRowsAreCauchy(const ReedSolomonCodec* codec, int n)
{
    const size_t ds = (size_t)codec->dataShards;
    for (int j = 0; j < n; j++) {
        const size_t offset = (size_t)codec->parityRows[j] * ds;
        if (memcmp(codec->parity + offset, codec->cauchy + offset, ds) != 0) {
            return false;
        }
    }
    return true;
}

// A sum of logarithms reduced into one period, 0..254.
inline int reduceLog(int logSum)
{
    int reduced = logSum % 255;
    return reduced < 0 ? reduced + 255 : reduced;
}

// c * d / e from log c, log d (each 0..254) and e != 0: the exponent table spans two periods, so
// log c + log d takes one conditional subtraction and adding 255 - log e stays inside it.
inline uint8_t productOverElement(const uint8_t* __restrict exp, const uint8_t* __restrict log, int logC,
                                  int logD, uint8_t e)
{
    int sum = logC + logD;
    sum -= sum >= 255 ? 255 : 0;
    return exp[sum + 255 - log[e]];
}

// The coefficient rows by the closed form of the Cauchy system (see the top of this file). Field
// elements: x_j = parity row index, y_i = ps + missing index, z = ps + present index. The loops keep
// everything in locals: byte stores would otherwise make the compiler reload each input per entry.
// The loops are table lookups; vectorized for the baseline instruction set they become gathers
// emulated through the stack, three times slower than the scalar loops.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-tree-vectorize")))
#endif
void cauchyCoefficients(ReedSolomonCodec* codec, int n, int presentCount)
{
    const rs::FieldTables& t = fieldTables();
    const uint8_t* __restrict exp = t.exp;
    const uint8_t* __restrict log = t.log;
    const size_t ds = (size_t)codec->dataShards;
    const uint8_t* __restrict x = codec->rowPoints;
    const uint8_t* __restrict y = codec->missingPoints;
    const uint8_t* __restrict z = codec->presentPoints;
    int* __restrict logRows = codec->logRows;
    int* __restrict logPresent = codec->logPresent;
    uint8_t* __restrict coefficients = codec->coefficients;
    for (int j = 0; j < n; j++) {
        const uint8_t xj = x[j];
        int sum = 0;
        for (int l = 0; l < n; l++) {
            sum += log[xj ^ y[l]];
            sum -= l != j ? log[xj ^ x[l]] : 0;
        }
        logRows[j] = reduceLog(sum);
    }
    for (int q = 0; q < presentCount; q++) {
        const uint8_t zq = z[q];
        int sum = 0;
        for (int l = 0; l < n; l++) {
            sum += log[zq ^ y[l]] - log[zq ^ x[l]];
        }
        logPresent[q] = reduceLog(sum);
    }
    for (int i = 0; i < n; i++) {
        const uint8_t yi = y[i];
        int sum = 0;
        for (int l = 0; l < n; l++) {
            sum += log[yi ^ x[l]];
            sum -= l != i ? log[yi ^ y[l]] : 0;
        }
        const int logMissing = reduceLog(sum);
        uint8_t* __restrict row = coefficients + (size_t)i * ds;
        for (int j = 0; j < n; j++) {
            row[j] = productOverElement(exp, log, logRows[j], logMissing, (uint8_t)(x[j] ^ yi));
        }
        uint8_t* __restrict known = row + n;
        for (int q = 0; q < presentCount; q++) {
            known[q] = productOverElement(exp, log, logPresent[q], logMissing, (uint8_t)(z[q] ^ yi));
        }
    }
}

// The coefficient rows for any invertible parity rows: M inverted, then M^-1 P[R][K] by the kernel.
bool generalCoefficients(ReedSolomonCodec* codec, int n, int presentCount)
{
    const int ds = codec->dataShards;
    for (int j = 0; j < n; j++) {
        const uint8_t* row = codec->parity + (size_t)codec->parityRows[j] * ds;
        for (int i = 0; i < n; i++) {
            codec->system[j * n + i] = row[codec->missing[i]];
        }
    }
    if (!invertMatrix(codec->system, codec->inverse, n)) {
        return false;
    }

    // Sources: the parity shards used, then the present data shards. The coefficients of the present
    // data are M^-1 times the parity rows restricted to them: an n x n by n x k product, which the
    // kernel computes on the matrix rows as it would on shard bytes.
    const KernelSet* kernels = codec->kernels;
    const int known = ds - n;
    for (int j = 0; j < n; j++) {
        const uint8_t* row = codec->parity + (size_t)codec->parityRows[j] * ds;
        uint8_t* packed = codec->knownParity + (size_t)j * ds;
        for (int q = 0; q < presentCount; q++) {
            packed[q] = row[codec->present[q]];
        }
        codec->sources[j] = packed;
    }
    for (int i = 0; i < n; i++) {
        uint8_t* coefficientRow = codec->coefficients + (size_t)i * ds;
        memcpy(coefficientRow, codec->inverse + (size_t)i * n, (size_t)n);
        codec->outputs[i] = coefficientRow + n;
    }
    if (known > 0) {
        kernels->dotProduct(codec->outputs, n, codec->sources, n, codec->inverse, (size_t)known, false);
    }
    return true;
}

} // namespace

int decodeShards(ReedSolomonCodec* codec, uint8_t* const* shards, const uint8_t* marks, int shardCount,
                 int blockSize)
{
    if (codec == nullptr || shards == nullptr || marks == nullptr || shardCount < codec->totalShards ||
        blockSize <= 0) {
        return -1;
    }
    const int ds = codec->dataShards;
    int missingCount = 0;
    int presentCount = 0;
    for (int i = 0; i < ds; i++) {
        if (marks[i] != 0) {
            // At most min(ds, ps) entries fit; more missing than parity shards cannot be rebuilt.
            if (missingCount == codec->parityShards) {
                return -1;
            }
            codec->missing[missingCount++] = i;
        } else {
            codec->present[presentCount++] = i;
        }
    }
    if (missingCount == 0) {
        return 0;
    }
    int rowsFound = 0;
    for (int i = 0; i < codec->parityShards && rowsFound < missingCount; i++) {
        if (marks[ds + i] == 0) {
            codec->parityRows[rowsFound++] = i;
        }
    }
    if (rowsFound < missingCount) {
        return -1;
    }
    const int n = missingCount;
    if (n == 1) {
        // One lost shard, the commonest case, for any matrix: M^-1 is the inverse of one entry and the
        // present data's coefficients are the row scaled by it.
        const rs::FieldTables& t = fieldTables();
        const uint8_t* row = codec->parity + (size_t)codec->parityRows[0] * ds;
        const uint8_t inverse = t.inverse[row[codec->missing[0]]];
        if (inverse == 0) {
            return -1;
        }
        const uint8_t* scale = t.multiply[inverse];
        codec->coefficients[0] = inverse;
        for (int q = 0; q < presentCount; q++) {
            codec->coefficients[1 + q] = scale[row[codec->present[q]]];
        }
    } else if (n == 2) {
        // Two lost shards, for any matrix: the 2 x 2 inverse is the adjugate over the determinant
        // (no signs in characteristic 2), and each present shard's pair of coefficients is that
        // inverse times its column of the two rows.
        const rs::FieldTables& t = fieldTables();
        const uint8_t* row0 = codec->parity + (size_t)codec->parityRows[0] * ds;
        const uint8_t* row1 = codec->parity + (size_t)codec->parityRows[1] * ds;
        const uint8_t a = row0[codec->missing[0]];
        const uint8_t b = row0[codec->missing[1]];
        const uint8_t c = row1[codec->missing[0]];
        const uint8_t d = row1[codec->missing[1]];
        const uint8_t inverseDeterminant = t.inverse[t.multiply[a][d] ^ t.multiply[b][c]];
        if (inverseDeterminant == 0) {
            return -1;
        }
        const uint8_t* scale = t.multiply[inverseDeterminant];
        uint8_t* first = codec->coefficients;
        uint8_t* second = codec->coefficients + ds;
        first[0] = scale[d];
        first[1] = scale[b];
        second[0] = scale[c];
        second[1] = scale[a];
        const uint8_t* m00 = t.multiply[first[0]];
        const uint8_t* m01 = t.multiply[first[1]];
        const uint8_t* m10 = t.multiply[second[0]];
        const uint8_t* m11 = t.multiply[second[1]];
        for (int q = 0; q < presentCount; q++) {
            const int k = codec->present[q];
            first[2 + q] = m00[row0[k]] ^ m01[row1[k]];
            second[2 + q] = m10[row0[k]] ^ m11[row1[k]];
        }
    } else if (parityRowsAreCauchy(codec, n)) {
        const int ps = codec->parityShards;
        for (int j = 0; j < n; j++) {
            codec->rowPoints[j] = (uint8_t)codec->parityRows[j];
            codec->missingPoints[j] = (uint8_t)(ps + codec->missing[j]);
        }
        for (int q = 0; q < presentCount; q++) {
            codec->presentPoints[q] = (uint8_t)(ps + codec->present[q]);
        }
        cauchyCoefficients(codec, n, presentCount);
    } else if (!generalCoefficients(codec, n, presentCount)) {
        return -1;
    }

    // Checked only now: the general coefficients use these arrays for their own product. Nothing has
    // touched a shard yet.
    for (int i = 0; i < n; i++) {
        codec->outputs[i] = shards[codec->missing[i]];
        codec->sources[i] = shards[ds + codec->parityRows[i]];
        if (codec->outputs[i] == nullptr || codec->sources[i] == nullptr) {
            return -1;
        }
    }
    for (int q = 0; q < presentCount; q++) {
        codec->sources[n + q] = shards[codec->present[q]];
        if (codec->sources[n + q] == nullptr) {
            return -1;
        }
    }
    codec->kernels->dotProduct(codec->outputs, n, codec->sources, ds, codec->coefficients, (size_t)blockSize,
                               false);
    return 0;
}

uint8_t gfMultiply(uint8_t a, uint8_t b)
{
    return fieldTables().multiply[a][b];
}

uint8_t gfInverse(uint8_t a)
{
    return fieldTables().inverse[a];
}

namespace {

void runSingle(int variant, uint8_t* dst, const uint8_t* src, uint8_t c, size_t length, bool accumulate)
{
    if (!reedSolomonVariantSupported(variant)) {
        return;
    }
    uint8_t* outputs[1] = {dst};
    const uint8_t* sources[1] = {src};
    rs::kernelSetFor(variant)->dotProduct(outputs, 1, sources, 1, &c, length, accumulate);
}

} // namespace

void reedSolomonMultiplyAccumulate(int variant, uint8_t* dst, const uint8_t* src, uint8_t c, size_t length)
{
    if (c == 0 || !reedSolomonVariantSupported(variant)) {
        return;
    }
    if (c == 1) {
        // A plain XOR; 64 bytes per step, which the compiler keeps in vector registers.
        size_t i = 0;
        for (; i + 64 <= length; i += 64) {
            uint64_t a[8];
            uint64_t b[8];
            memcpy(a, dst + i, sizeof(a));
            memcpy(b, src + i, sizeof(b));
            for (int w = 0; w < 8; w++) {
                a[w] ^= b[w];
            }
            memcpy(dst + i, a, sizeof(a));
        }
        for (; i < length; i++) {
            dst[i] ^= src[i];
        }
        return;
    }
    runSingle(variant, dst, src, c, length, true);
}

void reedSolomonMultiplyInto(int variant, uint8_t* dst, const uint8_t* src, uint8_t c, size_t length)
{
    runSingle(variant, dst, src, c, length, false);
}

void reedSolomonMultiplyInPlace(int variant, uint8_t* buffer, uint8_t c, size_t length)
{
    runSingle(variant, buffer, buffer, c, length, false);
}
