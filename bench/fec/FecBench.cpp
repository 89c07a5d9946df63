// Erasure decoding throughput of every kernel variant against Intel ISA-L's function of the same tier,
// on the same Cauchy matrix and the same lost shards, at the block shapes the video stream uses (about
// 1400-byte shards).
//
// For each shape and loss count three figures are taken per tier:
//   isal-<tier>   ISA-L's per-tier encode function (ec_encode_data_sse, _avx2, _avx512, _base) doing the
//                 data pass of its decode: the decode matrix (rows of the inverted survivor matrix for
//                 the lost shards) times the surviving shards, tables prepared once outside the loop;
//   <variant>-pass our variant's kernel doing that same data pass on the same matrix and shards;
//   <variant>     our whole decodeShards, including all of its matrix work, with the variant forced.
// ISA-L's dispatched decode with its matrix work (isal-full) runs too, as a reference for the last.
// After the runs a table pairs each of our variants with ISA-L's function of its tier and gives the
// ratios ours / ISA-L (below 1 means faster than ISA-L). ISA-L 2.30 exports no GFNI function, so the
// GFNI variants are paired with ISA-L's nibble-table function of the same vector width.
//
// Build in a release tree (-DCMAKE_BUILD_TYPE=Release) and run: ./bench_fec_decode
// On a busy machine pin it, repeat in random order and keep the fastest repetition:
//   taskset -c 1 ./bench_fec_decode --benchmark_enable_random_interleaving=true --benchmark_repetitions=10

#include <protocol/ReedSolomonCodec.h>
#include <protocol/ReedSolomonKernels.h>

#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

// Exported by libisal but not declared in its 2.30 header.
extern "C" void ec_encode_data_avx512(int len, int k, int rows, unsigned char* gftbls, unsigned char** data,
                                      unsigned char** coding);

namespace {

constexpr int kShardSize = 1408;

// Shards as the stream's packet pool holds them: 64-byte aligned buffers (1408 is a multiple of 64),
// so that every decoder here reads and writes the same alignment.
class ShardSet
{
public:
    explicit ShardSet(int count)
        : m_Count(count), m_Memory(static_cast<uint8_t*>(aligned_alloc(64, (size_t)count * kShardSize)))
    {
        memset(m_Memory, 0, (size_t)count * kShardSize);
    }
    ShardSet(const ShardSet& other) : ShardSet(other.m_Count)
    {
        memcpy(m_Memory, other.m_Memory, (size_t)m_Count * kShardSize);
    }
    ShardSet& operator=(const ShardSet&) = delete;
    ~ShardSet() { free(m_Memory); }

    uint8_t* operator[](size_t i) const { return m_Memory + i * kShardSize; }
    bool same(size_t i, const uint8_t* other) const { return memcmp((*this)[i], other, kShardSize) == 0; }
    bool operator==(const ShardSet& other) const
    {
        return m_Count == other.m_Count &&
               memcmp(m_Memory, other.m_Memory, (size_t)m_Count * kShardSize) == 0;
    }

private:
    int m_Count;
    uint8_t* m_Memory;
};

struct Shape
{
    int ds;
    int ps;
};
const Shape kShapes[] = {{4, 2}, {50, 10}, {200, 40}};

using IsalEncode = void (*)(int, int, int, unsigned char*, unsigned char**, unsigned char**);

// One of ISA-L's per-tier functions, runnable when our variant of the same instruction set is.
struct IsalTier
{
    const char* name;
    IsalEncode encode;
    int needs; // our variant needing the same instruction set
};
const IsalTier kIsalTiers[] = {
    {"isal-avx512", ec_encode_data_avx512, RS_VARIANT_AVX512},
    {"isal-avx2", ec_encode_data_avx2, RS_VARIANT_AVX2},
    {"isal-sse", ec_encode_data_sse, RS_VARIANT_SSSE3},
    {"isal-base", ec_encode_data_base, RS_VARIANT_PORTABLE},
};

// ISA-L's tier for each of our variants (index into kIsalTiers).
int isalTierOf(int variant)
{
    switch (variant) {
    case RS_VARIANT_AVX512_GFNI:
    case RS_VARIANT_AVX512:
        return 0;
    case RS_VARIANT_AVX2_GFNI:
    case RS_VARIANT_AVX2:
        return 1;
    case RS_VARIANT_SSSE3_GFNI:
    case RS_VARIANT_SSSE3:
        return 2;
    default:
        return 3;
    }
}

// A block with parity, the lost data shards spread evenly over it, and ISA-L's decode of it: the first
// ds surviving rows of the encode matrix, inverted, and its rows for the lost shards.
struct Block
{
    int ds;
    int ps;
    int lost;
    ShardSet shards;
    std::vector<uint8_t> marks;
    std::vector<int> missing;
    std::vector<uint8_t> encodeMatrix; // (ds + ps) x ds: identity, then our parity rows
    std::vector<int> survivors;
    std::vector<uint8_t> decodeMatrix; // lost x ds, over the survivors
    bool invertible = false;

