// Image descriptions: defaults, merging assignment, palette test and the
// checked size arithmetic that guards every allocation made from them.
#include <gtest/gtest.h>

#include <cstdint>

#include "image/ZrImageParams.h"
#include "zr_base/ZrErr.h"

TEST(ZrImageParams, DefaultsAndCopySharesTheTable) {
    ZrImageParams p;
    EXPECT_EQ(p.Encoding, 15);
    EXPECT_EQ(p.Hints, 0);
    EXPECT_EQ(p.ProducerID, -1);
    EXPECT_EQ(p.ColorTable.get(), nullptr);
    EXPECT_FALSE(p.hasSpecialLayout());

    p.ColorTable = ZrNewPtr<ZrColorTable>(new ZrColorTable(2, 255));
    p.Width = 33;
    p.Parameters.setInt("a", 1);
    ZrImageParams q(p);
    EXPECT_EQ(q.Width, 33);
    EXPECT_EQ(q.ColorTable.get(), p.ColorTable.get());
    // Two references are p and q: the copy took a share of the table and did not clone it.
    EXPECT_EQ(p.ColorTable.refCount(), 2);
    ASSERT_NE(q.Parameters.find("a"), nullptr);
    EXPECT_TRUE(q.isValid());
}

TEST(ZrImageParams, AssignmentMergesParameters) {
    ZrImageParams target;
    target.Parameters.setInt("b", 2);
    ZrImageParams first;
    first.Parameters.setInt("a", 1);
    first.Width = 7;
    first.ProducerID = 9;
    target = first;
    EXPECT_EQ(target.Width, 7);
    EXPECT_EQ(target.ProducerID, 9);
    ZrImageParams second;
    // Only "a" is set here, so "b" can reach the final checks only by surviving both assignments.
    // Assignment overwrites keys present in the source (1 becomes 3) and keeps those that only the
    // target holds.
    second.Parameters.setInt("a", 3);
    target = second;
    ASSERT_NE(target.Parameters.find("a"), nullptr);
    ASSERT_NE(target.Parameters.find("b"), nullptr);
    EXPECT_EQ(target.Parameters.find("a")->GetValueAsInt(), 3);
    EXPECT_EQ(target.Parameters.find("b")->GetValueAsInt(), 2);
}

TEST(ZrImageParams, SpecialLayout) {
    struct Case {
        int32_t colorMapped, encoding;
        bool special;
    };
    // Either condition is enough: a colour-mapped image or encoding 14. The pair 0/13 shows that
    // 13 is not special by itself.
    const Case cases[] = {{1, 13, true}, {0, 14, true}, {0, 13, false}, {0, 0, false}, {1, 14, true}};
    for (const Case& c : cases) {
        ZrImageParams p;
        p.ColorMapped = c.colorMapped;
        p.Encoding = c.encoding;
        EXPECT_EQ(p.hasSpecialLayout(), c.special) << c.colorMapped << "/" << c.encoding;
    }
}

// Rows past 32 bits are sized exactly; a product past 64 bits saturates, so
// that a bound refuses it rather than a wrapped small size passing.
TEST(ZrImageParams, PaddedRowBytesIn64Bits) {
    struct Case {
        uint64_t bits, samples, width, bytes;
    };
    // Rows round up to 32-bit units: 33 bits take 64 bits, so 8 bytes, while 32 bits stay at 4.
    // The third case is 4294967295 pixels of 8 bytes. A width of UINT64_MAX - 30 fits by itself,
    // but adding 31 to round up would wrap to 0, so it must saturate too. A zero factor gives 0
    // however large the others are.
    const Case cases[] = {
        {1, 1, 33, 8},
        {1, 1, 32, 4},
        {16, 4, 0xFFFFFFFFu, UINT64_C(34359738360)},
        {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, UINT64_MAX},
        {1, 1, UINT64_MAX - 30, UINT64_MAX},
        {0, 3, UINT64_MAX, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ZrImageParams::paddedRowBytes(c.bits, c.samples, c.width), c.bytes)
            << c.bits << "x" << c.samples << "x" << c.width;
}

TEST(ZrImageParams, CheckedBytesPerRow) {
    struct Case {
        int64_t bits, samples, width;
        int32_t bytes;  // -1: throws ZrParamRangeErr
    };
    // For 8 x 3 x 10 the row has 240 bits, rounded to 256, hence 32 bytes. Zero width is legal and
    // gives 0, whereas a negative value in any position throws.
    const Case cases[] = {
        {1, 1, 33, 8},
        {8, 3, 10, 32},
        {1, 1, 0, 0},
        {4, 1, 9, 8},
        {8, 4, 536870911, 2147483644},  // largest that fits
        {8, 4, 536870912, -1},          // one pixel more: 2^31 bytes
        {16, 4, INT32_MAX, -1},
        {INT32_MAX, INT32_MAX, INT32_MAX, -1},
        {8, 1, -1, -1},
        {-8, 1, 10, -1},
        {8, -3, 10, -1},
    };
    for (const Case& c : cases) {
        if (c.bytes < 0) {
            EXPECT_THROW(ZrImageParams::checkedBytesPerRow(c.bits, c.samples, c.width), ZrParamRangeErr)
                << c.bits << "x" << c.samples << "x" << c.width;
        } else {
            EXPECT_EQ(ZrImageParams::checkedBytesPerRow(c.bits, c.samples, c.width), c.bytes)
                << c.bits << "x" << c.samples << "x" << c.width;
        }
    }
    ZrImageParams p;
    p.BitsPerSample = 8;
    p.SamplesPerPixel = 3;
    // At 3 bytes a pixel the row needs 3221225472 bytes, above INT32_MAX, so the member function
    // must apply the same range check as the static one.
    p.Width = 1 << 30;
    EXPECT_THROW(p.updateBytesPerRow(), ZrParamRangeErr);
}

TEST(ZrImageParams, CheckedImageSize) {
    EXPECT_EQ(ZrImageParams::checkedImageSize(100, 16), 1600);
    EXPECT_EQ(ZrImageParams::checkedImageSize(0, 16), 0);
    // The product is exactly 2^31, one more than an int32_t can hold.
    EXPECT_THROW(ZrImageParams::checkedImageSize(65536, 32768), ZrParamRangeErr);
    EXPECT_THROW(ZrImageParams::checkedImageSize(-1, 16), ZrParamRangeErr);
    EXPECT_THROW(ZrImageParams::checkedImageSize(16, -1), ZrParamRangeErr);
}
