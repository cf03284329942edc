// Decimation tables, kernels and passes, checked against direct evaluation
// of the kernel sums. The tables are built once with size 11, as the
// server does before it forks.
#include "filters/ZrDecimation.h"

#include <gtest/gtest.h>

#include "tests/filters/DecimationTables.h"
#include "tests/support/CpuLevels.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Bound while the program's static objects are set up, before the test environment builds the
// tables. The fields have their values once the tests run, so they may be read inside tests and
// helpers but not in other static initialisers.
const ZrDecimationTables& tables = decimationTables();

// ---- direct evaluation ----

int refPatternValue(int factor, uint32_t pattern) {
    // Adds up the weights of the set pixels and rounds to the nearest value. At factor 2 the
    // pattern 0001 gives 0.162673 * 255 = 41.5, stored as 41, because 41.48 + 0.5 is still below
    // 42. Bit c takes weight c although the leftmost pixel is the highest bit; the kernel is
    // symmetric, so the direction makes no difference.
    const float* w = decimationKernelWeight(1, factor);
    double s = 0.0;
    for (int c = 0; c < 2 * factor; ++c)
        if (pattern & (1u << c)) s += w[c];
    int v = (int)(s * 255.0 + 0.5);
    return v < 0 ? 0 : (v > 255 ? 255 : v);
}

// Weighted 1/16384 sum of 2f 8-bit samples, before the depth shift.
int refWindow8(int factor, const std::vector<int>& samples) {
    // Each product is cut to a whole number before it is added, as in the tap tables; cutting just
    // the total could differ by one. The weights add up to slightly less than 1, so a window full
    // of 255 ends at 254, not 255.
    const float* w = decimationKernelWeight(1, factor);
    int s = 0;
    for (int k = 0; k < 2 * factor; ++k) s += (int)((double)samples[k] * w[k] * 16384.0);
    s >>= 14;
    return s > 255 ? 255 : s;
}

int bitAt(const std::vector<uint8_t>& row, int x) {
    // Pixel 0 is the highest bit of byte 0. For x = 10 this reads byte 1 shifted right by 5.
    return (row[x >> 3] >> (7 - (x & 7))) & 1;
}

// One 1-bit row decimated at depth 8, as the lookup or the expansion path
// must give it.
std::vector<int> refBitsRow(const std::vector<uint8_t>& row, int width, int factor) {
    std::vector<int> out;
    // Output sample i covers the 2 * factor pixels from i * factor on, so neighbouring windows
    // share half their pixels. decimatedLength keeps the last window inside the row: 100 pixels by
    // 2 give 48 samples, and the last window covers pixels 94 to 97.
    int m = decimatedLength(width, factor);
    for (int i = 0; i < m; ++i) {
        if (factor == 1) {
            out.push_back(bitAt(row, i) ? 255 : 0);
        } else if (factor <= tables.maxLookupFactor) {
            // Shifting left for each pixel puts the leftmost one into the highest bit, which is
            // the order the lookup table is indexed by.
            uint32_t p = 0;
            for (int k = 0; k < 2 * factor; ++k) p = (p << 1) | (uint32_t)bitAt(row, i * factor + k);
            out.push_back(refPatternValue(factor, p));
        } else {
            // Above the largest table the bits are widened to 0 or 255 and summed like 8-bit
            // samples. This path cuts where the table rounds, so a full window gives 254 here and
            // 255 there.
            std::vector<int> s;
            for (int k = 0; k < 2 * factor; ++k) s.push_back(bitAt(row, i * factor + k) ? 255 : 0);
            out.push_back(refWindow8(factor, s));
        }
    }
    return out;
}

std::vector<uint8_t> randomBits(std::mt19937& rng, size_t bytes) {
    std::vector<uint8_t> v(bytes);
    for (auto& b : v) b = (uint8_t)rng();
    return v;
}

// Random bytes in stretches of 16, some all clear and some all set, as a
// scan's margins and solid strokes are.
std::vector<uint8_t> scanLikeBytes(std::mt19937& rng, size_t bytes) {
    std::vector<uint8_t> v = randomBits(rng, bytes);
    for (size_t at = 0; at < bytes; at += 16) {
        // Of the five kinds, 0 clears the stretch, 1 fills it and the other three leave it random.
        // The end of the fill is limited to the row, because the last stretch may be shorter than
        // 16.
        const unsigned kind = rng() % 5;
        if (kind < 2) std::fill(v.begin() + at, v.begin() + std::min(bytes, at + 16), kind ? 0xFF : 0x00);
    }
    return v;
}

int fieldAt(const uint8_t* row, int k, int depth) {
    if (depth == 8) return row[k];
    // Fields run from the high bits down. Sample 1 at depth 4 starts at bit 4 of byte 0, so the
    // shift is 8 - 4 - 4 = 0 and the low nibble is read. The depth must divide 8, since a field
    // may not cross into the next byte.
    int bit = k * depth;
    return (row[bit >> 3] >> (8 - depth - (bit & 7))) & ((1 << depth) - 1);
}

