/*
 * Sends small images through ZrPaddingFilter and checks the enlarged description, the order of the
 * outgoing rows and their exact bytes. Each case gives the image, its four margins and the rows
 * that arrive; the Chain passes them on and records what comes out. Accepted images are checked
 * first, then those refused when the image starts, and finally margins that the constructor itself
 * refuses.
 */
#include "filters/ZrPadFilter.h"

#include <gtest/gtest.h>

#include "tests/filters/RowFixtures.h"
#include "zr_base/ZrErr.h"

namespace {

const unsigned char W = 0xFF;

// One image with its margins and expected result. arrivals and in are read by the same index and
// must be equally long, and out needs at least one row because the expected BytesPerRow is the
// length of its first.
struct PadCase {
    const char* name;
    int32_t width, height, bits, spp, encoding, minIsBlack;
    int32_t left, top, right, bottom;
    std::vector<int32_t> arrivals;  // rows sent, each filled with its own row pattern
    std::vector<Bytes> in;          // the row bytes, by arrival
    const char* sequence;
    std::vector<Bytes> out;
};

// A white fill covers the whole new row, its padding bytes included.
TEST(ZrPaddingFilter, MarginsOfWhite) {
    // Ten samples and two padding bytes. With 3 more samples the row grows to 13, padded to 16,
    // and the old zero padding has to turn white as well.
    const Bytes g10{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0};
    // White depends on the image: 0xFF for grey with black as zero, 0 for grey with white as zero,
    // 0xFF for RGB although its minIsBlack is 0, and 0 for CMYK. At 4 bits, 5 samples end in the
    // half byte 0x50, which the margin completes to 0x5F; a left margin of 2 samples is one whole
    // byte. In the last case only row 1 of 3 arrives: it goes out as row 2, the margins stay at
    // rows 0 and 4, and rows 1 and 3 are not filled in.
    const PadCase cases[] = {
        {"grey, black is zero",
         10,
         2,
         8,
         1,
         13,
         1,
         0,
         0,
         3,
         3,
         {0, 1},
         {g10, g10},
         "P S0 S1 S2 S3 S4 C",
         {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, W, W, W, W, W, W},
          {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, W, W, W, W, W, W},
          Bytes(16, W),
          Bytes(16, W),
          Bytes(16, W)}},
        {"grey, white is zero",
         10,
         1,
         8,
         1,
         13,
         0,
         0,
         0,
         3,
         1,
         {0},
         {g10},
         "P S0 S1 C",
         {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0, 0, 0, 0, 0}, Bytes(16, 0)}},
        {"4-bit odd width closes the half byte",
         5,
         1,
         4,
         1,
         13,
         1,
         0,
         0,
         2,
         0,
         {0},
         {{0x12, 0x34, 0x50, 0}},
         "P S0 C",
         {{0x12, 0x34, 0x5F, 0xFF}}},
        {"4-bit left margin of two samples",
         4,
         1,
         4,
         1,
         13,
         1,
         2,
         0,
         0,
         0,
         {0},
         {{0x12, 0x34, 0, 0}},
         "P S0 C",
         {{0xFF, 0x12, 0x34, 0xFF}}},
        {"top margin comes first",
         2,
         1,
         8,
         1,
         13,
         0,
         0,
         2,
         0,
         0,
         {0},
         {{7, 8, 0, 0}},
         "P S0 S1 S2 C",
         {Bytes(4, 0), Bytes(4, 0), {7, 8, 0, 0}}},
        {"RGB fills white",
         1,
         1,
         8,
         3,
         0,
         0,
         4,
         0,
         0,
         0,
         {0},
         {{1, 2, 3, 0}},
         "P S0 C",
         {{W, W, W, W, W, W, W, W, W, W, W, W, 1, 2, 3, W}}},
        {"CMYK fills no ink",
         1,
         1,
         8,
         4,
         2,
         0,
         1,
         0,
         0,
         0,
         {0},
         {{1, 2, 3, 4}},
         "P S0 C",
         {{0, 0, 0, 0, 1, 2, 3, 4}}},
        {"height 0 still gets its margins",
         2,
         0,
         8,
         1,
         13,
         1,
         0,
         1,
         0,
         2,
         {},
         {},
         "P S0 S1 S2 C",
         {Bytes(4, W), Bytes(4, W), Bytes(4, W)}},
        {"missing first and last rows",
         2,
         3,
         8,
         1,
         13,
         1,
         0,
         1,
         0,
         1,
         {1},
         {{5, 6, 0, 0}},
         "P S0 S2 S4 C",
         {Bytes(4, W), {5, 6, W, W}, Bytes(4, W)}},
    };
    for (const PadCase& c : cases) {
        Chain chain(new ZrPaddingFilter(c.left, c.top, c.right, c.bottom));
        ZrImageParams p = imageParams(c.width, c.height, c.bits, c.spp);
        p.Encoding = c.encoding;
        p.MinIsBlack = c.minIsBlack;
        chain.source.start(p);
        for (size_t i = 0; i < c.arrivals.size(); ++i) chain.source.send(c.arrivals[i], c.in[i]);
        chain.source.complete();
        EXPECT_EQ(chain.out().Width, c.width + c.left + c.right) << c.name;
        EXPECT_EQ(chain.out().Height, c.height + c.top + c.bottom) << c.name;
        EXPECT_EQ(chain.out().BytesPerRow, int32_t(c.out.front().size())) << c.name;
        // The numbers show that row y moves down to y + top, and that the margins are sent even
        // when the image has no rows.
        EXPECT_EQ(chain.rec.rec->sequence(), c.sequence) << c.name;
        EXPECT_EQ(chain.rows(), c.out) << c.name;
    }
}

