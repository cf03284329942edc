/*
 * Cuts rectangles out of known rows and compares the result with bytes or bits picked from the
 * source. Whole-byte crops are checked against slices of the rows from ramp, crops of 1-bit and
 * 4-bit rows against written-out bytes, and rectangles or depths that cannot be cropped must fail
 * at start. The first corner belongs to the crop and the second does not, once the corners are put
 * in order and clipped to the image.
 */
#include "filters/ZrCropFilter.h"

#include <gtest/gtest.h>

#include "tests/filters/RowFixtures.h"
#include "zr_base/ZrErr.h"

namespace {

// Row y of an 8-bit image: byte i holds (y * 7 + i) & 0xFF.
Bytes ramp(int32_t y, int32_t bytes) {
    Bytes r(static_cast<size_t>(bytes));
    // Neighbouring bytes differ by 1 and neighbouring rows by 7, so a crop that is off by one
    // column or row differs in its bytes. The mask wraps the values, as a colour row here is 300
    // bytes long.
    for (int32_t i = 0; i < bytes; ++i) r[size_t(i)] = static_cast<unsigned char>((y * 7 + i) & 0xFF);
    return r;
}

uint32_t u(int32_t v) {
    // The cast wraps negative values, -5 becoming 4294967291, and the filter has to read them as
    // signed again for the cases with negative corners to work.
    return static_cast<uint32_t>(v);
}

TEST(ZrBoundingBoxFilter, EightBitRectanglesAreClippedToTheImage) {
    const struct {
        const char* name;
        int32_t x1, y1, x2, y2;
        int32_t spp;
        int32_t left, top, width, height;  // the crop that must result
    } cases[] = {
        {"corners in order", 10, 20, 30, 40, 1, 10, 20, 20, 20},
        {"corners reversed", 30, 40, 10, 20, 1, 10, 20, 20, 20},
        {"top strip", 10, 0, 30, 5, 1, 10, 0, 20, 5},
        {"wider and taller than the image", 90, 50, 200, 300, 1, 90, 50, 10, 10},
        {"negative corners", -5, -2, 3, 2, 1, 0, 0, 3, 2},
        {"colour rows", 10, 20, 30, 40, 3, 10, 20, 20, 20},
    };
    for (const auto& c : cases) {
        Chain chain(new ZrBoundingBoxFilter(u(c.x1), u(c.y1), u(c.x2), u(c.y2)));
        const ZrImageParams p = imageParams(100, 60, 8, c.spp);
        std::vector<Bytes> rows;
        for (int32_t y = 0; y < 60; ++y) rows.push_back(ramp(y, p.BytesPerRow));
        chain.run(p, rows);

        EXPECT_EQ(chain.out().Width, c.width) << c.name;
        EXPECT_EQ(chain.out().Height, c.height) << c.name;
        const int32_t bpr = ZrImageParams::checkedBytesPerRow(8, c.spp, c.width);
        EXPECT_EQ(chain.out().BytesPerRow, bpr) << c.name;
        const std::vector<Bytes> out = chain.rows();
        ASSERT_EQ(out.size(), size_t(c.height)) << c.name;
        for (int32_t y = 0; y < c.height; ++y) {
            const Bytes& src = rows[size_t(y + c.top)];
            // Offsets are in bytes, so pixels are multiplied by the samples per pixel: left 10 and
            // width 20 in RGB take bytes 30 to 89.
            Bytes expected(src.begin() + c.left * c.spp, src.begin() + (c.left + c.width) * c.spp);
            EXPECT_EQ(out[size_t(y)], padded(expected, size_t(bpr))) << c.name << " row " << y;
            EXPECT_EQ(chain.ys()[size_t(y)], y) << c.name;
        }
    }
}

TEST(ZrBoundingBoxFilter, SubByteCopies) {
    const struct {
        const char* name;
        int32_t width, bits;
        Bytes in;
        int32_t x1, x2;
        // In the first case x1 = 3 drops the top three bits of 0xB3. The five left, 10011, join
        // 010 from 0x55 to make 0x9A, and the next eight, 10101 and 111, make 0xAF.
        Bytes out;
    } cases[] = {
        {"1-bit left edge 3 joins neighbouring bytes",
         32,
         1,
         {0xB3, 0x55, 0xF0, 0x0F},
         3,
         19,
         {0x9A, 0xAF, 0, 0}},
        {"1-bit on a byte boundary", 32, 1, {0xB3, 0x55, 0xF0, 0x0F}, 8, 24, {0x55, 0xF0, 0, 0}},
        {"1-bit to the end of the row", 32, 1, {0xB3, 0x55, 0xF0, 0x0F}, 4, 32, {0x35, 0x5F, 0x00, 0xF0}},
        {"4-bit over the whole width", 8, 4, {0x12, 0x34, 0x56, 0x78}, 0, 8, {0x12, 0x34, 0x56, 0x78}},
        {"4-bit odd skip to the end", 8, 4, {0x12, 0x34, 0x56, 0x78}, 1, 8, {0x23, 0x45, 0x67, 0x80}},
        {"4-bit odd skip inside",
         10,
         4,
         {0x01, 0x23, 0x45, 0x67, 0x89, 0, 0, 0},
         3,
         8,
         {0x34, 0x56, 0x78, 0x90}},
    };
    for (const auto& c : cases) {
        Chain chain(new ZrBoundingBoxFilter(u(c.x1), 0, u(c.x2), 1));
        chain.run(imageParams(c.width, 1, c.bits, 1), {c.in});
        EXPECT_EQ(chain.out().Width, c.x2 - c.x1) << c.name;
        ASSERT_EQ(chain.rows().size(), 1u) << c.name;
        EXPECT_EQ(chain.rows()[0], c.out) << c.name;
    }
}

TEST(ZrBoundingBoxFilter, RefusesEmptyRectanglesAndOtherDepths) {
    const struct {
        const char* name;
        int32_t x1, y1, x2, y2, bits;
        bool rangeError;  // else ZrParamErr for the rectangle
    } cases[] = {
        {"x1 = x2", 10, 0, 10, 5, 8, false},
        {"y1 = y2", 0, 3, 10, 3, 8, false},
        {"left of the image", -20, 0, -10, 5, 8, false},
        {"right of the image", 200, 0, 300, 5, 8, false},
        {"2-bit samples", 0, 0, 10, 5, 2, true},
        {"16-bit samples", 0, 0, 10, 5, 16, true},
    };
    for (const auto& c : cases) {
        Chain chain(new ZrBoundingBoxFilter(u(c.x1), u(c.y1), u(c.x2), u(c.y2)));
        try {
            // The image is 100 by 10. The depth cases use a rectangle that fits it, and the
            // rectangle cases use 8 bits, so each case has a single reason to fail.
            chain.source.start(imageParams(100, 10, c.bits, 1));
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const ZrParamRangeErr& e) {
            EXPECT_TRUE(c.rangeError) << c.name;
            EXPECT_STREQ(e.message.c_str(), "ZrBoundingBoxFilter: only 1-, 4- and 8-bit samples");
        } catch (const ZrParamErr& e) {
            EXPECT_FALSE(c.rangeError) << c.name;
            EXPECT_STREQ(e.message.c_str(), "ZrBoundingBoxFilter: bad rectangle dimensions specified");
        }
    }
}

}  // namespace
