// Erasure decoding throughput of every kernel variant against Intel ISA-L on the same Cauchy matrix and
// the same lost shards, at the block shapes the video stream uses (about 1400-byte shards). Two ISA-L
// baselines run in the same process: its usual decode (invert the k x k matrix of surviving rows, build
// the tables, encode the missing rows) and its data pass alone (tables prepared once). Our figure always
// includes all of our own matrix work. After the runs a table gives microseconds per block, MB/s of
// rebuilt data and the ratio against ISA-L's data pass (below 1 means faster than ISA-L).
//
// Build in a release tree (-DCMAKE_BUILD_TYPE=Release) and run: ./bench_fec_decode

#include <protocol/ReedSolomonCodec.h>

#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kShardSize = 1408;

struct Shape
{
    int ds;
    int ps;
};
const Shape kShapes[] = {{4, 2}, {50, 10}, {200, 40}};

// A block with parity, the lost data shards spread evenly over it, and ISA-L's view of the code.
struct Block
{
    int ds;
    int ps;
    int lost;
    std::vector<std::vector<uint8_t>> shards;
    std::vector<uint8_t> marks;
    std::vector<int> missing;
    std::vector<uint8_t> encodeMatrix; // (ds + ps) x ds: identity, then our parity rows

    Block(int dataShards, int parityShards, int lostShards)
        : ds(dataShards), ps(parityShards), lost(lostShards),
          shards((size_t)(ds + ps), std::vector<uint8_t>(kShardSize)), marks((size_t)(ds + ps), 0)
    {
        std::mt19937 random(42);
        for (int i = 0; i < ds; i++) {
            for (uint8_t& b : shards[(size_t)i]) {
                b = (uint8_t)random();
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
            in.push_back(shards[(size_t)i].data());
        }
        for (int i = 0; i < ps; i++) {
            out.push_back(shards[(size_t)(ds + i)].data());
        }
        ec_encode_data(kShardSize, ds, ps, tables.data(), in.data(), out.data());
        destroyCodec(codec);
        for (int i = 0; i < lost; i++) {
            int index = (int)((long)i * ds / lost);
            missing.push_back(index);
            marks[(size_t)index] = 1;
        }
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
    std::vector<std::vector<uint8_t>> work = block.shards;
    std::vector<uint8_t*> pointers;
    for (auto& s : work) {
        pointers.push_back(s.data());
    }
    for (auto _ : state) {
        if (decodeShards(codec, pointers.data(), block.marks.data(), shape.ds + shape.ps, kShardSize) != 0) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    for (int m : block.missing) {
        if (work[(size_t)m] != block.shards[(size_t)m]) {
            state.SkipWithError("wrong result");
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * lost * kShardSize);
    destroyCodec(codec);
}

// ISA-L's decode as its examples write it: the k x k matrix of the first k surviving rows, inverted,
// its rows for the missing shards as the decode matrix, tables, one encode pass.
void isalDecode(benchmark::State& state, Shape shape, int lost, bool dataPassOnly)
{
    Block block(shape.ds, shape.ps, lost);
    int k = shape.ds;
    std::vector<int> survivors;
    for (int i = 0; i < shape.ds + shape.ps && (int)survivors.size() < k; i++) {
        if (block.marks[(size_t)i] == 0) {
            survivors.push_back(i);
        }
    }
    std::vector<uint8_t> b((size_t)k * k);
    std::vector<uint8_t> inverse((size_t)k * k);
    std::vector<uint8_t> decodeMatrix((size_t)lost * k);
    std::vector<uint8_t> tables((size_t)32 * k * lost);
    std::vector<std::vector<uint8_t>> out((size_t)lost, std::vector<uint8_t>(kShardSize));
    std::vector<uint8_t*> sources;
    std::vector<uint8_t*> outputs;
    for (int s : survivors) {
        sources.push_back(block.shards[(size_t)s].data());
    }
    for (auto& o : out) {
        outputs.push_back(o.data());
    }
    auto prepare = [&]() {
        for (int r = 0; r < k; r++) {
            memcpy(&b[(size_t)r * k], &block.encodeMatrix[(size_t)survivors[(size_t)r] * k], (size_t)k);
        }
        if (gf_invert_matrix(b.data(), inverse.data(), k) != 0) {
            return false;
        }
        for (int i = 0; i < lost; i++) {
            memcpy(&decodeMatrix[(size_t)i * k], &inverse[(size_t)block.missing[(size_t)i] * k], (size_t)k);
        }
        ec_init_tables(k, lost, decodeMatrix.data(), tables.data());
        return true;
    };
    if (!prepare()) {
        state.SkipWithError("singular");
        return;
    }
    for (auto _ : state) {
        if (!dataPassOnly) {
            prepare();
        }
        ec_encode_data(kShardSize, k, lost, tables.data(), sources.data(), outputs.data());
        benchmark::ClobberMemory();
    }
    for (int i = 0; i < lost; i++) {
        if (out[(size_t)i] != block.shards[(size_t)block.missing[(size_t)i]]) {
            state.SkipWithError("wrong result");
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * lost * kShardSize);
}

std::string shapeName(Shape shape, int lost)
{
    return std::to_string(shape.ds) + "+" + std::to_string(shape.ps) + "/lost" + std::to_string(lost);
}

// Keeps every run's time per iteration and prints the comparison once all have run.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (!run.error_occurred) {
                // CPU time: the machine may be shared, and waiting for a core is not the decoder's cost.
                m_Microseconds[run.benchmark_name()] =
                    run.GetAdjustedCPUTime() * 1e6 / benchmark::GetTimeUnitMultiplier(run.time_unit);
            }
        }
    }

    void printRatios()
    {
        printf("\n%-22s %-14s %12s %12s %14s %14s\n", "shape", "decoder", "us/block", "MB/s", "vs isal-data",
               "vs isal-full");
        for (Shape shape : kShapes) {
            for (int lost : {1, shape.ps}) {
                std::string s = shapeName(shape, lost);
                double data = m_Microseconds["isal-data/" + s];
                double full = m_Microseconds["isal-full/" + s];
                double megabytes = (double)lost * kShardSize / 1e6;
                std::vector<std::string> decoders = {"isal-full", "isal-data"};
                for (int v = RS_VARIANT_AVX512_GFNI; v <= RS_VARIANT_PORTABLE; v++) {
                    decoders.push_back(reedSolomonVariantName(v));
                }
                for (const std::string& d : decoders) {
                    auto it = m_Microseconds.find(d + "/" + s);
                    if (it == m_Microseconds.end()) {
                        continue;
                    }
                    double us = it->second;
                    printf("%-22s %-14s %12.2f %12.0f %14.2f %14.2f\n", s.c_str(), d.c_str(), us,
                           megabytes / us * 1e6, data > 0 ? us / data : 0.0, full > 0 ? us / full : 0.0);
                }
            }
        }
    }

private:
    std::map<std::string, double> m_Microseconds;
};

} // namespace

int main(int argc, char** argv)
{
    for (Shape shape : kShapes) {
        for (int lost : {1, shape.ps}) {
            std::string s = shapeName(shape, lost);
            benchmark::RegisterBenchmark(("isal-full/" + s).c_str(), isalDecode, shape, lost, false);
            benchmark::RegisterBenchmark(("isal-data/" + s).c_str(), isalDecode, shape, lost, true);
            for (int v = RS_VARIANT_AVX512_GFNI; v <= RS_VARIANT_PORTABLE; v++) {
                benchmark::RegisterBenchmark((std::string(reedSolomonVariantName(v)) + "/" + s).c_str(),
                                             decodeWithVariant, v, shape, lost);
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
