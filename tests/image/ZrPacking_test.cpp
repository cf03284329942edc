// Sample packing, unpacking and palette resolution.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "image/ZrPacking.h"
#include "tests/support/RasterFixtures.h"
#include "zr_base/ZrErr.h"

typedef std::vector<unsigned char> Bytes;

// Each output buffer is two bytes longer than the expected samples and prefilled with 0x5A, so the
// comparison covers both the widened samples and the first bytes past them. A depth the function
// does not support must leave the buffer exactly as it was.
TEST(ZrPacking, UnpackSampleRow) {
    struct Case {
        int depth;
        Bytes in;
        Bytes out;
    };
    // Samples come from the high bits down and are stretched to the full 0 to 255 range. 0xB4 is
    // 10 11 01 00 in binary, so at depth 2 the fields 2, 3, 1, 0 are multiplied by 85 into 0xAA,
    // 0xFF, 0x55, 0x00; at depth 4 the nibbles are multiplied by 17.
    const Case cases[] = {
        {1, {0xB4}, {0xFF, 0x00, 0xFF, 0xFF, 0x00, 0xFF, 0x00, 0x00}},
        {2, {0xB4}, {0xAA, 0xFF, 0x55, 0x00}},
        {4, {0xB4}, {0xBB, 0x44}},
        {4, {0x0F, 0xF0}, {0x00, 0xFF, 0xFF, 0x00}},
        {8, {1, 2, 3}, {1, 2, 3}},
        {3, {0xB4}, {}},  // unsupported: nothing written
    };
    for (const Case& c : cases) {
        Bytes out(c.out.size() + 2, 0x5A);
        unpackSampleRow(c.in.data(), c.depth, static_cast<int>(c.in.size()), out.data());
        Bytes expected = c.out;
        expected.push_back(0x5A);
        expected.push_back(0x5A);
        EXPECT_EQ(out, expected) << "depth " << c.depth;
    }
    // The third argument counts input bytes, not samples: a count of zero must write nothing even
    // though the input pointer is valid.
    Bytes out(8, 0x5A);
    const unsigned char in = 0xFF;
    unpackSampleRow(&in, 1, 0, out.data());
    EXPECT_EQ(out, Bytes(8, 0x5A));
}

TEST(ZrPacking, PackSampleRow) {
    struct Case {
        int depth;
        Bytes values;
        Bytes before;
        Bytes after;
    };
    // Only the fields that receive a value change; the rest of the last byte keeps its old bits.
    // Five 2-bit values over 0xFF 0xFF fill the first byte as 0xB4 and only the top field of the
    // second, giving 10 111111, or 0xBF. Bits of a value above the depth are dropped, so 0x1A
    // packs as 0xA at depth 4.
    const Case cases[] = {
        {2, {2, 3, 1, 0}, {0x00}, {0xB4}},
        {2, {2, 3, 1, 0}, {0xFF}, {0xB4}},
        {2, {2, 3, 1, 0, 2}, {0xFF, 0xFF}, {0xB4, 0xBF}},
        {1, {0, 7, 255, 1}, {0x0F}, {0x7F}},
        {1, {0, 7, 255, 1}, {0x00}, {0x70}},
        {4, {0x1A, 0x2B}, {0x00}, {0xAB}},
        {4, {0x1A}, {0x05}, {0xA5}},
        {8, {9, 8}, {0, 0, 7}, {9, 8, 7}},
        {5, {1, 2}, {0x33}, {0x33}},  // unsupported: nothing written
        {2, {}, {0x33}, {0x33}},
    };
    for (const Case& c : cases) {
        Bytes out = c.before;
        packSampleRow(c.values.data(), static_cast<int>(c.values.size()), out.data(), c.depth);
        EXPECT_EQ(out, c.after) << "depth " << c.depth << " count " << c.values.size();
    }
}

