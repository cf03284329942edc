// The brightness curve, its four ways through the filter, and the inputs
// it refuses.
#include "filters/ZrBrightnessFilter.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "tests/filters/RowFixtures.h"
#include "zr_base/ZrErr.h"

namespace {

// The exponent of the curve is 1.17461894 ^ -brightness, so 10 gives about 0.2: 255 * (1 / 255) ^
// 0.2 = 84.2, stored as 84. Positive values lighten and negative ones darken; at -2 entry 1 comes
// to about 0.1 and is stored as 0. Results go to the nearest whole number, as 93.6 becomes 94 for
// entry 64 at brightness 2.
TEST(ZrBrightnessFilter, CurveGoldens) {
    const struct {
        double brightness;
        int values[4];  // entries 1, 64, 128, 192 over 255
    } cases[] = {
        {0, {1, 64, 128, 192}},
        {2, {5, 94, 155, 208}},
        {10, {84, 193, 222, 241}},
        {-2, {0, 38, 99, 172}},
    };
    const int at[4] = {1, 64, 128, 192};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.brightness);
        ZrBrightnessFilter f(c.brightness, true);
        f.buildTable(255);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(f.table()[at[i]], c.values[i]) << at[i];
        // Black and white stay fixed at any brightness, as 0 and 1 are unchanged by a positive
        // power.
        EXPECT_EQ(f.table()[0], 0);
        EXPECT_EQ(f.table()[255], 255);
    }
}

// NaN must act like brightness 0, so entry 128 stays 128. A huge positive value drives the
// exponent to 0 and lifts entry 128 to 255; a huge negative one makes the exponent infinite and
// pushes it down to 0. The ends are checked because a plain power counts 0 ^ 0 as 1, which would
// turn black into white.
TEST(ZrBrightnessFilter, ExtremeValuesKeepTheCurveDefined) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double brightness;
        int mid;  // entry 128
    } cases[] = {
        {std::nan(""), 128}, {inf, 255}, {1e300, 255}, {-inf, 0}, {-1e300, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.brightness);
        ZrBrightnessFilter f(c.brightness, true);
        f.buildTable(255);
        EXPECT_EQ(f.table()[0], 0);
        EXPECT_EQ(f.table()[128], c.mid);
        EXPECT_EQ(f.table()[255], 255);
    }
}

