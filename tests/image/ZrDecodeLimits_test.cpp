// The memory budget of a request: image sizes in bytes, the bound on images
// made along a chain, and shares that add up, refuse past the budget and
// give their bytes back.
#include "image/ZrDecodeLimits.h"

#include <gtest/gtest.h>

#include <utility>

#include "zr_base/ZrErr.h"

namespace {

const int64_t budget = ZrDecodeLimits::requestMemoryBudget;

TEST(ZrDecodeLimits, ImageBytesPadRowsTo32Bits) {
    struct Case {
        // Each row is rounded up to 32 bits before it is multiplied by the height: 33 bits become
        // 8 bytes, and two such rows make 16. An empty image is 0 bytes, but a negative side, a
        // depth of 65 or an overflowing product gives -1.
        int64_t width, height, bits, bytes;
    } cases[] = {
        {1, 1, 1, 4},   {33, 2, 1, 16},
        {3, 5, 24, 60}, {32768, 32768, 8, int64_t(1) << 30},
        {0, 7, 8, 0},   {0xFFFFFFFFLL, 0xFFFFFFFFLL, 64, -1},  // beyond 63 bits
        {-1, 1, 8, -1}, {1, 1, 65, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ZrDecodeLimits::imageBytes(c.width, c.height, c.bits), c.bytes)
            << c.width << "x" << c.height << "x" << c.bits;
}

TEST(ZrDecodeLimits, IntermediateImagesByPixelsAndBytes) {
    struct Case {
        const char* name;
        int64_t width, height, bits;
        // Two separate bounds apply. The 40000 x 30000 image needs only 150,000,000 bytes at 1
        // bit, well inside the budget, and is refused for its 1.2 billion pixels. An empty image
        // does not fit either, although imageBytes accepts it as 0 bytes.
        bool fits;
    } cases[] = {
        {"66000 x 16 colour", 66000, 16, 24, true},
        {"one pixel", 1, 1, 1, true},
        {"empty", 0, 5, 8, false},
        {"a billion and more pixels of 1 bit", 40000, 30000, 1, false},
        {"the whole budget of grey", 16384, 32768, 8, true},
        {"a row past the budget of grey", 16384, 32769, 8, false},
        {"a side beyond 31 bits", int64_t(1) << 31, 1, 1, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ZrDecodeLimits::fitsIntermediate(c.width, c.height, c.bits), c.fits) << c.name;
}

TEST(ZrBudgetShare, SharesAddUpAndGiveBack) {
    // The total is shared by all shares, so the checks are made relative to what was held at the
    // start.
    const int64_t before = ZrBudgetShare::held();
    ZrBudgetShare first;
    first.resize(budget / 2, "first");
    {
        ZrBudgetShare second;
        second.resize(budget / 4, "second");
        EXPECT_EQ(ZrBudgetShare::held(), before + budget / 2 + budget / 4);
        // A share past what is left is refused and keeps what it had.
        try {
            // resize takes the new total size, not an increase: with half the budget in first,
            // half plus one byte is one too many.
            second.resize(budget / 2 + 1, "second grown");
            ADD_FAILURE() << "grown past the budget";
        } catch (const ZrMemErr& e) {
            EXPECT_NE(std::string(e.message.c_str()).find("second grown of"), std::string::npos)
                << e.message.c_str();
        }
        EXPECT_EQ(second.size(), budget / 4);
        // Growing to exactly what is left is allowed.
        second.resize(budget / 2 - before, "second grown");
        EXPECT_EQ(ZrBudgetShare::held(), budget);
        second.resize(1, "second shrunk");
    }
    // Leaving the block destroyed second, which gave its last byte back.
    EXPECT_EQ(ZrBudgetShare::held(), before + budget / 2);

    ZrBudgetShare moved(std::move(first));
    // A move hands the bytes over, so the source must drop to 0 or they would be given back twice.
    EXPECT_EQ(first.size(), 0);
    EXPECT_EQ(ZrBudgetShare::held(), before + budget / 2);
    ZrBudgetShare assigned;
    assigned.resize(10, "assigned");
    // The target's own 10 bytes are released before it takes over the half, so the total does not
    // include them.
    assigned = std::move(moved);
    EXPECT_EQ(ZrBudgetShare::held(), before + budget / 2);
    assigned.release();
    EXPECT_EQ(ZrBudgetShare::held(), before);

    ZrBudgetShare refused;
    // imageBytes returns -1 for a size it cannot compute, so its result can go straight into
    // resize and is refused there.
    EXPECT_THROW(refused.resize(-1, "a size that did not compute"), ZrMemErr);
    EXPECT_THROW(refused.resize(budget + 1, "more than the budget"), ZrMemErr);
    EXPECT_EQ(ZrBudgetShare::held(), before);
}

}  // namespace