uint32_t millionths(float w) {
    // A float holds a decimal such as 0.162673 only approximately, so the product is rounded;
    // cutting it could lose a millionth.
    return (uint32_t)std::lround((double)w * 1e6);
}

}  // namespace

// For factors from 2 up the listed sizes follow (n + 1) / factor - 2, held at 0: 100 by 2 gives
// 101 / 2 - 2 = 48, and 6 by 4 would give -1 and so gives 0. Factor 1 keeps the size, and factors
// of 0 or below give 0.
TEST(DecimationSizes, ForwardAndInverse) {
    struct Case {
        int n, factor, decimated;
    } cases[] = {
        {100, 2, 48},   {100, 1, 100}, {13, 4, 1}, {6, 4, 0},  {99, 2, 48},    {101, 2, 49},
        {3, 2, 0},      {4, 2, 0},     {5, 2, 1},  {2, 2, 0},  {0, 3, 0},      {1, 32, 0},
        {1000, 3, 331}, {200, 4, 48},  {5, 0, 0},  {5, -2, 0}, {2550, 4, 635},
    };
    for (const Case& c : cases) {
        // A value that no case expects, so an output left unwritten would show.
        int w = -7, h = -7;
        decimatedSize(c.n, c.n, c.factor, &w, &h);
        EXPECT_EQ(c.decimated, w) << c.n << " by " << c.factor;
        EXPECT_EQ(c.decimated, h) << c.n << " by " << c.factor;
    }
    // The way back answers the smallest source that gives the wanted size, (out + 2) * factor - 1:
    // for 48 by 2 that is 99, while 98 would give 47. A result too large for 32 bits is held at
    // INT32_MAX.
    struct Inverse {
        int out, factor, source;
    } inverses[] = {{48, 2, 99}, {48, 1, 48}, {16, 4, 71},
                    {0, 3, 5},   {1, 32, 95}, {INT32_MAX - 1, 2, INT32_MAX}};
    for (const Inverse& c : inverses) {
        int w = 0, h = 0;
        decimationSourceSize(&w, &h, c.factor, c.out, c.out);
        EXPECT_EQ(c.source, w);
        EXPECT_EQ(c.source, h);
        // The held value no longer leads back to the requested size, so the round trip is tried on
        // the others alone.
        if (c.source < INT32_MAX) {
            EXPECT_EQ(c.out, decimatedLength(w, c.factor)) << c.out << " by " << c.factor;
        }
    }
}

TEST(DecimationKernels, GivenWeightsExactly) {
    // Weights in millionths for the first half of a kernel, from the outer edge to the middle. The
    // second half mirrors them and is checked from the same numbers.
    struct Given {
        int factor;
        std::vector<uint32_t> half;
    } given[] = {
        {2, {162673, 337286}},
        {3, {92746, 171956, 235255}},
        {4, {66857, 104228, 150364, 178510}},
        {7, {41799, 41571, 57327, 73132, 86759, 96984, 102391}},
        {8, {38344, 33913, 45881, 58085, 69280, 78974, 85906, 89579}},
        {16,
         {27963, 13025, 15665, 18446, 21440, 24558, 27394, 30416, 33183, 35816, 38158, 40156, 41901, 43187,
          44116, 44544}},
        {31, {23708, 5749,  6445,  7175,  7902,  8600,  9300,  10238, 10910, 11714, 12514,
              13313, 14088, 14841, 15655, 16375, 17106, 17812, 18491, 19126, 19707, 20286,
              20781, 21238, 21644, 22000, 22297, 22520, 22716, 22830, 22887}},
        {32, {23578, 5543,  6198,  6875,  7551,  8202,  8858,  9746,  10364, 11126, 11875,
              12623, 13351, 14062, 14833, 15508, 16212, 16885, 17537, 18152, 18723, 19295,
              19782, 20253, 20669, 21041, 21361, 21621, 21854, 22001, 22118, 22171}},
    };
    for (const Given& g : given) {
        const float* w = decimationKernelWeight(1, g.factor);
        ASSERT_NE(nullptr, w);
        // Stops before the loop could read past a list that does not have one weight for each step
        // of the factor.
        ASSERT_EQ((size_t)g.factor, g.half.size());
        for (int c = 0; c < g.factor; ++c) {
            char text[32];
            // The text is turned into a float the way a literal would be, so the comparison can be
            // exact and needs no tolerance.
            snprintf(text, sizeof text, "0.%06u", g.half[c]);
            const float expected = strtof(text, nullptr);
            EXPECT_EQ(expected, w[c]) << "factor " << g.factor << " weight " << c;
            EXPECT_EQ(expected, w[2 * g.factor - 1 - c]) << "factor " << g.factor << " mirror of " << c;
        }
    }
}

