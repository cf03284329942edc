/*
 * Sends images from a row source through the block averager into a recorder, then compares the
 * stated parameters, the recorded rows and their y values with worked figures or with sums divided
 * here. Rows are built and compared at their full padded length, so the padding bytes count as
 * well. Other tests look at rows arriving out of order, at the memory held from the start of an
 * image to its end, and at formats refused before the next stage hears of them. The
 * multiply-and-shift divisor is compared with plain division on its own, without a filter.
 */
#include "filters/ZrBlockAverageFilter.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "image/ZrDecodeLimits.h"
#include "tests/filters/RowFixtures.h"
#include "zr_base/ZrErr.h"

namespace {

// Rows of an 8-bit image with `spp` samples: sample k of pixel (x, y) is f(x, y, k).
std::vector<Bytes> rowsOf(const ZrImageParams& p, const std::function<int(int, int, int)>& f) {
    // f is asked row by row, left to right and sample by sample, so a generator with state, such
    // as the seeded one in the random-image test, yields the same picture on each run.
    std::vector<Bytes> rows;
    for (int y = 0; y < p.Height; ++y) {
        // BytesPerRow includes the padding to a multiple of four bytes: a grey row of 10 pixels
        // takes 12 bytes, and the last two keep the 0 set here.
        Bytes r(size_t(p.BytesPerRow), 0);
        for (int x = 0; x < p.Width; ++x)
            for (int k = 0; k < p.SamplesPerPixel; ++k)
                r[size_t(x * p.SamplesPerPixel + k)] = static_cast<unsigned char>(f(x, y, k));
        rows.push_back(r);
    }
    return rows;
}

// Rows of a 1-bit image whose pixel (x, y) is set when f(x, y).
std::vector<Bytes> bitsOf(int width, int height, const std::function<bool(int, int)>& f) {
    // The leftmost pixel sits in the highest bit of its byte. Pixel 10 goes to byte 1 with the
    // mask 0x80 >> 2 = 0x20; bits past the width stay 0.
    std::vector<Bytes> rows;
    const int32_t bpr = ZrImageParams::checkedBytesPerRow(1, 1, width);
    for (int y = 0; y < height; ++y) {
        Bytes r(size_t(bpr), 0);
        for (int x = 0; x < width; ++x)
            if (f(x, y)) r[size_t(x / 8)] |= static_cast<unsigned char>(0x80 >> (x % 8));
        rows.push_back(r);
    }
    return rows;
}

// One run of the filter: x, y, bits and spp go to its constructor, in and rows are what the source
// sends, and the rest is what the recorder must show. The rows in out carry their padding, and row
// i is expected at y = i, so out must have outHeight rows.
struct BlockCase {
    const char* name;
    int x, y, bits, spp;  // filter
    ZrImageParams in;
    std::vector<Bytes> rows;
    int32_t outWidth, outHeight;
    std::vector<Bytes> out;
};

// An 8-bit palette image whose table runs to 65535. Entry 0 comes out as 255, 127, 1: 32768 / 257
// is 127.5 and is cut to 127, while taking the high byte would give 128. Entry 1 is black. The
// fourth components are nonzero on purpose, since the expected RGB0 output has a 0 there.
ZrImageParams mapped(int32_t width, int32_t height) {
    ZrImageParams p = imageParams(width, height, 8, 1);
    p.ColorMapped = 1;
    p.Encoding = ZrImageParams::EncodingPalette;
    ZrColorTablePtr t(new ZrColorTable(256, 65535));
    t->entries[0] = ZrColorEntry{65535, 32768, 257, 9999};
    t->entries[1] = ZrColorEntry{0, 0, 0, 65535};
    p.ColorTable = t;
    return p;
}

TEST(ZrBlockAverageFilter, AveragesBlocksAndDropsTheEdges) {
    const ZrImageParams grey10x7 = imageParams(10, 7, 8, 1);
    const ZrImageParams rgba4x2 = imageParams(4, 2, 8, 4);
    const ZrImageParams rgb2x1 = imageParams(2, 1, 8, 3);
    // Quotients are cut, not rounded. The block of 908 is eight samples of 100 and one of 108, and
    // 908 / 9 = 100.9 gives 100. In the palette case, entries 0 and 1 are first brought to 8 bits
    // and then averaged: (255 + 0) / 2 = 127, (127 + 0) / 2 = 63, (1 + 0) / 2 = 0. Bilevel input
    // going to 8 bits is scaled as set * 255 / area, so 4 set pixels of 12 give 85.
    const BlockCase cases[] = {
        // Block (c, r) holds (c + 3r) * 20 plus 0..4 by position: mean (c + 3r) * 20 + 2.
        // Column 9 and row 6 are 255 and must not count.
        {"grey 10x7 by 3",
         3,
         3,
         8,
         1,
         grey10x7,
         rowsOf(grey10x7,
                [](int x, int y, int) {
                    // The nine offsets x % 3 + y % 3 of a block add up to 18, which raises its
                    // mean by exactly 2. A 255 leaking in from column 9 or row 6 would shift that
                    // mean visibly.
                    return x == 9 || y == 6 ? 255 : (x / 3 + 3 * (y / 3)) * 20 + x % 3 + y % 3;
                }),
         3,
         2,
         {{2, 22, 42, 0}, {62, 82, 102, 0}}},
        {"a block summing to 908",
         3,
         3,
         8,
         1,
         imageParams(3, 3, 8, 1),
         rowsOf(imageParams(3, 3, 8, 1), [](int x, int y, int) { return x == 1 && y == 1 ? 108 : 100; }),
         1,
         1,
         {{100, 0, 0, 0}}},
        {"truncates, never rounds",
         2,
         1,
         8,
         1,
         imageParams(2, 1, 8, 1),
         {{0, 255, 0, 0}},
         1,
         1,
         {{127, 0, 0, 0}}},
        {"RGBA keeps its fourth sample",
         2,
         2,
         8,
         4,
         rgba4x2,
         rowsOf(rgba4x2, [](int x, int y, int k) { return 10 * (k + 1) + x + 4 * y; }),
         2,
         1,
         {{12, 22, 32, 42, 14, 24, 34, 44}}},
        {"RGB to four samples leaves the fourth 0",
         2,
         1,
         8,
         4,
         rgb2x1,
         {{10, 20, 30, 11, 21, 31, 0, 0}},
         1,
         1,
         {{10, 20, 30, 0}}},
        {"palette to RGB0", 2, 1, 8, 4, mapped(2, 1), {{0, 1, 0, 0}}, 1, 1, {{127, 63, 0, 0}}},
        {"palette at 1:1 expands",
         1,
         1,
         8,
         3,
         mapped(2, 1),
         {{1, 0, 0, 0}},
         2,
         1,
         {{0, 0, 0, 255, 127, 1, 0, 0}}},
        {"grey at 1:1 copies",
         1,
         1,
         8,
         1,
         imageParams(3, 2, 8, 1),
         {{1, 2, 3, 4}, {5, 6, 7, 8}},
         3,
         2,
         {{1, 2, 3, 4}, {5, 6, 7, 8}}},
        {"RGBA at 1:1 copies the fourth sample",
         1,
         1,
         8,
         4,
         imageParams(1, 1, 8, 4),
         {{1, 2, 3, 4}},
         1,
         1,
         {{1, 2, 3, 4}}},
        // Two set bits of four make a set pixel, one does not.
        {"bilevel to 1 bit by 2",
         2,
         2,
         1,
         1,
         imageParams(8, 2, 1, 1),
         {{0xC0, 0, 0, 0}, {0x20, 0, 0, 0}},
         4,
         1,
         {{0x80, 0, 0, 0}}},
        // Block c has c set bits; column 30 is set everywhere and ignored.
        {"bilevel counts to 8 bits by 3",
         3,
         3,
         8,
         1,
         imageParams(31, 3, 1, 1),
         bitsOf(31, 3, [](int x, int y) { return x == 30 || (x % 3) + 3 * y < x / 3; }),
         10,
         1,
         {{0, 28, 56, 85, 113, 141, 170, 198, 226, 255, 0, 0}}},
        {"bilevel blocks across bytes",
         12,
         1,
         8,
         1,
         imageParams(24, 1, 1, 1),
         {{0xFF, 0xF0, 0x0F, 0}},
         2,
         1,
         {{255, 85, 0, 0}}},
        {"fewer rows than a block",
         2,
         3,
         8,
         1,
         imageParams(4, 2, 8, 1),
         {{1, 2, 3, 4}, {5, 6, 7, 8}},
         2,
         0,
         {}},
    };
    for (const BlockCase& c : cases) {
        // A new chain for each case, because the filter and the recorder both keep state from the
        // image they have seen.
        Chain chain(new ZrBlockAverageFilter(c.x, c.y, c.bits, c.spp));
        chain.run(c.in, c.rows);
        EXPECT_EQ(chain.out().Width, c.outWidth) << c.name;
        EXPECT_EQ(chain.out().Height, c.outHeight) << c.name;
        EXPECT_EQ(chain.out().BitsPerSample, c.bits) << c.name;
        EXPECT_EQ(chain.out().SamplesPerPixel, c.spp) << c.name;
        EXPECT_EQ(chain.out().ColorMapped, 0) << c.name;
        // The stated row size must follow the output format, not the input: 3 grey pixels out of
        // 10 are stated as 4 bytes, not 12.
        EXPECT_EQ(chain.out().BytesPerRow, ZrImageParams::checkedBytesPerRow(c.bits, c.spp, c.outWidth))
            << c.name;
        // The hints sent by run, 3 by default, have to reach the consumer unchanged.
        EXPECT_EQ(chain.out().Hints, 3) << c.name;
        // Whole rows are compared, padding included. Averaged rows end in zeros, while a 1:1 copy
        // hands on the source's padding bytes, which is why the grey copy expects 4 and 8 at the
        // row ends.
        EXPECT_EQ(chain.rows(), c.out) << c.name;
        // Output rows are numbered 0, 1, 2 and so on in averaged lines, not by the input row at
        // which a block starts.
        std::vector<int32_t> ys;
        for (size_t i = 0; i < c.out.size(); ++i) ys.push_back(int32_t(i));
        EXPECT_EQ(chain.ys(), ys) << c.name;
        // Completion must arrive exactly once, even when the image was too short to fill a block
        // and no row came out.
        EXPECT_EQ(chain.rec.rec->count(RecordedCall::Complete), 1u) << c.name;
    }
}

// Dividing the 300 dpi of the fixture by the ratio of its own axis gives 300 / 2 = 150 across and
// 300 / 4 = 75 down. Starting the image is enough, since resolution travels with the parameters.
TEST(ZrBlockAverageFilter, StatesReducedResolution) {
    Chain chain(new ZrBlockAverageFilter(2, 4, 8, 1));
    chain.source.start(imageParams(9, 9, 8, 1));
    EXPECT_DOUBLE_EQ(chain.out().XResolution, 150.0);
    EXPECT_DOUBLE_EQ(chain.out().YResolution, 75.0);
}

TEST(ZrBlockAverageFilter, OutOfOrderRowsLoseNoGroup) {
    Chain chain(new ZrBlockAverageFilter(1, 2, 8, 1));
    chain.source.start(imageParams(1, 4, 8, 1), 2);
    // Row y holds 10 * y, so the groups average to (0 + 10) / 2 = 5 and (20 + 30) / 2 = 25. Rows 2
    // and 3 are both in before row 0 arrives, so a filter that kept just the current group would
    // lose row 1. The recorder still has to list the groups as 0, then 1.
    for (int32_t y : {1, 3, 2, 0}) chain.source.send(y, Bytes{static_cast<unsigned char>(10 * y), 0, 0, 0});
    chain.source.complete();
    EXPECT_EQ(chain.rows(), (std::vector<Bytes>{{5, 0, 0, 0}, {25, 0, 0, 0}}));
    EXPECT_EQ(chain.ys(), (std::vector<int32_t>{0, 1}));
}

// The yratio rows of a group count in the request's budget from set-up to
// the end of the image: with 1000 bytes of the budget left, 8 rows of 200
// bytes are refused before the stage behind hears of the image, 4 are held
// and given back at completion and at abort.
TEST(ZrBlockAverageFilter, AGroupsRowsCountInTheBudget) {
    // This share takes up the budget except for 1000 bytes. It is declared first and so outlives
    // the three chains, which keeps the margin the same for all of them.
    ZrBudgetShare most;
    most.resize(ZrDecodeLimits::requestMemoryBudget - ZrBudgetShare::held() - 1000, "the rest of the budget");
    const int64_t before = ZrBudgetShare::held();
    const ZrImageParams grey = imageParams(200, 8, 8, 1);

    // A ratio of 8 down needs 8 * 200 = 1600 bytes, more than the 1000 left.
    Chain refused(new ZrBlockAverageFilter(2, 8, 8, 1));
    EXPECT_THROW(refused.source.start(grey), ZrMemErr);
    EXPECT_EQ(refused.rec.rec->sequence(), "");
    // A refused request must leave nothing behind, or later images would find less room than there
    // is.
    EXPECT_EQ(ZrBudgetShare::held(), before);

    Chain completed(new ZrBlockAverageFilter(2, 4, 8, 1));
    completed.source.start(grey);
    // 4 * 200 = 800 bytes fit into the margin. They are taken at the start, before any row has
    // been sent.
    EXPECT_EQ(ZrBudgetShare::held(), before + 4 * 200);
    for (int32_t y = 0; y < grey.Height; ++y) completed.source.send(y, Bytes(200, 10));
    completed.source.complete();
    EXPECT_EQ(completed.rows(), std::vector<Bytes>(2, Bytes(100, 10)));
    // The chain is still alive here, so the memory has to come back through completion and not
    // through the filter's destructor.
    EXPECT_EQ(ZrBudgetShare::held(), before);

    Chain aborted(new ZrBlockAverageFilter(2, 4, 8, 1));
    aborted.source.start(grey);
    // One row of four leaves the group unfinished, so the abort has to give back the memory of a
    // partly filled group.
    aborted.source.send(0, Bytes(200, 10));
    aborted.source.abort();
    EXPECT_EQ(ZrBudgetShare::held(), before);
}

TEST(ZrBlockAverageFilter, RefusesFormatsItCannotAverage) {
    // Each entry breaks one rule and pins the text of its error. The three-argument constructor
    // used below takes a single ratio, here 2, ahead of the bits and samples of the output.
    const struct {
        const char* name;
        int bits, spp;
        ZrImageParams in;
        const char* message;
    } setup[] = {
        {"palette to grey", 8, 1, mapped(2, 1),
         "ZrBlockAverageFilter - colormapped input should go to color output"},
        {"grey to colour", 8, 3, imageParams(2, 1, 8, 1),
         "ZrBlockAverageFilter - cannot convert mono input to color output"},
        {"bilevel to 4 bits", 4, 1, imageParams(2, 1, 1, 1),
         "ZrBlockAverageFilter - 1-bit input must go either to 1- or 8-bit output"},
        {"16-bit colour", 8, 3, imageParams(2, 1, 16, 3),
         "ZrBlockAverageFilter - only 8-bit samples are accepted for color images"},
        {"colour to grey", 8, 1, imageParams(2, 1, 8, 3),
         "ZrBlockAverageFilter - cannot convert color input to mono output"},
        {"grey to 4 bits", 4, 1, imageParams(2, 1, 8, 1),
         "ZrBlockAverageFilter - 8-bit input must go to 8-bit output"},
    };
    for (const auto& c : setup) {
        Chain chain(new ZrBlockAverageFilter(2, c.bits, c.spp));
        try {
            chain.source.start(c.in);
            // Reached when start returns normally. An exception of another type is not caught
            // below and fails the test as well.
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const ZrParamErr& e) {
            EXPECT_STREQ(e.message.c_str(), c.message) << c.name;
        }
        // The parameters must be checked before they are handed on, so that the next stage does
        // not prepare for an image that will not come.
        EXPECT_EQ(chain.rec.rec->count(RecordedCall::Params), 0u) << c.name;
    }

    // 16-bit grey has no worker: refused when the image starts, with the
    // text of the rows, before the stage behind hears of it.
    Chain chain(new ZrBlockAverageFilter(2, 8, 1));
    try {
        chain.source.start(imageParams(2, 2, 16, 1));
        ADD_FAILURE() << "16-bit grey accepted";
    } catch (const ZrErr& e) {
        EXPECT_STREQ(e.message.c_str(),
                     "ZrBlockAverageFilter::processBuffer() - input pixel format not accepted");
    }
    EXPECT_EQ(chain.rec.rec->sequence(), "");
    // At 1:1 in its own format it is only copied, so it passes.
    Chain copied(new ZrBlockAverageFilter(1, 16, 1));
    // Two 16-bit samples fill the four bytes, and with a ratio of 1 and the same format no
    // averaging is needed, so they arrive byte for byte.
    copied.run(imageParams(2, 1, 16, 1), {{1, 2, 3, 4}});
    EXPECT_EQ(copied.rows(), (std::vector<Bytes>{{1, 2, 3, 4}}));

    for (const int* r : {(const int[]){0, 1}, (const int[]){1, 0}, (const int[]){-2, 2}})
        EXPECT_THROW(ZrBlockAverageFilter(r[0], r[1], 8, 1), ZrParamRangeErr);
}

TEST(ZrBlockAverageFilter, ShortRowFailsWithTheViewsError) {
    Chain chain(new ZrBlockAverageFilter(2, 1, 8, 1));
    chain.source.start(imageParams(8, 1, 8, 1));
    try {
        // The parameters promise 8 bytes and the segment holds 4. The length is not known until
        // the row arrives, so the error comes out of send and not out of start.
        chain.source.send(0, Bytes(4, 0));
        ADD_FAILURE() << "short row accepted";
    } catch (const ZrParamRangeErr& e) {
        EXPECT_STREQ(e.message.c_str(), "ZrByteBufferRef::operator[]: index out of range error");
    }
}

}  // namespace

