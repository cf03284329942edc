/*
 * Checks nearest-neighbour scaling of image rows: the sizes it computes, the parameters it passes
 * on, the rows it sends and what it refuses. Apart from the size test, each test puts the filter
 * in a Chain, whose source feeds parameters and then rows through the filter to a recorder, read
 * back through out(), rows() and ys(). Parameters have to go first, since the output size is
 * settled from them and the rows are then picked to fit it. A refused size, depth or hint value
 * shows at that first step, before a row is sent.
 */
#include "filters/ZrResampleFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/filters/RowFixtures.h"
#include "zr_base/ZrErr.h"

TEST(ZrResampleImageFilter, ExtendedPrecisionSizes) {
    // Products in 64-bit-significand precision, truncated: quotient scales
    // lose a pixel for some sizes, as the replies of the original did.
    struct Case {
        // 1000.0 / 3000.0 as a double lies just under one third, so 3000 times it is a hair under
        // 1000. Rounded to double the product would be 1000; kept at the wider precision it
        // truncates to 999.
        double n, scale;
        int64_t expected;
    } cases[] = {
        {3000, 1000.0 / 3000.0, 999},
        {2550, 850.0 / 2550.0, 849},
        {1700, 567.0 / 1700.0, 567},
        {200, 1.5, 300},
        {200, 1.0 / 3.0, 66},
        {2, 1.5, 3},
        {5, 0.5, 2},
        {1, 0.5, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, ZrResampleImageFilter::scaledLength(c.n, c.scale)) << c.n << " x " << c.scale;
    // Casting infinity or NaN to an integer is undefined in C++, so both give the marker -1, which
    // no real length can equal.
    EXPECT_EQ(-1, ZrResampleImageFilter::scaledLength(10, std::numeric_limits<double>::infinity()));
    EXPECT_EQ(-1, ZrResampleImageFilter::scaledLength(10, std::nan("")));
}

TEST(ZrResampleImageFilter, OutgoingParameters) {
    struct Case {
        // A scale of zero or less is taken from the other axis: {0.0, 2.0} acts as 2.0 both ways,
        // {1.5, -1} as 1.5.
        double xs, ys;
        int32_t width, height;
        double xres;
        // outBytes is padded to 32 bits: 849 one-bit pixels fill 27 words, hence 108.
        int32_t outWidth, outHeight, outBytes;
        // Resolutions are truncated like sizes, 300 * 850 / 2550 giving 99, while the scales keep
        // the exact quotient and are not recomputed from the truncated size.
        double outXRes, outYRes, outXScale, outYScale;
    } cases[] = {
        {2.0, 2.0, 3, 2, 300, 6, 4, 4, 600, 600, 2.0, 2.0},
        {0.0, 2.0, 3, 2, 300, 6, 4, 4, 600, 600, 2.0, 2.0},
        {1.5, -1, 2, 2, 200, 3, 3, 4, 300, 300, 1.5, 1.5},
        {1.0 / 3.0, 0, 30, 30, 200, 9, 9, 4, 66, 66, 1.0 / 3.0, 1.0 / 3.0},  // 30 / 3 truncates to 9
        {850.0 / 2550.0, 850.0 / 2550.0, 2550, 3300, 300, 849, 1099, 108, 99, 99, 850.0 / 2550.0,
         850.0 / 2550.0},
    };
    for (const Case& c : cases) {
        ZrResampleImageFilter* f = new ZrResampleImageFilter(c.xs, c.ys);
        Chain chain(f);
        ZrImageParams p = imageParams(c.width, c.height, 1, 1);
        p.XResolution = p.YResolution = c.xres;
        chain.source.start(p);
        EXPECT_EQ(c.outWidth, chain.out().Width);
        EXPECT_EQ(c.outHeight, chain.out().Height);
        EXPECT_EQ(c.outBytes, chain.out().BytesPerRow);
        EXPECT_DOUBLE_EQ(c.outXRes, chain.out().XResolution);
        EXPECT_DOUBLE_EQ(c.outYRes, chain.out().YResolution);
        EXPECT_EQ(3, chain.out().Hints);
        EXPECT_DOUBLE_EQ(c.outXScale, f->getXScale());
        EXPECT_DOUBLE_EQ(c.outYScale, f->getYScale());
    }
}

TEST(ZrResampleImageFilter, Rows) {
    struct Case {
        const char* name;
        double scale;
        int32_t width, bits, spp;
        std::vector<Bytes> in;
        // Halving 5 rows gives 2, taken from source rows 0 and 2; two pixels at 1.5 give 3, taken
        // from source columns 0, 0 and 1.
        std::vector<Bytes> out;
        // Row numbers as sent. They count output rows, so a repeated source row still gets a new
        // number.
        std::vector<int32_t> ys;
    } cases[] = {
        {"bilevel doubled",
         2.0,
         3,
         1,
         1,
         {{0xA0, 0, 0, 0}, {0x60, 0, 0, 0}},
         {{0xCC, 0, 0, 0}, {0xCC, 0, 0, 0}, {0x3C, 0, 0, 0}, {0x3C, 0, 0, 0}},
         {0, 1, 2, 3}},
        {"grey halved",
         0.5,
         4,
         8,
         1,
         {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 16}, {17, 18, 19, 20}},
         {{1, 3, 0, 0}, {9, 11, 0, 0}},
         {0, 1}},
        {"one and a half across",
         1.5,
         2,
         8,
         1,
         {{7, 9, 0, 0}, {1, 2, 0, 0}},
         {{7, 7, 9, 0}, {7, 7, 9, 0}, {1, 1, 2, 0}},
         {0, 1, 2}},
        {"four bits doubled",
         2.0,
         2,
         4,
         1,
         {{0xAB, 0, 0, 0}},
         {{0xAA, 0xBB, 0, 0}, {0xAA, 0xBB, 0, 0}},
         {0, 1}},
        {"three samples doubled",
         2.0,
         1,
         8,
         3,
         {{1, 2, 3, 0}},
         {{1, 2, 3, 1, 2, 3, 0, 0}, {1, 2, 3, 1, 2, 3, 0, 0}},
         {0, 1}},
        {"five samples stay zero", 1.0, 1, 8, 5, {{1, 2, 3, 4, 5, 0, 0, 0}}, {Bytes(8, 0)}, {0}},
    };
    for (const Case& c : cases) {
        Chain chain(new ZrResampleImageFilter(c.scale, c.scale));
        ZrImageParams p = imageParams(c.width, (int32_t)c.in.size(), c.bits, c.spp);
        chain.run(p, c.in);
        EXPECT_EQ(c.out, chain.rows()) << c.name;
        EXPECT_EQ(c.ys, chain.ys()) << c.name;
        EXPECT_EQ(RecordedCall::Complete, chain.rec.rec->calls.back().kind) << c.name;
    }
}

