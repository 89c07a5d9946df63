// The erasure codec against Intel ISA-L, an independent implementation over the same field (0x11D):
// ISA-L encodes parity with our Cauchy matrix and every kernel variant must rebuild the data from it.

#include <protocol/ReedSolomonCodec.h>

#include <gtest/gtest.h>

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

std::vector<int> allVariants()
{
    std::vector<int> variants;
    for (int v = RS_VARIANT_AVX512_GFNI; v <= RS_VARIANT_PORTABLE; v++) {
        variants.push_back(v);
    }
    return variants;
}

std::string variantName(const testing::TestParamInfo<int>& info)
{
    std::string name = reedSolomonVariantName(info.param);
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

// Data shards with random bytes and the parity ISA-L computes from the codec's own matrix.
struct Block
{
    int ds;
    int ps;
    int size;
    std::vector<std::vector<uint8_t>> shards;

    Block(ReedSolomonCodec* codec, int blockSize, std::mt19937& random)
        : ds(codecDataShards(codec)), ps(codecParityShards(codec)), size(blockSize),
          shards((size_t)(ds + ps), std::vector<uint8_t>((size_t)blockSize))
    {
        for (int i = 0; i < ds; i++) {
            for (uint8_t& b : shards[(size_t)i]) {
                b = (uint8_t)random();
            }
        }
        std::vector<uint8_t> tables((size_t)32 * ds * ps);
        ec_init_tables(ds, ps, codecParityMatrix(codec), tables.data());
        std::vector<uint8_t*> data;
        std::vector<uint8_t*> coding;
        for (int i = 0; i < ds; i++) {
            data.push_back(shards[(size_t)i].data());
        }
        for (int i = 0; i < ps; i++) {
            coding.push_back(shards[(size_t)(ds + i)].data());
        }
        ec_encode_data(blockSize, ds, ps, tables.data(), data.data(), coding.data());
    }

    // Garbles the missing shards, decodes, and returns the decoder's result; *intact tells whether
    // every data shard came back and no present shard changed.
    int lose(ReedSolomonCodec* codec, const std::vector<int>& missing, bool* intact) const
    {
        std::vector<std::vector<uint8_t>> copy = shards;
        std::vector<uint8_t> marks((size_t)(ds + ps), 0);
        for (int m : missing) {
            marks[(size_t)m] = 1;
            std::fill(copy[(size_t)m].begin(), copy[(size_t)m].end(), (uint8_t)0xA5);
        }
        std::vector<uint8_t*> pointers;
        for (auto& shard : copy) {
            pointers.push_back(shard.data());
        }
        int result = decodeShards(codec, pointers.data(), marks.data(), ds + ps, size);
        *intact = true;
        for (int i = 0; i < ds + ps; i++) {
            bool parityLost = i >= ds && marks[(size_t)i] != 0;
            if (!parityLost && copy[(size_t)i] != shards[(size_t)i]) {
                *intact = false;
            }
        }
        return result;
    }
};

class ReedSolomonVariantTest : public testing::TestWithParam<int>
{
protected:
    void SetUp() override
    {
        if (!reedSolomonVariantSupported(GetParam())) {
            GTEST_SKIP() << reedSolomonVariantName(GetParam()) << " is not available on this processor";
        }
    }

    ReedSolomonCodec* create(int ds, int ps)
    {
        ReedSolomonCodec* codec = createCodecWithVariant(ds, ps, GetParam());
        EXPECT_NE(codec, nullptr);
        if (codec != nullptr) {
            EXPECT_EQ(codecVariant(codec), GetParam());
        }
        return codec;
    }
};

// Every coefficient, on lengths that leave every possible tail after the vectors, against the field's
// multiplication itself.
TEST_P(ReedSolomonVariantTest, KernelsMatchTheFieldForEveryCoefficient)
{
    std::mt19937 random(7);
    std::vector<size_t> lengths = {1, 15, 16, 17, 31, 33, 63, 64, 65, 127, 129, 200, 1400};
    for (size_t length : lengths) {
        std::vector<uint8_t> src(length);
        std::vector<uint8_t> dst(length);
        for (int c = 0; c < 256; c++) {
            for (size_t i = 0; i < length; i++) {
                src[i] = (uint8_t)random();
                dst[i] = (uint8_t)random();
            }
            std::vector<uint8_t> accumulated = dst;
            std::vector<uint8_t> product(length, 0x5A);
            std::vector<uint8_t> inPlace = src;
            reedSolomonMultiplyAccumulate(GetParam(), accumulated.data(), src.data(), (uint8_t)c, length);
            reedSolomonMultiplyInto(GetParam(), product.data(), src.data(), (uint8_t)c, length);
            reedSolomonMultiplyInPlace(GetParam(), inPlace.data(), (uint8_t)c, length);
            for (size_t i = 0; i < length; i++) {
                uint8_t expected = gf_mul((unsigned char)c, src[i]);
                ASSERT_EQ(product[i], expected) << "c=" << c << " length=" << length << " at " << i;
                ASSERT_EQ(inPlace[i], expected) << "c=" << c << " length=" << length << " at " << i;
                ASSERT_EQ(accumulated[i], (uint8_t)(dst[i] ^ expected))
                    << "c=" << c << " length=" << length << " at " << i;
            }
        }
    }
}

// All loss patterns up to the parity count for small blocks; for the large shapes the protocol uses,
// every count of losses with random positions (and the worst case: the first and the last shards).
TEST_P(ReedSolomonVariantTest, EveryLossPatternWithinTheParityCountRebuilds)
{
    struct Shape
    {
        int ds;
        int ps;
        int blockSize;
        bool exhaustive;
        int randomPatternsPerCount;
    };
    // Two to four data shards take the kernels' small-block form (coefficients kept in registers).
    const Shape shapes[] = {{4, 2, 1408, true, 0},     {3, 2, 333, true, 0},     {2, 3, 77, true, 0},
                            {10, 2, 1037, true, 0},    {1, 1, 100, true, 0},     {50, 10, 1408, false, 6},
                            {200, 40, 1392, false, 2}, {200, 56, 333, false, 1}, {255, 1, 64, false, 3},
                            {1, 255, 64, false, 1}};
    std::mt19937 random(11);
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(std::to_string(shape.ds) + "+" + std::to_string(shape.ps));
        ReedSolomonCodec* codec = create(shape.ds, shape.ps);
        ASSERT_NE(codec, nullptr);
        Block block(codec, shape.blockSize, random);
        int total = shape.ds + shape.ps;
        std::vector<std::vector<int>> patterns;
        if (shape.exhaustive) {
            for (unsigned mask = 0; mask < (1u << total); mask++) {
                if (__builtin_popcount(mask) > shape.ps) {
                    continue;
                }
                std::vector<int> missing;
                for (int i = 0; i < total; i++) {
                    if (mask & (1u << i)) {
                        missing.push_back(i);
                    }
                }
                patterns.push_back(missing);
            }
        } else {
            std::vector<int> order(total);
            for (int count = 1; count <= shape.ps; count++) {
                for (int p = 0; p < shape.randomPatternsPerCount; p++) {
                    for (int i = 0; i < total; i++) {
                        order[(size_t)i] = i;
                    }
                    std::shuffle(order.begin(), order.end(), random);
                    patterns.emplace_back(order.begin(), order.begin() + count);
                }
            }
            std::vector<int> worst;
            for (int i = 0; i < std::min(shape.ps, shape.ds); i++) {
                worst.push_back(i);
            }
            patterns.push_back(worst);
        }
        for (const std::vector<int>& missing : patterns) {
            bool intact = false;
            ASSERT_EQ(block.lose(codec, missing, &intact), 0);
            ASSERT_TRUE(intact) << "pattern of " << missing.size() << " losses starting at " << missing[0];
        }
        destroyCodec(codec);
    }
}