// The multiply-and-shift quotient against the division: every numerator of
// the range for small divisors, and for divisors up to the fast limit the
// numerators where an error would show first (the top of the range and both
// sides of multiples of the divisor).
TEST(ZrExactDivisor, EqualsTheDivisionOverTheWholeRange) {
    // The range ends at 255 * d because a block of d samples, each at most 255, cannot add up to
    // more. For d = 9 that means the numerators 0 to 2295.
    for (uint64_t d = 1; d <= 512; ++d) {
        const ZrExactDivisor divisor(d);
        ASSERT_TRUE(divisor.fast()) << d;
        for (uint64_t n = 0; n <= 255 * d; ++n) ASSERT_EQ(divisor.divide(n), n / d) << n << " / " << d;
    }
    std::mt19937_64 random(18);
    // Chosen by hand: the limit itself, which must still take the fast way, its neighbour, both
    // sides of the 16-bit boundary, and areas made of 257 rows.
    std::vector<uint64_t> divisors = {
        ZrExactDivisor::fastLimit, ZrExactDivisor::fastLimit - 1, 65536, 65535, 257 * 257, 3 * 257};
    // Adding 1 after the remainder keeps the divisor between 1 and fastLimit, so 0 cannot occur.
    for (int i = 0; i < 3000; ++i) divisors.push_back(1 + random() % ZrExactDivisor::fastLimit);
    for (uint64_t d : divisors) {
        const ZrExactDivisor divisor(d);
        ASSERT_TRUE(divisor.fast()) << d;
        // top - back cannot wrap below zero in the next loop: the smallest divisor is 1, where top
        // is 255 and back reaches 63.
        const uint64_t top = 255 * d;
        for (uint64_t back = 0; back < 64; ++back)
            ASSERT_EQ(divisor.divide(top - back), (top - back) / d) << d;
        for (int k = 0; k < 64; ++k) {
            // A quotient changes exactly at a multiple of d, so a wrong multiplier shows there:
            // multiple - 1 must still give the lower quotient, and multiple + d - 1 must not yet
            // give the higher one.
            const uint64_t multiple = d * (random() % 256);
            for (uint64_t n :
                 {multiple, multiple + d - 1, multiple ? multiple - 1 : 0, random() % (top + 1)}) {
                // With the factor 255, multiple + d - 1 lies above the largest possible sum when d
                // is over 1, and fastness is not promised there.
                if (n > top) continue;
                ASSERT_EQ(divisor.divide(n), n / d) << n << " / " << d;
            }
        }
    }
    // Beyond the limit the plain division answers.
    const ZrExactDivisor large(uint64_t(ZrExactDivisor::fastLimit) + 1);
    EXPECT_FALSE(large.fast());
    // One below 255 * d is 254 * d + (d - 1), so the answer is 254; rounding up would give 255.
    EXPECT_EQ(large.divide(255ull * (ZrExactDivisor::fastLimit + 1) - 1), 254u);
}

