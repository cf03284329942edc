/*
 * Checks vertical decimation of grey rows by a whole factor, where output row j is a weighted sum
 * over the 2 * factor source rows from j * factor on. The filter gathers rows and sends its output
 * in groups, with the remainder following at completion, so the tests look at when rows come out
 * as well as at their values. Expected values come from column sums worked out here, or from
 * decimate2D on the same raster. Two tests put the horizontal filter in front, so that bilevel
 * input reaches the vertical one as 8-bit samples.
 */
#include "filters/ZrVDecimateFilter.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "filters/ZrDecimation.h"
#include "filters/ZrHDecimateFilter.h"
#include "tests/filters/DecimationTables.h"
#include "tests/filters/RowFixtures.h"
#include "zr_base/ZrErr.h"

namespace {

// Reference value for one output sample at 8 bits. Samples must hold 2 * factor entries, top row
// first.
int refColumn(int factor, const std::vector<int>& samples) {
    const float* w = decimationKernelWeight(1, factor);
    int s = 0;
    // Each product is cut to a whole number of 1/16384ths before it is added, not once at the end.
    // The small losses add up, which is how a column of 255 can come out as 254; summing in
    // floating point would not match.
    for (int k = 0; k < 2 * factor; ++k) s += (int)((double)samples[k] * w[k] * 16384.0);
    return std::min(s >> 14, 255);
}

}  // namespace

// A first group needs 18 * 4 = 72 rows and gives 16. The last 8 rows, one window, are kept for the
// next group, so from then on each 64 further rows give 16 more.
TEST(ZrVDecimateFilter, GroupsOfAllWhiteRowsAtDepthFour) {
    Chain chain(new ZrVDecimateFilter(4, 4));
    chain.source.start(imageParams(10, 200, 8, 1));
    struct Mark {
        int lastRow;
        // Total sent so far. The marks sit in pairs on either side of a group's last row: nothing
        // after row 70, 16 rows after row 71.
        size_t rowsSent;
    } marks[] = {{70, 0}, {71, 16}, {134, 16}, {135, 32}, {198, 32}, {199, 48}};
    int y = 0;
    for (const Mark& m : marks) {
        // y runs on across the marks. The two padding bytes of each input row are 255 too, yet
        // they must not show in the output.
        for (; y <= m.lastRow; ++y) chain.source.send(y, Bytes(12, 255));
        EXPECT_EQ(m.rowsSent, chain.rows().size()) << "after row " << m.lastRow;
    }
    chain.source.complete();
    // Row 199 completed the third group, so completion adds nothing. The height is 200 / 4 - 2 =
    // 48.
    ASSERT_EQ(48u, chain.rows().size());
    EXPECT_EQ(48, chain.out().Height);
    for (size_t r = 0; r < 48; ++r) {
        // Ten 4-bit samples fill 5 bytes; the other 3 are zero padding up to 32 bits.
        EXPECT_EQ((Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0}), chain.rows()[r]) << r;
        EXPECT_EQ((int32_t)r, chain.ys()[r]);
    }
}

TEST(ZrVDecimateFilter, OutgoingParameters) {
    struct Case {
        // For factors above 1 the height is the whole quotient less 2, and not below 0: 1000 / 3 -
        // 2 = 331, while 5 rows at factor 4 give none. Factor 1 keeps the height.
        int32_t height, bits;
        int factor, depth;
        int32_t outHeight, outBytes;
        double outYRes;
    } cases[] = {
        {1000, 8, 3, 4, 331, 8, 100.0},
        {1000, 8, 1, 8, 1000, 12, 300.0},
        {40, 1, 4, 4, 8, 8, 75.0},
        {5, 8, 4, 4, 0, 8, 75.0},
    };
    for (const Case& c : cases) {
        Chain chain(new ZrVDecimateFilter(c.factor, c.depth));
        // The incoming hints are 1, yet 3 must go out whatever came in.
        chain.source.start(imageParams(10, c.height, c.bits, 1), 1);
        const ZrImageParams& out = chain.out();
        EXPECT_EQ(10, out.Width);
        EXPECT_EQ(c.outHeight, out.Height);
        EXPECT_EQ(c.depth, out.BitsPerSample);
        EXPECT_EQ(c.outBytes, out.BytesPerRow);
        // Columns are untouched, so the horizontal resolution stays while the vertical one is
        // divided by the factor.
        EXPECT_DOUBLE_EQ(300.0, out.XResolution);
        EXPECT_DOUBLE_EQ(c.outYRes, out.YResolution);
        EXPECT_EQ(3, out.Hints);
    }
}