TEST(ZrResampleImageFilter, BilevelRowsPickTheNearestSourcePixel) {
    // Scales near 1 make runs of consecutive source pixels (copied a byte at
    // a time) mixed with repeats and skips: every output bit must still be
    // the bit of the pixel the nearest-neighbour walk names.
    const struct {
        int32_t width;
        double scale;
    } cases[] = {
        {2550, 0.9996}, {2550, 1.0}, {77, 1.013}, {64, 0.5}, {9, 3.0}, {1001, 0.73},
    };
    uint32_t seed = 12345;
    for (const auto& c : cases) {
        const int32_t rowBytes = (c.width + 31) / 32 * 4;
        Bytes row((size_t)rowBytes, 0);
        for (int32_t i = 0; i < (c.width + 7) / 8; ++i) {
            // The seed runs on from case to case, and unsigned wrap-around is well defined, so
            // each run sees the same bits.
            seed = seed * 1103515245u + 12345u;
            row[(size_t)i] = (uint8_t)(seed >> 16);
        }
        Chain chain(new ZrResampleImageFilter(c.scale, c.scale));
        chain.run(imageParams(c.width, 4, 1, 1), {row, row, row, row});
        const std::vector<Bytes> rows = chain.rows();
        ASSERT_FALSE(rows.empty()) << c.width;
        // The first output row comes from source row 0 at any scale, so it can be compared with
        // row directly.
        const Bytes& out = rows.front();
        const int64_t w = (int64_t)out.size() * 8;
        const int32_t outWidth = (int32_t)(long double)c.width * (long double)c.scale;
        // Bounds the bit index j used below, as rows are read without a range check.
        ASSERT_LE(outWidth, w);
        // Integer form of the walk: p is the source pixel and err the remainder gathered so far.
        // For 2550 at 0.9996, outWidth is 2548, step 1 and rest 2, so err reaches 2548 after 1274
        // pixels and one source pixel is skipped. For 9 at 3.0, step is 0 and rest 9, so p moves
        // on every third pixel.
        int64_t p = 0, err = 0;
        const int64_t step = c.width / outWidth, rest = c.width % outWidth;
        for (int32_t j = 0; j < outWidth; ++j) {
            const int bit = (row[(size_t)(p >> 3)] >> (7 - (p & 7))) & 1;
            ASSERT_EQ(bit, (out[(size_t)(j >> 3)] >> (7 - (j & 7))) & 1)
                << c.width << " x" << c.scale << " pixel " << j;
            p += step;
            err += rest;
            if (err >= outWidth) {
                err -= outWidth;
                ++p;
            }
        }
    }
}