TEST(ZrPacking, PackThenUnpackRoundTrips) {
    for (int depth : {1, 2, 4}) {
        const int maxValue = (1 << depth) - 1;
        // 37 samples fill no whole number of bytes at any of the three depths, so the last byte is
        // always partly used.
        Bytes values(37);
        for (size_t i = 0; i < values.size(); ++i)
            values[i] = static_cast<unsigned char>((i * 7) % (maxValue + 1));
        // The bit count is rounded up to bytes: 37 samples at depth 2 take 74 bits, hence 10
        // bytes.
        Bytes packed((values.size() * depth + 7) / 8, 0);
        packSampleRow(values.data(), static_cast<int>(values.size()), packed.data(), depth);
        // Unpacking works on whole bytes, so the result has to hold the padding fields too: 10
        // bytes at depth 2 give 40 samples, of which the loop below compares the first 37.
        Bytes wide(packed.size() * 8 / depth);
        unpackSampleRow(packed.data(), depth, static_cast<int>(packed.size()), wide.data());
        for (size_t i = 0; i < values.size(); ++i)
            EXPECT_EQ(wide[i], expandSample(depth, values[i])) << depth << "/" << i;
    }
}

TEST(ZrPacking, ExpandSample) {
    struct Case {
        int depth;
        uint8_t in, out;
    };
    // Bits above the depth are ignored before widening, so 2 at depth 1 becomes 0 and 7 at depth 2
    // counts as 3. Depths 8 and 3 return the input unchanged.
    const Case cases[] = {{1, 1, 0xFF},    {1, 2, 0x00},    {2, 2, 0xAA},   {2, 7, 0xFF},
                          {4, 0x1A, 0xAA}, {8, 0x1A, 0x1A}, {3, 0x1A, 0x1A}};
    for (const Case& c : cases) EXPECT_EQ(expandSample(c.depth, c.in), c.out) << c.depth << "/" << int(c.in);
}

TEST(ZrPacking, UnpackFieldRowGivesBareFields) {
    struct Case {
        int depth;
        Bytes out;
    };
    // The same byte as in UnpackSampleRow, but the fields keep their own range: at depth 2 the
    // result is 2, 3, 1, 0 without the multiplication by 85.
    const Case cases[] = {
        {1, {1, 0, 1, 1, 0, 1, 0, 0}},
        {2, {2, 3, 1, 0}},
        {4, {0x0B, 0x04}},
        {8, {0xB4}},
    };
    const unsigned char in = 0xB4;
    for (const Case& c : cases) {
        Bytes out(c.out.size(), 0x5A);
        unpackFieldRow(&in, c.depth, 1, out.data());
        EXPECT_EQ(out, c.out) << "depth " << c.depth;
    }
}

// Runs packed with packSampleRun read back sample for sample by sampleAt and
// forEachSample, for every depth, contiguous and strided (backwards, and a
// column of a 3-byte-wide image), across the 32-sample blocks of the
// vector path: the low bits of each byte only, the unused fields of the
// last byte zero, nothing written past the run.
TEST(ZrPacking, PackedRunsReadBackSampleForSample) {
    const int counts[] = {1, 7, 31, 32, 33, 70};
    const ptrdiff_t steps[] = {1, -1, 3};
    for (int depth : {1, 2, 4, 8}) {
        const unsigned mask = (1u << depth) - 1u;
        for (int count : counts)
            for (ptrdiff_t step : steps) {
                SCOPED_TRACE(testing::Message()
                             << "depth " << depth << " count " << count << " step " << step);
                // Three bytes per sample keep the widest stride in bounds: with step 3 the last
                // read is at index 3 * (count - 1).
                Bytes source(static_cast<size_t>(count) * 3);
                for (size_t i = 0; i < source.size(); ++i)
                    source[i] = static_cast<unsigned char>(i * 37 + 11);  // high bits set too
                // A backward run starts at index count - 1 so that its last read lands on index 0.
                const unsigned char* first = step < 0 ? source.data() + count - 1 : source.data();
                const size_t bytes = (static_cast<size_t>(count) * depth + 7) / 8;
                // Filling with ones shows that the unused bits of the last byte are really
                // cleared, unlike packSampleRow, which preserves them. The two extra bytes must
                // stay 0xFF.
                Bytes out(bytes + 2, 0xFF);
                packSampleRun(first, step, count, out.data(), depth);
                EXPECT_EQ(out[bytes], 0xFF);
                EXPECT_EQ(out[bytes + 1], 0xFF);
                std::vector<unsigned> visited;
                forEachSample(out.data(), count, depth, [&](unsigned v) { visited.push_back(v); });
                // This has to stop the test on a mismatch, because the loop below indexes visited
                // up to count.
                ASSERT_EQ(visited.size(), static_cast<size_t>(count));
                for (int k = 0; k < count; ++k) {
                    const unsigned want = first[k * step] & mask;
                    EXPECT_EQ(sampleAt(out.data(), k, depth), want) << k;
                    EXPECT_EQ(visited[static_cast<size_t>(k)], want) << k;
                }
                // Seven samples at depth 2 use 14 bits, so 6 bits of the last byte are taken and
                // the mask 0xFF >> 6 checks the remaining two. When the run ends on a byte
                // boundary there is nothing to check.
                const int usedBits = (count * depth) % 8;
                if (usedBits != 0) {
                    EXPECT_EQ(out[bytes - 1] & (0xFFu >> usedBits), 0u);
                }
            }
    }
    // An unsupported depth and a count of zero both leave the destination alone.
    unsigned char untouched = 0x33;
    packSampleRun(&untouched, 1, 1, &untouched, 3);
    packSampleRun(&untouched, 1, 0, &untouched, 4);
    EXPECT_EQ(untouched, 0x33);
}