TEST(ZrVDecimateFilter, RowsLeftAtTheEnd) {
    struct Case {
        int factor, depth, rows;
        int32_t bits;
        uint8_t fill;
        // The first, second and fourth cases have fewer than 18 * factor rows, so no full group
        // forms and what comes out is sent at completion. 30 rows at factor 2 give 30 / 2 - 2 =
        // 13.
        size_t expectedRows;
        // Compared with the first byte of each row; at depth 4 that byte holds two samples, so 8
        // shows as 0x88. It is unused where no rows are expected.
        uint8_t expectedByte;
    } cases[] = {
        {4, 4, 40, 8, 255, 8, 0xFF},   // all from finishBuffer
        {4, 4, 7, 8, 255, 0, 0},       // shorter than one window
        {1, 4, 3, 8, 128, 3, 0x88},    // factor 1: each row at once, 128 >> 4
        {2, 8, 30, 1, 0xFF, 13, 254},  // 1-bit rows widen to 255 first
    };
    for (const Case& c : cases) {
        Chain chain(new ZrVDecimateFilter(c.factor, c.depth));
        const ZrImageParams p = imageParams(8, c.rows, c.bits, 1);
        std::vector<Bytes> rows(c.rows, Bytes(p.BytesPerRow, c.fill));
        chain.run(p, rows);
        ASSERT_EQ(c.expectedRows, chain.rows().size()) << c.factor << " " << c.rows;
        EXPECT_EQ((int32_t)c.expectedRows, chain.out().Height);
        for (size_t r = 0; r < c.expectedRows; ++r) {
            EXPECT_EQ((int32_t)r, chain.ys()[r]);
            EXPECT_EQ(c.expectedByte, chain.rows()[r][0]);
        }
        // Completion has to be passed on even when the image was too short to give a row.
        EXPECT_EQ(RecordedCall::Complete, chain.rec.rec->calls.back().kind);
    }
}

TEST(ZrVDecimateFilter, RandomImageMatchesColumnSums) {
    std::mt19937 rng(8);
    for (int factor : {2, 3, 7}) {
        // Enough for two full groups, 18 and then 16 times the factor, plus a remainder. At factor
        // 2 that is 77 rows: 32 output rows come from the groups and 4 from completion, so both
        // paths are checked.
        const int width = 37, height = 18 * factor * 2 + 5;
        Chain chain(new ZrVDecimateFilter(factor, 8));
        const ZrImageParams p = imageParams(width, height, 8, 1);
        std::vector<Bytes> rows(height, Bytes(p.BytesPerRow));
        for (auto& r : rows)
            for (int x = 0; x < width; ++x) r[x] = (uint8_t)rng();
        chain.run(p, rows);
        const int oh = decimatedLength(height, factor);
        ASSERT_EQ((size_t)oh, chain.rows().size());
        for (int j = 0; j < oh; ++j) {
            EXPECT_EQ(j, chain.ys()[j]);
            for (int x = 0; x < width; ++x) {
                std::vector<int> s;
                // Windows start factor rows apart and are twice as long, so neighbouring ones
                // share half their rows.
                for (int k = 0; k < 2 * factor; ++k) s.push_back(rows[j * factor + k][x]);
                ASSERT_EQ(refColumn(factor, s), chain.rows()[j][x]) << "factor " << factor << " row " << j;
            }
        }
    }
}