TEST(DecimationKernels, PropertiesOfEveryFactor) {
    for (int f = 2; f <= 32; ++f) {
        SCOPED_TRACE("factor " + std::to_string(f));
        const float* w = decimationKernelWeight(1, f);
        ASSERT_NE(nullptr, w);
        uint32_t sum = 0;
        for (int c = 0; c < 2 * f; ++c) {
            // Six decimal places, stored as the nearest float.
            char text[32];
            snprintf(text, sizeof text, "0.%06u", millionths(w[c]));
            EXPECT_EQ(strtof(text, nullptr), w[c]) << "weight " << c;
            EXPECT_EQ(w[c], w[2 * f - 1 - c]) << "weight " << c;
            sum += millionths(w[c]);
        }
        // The sum stays just under 1; at factor 2 it is 2 * (162673 + 337286) = 999918 millionths.
        // This shortfall is what makes uniform 255 come out as 254 in the window sums.
        EXPECT_GE(sum, 999910u);
        EXPECT_LE(sum, 999940u);
        // From the second weight to the middle the kernel rises strictly. The outermost weight is
        // left out, as it is larger than its neighbour from factor 7 on.
        for (int c = 1; c + 1 < f; ++c) EXPECT_LT(w[c], w[c + 1]) << "weight " << c;
        // Weights shrink about as 1 / f, so the middle one times the factor stays near 0.71:
        // 0.337286 * 2 = 0.675 at factor 2 and 0.022171 * 32 = 0.709 at factor 32.
        EXPECT_NEAR(0.71, w[f - 1] * f, 0.04);
        float innerMax = 0;
        for (int c = 1; c < f; ++c) innerMax = std::max(innerMax, w[c]);
        // The outer weight overtakes its neighbour between 6 and 7, where 41799 stands against
        // 41571, and from 30 on it is the largest of the whole kernel, as 23708 against 22887 at
        // factor 31.
        if (f <= 6)
            EXPECT_LT(w[0], w[1]);
        else
            EXPECT_GT(w[0], w[1]);
        if (f >= 30)
            EXPECT_GT(w[0], innerMax);
        else
            EXPECT_LT(w[0], innerMax);
    }
}

TEST(DecimationKernels, SmoothInFactor) {
    // The scaled outer and middle weights move monotonically between the
    // given kernels: no factor stands out from its neighbours.
    for (int f = 4; f < 32; ++f) {
        // Weights of neighbouring factors are compared after multiplying each by its own factor;
        // without that the plain shrinking with size would hide a kernel that does not fit in.
        const float* a = decimationKernelWeight(1, f);
        const float* b = decimationKernelWeight(1, f + 1);
        if (f >= 7) {
            EXPECT_LT(a[0] * f, b[0] * (f + 1)) << f;
        }
        EXPECT_LT(std::fabs(a[f - 1] * f - b[f] * (f + 1)), 0.01) << f;
        EXPECT_GT(a[1] * f, b[1] * (f + 1)) << f;
    }
}

// A kernel exists for kind 1 with factors 2 to 32. The other pairs here must answer null,
// including factor 1, which needs no weights.
TEST(DecimationKernels, MissingKernels) {
    struct Case {
        int kind, factor;
    } none[] = {{1, 1}, {1, 0}, {1, 33}, {1, -1}, {0, 4}, {2, 4}, {0, 2}, {-1, 2}};
    for (const Case& c : none)
        EXPECT_EQ(nullptr, decimationKernelWeight(c.kind, c.factor)) << c.kind << "," << c.factor;
}

TEST(DecimationTables, FactorTwoValuesAndLayout) {
    ASSERT_EQ(11, tables.maxLookupFactor);
    // Indexed by the four pixels of a window, leftmost highest. The pattern 0110 holds the two
    // middle weights, 0.674572 * 255 = 172.0, and 0011 holds one outer and one middle weight,
    // 127.5 cut to 127 because the sum lies just below the half.
    const int expected[16] = {0, 41, 86, 127, 86, 127, 172, 213, 41, 83, 127, 169, 127, 169, 213, 255};
    for (int p = 0; p < 16; ++p) EXPECT_EQ(expected[p], tables.lookupTable[tables.lookupIndex[2] + p]) << p;
    // The tables lie one after another without gaps, and factor f takes 4 ^ f bytes. For factors 2
    // to 11 that adds up to (4 ^ 12 - 16) / 3 = 5592400.
    size_t offset = 0;
    for (int f = 2; f <= tables.maxLookupFactor; ++f) {
        EXPECT_EQ(offset, tables.lookupIndex[f]) << f;
        const uint8_t* t = tables.lookupTable + tables.lookupIndex[f];
        const size_t n = (size_t)1 << (2 * f);
        EXPECT_EQ(0, t[0]) << f;
        // A full window must be pure white in the table, although the weights add up to less than
        // 1: 254.98 rounds up to 255.
        EXPECT_EQ(255, t[n - 1]) << f;
        offset += n;
    }
    EXPECT_EQ(5592400u, offset);
}

