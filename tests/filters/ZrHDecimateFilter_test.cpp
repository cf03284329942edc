/*
 * Runs small images through ZrHDecimateFilter, for binary input, and ZrHGrayDecimateFilter, for
 * grey input, and checks what leaves them. A Chain puts the filter between a source and a
 * recorder: start() hands over the image description, send() a row, and complete() ends the page,
 * after which out(), rows() and sequence() tell what the stage behind received. Random rows are
 * compared with a second route to the same result: decimateBitsRow() for the binary filter, and
 * the binary filter itself for 1-bit rows through the grey one.
 */
#include "filters/ZrHDecimateFilter.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "filters/ZrDecimation.h"
#include "tests/filters/DecimationTables.h"
#include "tests/filters/RowFixtures.h"
#include "zr_base/ZrErr.h"

namespace {

// Returns the text of an Err thrown by f. An exception of an unrelated type is not caught here, so
// it escapes and fails the test instead of passing for a refusal.
template <class Err, class F>
std::string thrownMessage(F f) {
    try {
        f();
    } catch (const Err& e) {
        return e.message.c_str();
    }
    return "nothing thrown";
}

}  // namespace

// Above factor 1 fewer samples come out than width / factor: 101 by 2 gives 49, and 5 by 4 gives
// an empty row without an error. Rows are padded to 4 bytes at the output depth, so 23 samples of
// 4 bits need 11.5 bytes and take 12.
TEST(ZrHDecimateFilter, OutgoingParameters) {
    struct Case {
        int32_t width, factor, depth, hints;
        int32_t outWidth, outBytes, outHints;
        double outXRes;
    } cases[] = {
        {101, 2, 8, 3, 49, 52, 3, 150.0},   {100, 2, 8, 3, 48, 48, 3, 150.0},
        {2550, 4, 8, 3, 635, 636, 3, 75.0}, {100, 4, 4, 3, 23, 12, 3, 75.0},
        {40, 1, 1, 3, 40, 8, 3, 300.0},     {5, 4, 8, 3, 0, 0, 3, 75.0},
    };
    for (const Case& c : cases) {
        Chain chain(new ZrHDecimateFilter(c.factor, c.depth));
        chain.source.start(imageParams(c.width, 17, 1, 1), c.hints);
        const ZrImageParams& out = chain.out();
        EXPECT_EQ(c.outWidth, out.Width) << c.width << " by " << c.factor;
        EXPECT_EQ(17, out.Height);
        EXPECT_EQ(c.depth, out.BitsPerSample);
        EXPECT_EQ(c.outBytes, out.BytesPerRow);
        EXPECT_EQ(c.outHints, out.Hints);
        EXPECT_DOUBLE_EQ(c.outXRes, out.XResolution);
        EXPECT_DOUBLE_EQ(300.0, out.YResolution);
        EXPECT_EQ(ZrImageParams::EncodingGrey, out.Encoding);
    }
}

// Three cases send the same bits by 2 at different depths. The 8-bit samples 255, 127, 0, 86 keep
// their high halves at 4 bits (F, 7, 0, 5), and at 1 bit only the 255 becomes a one, giving 0x80.
TEST(ZrHDecimateFilter, RowsAtEachDepth) {
    struct Case {
        int factor, depth, width;
        Bytes row, expected;
    } cases[] = {
        {2, 8, 12, {0xF0, 0xA0, 0, 0}, {255, 127, 0, 86}},
        {1, 8, 4, {0xA0, 0, 0, 0}, {255, 0, 255, 0}},
        {1, 4, 4, {0xA0, 0, 0, 0}, {0xF0, 0xF0, 0, 0}},
        {2, 4, 12, {0xF0, 0xA0, 0, 0}, {0xF7, 0x05, 0, 0}},
        {2, 1, 12, {0xF0, 0xA0, 0, 0}, {0x80, 0, 0, 0}},
        // Above the table size of 11: expansion and the 8-bit pass.
        {20, 8, 100, Bytes(16, 0xFF), {254, 254, 254, 0}},
    };
    for (const Case& c : cases) {
        Chain chain(new ZrHDecimateFilter(c.factor, c.depth));
        chain.source.start(imageParams(c.width, 1, 1, 1));
        chain.source.send(5, c.row);
        chain.source.complete();
        ASSERT_EQ(1u, chain.rows().size());
        EXPECT_EQ(c.expected, chain.rows()[0]) << "factor " << c.factor << " depth " << c.depth;
        EXPECT_EQ((std::vector<int32_t>{5}), chain.ys());
        EXPECT_EQ("P S5 C", chain.rec.rec->sequence());
    }
}