TEST(ZrBrightnessFilter, PixelMode) {
    // The curve for brightness 2 at the sixteen 4-bit levels v, that is
    // (v / 15) ^ (1.17461894 ^ -2) over 0..255, brought back onto 4-bit
    // levels.
    const int ramp2[16] = {0, 36, 59, 79, 98, 115, 131, 147, 162, 176, 190, 204, 217, 230, 243, 255};
    // A step between 4-bit levels is 255 / 15 = 17, and adding 8 before dividing rounds to the
    // nearest level. Level 1 maps to 36, and (36 + 8) / 17 = 2; level 3 maps to 79 and gives 5.
    // The input byte 0x23 therefore becomes 0x35.
    auto level = [&](int v) { return (ramp2[v] + 8) / 17; };
    const struct {
        const char* name;
        int width, bits, spp;
        Bytes in;
        Bytes out;
    } cases[] = {
        {"RGB width 5: 15 samples, pad byte 0",
         5,
         8,
         3,
         {1, 64, 128, 192, 0, 255, 1, 1, 1, 1, 1, 1, 1, 1, 64, 99},
         {5, 94, 155, 208, 0, 255, 5, 5, 5, 5, 5, 5, 5, 5, 94, 0}},
        {"RGBA maps the fourth sample", 1, 8, 4, {1, 64, 128, 192}, {5, 94, 155, 208}},
        {"8-bit grey", 3, 8, 1, {1, 64, 128, 7}, {5, 94, 155, 0}},
        {"4-bit grey nibble by nibble, odd width",
         5,
         4,
         1,
         {0x01, 0x23, 0xF7, 0x99},
         {uint8_t(level(0) << 4 | level(1)), uint8_t(level(2) << 4 | level(3)), uint8_t(level(15) << 4), 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZrImageParams p = imageParams(c.width, 1, c.bits, c.spp);
        Chain chain(new ZrBrightnessFilter(2.0, true));
        chain.run(p, {c.in});
        // One set of parameters, one segment and one completion: the filter neither splits nor
        // repeats a row.
        EXPECT_EQ(chain.rec.rec->sequence(), "P S0 C");
        // Padding is compared too and must be cleared. The 99 after the fifteen RGB samples
        // becomes 0, and so does the low nibble of 0xF7, which lies past the fifth 4-bit pixel.
        EXPECT_EQ(chain.rows(), std::vector<Bytes>{c.out});
    }
}

// A curve that maps every sample onto itself takes the filter out of the
// pixel path, rows and all; an odd 4-bit row still goes through it, so its
// padding nibble is cleared.
TEST(ZrBrightnessFilter, IdentityCurvePassesRowsOn) {
    // The decision rests on the finished table, not on brightness being 0: at 0.001 no entry moves
    // by as much as half a step, so the table is still the identity. An odd 4-bit width stays in
    // the path, where 0xF7 turns into 0xF0 and the last byte into 0.
    const struct {
        const char* name;
        double brightness;
        int width, bits, spp;
        bool bypassed;
        Bytes in;
        Bytes out;
    } cases[] = {
        {"RGB at 0", 0.0, 1, 8, 3, true, {1, 64, 128, 0}, {1, 64, 128, 0}},
        {"8-bit grey at 0.001", 0.001, 4, 8, 1, true, {0, 9, 200, 255}, {0, 9, 200, 255}},
        {"4-bit grey at 0, even width",
         0.0,
         8,
         4,
         1,
         true,
         {0x01, 0x23, 0xF7, 0x99},
         {0x01, 0x23, 0xF7, 0x99}},
        {"4-bit grey at 0, odd width", 0.0, 5, 4, 1, false, {0x01, 0x23, 0xF7, 0x99}, {0x01, 0x23, 0xF0, 0}},
        {"RGB at 2", 2.0, 1, 8, 3, false, {1, 64, 128, 0}, {5, 94, 155, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Chain chain(new ZrBrightnessFilter(c.brightness, true));
        chain.run(imageParams(c.width, 1, c.bits, c.spp), {c.in});
        // When the filter steps aside, the source's effective consumer is the recorder itself. The
        // comparison must be true exactly for the cases marked as bypassed.
        EXPECT_EQ(chain.source.getEffectiveConsumer().get() == chain.rec.ptr.get(), c.bypassed);
        EXPECT_EQ(chain.rows(), std::vector<Bytes>{c.out});
    }
}

TEST(ZrBrightnessFilter, ShortRowsAreRefused) {
    ZrImageParams p = imageParams(5, 1, 8, 3);
    Chain chain(new ZrBrightnessFilter(2.0, true));
    chain.source.start(p);
    // Five RGB pixels need 15 bytes, and the padded row has 16. Sending 14 leaves the last sample
    // without a byte, which shows when the row arrives.
    EXPECT_THROW(chain.source.send(0, Bytes(14, 1)), ZrParamRangeErr);
    // Stated rows too short for their samples are refused when the image
    // starts, before the stage behind hears of it.
    ZrImageParams narrow = imageParams(5, 1, 8, 3);
    // 12 bytes hold four RGB pixels, not five.
    narrow.BytesPerRow = 12;
    Chain second(new ZrBrightnessFilter(2.0, true));
    EXPECT_THROW(second.source.start(narrow), ZrParamRangeErr);
    EXPECT_EQ(second.rec.rec->sequence(), "");
}

// With false as the second argument the curve goes into a colour table and the samples become
// indices into it, so the rows themselves are not touched.
TEST(ZrBrightnessFilter, GreyAsColourTable) {
    const struct {
        const char* name;
        int bits;
        int minIsBlack;
        double brightness;
        std::vector<int> entries;  // expected first components; empty: check ends only
        int first, last;
    } cases[] = {
        {"4-bit, white is zero", 4, 0, 0.0, {}, 255, 0},
        {"4-bit, black is zero, brightness 2",
         4,
         1,
         2.0,
         {0, 36, 59, 79, 98, 115, 131, 147, 162, 176, 190, 204, 217, 230, 243, 255},
         0,
         255},
        {"8-bit", 8, 1, 0.0, {}, 0, 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZrImageParams p = imageParams(4, 1, c.bits, 1);
        // With 0 here the lowest sample means white, so the table runs from 255 down to 0.
        p.MinIsBlack = c.minIsBlack;
        Chain chain(new ZrBrightnessFilter(c.brightness, false));
        const Bytes row{9, 8, 7, 6};
        chain.run(p, {row});
        EXPECT_EQ(chain.rows(), std::vector<Bytes>{row});
        const ZrImageParams& out = chain.out();
        EXPECT_EQ(out.Encoding, ZrImageParams::EncodingPalette);
        EXPECT_EQ(out.ColorMapped, 1);
        // The filter adds the bit 4 to the hints it was sent and keeps the others.
        EXPECT_EQ(out.Hints, 3 | 4);
        ASSERT_TRUE(out.ColorTable);
        const std::vector<ZrColorEntry>& e = out.ColorTable->entries;
        // One entry for each possible sample, 16 or 256, so no sample can point outside the table.
        ASSERT_EQ(int(e.size()), 1 << c.bits);
        EXPECT_EQ(out.ColorTable->maxValue, 255);
        EXPECT_EQ(e.front().red, c.first);
        EXPECT_EQ(e.back().red, c.last);
        // Cases that list no entries skip this loop and rest on the two end checks above. The
        // fourth component has to carry the same value as red.
        for (size_t i = 0; i < c.entries.size(); ++i) {
            EXPECT_EQ(e[i].red, c.entries[i]);
            EXPECT_EQ(e[i].extra, c.entries[i]);
        }
    }
}

TEST(ZrBrightnessFilter, ColourTablesGoThroughTheCurve) {
    const struct {
        const char* name;
        uint16_t max;
        std::vector<uint16_t> components;  // red of each entry
        std::vector<uint16_t> expected;
    } cases[] = {
        {"8-bit table", 255, {0, 64, 128, 255}, {0, 94, 155, 255}},
        {"16-bit table is scaled", 65535, {0, 64 * 257, 128 * 257, 65535}, {0, 94, 155, 255}},
        {"components above 255 clamp", 255, {300, 1}, {255, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZrImageParams p = imageParams(2, 1, 8, 1);
        p.ColorMapped = 1;
        p.Encoding = ZrImageParams::EncodingPalette;
        ZrColorTablePtr t(new ZrColorTable(int(c.components.size()), c.max));
        // A component is brought to 0..255 before the curve is applied: 64 * 257 out of 65535
        // becomes 64 and then 94, the same as in the 8-bit table. In a table with maximum 255, the
        // value 300 is clamped to 255.
        for (size_t i = 0; i < c.components.size(); ++i) t->entries[i].red = c.components[i];
        p.ColorTable = t;
        Chain chain(new ZrBrightnessFilter(2.0, true));
        chain.run(p, {{3, 1, 0, 0}});
        // Pixels pass as they are, since the curve acts on the table. Index 3 is not looked up, so
        // it passes even with the table of two entries.
        EXPECT_EQ(chain.rows(), (std::vector<Bytes>{{3, 1, 0, 0}}));
        ASSERT_TRUE(chain.out().ColorTable);
        EXPECT_EQ(chain.out().ColorTable->maxValue, 255);
        std::vector<uint16_t> reds;
        for (const ZrColorEntry& e : chain.out().ColorTable->entries) reds.push_back(e.red);
        EXPECT_EQ(reds, c.expected);
    }
    // Without a table nothing changes.
    ZrImageParams p = imageParams(2, 1, 8, 1);
    // The image claims to be colour mapped but brings no table, so there is nothing to send
    // through the curve, and the filter must not make up a table.
    p.ColorMapped = 1;
    Chain chain(new ZrBrightnessFilter(2.0, true));
    chain.run(p, {{3, 1, 0, 0}});
    EXPECT_FALSE(chain.out().ColorTable);
    EXPECT_EQ(chain.rows(), (std::vector<Bytes>{{3, 1, 0, 0}}));
}

TEST(ZrBrightnessFilter, InvalidFormats) {
    const struct {
        int bits, spp, encoding;
        const char* message;
    } cases[] = {
        {8, 1, 0, "ZrBrightnessFilter: invalid input format BitsPerSample 8 SamplesPerPixel 1 Encoding 0"},
        {16, 1, 13,
         "ZrBrightnessFilter: invalid input format BitsPerSample 16 SamplesPerPixel 1 Encoding 13"},
        {8, 2, 0, "ZrBrightnessFilter: invalid input format BitsPerSample 8 SamplesPerPixel 2 Encoding 0"},
    };
    for (const auto& c : cases) {
        ZrImageParams p = imageParams(2, 1, c.bits, c.spp);
        // Replaces the encoding that imageParams chose. In the first case the depth and sample
        // count would be accepted for grey, so the encoding alone causes the refusal.
        p.Encoding = c.encoding;
        Chain chain(new ZrBrightnessFilter(0.0, true));
        try {
            chain.source.start(p);
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const ZrParamErr& e) {
            EXPECT_STREQ(e.message.c_str(), c.message);
        }
        // Nothing may reach the next stage, not even the parameters or a completion.
        EXPECT_EQ(chain.rec.rec->sequence(), "");
    }
}

}  // namespace