TEST_P(ReedSolomonVariantTest, MoreLossesThanParityFailWithoutTouchingTheBuffers)
{
    std::mt19937 random(3);
    ReedSolomonCodec* codec = create(4, 2);
    ASSERT_NE(codec, nullptr);
    Block block(codec, 1400, random);
    bool intact = false;
    // Shards 1 and 3 with both parity shards present rebuild; three data shards cannot.
    EXPECT_EQ(block.lose(codec, {1, 3}, &intact), 0);
    EXPECT_TRUE(intact);
    EXPECT_EQ(block.lose(codec, {0, 1, 3}, &intact), -1);
    // Two data shards and one parity shard lost: one parity left for two holes.
    EXPECT_EQ(block.lose(codec, {0, 2, 5}, &intact), -1);
    // Only parity missing: success, and nothing changes.
    EXPECT_EQ(block.lose(codec, {4, 5}, &intact), 0);
    EXPECT_TRUE(intact);
    destroyCodec(codec);
}

// The audio stream replaces the 2 x 4 matrix with the host's fixed rows; every pattern of up to two
// losses still rebuilds.
TEST_P(ReedSolomonVariantTest, AudioMatrixRebuildsEveryPattern)
{
    std::mt19937 random(5);
    ReedSolomonCodec* codec = create(4, 2);
    ASSERT_NE(codec, nullptr);
    const uint8_t rows[8] = {0x77, 0x40, 0x38, 0x0e, 0xc7, 0xa7, 0x0d, 0x6c};
    memcpy(codecParityMatrix(codec), rows, sizeof(rows));
    Block block(codec, 240, random);
    for (int a = 0; a < 6; a++) {
        for (int b = a; b < 6; b++) {
            std::vector<int> missing = a == b ? std::vector<int>{a} : std::vector<int>{a, b};
            bool intact = false;
            ASSERT_EQ(block.lose(codec, missing, &intact), 0) << a << "," << b;
            ASSERT_TRUE(intact) << a << "," << b;
        }
    }
    destroyCodec(codec);
}