TEST(ZrVDecimateFilter, RowsOfOneValueAmongOthersMatchColumnSums) {
    // Blank rows (each of one value) make output rows of one value; runs of
    // them shorter and longer than a window, with differing values and next
    // to random rows, must still give the column sums.
    struct Case {
        int factor, depth, width;
    } cases[] = {{2, 8, 5}, {4, 8, 40}, {4, 4, 70}, {7, 8, 33}, {3, 2, 64}};
    std::mt19937 rng(12);
    for (const Case& c : cases) {
        const int height = 18 * c.factor * 2 + 3;
        const ZrImageParams p = imageParams(c.width, height, 8, 1);
        std::vector<Bytes> rows(height, Bytes(p.BytesPerRow));
        for (int y = 0; y < height; ++y) {
            // Runs of 2f rows of one value between single random rows, so
            // that windows meet a random row at each of their places, then
            // stretches of random rows.
            const bool uniform = y % (2 * c.factor + 1) != 0 && (y / (6 * c.factor)) % 3 != 2;
            // The cast wraps y * 37 at 256, so neighbouring rows of a run mostly differ in value;
            // every third row is 0.
            const uint8_t value = y % 3 == 0 ? 0 : (uint8_t)(y * 37);
            for (int x = 0; x < c.width; ++x) rows[y][x] = uniform ? value : (uint8_t)rng();
            // Some rows differ from one value only in their last sample.
            if (uniform && y % 5 == 1) rows[y][c.width - 1] = (uint8_t)(value + 1);
            // Clears 2 * factor - 1 rows, padding included: one row short of a window, so no
            // window lies wholly within this stretch.
            if (y > 50 && y < 50 + 2 * c.factor) rows[y].assign(p.BytesPerRow, 0);
        }
        Chain chain(new ZrVDecimateFilter(c.factor, c.depth));
        chain.run(p, rows);
        const int oh = decimatedLength(height, c.factor);
        ASSERT_EQ((size_t)oh, chain.rows().size());
        for (int j = 0; j < oh; ++j) {
            for (int x = 0; x < c.width; ++x) {
                std::vector<int> s;
                for (int k = 0; k < 2 * c.factor; ++k) s.push_back(rows[j * c.factor + k][x]);
                // The sum is formed and clamped at 8 bits and then loses its low bits, so 254
                // becomes 15 at depth 4. Reducing the samples first would give other results.
                const int expected = refColumn(c.factor, s) >> (8 - c.depth);
                const int perByte = 8 / c.depth;
                // Reads sample x with the leftmost one in the high bits. At depth 2, x = 5 is in
                // byte 1 at place 1, so the shift is 8 - 2 * 2 = 4.
                const int got = (chain.rows()[j][x / perByte] >> (8 - c.depth * (x % perByte + 1))) &
                                ((1 << c.depth) - 1);
                ASSERT_EQ(expected, got)
                    << "factor " << c.factor << " depth " << c.depth << " row " << j << " column " << x;
            }
        }
    }
}

TEST(ZrVDecimateFilter, AfterHorizontalAsTheEngineChains) {
    // A bilevel page of set pixels below 20 clear rows, by 4 across then down.
    const int width = 96, height = 150;
    ZrImageParams p = imageParams(width, height, 1, 1);
    std::vector<Bytes> rows(height, Bytes(p.BytesPerRow, 0xFF));
    for (int y = 0; y < 20; ++y) rows[y].assign(p.BytesPerRow, 0);
    ZrImageFilterPtr h(new ZrHDecimateFilter(4, 8));
    Chain chain(new ZrVDecimateFilter(4, 4));
    // The source must feed the horizontal filter alone. With the old link left in place the
    // vertical one would also get the 1-bit rows directly.
    chain.source.consumers.clear();
    chain.source.consumers.push_back(h);
    h->consumers.push_back(chain.filter);
    chain.run(p, rows);
    ASSERT_EQ(35u, chain.rows().size());
    EXPECT_EQ(22, chain.out().Width);
    EXPECT_EQ(35, chain.out().Height);
    EXPECT_DOUBLE_EQ(75.0, chain.out().XResolution);
    EXPECT_DOUBLE_EQ(75.0, chain.out().YResolution);
    // Windows within the clear rows give 0; set ones 255 across, then 254
    // down, 15 at depth 4.
    for (int r = 0; r < 4; ++r) EXPECT_EQ(Bytes(12, 0), chain.rows()[r]) << r;
    Bytes set(12, 0);
    // 22 samples of 4 bits fill 11 bytes, and the twelfth is padding. Row 4 is not checked: its
    // window, source rows 16 to 23, straddles the edge at 20.
    for (int i = 0; i < 11; ++i) set[i] = 0xFF;
    for (int r = 5; r < 35; ++r) EXPECT_EQ(set, chain.rows()[r]) << r;
}

