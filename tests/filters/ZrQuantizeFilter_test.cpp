// The quantize filter's modes through a recording consumer, and its refusals
// of input it cannot read.
#include "filters/ZrQuantizeFilter.h"

#include <unistd.h>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "image/ZrDecodeLimits.h"
#include "tests/filters/ColourFixtures.h"
#include "tests/filters/RowFixtures.h"
#include "zr_base/ZrErr.h"

namespace {

// Drives ZrQuantizeFilter between a source and a recording consumer, both held by a Chain, and
// compares the order of calls, the outgoing description and the rows that come out. The mode
// follows from the ZrImageParams given at the start: sample count, depth, hints and any colour
// table decide between a full quantize, mapping onto a known table and passing rows through. Whole
// images go through chain.run(); tests of refusals, memory and abort call start, send, complete or
// abort on the source themselves, in that order. tableOf and rgbRow build the tables and the
// packed input rows.
ZrColorTablePtr tableOf(const std::vector<Rgb>& colours, uint16_t max = 255) {
    ZrColorTablePtr t(new ZrColorTable(int(colours.size()), max));
    for (size_t i = 0; i < colours.size(); ++i) {
        t->entries[i].red = uint16_t(colours[i].r);
        t->entries[i].green = uint16_t(colours[i].g);
        t->entries[i].blue = uint16_t(colours[i].b);
    }
    return t;
}

// Packs three bytes a pixel in the order red, green, blue and leaves the filling up to size to
// padded(). Three pixels make 9 bytes, so callers ask for 12, the next multiple of 4.
Bytes rgbRow(const std::vector<Rgb>& px, size_t size) {
    Bytes b;
    for (const Rgb& c : px) {
        b.push_back(uint8_t(c.r));
        b.push_back(uint8_t(c.g));
        b.push_back(uint8_t(c.b));
    }
    return padded(b, size);
}

const Rgb R{255, 0, 0}, B{0, 0, 255};

TEST(ZrQuantizeFilter, FullQuantizeOfThreeByTwo) {
    ZrImageParams p = imageParams(3, 2, 8, 3);
    // A cached table with "quantizeToColormap" false is not used.
    p.ColorTable = tableOf({{1, 1, 1}});
    // If the one-entry table were used after all, every index below would be 0 and the expected 1s
    // could not appear.
    p.Parameters.set(ZrParameter("quantizeToColormap", false));
    Chain chain(new ZrQuantizeFilter(256));
    chain.run(p, {rgbRow({R, B, R}, 12), rgbRow({B, B, R}, 12)});

    EXPECT_EQ(chain.rec.rec->sequence(), "P S0 S1 C");
    const ZrImageParams& out = chain.out();
    EXPECT_EQ(out.BitsPerSample, 8);
    EXPECT_EQ(out.SamplesPerPixel, 1);
    // Three one-byte indexes are rounded up to a multiple of 4.
    EXPECT_EQ(out.BytesPerRow, 4);
    EXPECT_EQ(out.Encoding, ZrImageParams::EncodingPalette);
    EXPECT_EQ(out.ColorMapped, 1);
    EXPECT_EQ(out.Hints, 3);
    ASSERT_TRUE(out.ColorTable);
    EXPECT_EQ(out.ColorTable->maxValue, 255);
    // Colours are centres of cells 8 wide in red and blue and 4 wide in green: 255 falls in the
    // cell from 248 and gives 252, 0 gives 4, and green 0 gives 2. The blue entry comes first, so
    // B maps to 0 and R to 1.
    EXPECT_EQ(paletteOf(*out.ColorTable), (std::vector<Rgb>{{4, 2, 252}, {252, 2, 4}}));
    const ZrParameter* mark = out.Parameters.find("fullQuantize");
    ASSERT_NE(mark, nullptr);
    EXPECT_EQ(mark->mode, ZrParameter::ModeNone);
    EXPECT_EQ(chain.rows(), (std::vector<Bytes>{{1, 0, 1, 0}, {0, 0, 1, 0}}));
    EXPECT_EQ(chain.ys(), (std::vector<int32_t>{0, 1}));
}

// The table reaches the filter by one of two ways, the image description or the constructor, and
// both must give the same output.
TEST(ZrQuantizeFilter, MapsOntoTheTableItCarries) {
    struct Case {
        const char* name;
        ZrColorTablePtr table;  // in the description
        bool ownTable;          // given to the constructor instead
    } cases[] = {
        {"cached table of 5 colours", tableOf({{0, 0, 0}, {255, 255, 255}, R, {0, 255, 0}, B}), false},
        {"own table of 5 colours", tableOf({{0, 0, 0}, {255, 255, 255}, R, {0, 255, 0}, B}), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZrImageParams p = imageParams(5, 1, 8, 3);
        if (!c.ownTable) p.ColorTable = c.table;
        Chain chain(c.ownTable ? new ZrQuantizeFilter(c.table) : new ZrQuantizeFilter(256));
        chain.run(p,
                  {rgbRow({{250, 250, 250}, {200, 30, 20}, {10, 10, 10}, {20, 220, 40}, {30, 40, 230}}, 16)});
        EXPECT_EQ(chain.rec.rec->sequence(), "P S0 C");
        // The pointers are compared, not the colours: the consumer gets the very table that was
        // handed in.
        EXPECT_EQ(chain.out().ColorTable.get(), c.table.get());
        EXPECT_EQ(chain.out().BytesPerRow, 8);
        // The mark belongs to palettes the filter computed itself, so it must be missing when a
        // table was supplied.
        EXPECT_EQ(chain.out().Parameters.find("fullQuantize"), nullptr);
        EXPECT_EQ(chain.rows(), (std::vector<Bytes>{{1, 2, 0, 3, 4, 0, 0, 0}}));
    }
}

// One-sample images keep their row bytes; just the description changes. Where a grey ramp is made,
// its size is 2 to the power of the depth (4 bits give 16 entries) and hint 4 is added, 3 becoming
// 7. Depth 3 gets neither ramp nor hint, yet is still described as a palette image.
TEST(ZrQuantizeFilter, PassThroughModes) {
    struct Case {
        const char* name;
        int bits;
        int minIsBlack;
        bool colorMapped;
        ZrColorTablePtr table;
        int32_t hints;
        int32_t hintsOut;
        int rampEntries;  // -1: the table passed in, 0: no table
        int firstEntry;   // red of entry 0 of a new ramp
    };
    // Two entries that are not a grey ramp. In the 1-bit case a ramp also has two entries, so it
    // is the pointer and the red of entry 0 that tell the tables apart, not the size.
    const ZrColorTablePtr given = tableOf({{9, 9, 9}, {1, 2, 3}});
    const Case cases[] = {
        {"colour-mapped", 8, 1, true, given, 3, 3, -1, 0},
        {"grey with its table and hint 4", 8, 1, false, given, 7, 7, -1, 0},
        {"8-bit grey, white is zero", 8, 0, false, ZrColorTablePtr(), 3, 7, 256, 255},
        {"8-bit grey, black is zero", 8, 1, false, ZrColorTablePtr(), 3, 7, 256, 0},
        {"4-bit grey", 4, 1, false, ZrColorTablePtr(), 3, 7, 16, 0},
        {"grey with a table but no hint 4", 1, 1, false, given, 3, 7, 2, 0},
        {"3-bit grey", 3, 1, false, ZrColorTablePtr(), 3, 3, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZrImageParams p = imageParams(4, 1, c.bits, 1);
        p.MinIsBlack = c.minIsBlack;
        p.ColorTable = c.table;
        if (c.colorMapped) {
            p.ColorMapped = 1;
            p.Encoding = ZrImageParams::EncodingPalette;
        }
        Chain chain(new ZrQuantizeFilter(256));
        // The same four bytes serve each depth, since the filter is expected to forward them
        // without unpacking the pixels.
        const Bytes row{0x12, 0x34, 0x56, 0x78};
        chain.run(p, {row}, c.hints);
        EXPECT_EQ(chain.rec.rec->sequence(), "P S0 C");
        EXPECT_EQ(chain.rows(), std::vector<Bytes>{row});
        // The segment came straight from the source.
        EXPECT_EQ(chain.rec.rec->segments()[0]->producerID, chain.source.getProducerID());
        const ZrImageParams& out = chain.out();
        EXPECT_EQ(out.Encoding, ZrImageParams::EncodingPalette);
        EXPECT_EQ(out.ColorMapped, 1);
        EXPECT_EQ(out.Hints, c.hintsOut);
        if (c.rampEntries < 0) {
            EXPECT_EQ(out.ColorTable.get(), c.table.get());
        } else if (c.rampEntries == 0) {
            EXPECT_FALSE(out.ColorTable);
        } else {
            ASSERT_TRUE(out.ColorTable);
            EXPECT_EQ(int(out.ColorTable->entries.size()), c.rampEntries);
            EXPECT_EQ(out.ColorTable->maxValue, 255);
            EXPECT_EQ(out.ColorTable->entries[0].red, c.firstEntry);
        }
    }
}

// A table with no entries or with more than 256 cannot serve 8-bit indexes. Found in the
// description it is ignored and a full quantize runs, which the fullQuantize mark proves; an empty
// or null table given to the constructor throws instead.
TEST(ZrQuantizeFilter, UnusableCachedTablesAreRecomputed) {
    const ZrColorTablePtr tables[] = {ZrColorTablePtr(new ZrColorTable(0, 255)),
                                      ZrColorTablePtr(new ZrColorTable(300, 255))};
    for (const ZrColorTablePtr& t : tables) {
        ZrImageParams p = imageParams(2, 1, 8, 3);
        p.ColorTable = t;
        Chain chain(new ZrQuantizeFilter(256));
        chain.run(p, {rgbRow({R, B}, 8)});
        EXPECT_NE(chain.out().Parameters.find("fullQuantize"), nullptr);
        EXPECT_EQ(chain.rows(), (std::vector<Bytes>{{1, 0, 0, 0}}));
    }
    EXPECT_THROW(ZrQuantizeFilter(ZrColorTablePtr(new ZrColorTable(0, 255))), ZrParamRangeErr);
    // The braces matter: with parentheses this statement would parse as the declaration of a
    // function named ZrColorTablePtr and nothing would be constructed.
    EXPECT_THROW(ZrQuantizeFilter{ZrColorTablePtr()}, ZrParamRangeErr);
}

// Formats are refused at the start, bad rows when they are sent. A 2-pixel colour row takes 6
// bytes padded to 8, so 16 bytes sent at row 1 would reach into row 2 of a 2-row image. In the
// mapping case 3 pixels need 9 bytes and 8 arrive.
TEST(ZrQuantizeFilter, RefusesWhatItCannotRead) {
    struct Case {
        const char* name;
        int width, height, bits, spp;
        bool cached;
        std::vector<std::pair<int32_t, Bytes>> rows;  // y, bytes
    } cases[] = {
        {"16-bit colour", 2, 1, 16, 3, false, {}},
        {"two samples", 2, 1, 8, 2, false, {}},
        {"five samples", 2, 1, 8, 5, true, {}},
        {"full: row below the image", 2, 2, 8, 3, false, {{2, Bytes(8, 0)}}},
        {"full: segment past the end", 2, 2, 8, 3, false, {{1, Bytes(16, 0)}}},
        {"full: negative row", 2, 2, 8, 3, false, {{-1, Bytes(8, 0)}}},
        {"map: short row", 3, 1, 8, 3, true, {{0, Bytes(8, 0)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZrImageParams p = imageParams(c.width, c.height, c.bits, c.spp);
        if (c.cached) p.ColorTable = tableOf({R, B});
        Chain chain(new ZrQuantizeFilter(256));
        // An empty row list means that start itself must throw; otherwise start must succeed and
        // each send must throw.
        if (c.rows.empty()) {
            EXPECT_THROW(chain.source.start(p), ZrParamErr);
            continue;
        }
        chain.source.start(p);
        for (const auto& r : c.rows) EXPECT_THROW(chain.source.send(r.first, r.second), ZrParamRangeErr);
    }
}

// The buffered image and the mapped one take their share of the memory
// budget before the first is made; mapping onto a known table buffers
// nothing and takes none.
TEST(ZrQuantizeFilter, FullQuantizeWithinTheMemoryBudget) {
    // The held total is shared by all users of the budget, so the checks are made relative to this
    // value and not to zero.
    const int64_t before = ZrBudgetShare::held();
    {
        // 16384 x 8192 colour: 384 MiB buffered and 128 MiB mapped, one byte
        // more than the budget once one byte is held elsewhere.
        ZrBudgetShare elsewhere;
        elsewhere.resize(1, "held elsewhere");
        Chain chain(new ZrQuantizeFilter(256));
        EXPECT_THROW(chain.source.start(imageParams(16384, 8192, 8, 3)), ZrMemErr);
        // The refusal comes before the description is passed on, so the consumer has seen nothing.
        EXPECT_EQ(chain.rec.rec->sequence(), "");
        ZrImageParams cached = imageParams(16384, 8192, 8, 3);
        cached.ColorTable = tableOf({R, B});
        Chain mapping(new ZrQuantizeFilter(256));
        mapping.source.start(cached);
        // Both chains are still alive here, so this also shows that the failed start kept no part
        // of its share.
        EXPECT_EQ(ZrBudgetShare::held(), before + 1);
    }
    Chain chain(new ZrQuantizeFilter(256));
    chain.source.start(imageParams(3, 2, 8, 3));
    // Each buffered row is 9 bytes padded to 12 and each mapped row 3 padded to 4: 24 + 8 = 32
    // bytes for the two rows.
    EXPECT_EQ(ZrBudgetShare::held(), before + 2 * 12 + 2 * 4);
    chain.source.send(0, rgbRow({R, B, R}, 12));
    chain.source.send(1, rgbRow({B, B, R}, 12));
    chain.source.complete();
    EXPECT_EQ(chain.rec.rec->sequence(), "P S0 S1 C");
    // The share is given back on completion, while the chain still exists, not just when the
    // filter is destroyed.
    EXPECT_EQ(ZrBudgetShare::held(), before);
}

// A full quantize sends nothing on until the image is complete, so a consumer that never saw a
// start gets no abort either. The mapping mode has already passed on the description and row 0, so
// its consumer must be told.
TEST(ZrQuantizeFilter, AbortOfFullQuantizeEndsAtTheFilter) {
    const struct {
        const char* name;
        bool cached;
        const char* sequence;
    } cases[] = {{"full quantize", false, ""}, {"map to colour map", true, "P S0 A"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZrImageParams p = imageParams(2, 2, 8, 3);
        if (c.cached) p.ColorTable = tableOf({R, B});
        Chain chain(new ZrQuantizeFilter(256));
        chain.source.start(p);
        chain.source.send(0, rgbRow({R, B}, 8));
        chain.source.abort();
        EXPECT_EQ(chain.rec.rec->sequence(), c.sequence);
    }
}

}  // namespace