TEST(ZrResampleImageFilter, ExtraRowsFromTheProducerAreNotSent) {
    Chain chain(new ZrResampleImageFilter(2.0, 2.0));
    // The height of 1 doubles to 2, and that bounds the output: the first source row fills rows 0
    // and 1, leaving no place for the other two.
    ZrImageParams p = imageParams(2, 1, 8, 1);
    chain.run(p, {Bytes(4, 1), Bytes(4, 2), Bytes(4, 3)});
    EXPECT_EQ((std::vector<int32_t>{0, 1}), chain.ys());
}

TEST(ZrResampleImageFilter, Refusals) {
    struct Case {
        const char* name;
        // NaN counts as no scale at all, whereas infinity counts as a scale and fails later, on
        // the size.
        double xs, ys;
        int32_t width, bits, hints;
        const char* message;
    } cases[] = {
        {"rows not whole", 2, 2, 4, 8, 1, "ZrResampleImageFilter: bad image hints"},
        {"rows not in order", 2, 2, 4, 8, 2, "ZrResampleImageFilter: bad image hints"},
        {"two bits", 2, 2, 4, 2, 3, "ZrResampleImageFilter: unsupported bit-depth"},
        {"no scale", 0, -1, 4, 8, 3,
         "ZrResampleImageFilter::setImageParameters(): Unable to determine scaling characteristics"},
        {"not a number", std::nan(""), std::nan(""), 4, 8, 3,
         "ZrResampleImageFilter::setImageParameters(): Unable to determine scaling characteristics"},
        {"nothing left", 0.1, 0.1, 4, 8, 3,
         "ZrResampleImageFilter::setImageParameters(): output size out of range"},
        // 1.2 billion pixels, beyond the decoders' cap.
        {"beyond the pixel cap", 30000, 1, 40000, 8, 3,
         "ZrResampleImageFilter::setImageParameters(): output size out of range"},
        // 800 million bytes of 8-bit pixels.
        {"beyond the memory budget", 5000, 1, 40000, 8, 3,
         "ZrResampleImageFilter::setImageParameters(): output size out of range"},
        // 80 MB of 1-bit pixels, but 640 MB of column table.
        {"column table beyond the memory budget", 4000, 1, 40000, 1, 3,
         "ZrResampleImageFilter::setImageParameters(): output size out of range"},
        {"infinite", std::numeric_limits<double>::infinity(), 1, 4, 8, 3,
         "ZrResampleImageFilter::setImageParameters(): output size out of range"},
    };
    for (const Case& c : cases) {
        Chain chain(new ZrResampleImageFilter(c.xs, c.ys));
        try {
            chain.source.start(imageParams(c.width, 4, c.bits, 1), c.hints);
            // Without this a filter that accepts the parameters would pass the test, because the
            // catch block would not run.
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const ZrParamErr& e) {
            EXPECT_STREQ(c.message, e.message.c_str()) << c.name;
        }
    }
    // Sides beyond 16 bits are no refusal by themselves.
    Chain wide(new ZrResampleImageFilter(2.0, 1.0));
    wide.source.start(imageParams(40000, 4, 8, 1));
    EXPECT_EQ(80000, wide.out().Width);
    EXPECT_EQ(4, wide.out().Height);

    // Parameters for 64 bytes a row are accepted; the 16-byte row fails when sent, by the range
    // check of the buffer. At scale 1.0 each source column is wanted, so the read must run past
    // the end.
    Chain chain(new ZrResampleImageFilter(1.0, 1.0));
    chain.source.start(imageParams(64, 1, 8, 1));
    try {
        chain.source.send(0, Bytes(16, 0));
        ADD_FAILURE() << "short row accepted";
    } catch (const ZrParamRangeErr& e) {
        EXPECT_STREQ("ZrByteBufferRef::operator[]: index out of range error", e.message.c_str());
    }
}