TEST(DecimationTables, EveryPatternMatchesDirectSum) {
    // All patterns of the small factors, a spread of the large ones.
    std::mt19937 rng(7);
    for (int f = 2; f <= tables.maxLookupFactor; ++f) {
        const uint8_t* t = tables.lookupTable + tables.lookupIndex[f];
        const uint32_t n = 1u << (2 * f);
        // A step of 0 stands for sampling. Up to factor 6 there are at most 4096 patterns and all
        // are tried; factor 11 has over four million, so 20000 random draws are taken instead. The
        // mask n - 1 works because n is a power of two.
        const uint32_t step = f <= 6 ? 1 : 0;
        for (uint32_t i = 0; i < (step ? n : 20000u); ++i) {
            const uint32_t p = step ? i : (uint32_t)(rng() & (n - 1));
            ASSERT_EQ(refPatternValue(f, p), t[p]) << "factor " << f << " pattern " << p;
        }
    }
}

// For each weight the table holds the 256 products with a sample value, already scaled by 16384
// and cut, so a pass just adds entries. Factor f takes 2f * 256 = 512f entries, and factors 2 to
// 32 add up to 269824 entries of four bytes.
TEST(DecimationTables, TapTables) {
    size_t offset = 0;
    for (int f = 2; f <= 32; ++f) {
        ASSERT_EQ(offset, tables.tapIndex[f]);
        const float* w = decimationKernelWeight(1, f);
        for (int c = 0; c < 2 * f; ++c)
            for (int v = 0; v < 256; ++v)
                ASSERT_EQ((int32_t)((double)v * w[c] * 16384.0), tables.tapTable[offset + 256 * c + v])
                    << f << " " << c;
        offset += (size_t)512 * f;
    }
    EXPECT_EQ(1079296u, offset * sizeof(int32_t));
    EXPECT_FALSE(isBigEndianHost() && tables.hostIsLittleEndian);
}

// Once built, the tables stay where they are. Smaller sizes asked for later must neither shrink
// nor move them, because code may already hold pointers into them.
TEST(DecimationTables, SecondInitChangesNothing) {
    const uint8_t* table = tables.lookupTable;
    initDecimationTables(4);
    initDecimationTables(0);
    EXPECT_EQ(11, tables.maxLookupFactor);
    EXPECT_EQ(table, tables.lookupTable);
}