// The two arguments are the right and bottom margins: one white sample closes the row, and one
// white row follows it.
TEST(ZrPaddingFilter, TwoArgumentFormPadsRightAndBottom) {
    Chain chain(new ZrPaddingFilter(1, 1));
    chain.run(imageParams(3, 1, 8, 1), {{1, 2, 3, 0}});
    EXPECT_EQ(chain.rows(), (std::vector<Bytes>{{1, 2, 3, W}, Bytes(4, W)}));
}

TEST(ZrPaddingFilter, RefusesWhatItCannotPlace) {
    // Every refusal comes when the image starts, before the stage behind
    // hears of it; a left margin that cannot be placed is the rows' text.
    const struct {
        const char* name;
        int32_t width, bits, hints, left;
        const char* message;
        bool notImplemented;
    } cases[] = {
        {"1-bit input", 8, 1, 3, 0, "ZrPaddingFilter: only supports 4- and 8-bit samples", false},
        {"2-bit input", 8, 2, 3, 0, "ZrPaddingFilter: only supports 4- and 8-bit samples", false},
        {"partial scan-lines", 8, 8, 1, 0, "ZrPaddingFilter: will not accept partial scan-lines", false},
        {"left margin after an odd 4-bit width", 5, 4, 3, 2,
         "ZrPaddingFilter: left padding is not fully supported", true},
        {"odd left margin of 4-bit samples", 4, 4, 3, 1,
         "ZrPaddingFilter: left padding is not fully supported", true},
    };
    for (const auto& c : cases) {
        Chain chain(new ZrPaddingFilter(c.left, 0, 1, 0));
        const ZrImageParams p = imageParams(c.width, 1, c.bits, 1);
        try {
            chain.source.start(p, c.hints);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const ZrNotImplementedErr& e) {
            EXPECT_TRUE(c.notImplemented) << c.name;
            EXPECT_STREQ(e.message.c_str(), c.message) << c.name;
        } catch (const ZrParamErr& e) {
            EXPECT_FALSE(c.notImplemented) << c.name;
            EXPECT_STREQ(e.message.c_str(), c.message) << c.name;
        }
        EXPECT_EQ(chain.rec.rec->sequence(), "") << c.name;
    }
    // Negative margins are refused on construction, before there is an image: -1 on the left, and
    // -3 at the bottom.
    for (const int32_t* pads : {(const int32_t[]){-1, 0, 0, 0}, (const int32_t[]){0, 0, 0, -3}})
        EXPECT_THROW(ZrPaddingFilter(pads[0], pads[1], pads[2], pads[3]), ZrParamRangeErr);
}

}  // namespace