    Block(int dataShards, int parityShards, int lostShards)
        : ds(dataShards), ps(parityShards), lost(lostShards), shards(ds + ps), marks((size_t)(ds + ps), 0)
    {
        std::mt19937 random(42);
        for (int i = 0; i < ds; i++) {
            for (int b = 0; b < kShardSize; b++) {
                shards[(size_t)i][b] = (uint8_t)random();
            }
        }
        ReedSolomonCodec* codec = createCodec(ds, ps);
        const uint8_t* parity = codecParityMatrix(codec);
        encodeMatrix.assign((size_t)(ds + ps) * ds, 0);
        for (int i = 0; i < ds; i++) {
            encodeMatrix[(size_t)i * ds + i] = 1;
        }
        memcpy(encodeMatrix.data() + (size_t)ds * ds, parity, (size_t)ps * ds);
        std::vector<uint8_t> tables((size_t)32 * ds * ps);
        ec_init_tables(ds, ps, const_cast<uint8_t*>(parity), tables.data());
        std::vector<uint8_t*> in;
        std::vector<uint8_t*> out;
        for (int i = 0; i < ds; i++) {
            in.push_back(shards[(size_t)i]);
        }
        for (int i = 0; i < ps; i++) {
            out.push_back(shards[(size_t)(ds + i)]);
        }
        ec_encode_data_base(kShardSize, ds, ps, tables.data(), in.data(), out.data());
        destroyCodec(codec);
        for (int i = 0; i < lost; i++) {
            int index = (int)((long)i * ds / lost);
            missing.push_back(index);
            marks[(size_t)index] = 1;
        }
        invertible = prepareDecode();
    }

    // What ISA-L's decode does before its data pass; run once here, and per block by isal-full.
    bool prepareDecode()
    {
        survivors.clear();
        for (int i = 0; i < ds + ps && (int)survivors.size() < ds; i++) {
            if (marks[(size_t)i] == 0) {
                survivors.push_back(i);
            }
        }
        std::vector<uint8_t> b((size_t)ds * ds);
        std::vector<uint8_t> inverse((size_t)ds * ds);
        for (int r = 0; r < ds; r++) {
            memcpy(&b[(size_t)r * ds], &encodeMatrix[(size_t)survivors[(size_t)r] * ds], (size_t)ds);
        }
        if (gf_invert_matrix(b.data(), inverse.data(), ds) != 0) {
            return false;
        }
        decodeMatrix.assign((size_t)lost * ds, 0);
        for (int i = 0; i < lost; i++) {
            memcpy(&decodeMatrix[(size_t)i * ds], &inverse[(size_t)missing[(size_t)i] * ds], (size_t)ds);
        }
        return true;
    }

    std::vector<uint8_t*> survivorPointers()
    {
        std::vector<uint8_t*> sources;
        for (int s : survivors) {
            sources.push_back(shards[(size_t)s]);
        }
        return sources;
    }