TEST(DecimationLookup, ExampleRows) {
    struct Case {
        std::vector<uint8_t> bytes;
        int width, factor, depth;
        std::vector<int> expected;
    } cases[] = {
        {{0xF0, 0xA0, 0, 0}, 12, 2, 8, {255, 127, 0, 86}},
        {{0x00, 0x00, 0, 0}, 12, 2, 8, {0, 0, 0, 0}},
        {{0xF0, 0xA0, 0, 0}, 12, 2, 4, {15, 7, 0, 5}},
        {{0xA0, 0, 0, 0}, 4, 1, 8, {255, 0, 255, 0}},
        {{0xA0, 0, 0, 0}, 4, 1, 4, {15, 0, 15, 0}},
        {{0xA0, 0, 0, 0}, 4, 1, 1, {1, 0, 1, 0}},
        {{0xFF, 0xFF, 0xFF, 0xFF}, 32, 8, 8, {255, 255}},
        {{0xFF, 0xFF, 0xFF, 0xFF}, 32, 3, 2, {3, 3, 3, 3, 3, 3, 3, 3, 3}},
    };
    for (const Case& c : cases) {
        // The row is passed as 32-bit words, so the bytes are copied into word storage. Copying
        // keeps their order in memory, and the pixels mean the same on hosts of either byte order.
        std::vector<uint32_t> words((c.bytes.size() + 3) / 4);
        memcpy(words.data(), c.bytes.data(), c.bytes.size());
        // Four bytes more than needed, filled with a marker, so a write past the last sample is
        // seen.
        std::vector<uint8_t> out(c.expected.size() + 4, 0xEE);
        // In the first row the windows start at pixels 0, 2, 4 and 6 and read 1111, 1100, 0000 and
        // 0010, which the factor 2 table turns into 255, 127, 0 and 86. At depth 4 the same values
        // are shifted right by 4 and become 15, 7, 0 and 5.
        decimateBitsRow(words.data(), c.width, c.factor, out.data(), c.depth);
        for (size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_EQ(c.expected[i], out[i]) << "factor " << c.factor << " sample " << i;
        EXPECT_EQ(0xEE, out[c.expected.size()]) << "wrote past the samples";
    }
}

TEST(DecimationLookup, RandomRowsEveryFactor) {
    // Lookup factors, the expansion path above 11, widths that end inside a
    // word, and a row that is only 4-aligned in memory.
    std::mt19937 rng(11);
    for (int f = 1; f <= 32; ++f) {
        for (int width : {2 * f - 1, 2 * f, 97, 640, 2550}) {
            const int words = (width + 31) / 32;
            // Rows are rounded up to whole words, and the bits past the width are random as well.
            // They must not affect a sample: 97 pixels leave 31 such bits.
            std::vector<uint32_t> storage(words + 1);
            std::vector<uint8_t> bytes = randomBits(rng, (size_t)words * 4);
            // Starting one word into the storage gives a row that is aligned to 4 bytes but not to
            // a larger block, which vector loads must put up with.
            uint8_t* row = reinterpret_cast<uint8_t*>(storage.data()) + 4;
            memcpy(row, bytes.data(), bytes.size());
            std::vector<int> expected = refBitsRow(bytes, width, f);
            // One byte more than needed, so the buffer is not empty for the widths 2f - 1 and 2f,
            // which give no samples from factor 2 on.
            std::vector<uint8_t> out(expected.size() + 1);
            decimateBitsRow(reinterpret_cast<const uint32_t*>(row), width, f, out.data(), 8);
            for (size_t i = 0; i < expected.size(); ++i)
                ASSERT_EQ(expected[i], out[i]) << "factor " << f << " width " << width << " sample " << i;
        }
    }
}

TEST(DecimationLookup, EveryProcessorLevelGivesThePortableBytes) {
    // Rows long enough for whole vector blocks and ending inside one, at
    // the output depths that shift the table's values.
    std::mt19937 rng(29);
    // One factor past the largest table is included, so the expansion path is compared across the
    // levels too.
    for (int f = 2; f <= tables.maxLookupFactor + 1; ++f)
        for (int width : {2 * f + 5, 97, 600, 1031, 2550})
            for (int depth : {8, 4, 1}) {
                const int words = (width + 31) / 32;
                const std::vector<uint8_t> bytes = scanLikeBytes(rng, static_cast<size_t>(words) * 4);
                std::vector<uint32_t> row(words);
                memcpy(row.data(), bytes.data(), bytes.size());
                SCOPED_TRACE(testing::Message()
                             << "factor " << f << " width " << width << " depth " << depth);
                // The callback makes its own output on each call and reads nothing but the fixed
                // row, so results from different levels can be compared directly.
                expectEveryCpuLevelGivesThePortableBytes([&] {
                    std::vector<uint8_t> out(decimatedLength(width, f));
                    decimateBitsRow(row.data(), width, f, out.data(), depth);
                    return out;
                });
            }
}

TEST(DecimationLookup, BlankAndSolidStretches) {
    // Scans are mostly runs of clear or set bytes, which the row passes
    // shortcut: every layout of such runs among random bytes, whole rows of
    // them, and each output depth, against the direct sums.
    struct Layout {
        const char* name;
        int clearFrom, clearTo, setFrom, setTo;  // byte ranges; the rest random
    } layouts[] = {
        {"all clear", 0, 1 << 20, 0, 0},
        {"all set", 0, 0, 0, 1 << 20},
        {"margins", 0, 37, 280, 1 << 20},
        {"clear run", 9, 30, 0, 0},
        {"set run", 0, 0, 3, 22},
        {"clear then set", 0, 16, 16, 40},
        {"last bytes clear", 300, 1 << 20, 0, 0},
    };
    // The end 1 << 20 lies beyond any row here and means to the end of the row. Rows of 2550
    // pixels have 320 bytes, so the ranges from 280 and 300 matter for that width alone.
    std::mt19937 rng(31);
    for (const Layout& l : layouts) {
        // The factors lie on both sides of 11, so both the table path and the expansion path meet
        // the runs.
        for (int f : {2, 3, 4, 5, 8, 11, 12, 16, 29, 32}) {
            for (int width : {2 * f + 5, 333, 2550}) {
                const int words = (width + 31) / 32;
                std::vector<uint8_t> bytes = randomBits(rng, (size_t)words * 4);
                for (int b = 0; b < (int)bytes.size(); ++b) {
                    if (b >= l.clearFrom && b < l.clearTo) bytes[b] = 0;
                    if (b >= l.setFrom && b < l.setTo) bytes[b] = 0xFF;
                }
                std::vector<uint32_t> row(words);
                memcpy(row.data(), bytes.data(), bytes.size());
                // The reference is made once at depth 8. Lower depths keep its high bits, so the
                // loop below shifts it instead of computing it again.
                const std::vector<int> expected = refBitsRow(bytes, width, f);
                for (int depth : {8, 4}) {
                    std::vector<uint8_t> out(expected.size() + 1, 0xEE);
                    decimateBitsRow(row.data(), width, f, out.data(), depth);
                    for (size_t i = 0; i < expected.size(); ++i)
                        ASSERT_EQ(expected[i] >> (8 - depth), out[i])
                            << l.name << " factor " << f << " width " << width << " depth " << depth
                            << " sample " << i;
                    EXPECT_EQ(0xEE, out[expected.size()])
                        << l.name << " factor " << f << " wrote past the samples";
                }
            }
        }
    }
}

TEST(DecimationLookup, FullWindowAboveTableSizeTakesExpansion) {
    struct Case {
        int factor;
        int expected;
    } cases[] = {{11, 255}, {12, 254}, {20, 254}, {32, 254}};
    for (const Case& c : cases) {
        // Four times the factor gives exactly two samples: (4f + 1) / f - 2 = 2.
        const int width = 4 * c.factor;
        std::vector<uint32_t> row((width + 31) / 32, 0xFFFFFFFFu);
        std::vector<uint8_t> out(2);
        decimateBitsRow(row.data(), width, c.factor, out.data(), 8);
        // The step from 255 to 254 between factors 11 and 12 marks the change from the rounded
        // table to the cut window sum. It is expected behaviour, and the passes must keep it.
        EXPECT_EQ(c.expected, out[0]) << c.factor;
        EXPECT_EQ(c.expected, out[1]) << c.factor;
    }
}

TEST(DecimationPass8, UniformLines) {
    struct Case {
        int value, factor, depth, expected;
    } cases[] = {{255, 2, 8, 254},  {255, 4, 4, 15}, {128, 3, 8, 127}, {128, 16, 8, 127},
                 {255, 32, 8, 254}, {0, 5, 8, 0},    {128, 1, 4, 8},   {255, 1, 8, 255}};
    for (const Case& c : cases) {
        // Six times the factor gives four samples from factor 2 on, so windows in the middle of
        // the line are covered as well as those at its ends.
        const int count = 6 * c.factor;
        std::vector<uint8_t> line(count, (uint8_t)c.value);
        const int m = decimatedLength(count, c.factor);
        std::vector<uint8_t> out(m + 1, 0xEE);
        // A value of 128 by 3 comes to 127.99 and is cut to 127, and 255 by 4 at depth 4 is 254 >>
        // 4 = 15. At factor 1 no weights apply, so 255 stays 255 and 128 at depth 4 becomes 8.
        decimateRow8(line.data(), 1, 0, count, 1, c.factor, out.data(), 1, 0, c.depth);
        for (int i = 0; i < m; ++i) EXPECT_EQ(c.expected, out[i]) << c.value << " by " << c.factor;
        EXPECT_EQ(0xEE, out[m]);
    }
    // No kernel above 32: nothing is written.
    std::vector<uint8_t> line(200, 255), out(4, 0xEE);
    decimateRow8(line.data(), 1, 0, 200, 1, 33, out.data(), 1, 0, 8);
    EXPECT_EQ(0xEE, out[0]);
}

TEST(DecimationPass8, RowsAndColumnsAgreeWithDirectSums) {
    // Random samples, and random samples with the clear margins, solid
    // stripes and blank bands of a scan, which the column pass shortcuts.
    std::mt19937 rng(3);
    for (int f : {2, 3, 4, 9, 16, 32}) {
        for (int depth : {8, 4}) {
            for (bool scanLike : {false, true}) {
                SCOPED_TRACE(scanLike ? "scan-like" : "random");
                const int w = 700, h = 4 * f + 3;  // more columns than one block
                std::vector<uint8_t> img(w * h);
                for (auto& v : img) v = (uint8_t)rng();
                // The blank band covers rows f to 3f - 1, which is exactly the window of output
                // row 1, while the windows above and below it are half blank. Columns thus meet
                // windows that are fully clear, partly clear and solid.
                for (int y = 0; scanLike && y < h; ++y)
                    for (int x = 0; x < w; ++x) {
                        if (x < 70 || (x >= 300 && y >= f && y < 3 * f))
                            img[y * w + x] = 0;
                        else if (x >= 200 && x < 300)
                            img[y * w + x] = 255;
                    }
                const int mh = decimatedLength(h, f), mw = decimatedLength(w, f);
                std::vector<uint8_t> down(mh * w), across(h * mw);
                // The same function serves both directions through its steps. Here a sample is
                // followed by the one w further on, so it runs down the columns, with h samples to
                // a line and w lines; the call after it runs along the rows with the two steps
                // exchanged.
                decimateRow8(img.data(), w, 1, h, w, f, down.data(), w, 1, depth);
                decimateRow8(img.data(), 1, w, w, h, f, across.data(), 1, mw, depth);
                for (int x = 0; x < w; ++x)
                    for (int j = 0; j < mh; ++j) {
                        // Collects the window of output row j in column x, starting at input row j
                        // * f, as the reference for the pass down.
                        std::vector<int> s;
                        for (int k = 0; k < 2 * f; ++k) s.push_back(img[(j * f + k) * w + x]);
                        ASSERT_EQ(refWindow8(f, s) >> (8 - depth), down[j * w + x]) << f << " col " << x;
                    }
                for (int y = 0; y < h; ++y)
                    for (int i = 0; i < mw; ++i) {
                        std::vector<int> s(img.begin() + y * w + i * f, img.begin() + y * w + i * f + 2 * f);
                        ASSERT_EQ(refWindow8(f, s) >> (8 - depth), across[y * mw + i]) << f << " row " << y;
                    }
            }
        }
    }
}

TEST(DecimationPass8, EveryProcessorLevelGivesThePortableBytes) {
    // The column pass over widths below, at and past its 32-column blocks.
    std::mt19937 rng(31);
    for (int f : {2, 3, 4, 9, 16, 32})
        for (int width : {5, 32, 33, 95, 700})
            for (int depth : {8, 4, 1}) {
                // The column pass reads 2f separate rows through pointers and yields one output
                // row. The lines stay in place and unchanged while the pointers in rows are in
                // use.
                std::vector<std::vector<uint8_t>> lines;
                std::vector<const uint8_t*> rows;
                for (int k = 0; k < 2 * f; ++k) lines.push_back(scanLikeBytes(rng, width));
                for (const auto& line : lines) rows.push_back(line.data());
                SCOPED_TRACE(testing::Message()
                             << "factor " << f << " width " << width << " depth " << depth);
                expectEveryCpuLevelGivesThePortableBytes([&] {
                    std::vector<uint8_t> out(width);
                    decimateColumnRow8(rows.data(), width, f, out.data(), depth);
                    return out;
                });
            }
}

TEST(DecimationPack, Orientations) {
    // 2 rows x 3 samples at depth 4: 1 2 3 / 4 5 6.
    const uint8_t src[] = {1, 2, 3, 4, 5, 6};
    // Orientation 0 keeps the picture, 1 turns it a quarter counterclockwise, 2 turns it by half
    // and 3 a quarter clockwise. For 1 the first output row is the last column read downwards, 3
    // then 6, packed as 0x36. Quarter turns give three rows of two samples instead of two of
    // three.
    struct Case {
        int orientation, depth, rows, stride;
        std::vector<uint8_t> expected;
    } cases[] = {
        {0, 4, 2, 2, {0x12, 0x30, 0x45, 0x60}}, {2, 4, 2, 2, {0x65, 0x40, 0x32, 0x10}},
        {1, 4, 3, 1, {0x36, 0x25, 0x14}},       {3, 4, 3, 1, {0x41, 0x52, 0x63}},
        {0, 8, 2, 3, {1, 2, 3, 4, 5, 6}},       {3, 8, 3, 2, {4, 1, 5, 2, 6, 3}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out(c.expected.size(), 0);
        packDecimatedRow(3, 2, src, 3, out.data(), c.stride, c.depth, c.orientation);
        EXPECT_EQ(c.expected, out) << "orientation " << c.orientation << " depth " << c.depth;
    }
    // Ten 1-bit samples fill one byte and start a second: 10110000 is 0xB0, and the last two go to
    // the top bits of the next byte, 0xC0.
    const uint8_t bits[] = {1, 0, 1, 1, 0, 0, 0, 0, 1, 1};
    uint8_t packed[2] = {0, 0};
    packDecimatedRow(10, 1, bits, 10, packed, 2, 1, 0);
    EXPECT_EQ(0xB0, packed[0]);
    EXPECT_EQ(0xC0, packed[1]);
}

TEST(Decimation2D, MatchesDirectEvaluationOverSeveralBands) {
    struct Case {
        int width, height, xf, yf, depth;
    } cases[] = {
        {200, 100, 4, 4, 4},                      // bands of 71 rows 64 apart
        {97, 59, 2, 1, 8},                        // yf 1: bands of 16 rows
        {130, 127, 3, 3, 8},                      // height = R + 2 steps: only full bands
        {300, 200, 12, 2, 2},                     // expansion path across
        {64, 40, 2, 2, 1},    {40, 10, 4, 4, 4},  // too short: nothing
    };
    std::mt19937 rng(5);
    for (const Case& c : cases) {
        const int strideWords = (c.width + 31) / 32;
        std::vector<uint8_t> img = randomBits(rng, (size_t)strideWords * 4 * c.height);
        std::vector<uint32_t> words(strideWords * c.height);
        memcpy(words.data(), img.data(), img.size());
        // oh is 0 for 10 rows by 4, since 11 / 4 - 2 is 0; such an image must produce nothing in
        // any orientation.
        const int ow = decimatedLength(c.width, c.xf), oh = decimatedLength(c.height, c.yf);
        // Reference image D, oh x ow samples at the output depth.
        std::vector<std::vector<int>> across;
        for (int y = 0; y < c.height; ++y) {
            std::vector<uint8_t> row(img.begin() + (size_t)y * strideWords * 4,
                                     img.begin() + (size_t)(y + 1) * strideWords * 4);
            // The first pass keeps all 8 bits whatever the output depth is. Shifting before the
            // second pass would lose precision and give other samples.
            across.push_back(refBitsRow(row, c.width, c.xf));
        }
        std::vector<std::vector<int>> d(oh, std::vector<int>(ow));
        for (int j = 0; j < oh; ++j)
            for (int i = 0; i < ow; ++i) {
                if (c.yf == 1) {
                    d[j][i] = across[j][i] >> (8 - c.depth);
                    if (c.xf == 1) d[j][i] = across[j][i] ? (1 << c.depth) - 1 : 0;
                    continue;
                }
                std::vector<int> s;
                // The vertical window takes the 2 * yf decimated rows from j * yf on. Windows that
                // reach from one band into the next must come out the same as those inside a band.
                for (int k = 0; k < 2 * c.yf; ++k) s.push_back(across[j * c.yf + k][i]);
                d[j][i] = refWindow8(c.yf, s) >> (8 - c.depth);
            }
        for (int orientation = 0; orientation < 4; ++orientation) {
            // Bands from the bottom keep the phase of the others only when
            // height + 1 is a multiple of the factor.
            if (orientation == 3 && (c.height + 1) % c.yf != 0) continue;
            SCOPED_TRACE("size " + std::to_string(c.width) + "x" + std::to_string(c.height) +
                         " orientation " + std::to_string(orientation));
            // Odd orientations are the quarter turns, where the decimated width becomes the number
            // of rows.
            const bool turned = orientation & 1;
            const int rows = turned ? ow : oh, cols = turned ? oh : ow;
            // Three bytes beyond the packed samples make the stride differ from the row length, so
            // code that mixes up the two writes to the wrong place.
            const int stride = (cols * c.depth + 7) / 8 + 3;
            std::vector<uint8_t> out((size_t)std::max(rows, 1) * stride, 0);
            std::vector<uint8_t> scratch(decimate2DScratchSize(c.width, c.height, c.xf, c.yf));
            decimate2D(words.data(), strideWords, c.width, c.height, c.xf, c.yf, out.data(), stride, c.depth,
                       orientation, scratch.data());
            // With no samples in one direction the output must stay as it was, here all zeros.
            if (oh == 0 || ow == 0) {
                EXPECT_EQ(std::vector<uint8_t>(out.size(), 0), out);
                continue;
            }
            for (int r = 0; r < rows; ++r)
                for (int k = 0; k < cols; ++k) {
                    int expected;
                    // Finds, for output row r and sample k, the sample of the unturned picture
                    // that belongs there. Orientation 1 starts at the right-hand column and reads
                    // it from the top; 3 starts at the left-hand column and reads it from the
                    // bottom.
                    switch (orientation) {
                        case 1: expected = d[k][ow - 1 - r]; break;
                        case 2: expected = d[oh - 1 - r][ow - 1 - k]; break;
                        case 3: expected = d[oh - 1 - k][r]; break;
                        default: expected = d[r][k]; break;
                    }
                    ASSERT_EQ(expected, fieldAt(out.data() + (size_t)r * stride, k, c.depth))
                        << r << "," << k;
                }
        }
    }
}

TEST(Decimation2D, TurnedOutputHasDecimatedWidthRows) {
    const int width = 40, height = 20;
    std::vector<uint32_t> words(2 * height, 0xFFFFFFFFu);
    // 40 by 20 pixels give 18 by 8 samples. Turned, that is 18 rows of 8 bytes in a stride of 16,
    // and the second half of each row must remain 0.
    const int ow = decimatedLength(width, 2), oh = decimatedLength(height, 2);
    std::vector<uint8_t> out(ow * 16, 0), scratch(decimate2DScratchSize(width, height, 2, 2));
    // The row pass gives 255 from the table for full windows, and the column pass then cuts the
    // sum of these to 254.
    decimate2D(words.data(), 2, width, height, 2, 2, out.data(), 16, 8, 1, scratch.data());
    // ow rows of oh samples: every sample of an all-black page is 254.
    for (int r = 0; r < ow; ++r)
        for (int k = 0; k < 16; ++k) EXPECT_EQ(k < oh ? 254 : 0, out[r * 16 + k]) << r << "," << k;
}

TEST(Decimation8Bit2D, MatchesSeparablePasses) {
    std::mt19937 rng(9);
    const int w = 50, h = 37, f = 3;
    std::vector<uint8_t> img(w * h);
    for (auto& v : img) v = (uint8_t)rng();
    // 50 by 37 samples by 3 give 15 by 10. At depth 4 the 15 samples take 60 bits, so a row has 8
    // bytes and its last nibble is spare.
    const int ow = decimatedLength(w, f), oh = decimatedLength(h, f);
    std::vector<uint8_t> out8(ow * oh), out4(((ow * 4 + 7) / 8) * oh);
    decimateRows8(img.data(), w, w, h, f, out8.data(), ow, 8);
    decimateRows8(img.data(), w, w, h, f, out4.data(), (ow * 4 + 7) / 8, 4);
    for (int j = 0; j < oh; ++j)
        for (int i = 0; i < ow; ++i) {
            // Rows are reduced first and cut to 8 bits, then the column of those results is
            // reduced. Summing the whole square at once would cut once instead of twice and could
            // differ by one.
            std::vector<int> col;
            for (int k = 0; k < 2 * f; ++k) {
                std::vector<int> s(img.begin() + (j * f + k) * w + i * f,
                                   img.begin() + (j * f + k) * w + i * f + 2 * f);
                col.push_back(refWindow8(f, s));
            }
            const int v = refWindow8(f, col);
            ASSERT_EQ(v, out8[j * ow + i]);
            // The lower depth is the high part of the same 8-bit result, so the shift comes after
            // both passes.
            ASSERT_EQ(v >> 4, fieldAt(out4.data() + j * ((ow * 4 + 7) / 8), i, 4));
        }
}