// Parity rows replaced by other valid rows (here a Cauchy matrix on other row points, x = 100 + i),
// all of them or only some, so that a block decodes from a mix of original and replaced rows: the
// decoder must notice every replaced row it uses and still rebuild.
TEST_P(ReedSolomonVariantTest, ReplacedParityRowsRebuild)
{
    struct Case
    {
        int ds;
        int ps;
        std::vector<int> replacedRows;
    };
    const Case cases[] = {{20, 4, {0, 1, 2, 3}}, {20, 4, {1}}, {50, 10, {9}}, {50, 10, {0, 5}}};
    std::mt19937 random(13);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.ds) + "+" + std::to_string(c.ps) + ", " +
                     std::to_string(c.replacedRows.size()) + " rows replaced");
        ReedSolomonCodec* codec = create(c.ds, c.ps);
        ASSERT_NE(codec, nullptr);
        for (int row : c.replacedRows) {
            for (int j = 0; j < c.ds; j++) {
                codecParityMatrix(codec)[row * c.ds + j] = gfInverse((uint8_t)((100 + row) ^ (c.ps + j)));
            }
        }
        Block block(codec, 200, random);
        std::vector<int> order((size_t)c.ds);
        for (int p = 0; p < 8; p++) {
            std::iota(order.begin(), order.end(), 0);
            std::shuffle(order.begin(), order.end(), random);
            // All parity present and as many data shards lost: every parity row is used.
            std::vector<int> missing(order.begin(), order.begin() + c.ps - (p % 2));
            bool intact = false;
            ASSERT_EQ(block.lose(codec, missing, &intact), 0);
            ASSERT_TRUE(intact);
        }
        destroyCodec(codec);
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, ReedSolomonVariantTest, testing::ValuesIn(allVariants()), variantName);

TEST(ReedSolomonTest, FieldMatchesIsal)
{
    for (int a = 0; a < 256; a++) {
        for (int b = 0; b < 256; b++) {
            ASSERT_EQ(gfMultiply((uint8_t)a, (uint8_t)b), gf_mul((unsigned char)a, (unsigned char)b));
        }
        if (a != 0) {
            ASSERT_EQ(gfMultiply((uint8_t)a, gfInverse((uint8_t)a)), 1);
        }
    }
    EXPECT_EQ(gfInverse(0), 0);
}

TEST(ReedSolomonTest, CauchyMatrixAndLimits)
{
    ReedSolomonCodec* codec = createCodec(4, 2);
    ASSERT_NE(codec, nullptr);
    const uint8_t expected[8] = {0x8e, 0xf4, 0x47, 0xa7, 0xf4, 0x8e, 0xa7, 0x47};
    EXPECT_EQ(memcmp(codecParityMatrix(codec), expected, sizeof(expected)), 0);
    destroyCodec(codec);

    struct Limit
    {
        int ds;
        int ps;
        bool created;
    };
    const Limit limits[] = {{200, 56, true}, {200, 57, false}, {0, 4, false},   {4, 0, false},
                            {255, 1, true},  {1, 255, true},   {256, 1, false}, {-1, 2, false}};
    for (const Limit& limit : limits) {
        ReedSolomonCodec* c = createCodec(limit.ds, limit.ps);
        EXPECT_EQ(c != nullptr, limit.created) << limit.ds << "+" << limit.ps;
        destroyCodec(c);
    }
}