TEST(ZrVDecimateFilter, Refusals) {
    ZrImageParams mapped = imageParams(8, 4, 8, 1);
    mapped.ColorMapped = 1;
    ZrImageParams palette = imageParams(8, 4, 8, 1);
    palette.Encoding = ZrImageParams::EncodingPalette;
    // Each has a single thing wrong, and one message covers them: three samples, the colour-map
    // flag, the palette encoding, or 16 bits.
    ZrImageParams cases[] = {imageParams(8, 4, 8, 3), mapped, palette, imageParams(8, 4, 16, 1)};
    for (const ZrImageParams& p : cases) {
        Chain chain(new ZrVDecimateFilter(2, 4));
        try {
            chain.source.start(p);
            ADD_FAILURE() << "accepted";
        } catch (const ZrParamIllegalErr& e) {
            EXPECT_STREQ("ZrVDecimateFilter::setImageParameters(): accepts only grayscale images",
                         e.message.c_str());
        }
    }
    // Factor and depth are known at construction, so they are refused there with a range error,
    // before any image is seen.
    for (int factor : {0, -4, 33}) EXPECT_THROW(ZrVDecimateFilter(factor, 4), ZrParamRangeErr) << factor;
    EXPECT_THROW(ZrVDecimateFilter(2, 5), ZrParamRangeErr);
}

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "image/ZrFactories.h"
#include "image/ZrFileProducer.h"

TEST(ZrVDecimateFilter, NetpbmTextPageAsTheEngineChains) {
    // Text rendered by netpbm, scaled up to a few hundred pixels, decoded by
    // the PNM producer, decimated by 3 across then down; the same raster
    // through decimate2D must give the same rows.
    char path[] = "/tmp/pixeld_vdecimate_XXXXXX";
    // mkstemp creates the file to get a unique name. The descriptor is not needed, as the shell
    // command writes to the path.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string cmd =
        std::string("pbmtext -nomargins 'Decimation of text, 0123456789' | pamenlarge 4 > ") + path;
    // Stops here if the netpbm tools are absent or fail, since what follows needs the image.
    ASSERT_EQ(0, system(cmd.c_str()));

    FILE* f = fopen(path, "rb");
    ASSERT_NE(nullptr, f);
    int width = 0, height = 0;
    ASSERT_EQ(2, fscanf(f, "P4 %d %d", &width, &height));
    // A raw PBM has one whitespace byte between the height and the pixels. A trailing space in the
    // fscanf format would also swallow pixel bytes that look like whitespace.
    fgetc(f);
    // PBM rows end on a whole byte but decimate2D takes rows of 32-bit words, so each row is read
    // to its own word boundary and the gap stays zero.
    const int rowBytes = (width + 7) / 8, strideWords = (width + 31) / 32;
    std::vector<uint32_t> raster((size_t)strideWords * height, 0);
    for (int y = 0; y < height; ++y)
        ASSERT_EQ((size_t)rowBytes,
                  fread(reinterpret_cast<uint8_t*>(raster.data() + (size_t)y * strideWords), 1, rowBytes, f));
    fclose(f);
    ASSERT_GT(height, 54);  // more than one group of 18 * 3 rows

    ZrFileProducerPtr producer = newFileProducer(ZrString(path), ZrString("PNM"), 0);
    ASSERT_TRUE((bool)producer);
    ZrImageFilterPtr h(new ZrHDecimateFilter(3, 8));
    ZrImageFilterPtr v(new ZrVDecimateFilter(3, 4));
    RecorderHandle rec = makeRecorder();
    // The whole chain is linked before producing starts, so that no parameters or rows are missed.
    producer->consumers.push_back(h);
    h->consumers.push_back(v);
    v->consumers.push_back(rec.ptr);
    producer->startProducing();
    producer->produce();
    // The producer has read the file by now; removing it before produce could leave nothing to
    // decode.
    unlink(path);

    const int ow = decimatedLength(width, 3), oh = decimatedLength(height, 3);
    // Row size in bytes at 4 bits a sample, padded to 32 bits as the filter does, because whole
    // rows are compared below.
    const int stride = (ow * 4 + 31) / 32 * 4;
    std::vector<uint8_t> expected((size_t)stride * oh, 0),
        scratch(decimate2DScratchSize(width, height, 3, 3));
    decimate2D(raster.data(), strideWords, width, height, 3, 3, expected.data(), stride, 4, 0,
               scratch.data());
    const std::vector<const RecordedCall*> rows = rec.rec->segments();
    ASSERT_EQ((size_t)oh, rows.size());
    // Guards against an empty success: two blank results would agree as well, so at least one
    // sample must be nonzero.
    bool inked = false;
    for (int j = 0; j < oh; ++j) {
        EXPECT_EQ(j, rows[j]->y);
        EXPECT_EQ(Bytes(expected.begin() + (size_t)j * stride, expected.begin() + (size_t)(j + 1) * stride),
                  rows[j]->bytes)
            << "row " << j;
        for (uint8_t b : rows[j]->bytes) inked |= b != 0;
    }
    EXPECT_TRUE(inked);
}