TEST(ZrHDecimateFilter, RandomPageMatchesLookupPass) {
    std::mt19937 rng(1);
    const int width = 333;
    // 11 and 12 lie on either side of the table size, and 32 is the largest factor accepted.
    for (int factor : {3, 4, 8, 11, 12, 32}) {
        Chain chain(new ZrHDecimateFilter(factor, 8));
        ZrImageParams p = imageParams(width, 3, 1, 1);
        chain.source.start(p);
        std::vector<Bytes> sent;
        for (int y = 0; y < 3; ++y) {
            Bytes row(p.BytesPerRow);
            for (auto& b : row) b = (uint8_t)rng();
            sent.push_back(row);
            chain.source.send(y, row);
        }
        chain.source.complete();
        const int m = decimatedLength(width, factor);
        for (int y = 0; y < 3; ++y) {
            // The lookup pass reads 32-bit words, so the bytes are copied over in memory order.
            // The word count relies on BytesPerRow being a multiple of 4: 333 bits take 42 bytes,
            // padded to 44, or 11 words.
            std::vector<uint32_t> words(p.BytesPerRow / 4);
            memcpy(words.data(), sent[y].data(), sent[y].size());
            // Zero over the whole outgoing row, so the filter's padding bytes are compared as well
            // as its samples.
            Bytes expected(chain.out().BytesPerRow, 0);
            decimateBitsRow(words.data(), width, factor, expected.data(), 8);
            EXPECT_EQ(expected, chain.rows()[y]) << "factor " << factor << " samples " << m;
        }
    }
}

TEST(ZrHDecimateFilter, Refusals) {
    struct Case {
        int32_t bits, spp;
    } refused[] = {{8, 1}, {1, 3}, {4, 1}, {8, 3}};
    for (const Case& c : refused) {
        Chain chain(new ZrHDecimateFilter(2, 8));
        EXPECT_EQ(
            "ZrHDecimateFilter::setImageParameters(): this filter accepts only binary input",
            thrownMessage<ZrParamIllegalErr>([&] { chain.source.start(imageParams(16, 1, c.bits, c.spp)); }));
    }
    // Rows that are not whole are refused when the image starts, with the
    // text of the rows, before the stage behind hears of it.
    Chain chain(new ZrHDecimateFilter(2, 8));
    EXPECT_EQ("ZrHDecimateFilter::setPixels(): incomplete scanlines are not yet supported",
              thrownMessage<ZrNotImplementedErr>([&] { chain.source.start(imageParams(16, 1, 1, 1), 1); }));
    EXPECT_EQ("", chain.rec.rec->sequence());
    // A short segment stops at the bounds check.
    Chain shortRow(new ZrHDecimateFilter(2, 8));
    // 64 pixels of 1 bit need 8 bytes. The parameters are accepted, and the error comes only when
    // send() delivers 4.
    shortRow.source.start(imageParams(64, 1, 1, 1));
    EXPECT_EQ("ZrByteBufferRef::operator[]: index out of range error",
              thrownMessage<ZrParamRangeErr>([&] { shortRow.source.send(0, Bytes(4, 0)); }));
}

TEST(ZrHDecimateFilter, FactorAndDepthChecked) {
    struct Case {
        int factor, depth;
    } bad[] = {{0, 8}, {-1, 8}, {33, 8}, {2, 3}, {2, 0}, {2, 16}};
    for (const Case& c : bad) {
        EXPECT_THROW(ZrHDecimateFilter(c.factor, c.depth), ZrParamRangeErr) << c.factor << "/" << c.depth;
        EXPECT_THROW(ZrHGrayDecimateFilter(c.factor, c.depth), ZrParamRangeErr) << c.factor << "/" << c.depth;
    }
    ZrHDecimateFilter f;
    EXPECT_EQ(2, f.getDecimationFactor());
    EXPECT_EQ(1, f.getOutputDepth());
    // The setter keeps the constructor's upper limit: 40 is refused and 32, the limit itself, is
    // taken.
    EXPECT_THROW(f.setDecimationFactor(40), ZrParamRangeErr);
    f.setDecimationFactor(32);
    f.setOutputDepth(4);
    EXPECT_EQ(32, f.getDecimationFactor());
    EXPECT_EQ(4, f.getOutputDepth());
    ZrHGrayDecimateFilter g;
    EXPECT_EQ(8, g.getOutputDepth());
}