// One block of storage, rebuilt for shape after shape as the video stream's codec cache does: each
// codec built in it rebuilds its losses; storage too small or misaligned is refused.
TEST(ReedSolomonTest, CodecsBuiltOneAfterAnotherInTheSameStorageRebuild)
{
    const size_t bytes = codecStorageBytes(200, 40);
    ASSERT_GT(bytes, 0u);
    void* storage = aligned_alloc(kCodecStorageAlignment, (bytes + 63) / 64 * 64);
    ASSERT_NE(storage, nullptr);
    std::mt19937 random(7);
    struct Shape
    {
        int ds;
        int ps;
    };
    for (const Shape shape : {Shape{200, 40}, Shape{4, 2}, Shape{50, 10}, Shape{17, 3}, Shape{200, 40}}) {
        ASSERT_LE(codecStorageBytes(shape.ds, shape.ps), bytes);
        ReedSolomonCodec* codec = createCodecInStorage(storage, bytes, shape.ds, shape.ps);
        ASSERT_NE(codec, nullptr) << shape.ds << "+" << shape.ps;
        const Block block(codec, 96, random);
        // As many data shards lost as there is parity, spread over the block.
        std::vector<int> missing;
        for (int i = 0; i < shape.ps; i++) {
            missing.push_back(i * shape.ds / shape.ps);
        }
        bool intact = false;
        EXPECT_EQ(block.lose(codec, missing, &intact), 0) << shape.ds << "+" << shape.ps;
        EXPECT_TRUE(intact) << shape.ds << "+" << shape.ps;
    }
    EXPECT_EQ(createCodecInStorage(storage, codecStorageBytes(50, 10) - 1, 50, 10), nullptr);
    EXPECT_EQ(createCodecInStorage(static_cast<uint8_t*>(storage) + 8, bytes - 8, 4, 2), nullptr);
    EXPECT_EQ(codecStorageBytes(200, 57), 0u);
    EXPECT_EQ(createCodecInStorage(storage, bytes, 0, 4), nullptr);
    free(storage);
}

TEST(ReedSolomonTest, BadArgumentsFail)
{
    ReedSolomonCodec* codec = createCodec(4, 2);
    ASSERT_NE(codec, nullptr);
    std::vector<std::vector<uint8_t>> buffers(6, std::vector<uint8_t>(64, 1));
    std::vector<uint8_t*> shards;
    for (auto& b : buffers) {
        shards.push_back(b.data());
    }
    uint8_t marks[6] = {1, 0, 0, 0, 0, 0};
    EXPECT_EQ(decodeShards(nullptr, shards.data(), marks, 6, 64), -1);
    EXPECT_EQ(decodeShards(codec, nullptr, marks, 6, 64), -1);
    EXPECT_EQ(decodeShards(codec, shards.data(), nullptr, 6, 64), -1);
    EXPECT_EQ(decodeShards(codec, shards.data(), marks, 5, 64), -1);
    EXPECT_EQ(decodeShards(codec, shards.data(), marks, 6, 0), -1);
    EXPECT_EQ(decodeShards(codec, shards.data(), marks, 6, -5), -1);
    destroyCodec(codec);
}

// Forcing picks the variant of every later codec; an unsupported one is refused.
TEST(ReedSolomonTest, ForcedVariant)
{
    for (int variant : allVariants()) {
        if (!reedSolomonVariantSupported(variant)) {
            EXPECT_EQ(forceReedSolomonVariant(variant), -1);
            continue;
        }
        ASSERT_EQ(forceReedSolomonVariant(variant), 0);
        ReedSolomonCodec* codec = createCodec(10, 4);
        ASSERT_NE(codec, nullptr);
        EXPECT_EQ(codecVariant(codec), variant);
        destroyCodec(codec);
    }
    EXPECT_EQ(forceReedSolomonVariant(RS_VARIANT_AUTO), 0);
    ReedSolomonCodec* codec = createCodec(10, 4);
    EXPECT_EQ(codecVariant(codec), reedSolomonPreferredVariant());
    destroyCodec(codec);
    EXPECT_EQ(forceReedSolomonVariant(42), -1);
}

} // namespace