// Random grey and colour images of many shapes against averages computed
// here by division: every ratio pair up to 9, ratios at and past the
// 16-bit column limit (257 rows of 255 sum to 65535), widths that leave
// partial 16-byte chunks and dropped edge columns.
TEST(ZrBlockAverageFilter, MatchesDividedSumsOnRandomImages) {
    struct Shape {
        int spp, outSpp;
    };
    const Shape shapes[] = {{1, 1}, {3, 3}, {3, 4}, {4, 4}, {4, 3}};
    std::mt19937 random(7);
    // Builds the expected rows by adding and dividing sample by sample, then compares them with
    // one run of the filter. White images drive the sums to their maximum; the others use seeded
    // random samples.
    auto check = [&](int x, int y, const Shape& shape, int width, int height, bool white) {
        const ZrImageParams in = imageParams(width, height, 8, shape.spp);
        const std::vector<Bytes> rows =
            rowsOf(in, [&](int, int, int) { return white ? 255 : static_cast<int>(random() % 256); });
        // Four samples are averaged just for 4 to 4. From 3 to 4 the fourth output sample stays 0,
        // and from 4 to 3 the fourth input sample is left out.
        const int summed = shape.spp == 4 && shape.outSpp == 4 ? 4 : shape.spp == 1 ? 1 : 3;
        // Whole-number division drops the columns and rows that do not fill a block.
        const int outW = width / x, outH = height / y;
        std::vector<Bytes> want;
        for (int r = 0; r < outH; ++r) {
            // Starting from zeros gives the expected value for the padding and for a fourth sample
            // that is not averaged.
            Bytes row(size_t(ZrImageParams::checkedBytesPerRow(8, shape.outSpp, outW)), 0);
            for (int c = 0; c < outW; ++c)
                for (int k = 0; k < summed; ++k) {
                    // The 64-bit sum cannot overflow here, so the reference stays right at ratios
                    // where a 16-bit column sum would not.
                    uint64_t s = 0;
                    for (int j = 0; j < y; ++j)
                        for (int i = 0; i < x; ++i)
                            s += rows[size_t(r * y + j)][size_t((c * x + i) * shape.spp + k)];
                    row[size_t(c * shape.outSpp + k)] = static_cast<unsigned char>(s / (uint64_t(x) * y));
                }
            want.push_back(row);
        }
        Chain chain(new ZrBlockAverageFilter(x, y, 8, shape.outSpp));
        chain.run(in, rows);
        EXPECT_EQ(chain.rows(), want)
            << x << "x" << y << " " << shape.spp << "->" << shape.outSpp << " width " << width;
    };
    for (const Shape& shape : shapes)
        for (int x = 1; x <= 9; ++x)
            for (int y = 1; y <= 9; ++y)
                check(x, y, shape, x * (5 + int(random() % 13)) + int(random() % 3), 2 * y, false);
    for (const Shape& shape : shapes) {
        // 117 columns make 7 blocks of 16 and leave 5 over. Then 257 white rows give column sums
        // of 65535, the most 16 bits hold, and 258 rows give 65790, which no longer fits. The last
        // shape has a ratio of 1 across, so 300 rows are added without any sum along the row.
        check(16, 32, shape, 16 * 7 + 5, 64, false);
        check(3, 257, shape, 40, 257, true);
        check(2, 258, shape, 40, 258, true);
        check(1, 300, shape, 21, 300, false);
    }
}