// A 4-bit 15 comes out as 255 at factor 1, so samples are stretched to the 8-bit range. Larger
// factors may end one below the input: 128 gives 127, and full 2-bit samples give 254. At depth 4
// the two samples left of 16 by 4 share one byte, hence the single 0xFF.
TEST(ZrHGrayDecimateFilter, GreyRows) {
    struct Case {
        int32_t bits, width;
        int factor, depth;
        Bytes row, expected;
    } cases[] = {
        {4, 2, 1, 8, {0x0F, 0, 0, 0}, {0, 255, 0, 0}},
        {8, 16, 4, 4, Bytes(16, 255), {0xFF, 0, 0, 0}},
        {8, 16, 4, 8, Bytes(16, 128), {127, 127, 0, 0}},
        {2, 8, 2, 8, {0xFF, 0xFF, 0, 0}, {254, 254, 0, 0}},
    };
    for (const Case& c : cases) {
        Chain chain(new ZrHGrayDecimateFilter(c.factor, c.depth));
        chain.source.start(imageParams(c.width, 1, c.bits, 1));
        chain.source.send(0, c.row);
        chain.source.complete();
        ASSERT_EQ(1u, chain.rows().size());
        EXPECT_EQ(c.expected, chain.rows()[0]) << c.bits << " bits by " << c.factor;
    }
}

TEST(ZrHGrayDecimateFilter, BilevelRowsAsTheBilevelFilter) {
    std::mt19937 rng(4);
    // Factors 2 and 13 fall on either side of the table size of 11, so both ways of decimating
    // binary rows are compared.
    for (int factor : {2, 13}) {
        for (int depth : {8, 4}) {
            Bytes row(16);
            for (auto& b : row) b = (uint8_t)rng();
            Chain grey(new ZrHGrayDecimateFilter(factor, depth));
            Chain bilevel(new ZrHDecimateFilter(factor, depth));
            grey.run(imageParams(128, 1, 1, 1), {row});
            bilevel.run(imageParams(128, 1, 1, 1), {row});
            EXPECT_EQ(bilevel.rows(), grey.rows()) << factor << "/" << depth;
        }
    }
}

TEST(ZrHGrayDecimateFilter, Refusals) {
    ZrImageParams mapped = imageParams(16, 1, 8, 1);
    // The image is otherwise acceptable, 8 bits and one sample, so this flag alone causes the
    // refusal.
    mapped.ColorMapped = 1;
    ZrImageParams cases[] = {imageParams(16, 1, 8, 3), mapped, imageParams(16, 1, 16, 1)};
    for (const ZrImageParams& p : cases) {
        Chain chain(new ZrHGrayDecimateFilter(2, 8));
        EXPECT_EQ("ZrHDecimateFilter::setImageParameters(): this filter accepts only grayscale input",
                  thrownMessage<ZrParamIllegalErr>([&] { chain.source.start(p); }));
    }
    // Rows that are not whole: refused when the image starts, with the text
    // of the rows of its depth.
    const struct {
        int32_t bits;
        const char* message;
    } partial[] = {{8, "ZrHGrayDecimateFilter::setPixels(): incomplete scanlines not supported"},
                   {1, "ZrHDecimateFilter::setPixels(): incomplete scanlines are not yet supported"}};
    for (const auto& c : partial) {
        Chain chain(new ZrHGrayDecimateFilter(2, 8));
        EXPECT_EQ(c.message, thrownMessage<ZrNotImplementedErr>(
                                 [&] { chain.source.start(imageParams(16, 1, c.bits, 1), 1); }));
        EXPECT_EQ("", chain.rec.rec->sequence()) << c.bits;
    }
}
