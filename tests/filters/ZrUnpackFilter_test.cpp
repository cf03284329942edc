/*
 * Checks the pair of filters that widen packed samples to a byte each and pack them again. Each
 * test sends parameters and then rows, and compares the bytes, depth and row size that come out at
 * the far end. Values are moved, not rescaled: a 4-bit 5 becomes the byte 5, and packing keeps the
 * low bits. The last test joins both filters and expects the starting rows back, which holds only
 * if they agree on bit order and row padding.
 */
#include "filters/ZrUnpackFilter.h"

#include <gtest/gtest.h>

#include <random>

#include "tests/filters/RowFixtures.h"
#include "zr_base/ZrErr.h"

namespace {

// width, bits and spp describe the incoming row. The size of out also serves as the expected
// BytesPerRow, so its padding bytes matter.
struct RowCase {
    const char* name;
    int32_t width, bits, spp;
    Bytes in;
    int32_t outBits;
    Bytes out;
};

// The high bits hold the leftmost sample: 0xE4 is 11 10 01 00 in binary and gives 3, 2, 1, 0.
TEST(ZrUnpackSamplesFilter, WholeRowsWidenWithoutScaling) {
    const RowCase cases[] = {
        {"4-bit width 5", 5, 4, 1, {0x12, 0x34, 0x50, 0x00}, 8, {1, 2, 3, 4, 5, 0, 0, 0}},
        {"1-bit width 12 stops in the second byte",
         12,
         1,
         1,
         {0xA5, 0xF0, 0, 0},
         8,
         {1, 0, 1, 0, 0, 1, 0, 1, 1, 1, 1, 1}},
        {"2-bit width 7 takes the padding field", 7, 2, 1, {0xE4, 0x18, 0, 0}, 8, {3, 2, 1, 0, 0, 1, 2, 0}},
        {"8-bit copies", 3, 8, 1, {7, 8, 9, 0}, 8, {7, 8, 9, 0}},
        {"3-bit gives zeros", 4, 3, 1, {0xFF, 0xFF, 0, 0}, 8, {0, 0, 0, 0}},
        {"4-bit colour unpacks every sample", 2, 4, 3, {0x12, 0x34, 0x56, 0}, 8, {1, 2, 3, 4, 5, 6, 0, 0}},
    };
    for (const RowCase& c : cases) {
        Chain chain(new ZrUnpackSamplesFilter);
        chain.run(imageParams(c.width, 1, c.bits, c.spp), {c.in});
        EXPECT_EQ(chain.out().BitsPerSample, c.outBits) << c.name;
        EXPECT_EQ(chain.out().BytesPerRow, int32_t(c.out.size())) << c.name;
        ASSERT_EQ(chain.rows().size(), 1u) << c.name;
        EXPECT_EQ(chain.rows()[0], c.out) << c.name;
        // Parameters, row 0, then completion, each passed on once and in that order.
        EXPECT_EQ(chain.rec.rec->sequence(), "P S0 C") << c.name;
    }
}

TEST(ZrPackSamplesFilter, WholeRowsKeepTheLowBits) {
    struct PackCase {
        RowCase row;
        // Kept apart from row.outBits because the two can differ: a 4-bit input with target 1
        // passes unchanged and is announced as 4 bits.
        int target;
    };
    const PackCase cases[] = {
        {{"to 4 bits", 5, 8, 1, {1, 2, 3, 4, 5, 0, 0, 0}, 4, {0x12, 0x34, 0x50, 0x00}}, 4},
        {{"only the low nibble", 1, 8, 1, {0x1F, 0, 0, 0}, 4, {0xF0, 0, 0, 0}}, 4},
        {{"to 1 bit, padded row ends mid-byte",
          12,
          8,
          1,
          {1, 0, 1, 0, 0, 1, 0, 1, 1, 1, 1, 1},
          1,
          {0xA5, 0xF0, 0, 0}},
         1},
        {{"to 2 bits", 7, 8, 1, {3, 2, 1, 0, 0, 1, 2, 0}, 2, {0xE4, 0x18, 0, 0}}, 2},
        {{"target 8 copies", 3, 8, 1, {7, 8, 9, 0}, 8, {7, 8, 9, 0}}, 8},
        {{"4-bit input passes and says so", 5, 4, 1, {0x12, 0x34, 0x50, 0}, 4, {0x12, 0x34, 0x50, 0}}, 1},
    };
    for (const PackCase& pc : cases) {
        const RowCase& c = pc.row;
        Chain chain(new ZrPackSamplesFilter(pc.target));
        chain.run(imageParams(c.width, 1, c.bits, c.spp), {c.in});
        EXPECT_EQ(chain.out().BitsPerSample, c.outBits) << c.name;
        EXPECT_EQ(chain.out().BytesPerRow, int32_t(c.out.size())) << c.name;
        ASSERT_EQ(chain.rows().size(), 1u) << c.name;
        EXPECT_EQ(chain.rows()[0], c.out) << c.name;
    }
}

// Two samples share an output byte, so the fifth one needs a partner at index 5, which a 5-byte
// run lacks. The width 5 row above works because its padding to 8 bytes supplies one.
TEST(ZrPackSamplesFilter, OddRunToFourBitsReadsPastTheRun) {
    Chain chain(new ZrPackSamplesFilter(4));
    chain.source.start(imageParams(8, 1, 8, 1));
    EXPECT_THROW(chain.source.send(0, Bytes{1, 2, 3, 4, 5}), ZrParamRangeErr);
}

TEST(ZrRepacking, RefusesDepthsOutsideOneToEight) {
    // The incoming depth is known only once parameters arrive, so start throws; a bad target
    // throws from the constructor. Depth 3 lies within the range and is not refused, though its
    // samples unpack to zeros.
    for (int32_t bits : {0, 9, 16}) {
        Chain unpack(new ZrUnpackSamplesFilter);
        EXPECT_THROW(unpack.source.start(imageParams(4, 1, bits, 1)), ZrParamRangeErr) << bits;
        Chain pack(new ZrPackSamplesFilter(4));
        EXPECT_THROW(pack.source.start(imageParams(4, 1, bits, 1)), ZrParamRangeErr) << bits;
    }
    // The variable name is needed: ZrPackSamplesFilter(target) as a statement would declare a new
    // variable called target.
    for (int target : {0, 9, -1}) EXPECT_THROW(ZrPackSamplesFilter f(target), ZrParamRangeErr) << target;
}

TEST(ZrRepacking, UnpackThenPackGivesTheRowsBack) {
    std::mt19937 random(20240611);
    for (int32_t bits : {1, 2, 4}) {
        // Widths up to 40 end rows at each bit position of a byte and cross the 32-bit row padding
        // at each depth.
        for (int32_t width = 1; width <= 40; ++width) {
            const ZrImageParams p = imageParams(width, 3, bits, 1);
            std::vector<Bytes> rows;
            for (int y = 0; y < 3; ++y) {
                Bytes row(size_t(p.BytesPerRow), 0);
                // Random pixels, zero padding bits.
                for (int32_t i = 0; i < width; ++i) {
                    const unsigned v = random() & ((1u << bits) - 1);
                    // Sets pixel i from the high end of its byte. With 2 bits and i = 5 the bit
                    // offset is 10, so the value goes to byte 1, shifted left by 8 - 2 - 2 = 4.
                    // OR-ing works because the row starts at zero.
                    row[size_t(i * bits / 8)] |= static_cast<unsigned char>(v << (8 - bits - (i * bits) % 8));
                }
                rows.push_back(row);
            }
            ZrImageFilterPtr unpack(new ZrUnpackSamplesFilter);
            ZrImageFilterPtr pack(new ZrPackSamplesFilter(bits));
            RecorderHandle rec = makeRecorder();
            // Links are made from the far end back to the source, and before start, so that the
            // parameters reach both filters and the recorder.
            pack->consumers.push_back(rec.ptr);
            unpack->consumers.push_back(pack);
            RowSource source;
            source.consumers.push_back(unpack);
            source.start(p);
            for (int y = 0; y < 3; ++y) source.send(y, rows[size_t(y)]);
            source.complete();
            ASSERT_EQ(rec.rec->segments().size(), 3u);
            EXPECT_EQ(rec.rec->CParams.BytesPerRow, p.BytesPerRow);
            for (int y = 0; y < 3; ++y)
                EXPECT_EQ(rec.rec->segments()[size_t(y)]->bytes, rows[size_t(y)])
                    << bits << " bits, width " << width;
        }
    }
}

}  // namespace