namespace {

ZrImageParams paletteParams(int32_t width, int32_t depth, uint16_t maxValue,
                            std::vector<ZrColorEntry> entries) {
    ZrImageParams p;
    p.Width = width;
    p.BitsPerSample = depth;
    p.SamplesPerPixel = 1;
    p.ColorMapped = 1;
    ZrColorTable* t = new ZrColorTable(0, maxValue);
    t->entries = entries;
    p.ColorTable = ZrNewPtr<ZrColorTable>(t);
    return p;
}

// Copies the whole buffer, so any row padding is part of what gets compared.
Bytes resolved(const ZrImageBufferPtr& b) {
    return Bytes(b->getData(), b->getData() + b->getSize());
}

}  // namespace

TEST(ZrPacking, ResolvePaletteEightBit) {
    const ZrColorEntry black = {0, 0, 0, 0}, white = {255, 255, 255, 255};
    struct Case {
        const char* name;
        int32_t width, depth;
        uint16_t maxValue;
        std::vector<ZrColorEntry> entries;
        Bytes row;
        bool four;
        Bytes expected;
    };
    // Three-sample rows are padded with zeros to a multiple of four bytes: width 5 gives 15 bytes,
    // stored as 16. A table maximum of 255 passes entries through, while 65535 and also 15 scale
    // them down from 16 bits, rounding down: 32768 / 257 gives 127 and 514 / 257 gives 2.
    const Case cases[] = {
        {"1-bit first white", 8, 1, 255, {black, white}, {0x80}, false, {255, 255, 255, 0, 0, 0, 0, 0,
                                                                         0,   0,   0,   0, 0, 0, 0, 0,
                                                                         0,   0,   0,   0, 0, 0, 0, 0}},
        {"16-bit table", 1, 8, 65535, {{65535, 32768, 257, 0}}, {0}, false, {255, 127, 1, 0}},
        {"width 5 pads to 16",
         5,
         8,
         255,
         {{1, 2, 3, 4}},
         {0, 0, 0, 0, 0},
         false,
         {1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 0}},
        {"four samples", 2, 4, 255, {{1, 2, 3, 4}, {5, 6, 7, 8}}, {0x10}, true, {5, 6, 7, 8, 1, 2, 3, 4}},
        {"2-bit fields",
         4,
         2,
         255,
         {{0, 0, 0, 0}, {1, 1, 1, 0}, {2, 2, 2, 0}, {3, 3, 3, 0}},
         {0x1B},
         false,
         {0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3}},
        {"max 15 is 16-bit scale", 1, 8, 15, {{15, 514, 0, 0}}, {0}, false, {0, 2, 0, 0}},
        {"index past the table is black",
         2,
         8,
         255,
         {{9, 9, 9, 9}},
         {0, 200},
         true,
         {9, 9, 9, 9, 0, 0, 0, 0}},
        {"empty table is all black", 1, 8, 255, {}, {3}, false, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        const ZrImageParams p = paletteParams(c.width, c.depth, c.maxValue, c.entries);
        ZrImageBufferPtr out = ZrImageUtilities::ResolvePalette(segmentOf(c.row), p, true, c.four);
        EXPECT_EQ(resolved(out), c.expected) << c.name;
        EXPECT_EQ(out->origin.x, 0) << c.name;
        EXPECT_EQ(out->origin.y, 0) << c.name;
        EXPECT_EQ(out->producerID, -1) << c.name;
    }
}

TEST(ZrPacking, ResolvePaletteSixteenBit) {
    // Widening multiplies by 257, so 255 becomes 65535 and 128 becomes 32896.
    const ZrImageParams p = paletteParams(1, 8, 255, {{255, 128, 1, 255}});
    ZrImageBufferPtr out = ZrImageUtilities::ResolvePalette(segmentOf({0}), p, false, true);
    ASSERT_EQ(out->getSize(), 8);
    uint16_t v[4];
    std::memcpy(v, out->getData(), 8);
    EXPECT_EQ(v[0], 65535);
    EXPECT_EQ(v[1], 32896);
    EXPECT_EQ(v[2], 257);
    EXPECT_EQ(v[3], 65535);

    const ZrImageParams wide = paletteParams(1, 8, 65535, {{1000, 2, 3, 4}});
    out = ZrImageUtilities::ResolvePalette(segmentOf({0}), wide, false, false);
    ASSERT_EQ(out->getSize(), 8);
    // Three 16-bit samples take 6 of the 8 bytes; the last two are row padding, so v[3] still
    // holds the value from the first half and is not checked.
    std::memcpy(v, out->getData(), 6);
    EXPECT_EQ(v[0], 1000);
    EXPECT_EQ(v[1], 2);
    EXPECT_EQ(v[2], 3);
}

TEST(ZrPacking, ResolvePaletteErrors) {
    {
        // Four 3-bit pixels need 12 bits and two bytes are supplied, so the depth is the only
        // reason to refuse.
        const ZrImageParams p = paletteParams(4, 3, 255, {{0, 0, 0, 0}});
        try {
            ZrImageUtilities::ResolvePalette(segmentOf({0, 0}), p, true, false);
            ADD_FAILURE() << "depth 3 accepted";
        } catch (const ZrNotImplementedErr& e) {
            EXPECT_STREQ(e.message.c_str(),
                         "ZrImageUtilities::ResolvePalette: Unsupported colormapped pixel size = 3");
        }
        // With a width of zero the same depth raises no error and the result is empty.
        const ZrImageParams empty = paletteParams(0, 3, 255, {});
        EXPECT_EQ(ZrImageUtilities::ResolvePalette(segmentOf({}), empty, true, false)->getSize(), 0);
    }
    {
        // Three 4-bit pixels need two bytes but the segment has one, so the error comes from the
        // bounds check of the byte buffer.
        const ZrImageParams p = paletteParams(3, 4, 255, {{0, 0, 0, 0}});
        try {
            ZrImageUtilities::ResolvePalette(segmentOf({0}), p, true, false);
            ADD_FAILURE() << "short segment accepted";
        } catch (const ZrParamRangeErr& e) {
            EXPECT_STREQ(e.message.c_str(), "ZrByteBufferRef::operator[]: index out of range error");
        }
    }
    {
        // Replacing the table with a default-constructed pointer raises an error, whereas a table
        // that exists but has no entries resolves to black.
        ZrImageParams p = paletteParams(2, 8, 255, {});
        p.ColorTable = ZrNewPtr<ZrColorTable>();
        EXPECT_THROW(ZrImageUtilities::ResolvePalette(segmentOf({0, 0}), p, true, false), ZrParamIllegalErr);
    }
}
