// Horizontal and vertical averaging, one axis at a time.
#include <gtest/gtest.h>

#include "filters/ZrHAverageFilter.h"
#include "filters/ZrVAverageFilter.h"
#include "tests/filters/RowFixtures.h"
#include "zr_base/ZrErr.h"

namespace {

// The 32768 in entry 0 separates two ways of going to 8 bits: dividing by 257 gives 127, which the
// cases expect, while dropping the low byte would give 128. Entry 1 is all zero, fourth channel
// included, so averaging it with entry 0 halves each value.
ZrImageParams mapped(int32_t width, int32_t height) {
    ZrImageParams p = imageParams(width, height, 8, 1);
    p.ColorMapped = 1;
    p.Encoding = ZrImageParams::EncodingPalette;
    ZrColorTablePtr t(new ZrColorTable(2, 65535));
    t->entries[0] = ZrColorEntry{65535, 32768, 257, 65535};
    t->entries[1] = ZrColorEntry{0, 0, 0, 0};
    p.ColorTable = t;
    return p;
}

// depth goes to the filter as its second argument, yet need not equal outBits: 32 on a palette
// image comes out as four samples of 8 bits. out must hold at least one row, because runCases
// takes the expected row size from its first.
struct AxisCase {
    const char* name;
    int ratio, depth;
    ZrImageParams in;
    std::vector<Bytes> rows;
    int32_t outWidth, outHeight, outBits, outSpp;
    std::vector<Bytes> out;
};

void runCases(const AxisCase* begin, const AxisCase* end, bool vertical) {
    for (const AxisCase* c = begin; c != end; ++c) {
        // Without the casts the two arms of ?: would be pointers to different classes with no
        // common type. The object goes into the chain's ZrImageFilterPtr, so nothing here deletes
        // it.
        ZrImageFilter* f = vertical ? static_cast<ZrImageFilter*>(new ZrVAverageFilter(c->ratio, c->depth))
                                    : static_cast<ZrImageFilter*>(new ZrHAverageFilter(c->ratio, c->depth));
        Chain chain(f);
        chain.run(c->in, c->rows);
        EXPECT_EQ(chain.out().Width, c->outWidth) << c->name;
        EXPECT_EQ(chain.out().Height, c->outHeight) << c->name;
        EXPECT_EQ(chain.out().BitsPerSample, c->outBits) << c->name;
        EXPECT_EQ(chain.out().SamplesPerPixel, c->outSpp) << c->name;
        // The expected rows include their padding, so the length of the first is the wanted
        // BytesPerRow: three grey pixels take 4 bytes.
        EXPECT_EQ(chain.out().BytesPerRow, int32_t(c->out.front().size())) << c->name;
        EXPECT_EQ(chain.rows(), c->out) << c->name;
        EXPECT_EQ(chain.rows().size(), size_t(c->outHeight)) << c->name;
    }
}

TEST(ZrHAverageFilter, AveragesRunsOfEachRow) {
    // Pixels at the right edge that do not fill a run are dropped: 10 pixels by 3 give 3. Means
    // are truncated, so 10 + 20 + 31 = 61 gives 20. For 4-bit output, (255 + 0) / 2 = 127 = 0x7F
    // leaves its upper half, 7, in the first nibble: 0x70. In the 1-bit case pixels 6 to 8
    // straddle two bytes with two of three set, and 2 * 255 / 3 = 170.
    const AxisCase cases[] = {
        {"grey by 3 ignores the last pixel",
         3,
         8,
         imageParams(10, 1, 8, 1),
         {{10, 20, 31, 0, 0, 3, 9, 9, 9, 200, 0, 0}},
         3,
         1,
         8,
         1,
         {{20, 1, 9, 0}}},
        {"grey 8 to 4 bits", 2, 4, imageParams(2, 1, 8, 1), {{255, 0, 0, 0}}, 1, 1, 4, 1, {{0x70, 0, 0, 0}}},
        {"1-bit to 8 bits across a byte",
         3,
         8,
         imageParams(9, 1, 1, 1),
         {{0x01, 0x80, 0, 0}},
         3,
         1,
         8,
         1,
         {{0, 0, 170, 0}}},
        {"8-bit to 1 bit keeps only the maximum",
         1,
         1,
         imageParams(3, 1, 8, 1),
         {{255, 128, 255, 0}},
         3,
         1,
         1,
         1,
         {{0xA0, 0, 0, 0}}},
        {"RGB by 2",
         2,
         8,
         imageParams(2, 1, 8, 3),
         {{10, 20, 30, 20, 41, 50, 0, 0}},
         1,
         1,
         8,
         3,
         {{15, 30, 40, 0}}},
        {"RGBA by 2",
         2,
         8,
         imageParams(2, 1, 8, 4),
         {{10, 20, 30, 40, 20, 41, 50, 61}},
         1,
         1,
         8,
         4,
         {{15, 30, 40, 50}}},
        {"palette to four samples", 1, 32, mapped(1, 1), {{0, 0, 0, 0}}, 1, 1, 8, 4, {{255, 127, 1, 255}}},
        {"palette to three samples", 2, 8, mapped(2, 1), {{0, 1, 0, 0}}, 1, 1, 8, 3, {{127, 63, 0, 0}}},
    };
    runCases(std::begin(cases), std::end(cases), false);
}

TEST(ZrVAverageFilter, AveragesColumnsOfEachGroup) {
    // Unlike the horizontal filter, a short last group is kept and divided by the rows it has: 7
    // rows by 3 give 3 rows, the last 77 / 1 and not 77 / 3. Packed 4-bit samples are averaged one
    // by one: 1, F, 2 over 3, 0, 6 gives 2, 7, 4, stored as 0x27 0x40. RGBA at depth 8 still
    // reports four samples per pixel, with the fourth byte 0; depth 32 averages it.
    const AxisCase cases[] = {
        {"grey by 3",
         3,
         8,
         imageParams(1, 3, 8, 1),
         {{10, 0, 0, 0}, {20, 0, 0, 0}, {31, 0, 0, 0}},
         1,
         1,
         8,
         1,
         {{20, 0, 0, 0}}},
        {"last group of one row",
         3,
         8,
         imageParams(1, 7, 8, 1),
         {{3, 0, 0, 0}, {6, 0, 0, 0}, {9, 0, 0, 0}, {0, 0, 0, 0}, {1, 0, 0, 0}, {2, 0, 0, 0}, {77, 0, 0, 0}},
         1,
         3,
         8,
         1,
         {{6, 0, 0, 0}, {1, 0, 0, 0}, {77, 0, 0, 0}}},
        {"ratio 1 resends rows",
         1,
         8,
         imageParams(2, 2, 8, 1),
         {{1, 2, 0, 0}, {3, 4, 0, 0}},
         2,
         2,
         8,
         1,
         {{1, 2, 0, 0}, {3, 4, 0, 0}}},
        {"4-bit grey",
         2,
         4,
         imageParams(3, 2, 4, 1),
         {{0x1F, 0x20, 0, 0}, {0x30, 0x61, 0, 0}},
         3,
         1,
         4,
         1,
         {{0x27, 0x40, 0, 0}}},
        {"RGB by 2",
         2,
         8,
         imageParams(1, 2, 8, 3),
         {{10, 20, 30, 0}, {21, 40, 50, 0}},
         1,
         1,
         8,
         3,
         {{15, 30, 40, 0}}},
        {"RGBA drops the fourth sample",
         2,
         8,
         imageParams(1, 2, 8, 4),
         {{10, 20, 30, 40}, {20, 40, 50, 60}},
         1,
         1,
         8,
         4,
         {{15, 30, 40, 0}}},
        {"RGBA at depth 32 keeps it",
         2,
         32,
         imageParams(1, 2, 8, 4),
         {{10, 20, 30, 40}, {20, 40, 50, 60}},
         1,
         1,
         8,
         4,
         {{15, 30, 40, 50}}},
        {"palette at depth 32",
         2,
         32,
         mapped(1, 2),
         {{0, 0, 0, 0}, {1, 0, 0, 0}},
         1,
         1,
         8,
         4,
         {{127, 63, 0, 127}}},
    };
    runCases(std::begin(cases), std::end(cases), true);
}

TEST(ZrAveraging, TwoBitDataAndBadRatiosAreRefused) {
    // The ratio is 1 for all of these, so the refusal depends on the bit depths alone.
    const struct {
        const char* name;
        bool vertical;
        int32_t inBits, outDepth;
        const char* message;
    } cases[] = {
        {"H 2-bit input", false, 2, 8,
         "ZrHAverageFilter::setPixels(): two-bit input images are not fully supported"},
        {"H 2-bit output", false, 8, 2,
         "ZrHAverageFilter::setPixels(): two-bit output images are not fully supported"},
        {"V 2-bit input", true, 2, 8,
         "ZrVAverageFilter::setPixels(): two-bit input images are not fully supported"},
        {"V 2-bit output", true, 8, 2,
         "ZrVAverageFilter::setPixels(): two-bit output images are not fully supported"},
    };
    for (const auto& c : cases) {
        ZrImageFilter* f = c.vertical ? static_cast<ZrImageFilter*>(new ZrVAverageFilter(1, c.outDepth))
                                      : static_cast<ZrImageFilter*>(new ZrHAverageFilter(1, c.outDepth));
        Chain chain(f);
        // Refused when the image starts, with the text of the rows.
        try {
            chain.source.start(imageParams(4, 1, c.inBits, 1));
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const ZrNotImplementedErr& e) {
            EXPECT_STREQ(e.message.c_str(), c.message) << c.name;
        }
        // An empty sequence shows that the consumer got no call at all, so the refusal came before
        // the description was passed on.
        EXPECT_EQ(chain.rec.rec->sequence(), "") << c.name;
    }
    // Combinations with no defined rows are refused when the image starts.
    for (int32_t bits : {1, 4}) {
        Chain chain(new ZrVAverageFilter(2, 8));
        EXPECT_THROW(chain.source.start(imageParams(4, 2, bits, 1)), ZrParamErr) << bits;
    }
    Chain twoSamples(new ZrHAverageFilter(2, 8));
    EXPECT_THROW(twoSamples.source.start(imageParams(4, 1, 8, 2)), ZrParamErr);
    // A ratio of 0 fails in the constructor already, so no chain or image is needed.
    EXPECT_THROW(ZrHAverageFilter(0, 8), ZrParamRangeErr);
    EXPECT_THROW(ZrVAverageFilter(0, 8), ZrParamRangeErr);
}

}  // namespace