    bool rebuilt(const ShardSet& out) const
    {
        for (int i = 0; i < lost; i++) {
            if (!shards.same((size_t)missing[(size_t)i], out[(size_t)i])) {
                return false;
            }
        }
        return true;
    }
};

void decodeWithVariant(benchmark::State& state, int variant, Shape shape, int lost)
{
    if (!reedSolomonVariantSupported(variant)) {
        state.SkipWithError("not supported on this processor");
        return;
    }
    Block block(shape.ds, shape.ps, lost);
    ReedSolomonCodec* codec = createCodecWithVariant(shape.ds, shape.ps, variant);
    ShardSet work = block.shards;
    std::vector<uint8_t*> pointers;
    for (int i = 0; i < shape.ds + shape.ps; i++) {
        pointers.push_back(work[(size_t)i]);
    }
    for (auto _ : state) {
        if (decodeShards(codec, pointers.data(), block.marks.data(), shape.ds + shape.ps, kShardSize) != 0) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    if (!(work == block.shards)) {
        state.SkipWithError("wrong result");
    }
    state.SetBytesProcessed((int64_t)state.iterations() * lost * kShardSize);
    destroyCodec(codec);
}

// Our variant's kernel alone on ISA-L's decode matrix and survivors: the same data pass ISA-L times.
void passWithVariant(benchmark::State& state, int variant, Shape shape, int lost)
{
    const rs::KernelSet* kernels = rs::kernelSetFor(variant);
    if (!reedSolomonVariantSupported(variant) || kernels == nullptr) {
        state.SkipWithError("not supported on this processor");
        return;
    }
    Block block(shape.ds, shape.ps, lost);
    std::vector<uint8_t*> survivors = block.survivorPointers();
    std::vector<const uint8_t*> sources(survivors.begin(), survivors.end());
    ShardSet out(lost);
    std::vector<uint8_t*> outputs;
    for (int i = 0; i < lost; i++) {
        outputs.push_back(out[(size_t)i]);
    }
    for (auto _ : state) {
        kernels->dotProduct(outputs.data(), lost, sources.data(), shape.ds, block.decodeMatrix.data(),
                            kShardSize, false);
        benchmark::ClobberMemory();
    }
    if (!block.rebuilt(out)) {
        state.SkipWithError("wrong result");
    }
    state.SetBytesProcessed((int64_t)state.iterations() * lost * kShardSize);
}

// ISA-L's data pass with one tier's function (tables prepared once), or its whole dispatched decode as
// its examples write it (matrix inversion, tables and pass per block) when tier is null.
void isalDecode(benchmark::State& state, const IsalTier* tier, Shape shape, int lost)
{
    if (tier != nullptr && !reedSolomonVariantSupported(tier->needs)) {
        state.SkipWithError("not supported on this processor");
        return;
    }
    Block block(shape.ds, shape.ps, lost);
    if (!block.invertible) {
        state.SkipWithError("singular");
        return;
    }
    int k = shape.ds;
    std::vector<uint8_t> tables((size_t)32 * k * lost);
    ShardSet out(lost);
    std::vector<uint8_t*> sources = block.survivorPointers();
    std::vector<uint8_t*> outputs;
    for (int i = 0; i < lost; i++) {
        outputs.push_back(out[(size_t)i]);
    }
    ec_init_tables(k, lost, block.decodeMatrix.data(), tables.data());
    for (auto _ : state) {
        if (tier == nullptr) {
            block.prepareDecode();
            ec_init_tables(k, lost, block.decodeMatrix.data(), tables.data());
            ec_encode_data(kShardSize, k, lost, tables.data(), sources.data(), outputs.data());
        } else {
            tier->encode(kShardSize, k, lost, tables.data(), sources.data(), outputs.data());
        }
        benchmark::ClobberMemory();
    }
    if (!block.rebuilt(out)) {
        state.SkipWithError("wrong result");
    }
    state.SetBytesProcessed((int64_t)state.iterations() * lost * kShardSize);
}

std::string shapeName(Shape shape, int lost)
{
    return std::to_string(shape.ds) + "+" + std::to_string(shape.ps) + "/lost" + std::to_string(lost);
}

// Keeps every run's time per iteration and prints the pairs once all have run.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // CPU time: the machine may be shared, and waiting for a core is not the decoder's cost. With
            // --benchmark_repetitions the fastest repetition is the figure kept: on a busy machine other
            // work only ever adds time (evicted caches, preemption inside a repetition), so the minimum
            // is the steadiest estimate of the decoder's own cost.
            double us = run.GetAdjustedCPUTime() * 1e6 / benchmark::GetTimeUnitMultiplier(run.time_unit);
            if (run.error_occurred) {
                continue;
            }
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "min") {
                    m_Microseconds[run.run_name.str()] = us;
                }
            } else if (run.repetitions <= 1) {
                m_Microseconds[run.run_name.str()] = us;
            }
        }
    }

    double find(const std::string& name) const
    {
        auto it = m_Microseconds.find(name);
        return it == m_Microseconds.end() ? 0.0 : it->second;
    }

    void printRatios() const
    {
        printf("\nours / ISA-L of the same tier, microseconds per block (data pass: same matrix, same "
               "shards)\n");
        printf("%-16s %-12s %-12s %10s %10s %10s %10s %11s\n", "shape", "variant", "isa-l", "isa-l us",
               "pass us", "decode us", "pass/isal", "decode/isal");
        for (Shape shape : kShapes) {
            for (int lost : {1, shape.ps}) {
                std::string s = shapeName(shape, lost);
                for (int v = RS_VARIANT_AVX512_GFNI; v <= RS_VARIANT_PORTABLE; v++) {
                    const IsalTier& tier = kIsalTiers[isalTierOf(v)];
                    double isal = find(std::string(tier.name) + "/" + s);
                    double pass = find(std::string(reedSolomonVariantName(v)) + "-pass/" + s);
                    double decode = find(std::string(reedSolomonVariantName(v)) + "/" + s);
                    if (isal <= 0 || pass <= 0 || decode <= 0) {
                        continue;
                    }
                    printf("%-16s %-12s %-12s %10.3f %10.3f %10.3f %10.3f %11.3f\n", s.c_str(),
                           reedSolomonVariantName(v), tier.name, isal, pass, decode, pass / isal,
                           decode / isal);
                }
                double full = find("isal-full/" + s);
                double best =
                    find(std::string(reedSolomonVariantName(reedSolomonPreferredVariant())) + "/" + s);
                if (full > 0 && best > 0) {
                    printf("%-16s %-12s %-12s %10.3f %10s %10.3f %10s %11.3f\n", s.c_str(), "auto",
                           "isal-full", full, "", best, "", best / full);
                }
            }
        }
    }

private:
    std::map<std::string, double> m_Microseconds;
};

} // namespace

double fastest(const std::vector<double>& values)
{
    return values.empty() ? 0.0 : *std::min_element(values.begin(), values.end());
}

int main(int argc, char** argv)
{
    auto add = [](const std::string& name, auto&&... arguments) {
        benchmark::RegisterBenchmark(name.c_str(), arguments...)->ComputeStatistics("min", fastest);
    };
    for (Shape shape : kShapes) {
        for (int lost : {1, shape.ps}) {
            std::string s = shapeName(shape, lost);
            add("isal-full/" + s, isalDecode, nullptr, shape, lost);
            for (const IsalTier& tier : kIsalTiers) {
                add(std::string(tier.name) + "/" + s, isalDecode, &tier, shape, lost);
            }
            for (int v = RS_VARIANT_AVX512_GFNI; v <= RS_VARIANT_PORTABLE; v++) {
                std::string name = reedSolomonVariantName(v);
                add(name + "-pass/" + s, passWithVariant, v, shape, lost);
                add(name + "/" + s, decodeWithVariant, v, shape, lost);
            }
        }
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
