// Link-map records, the holder's orderings and row cursor, the palette, and
// the link-map filter over small pages.
#include "filters/ZrLinkmap.h"
#include "filters/ZrLinkmapFilter.h"

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/ZrDecodeLimits.h"
#include "tests/filters/RowFixtures.h"
#include "tests/support/DecimatedReply.h"
#include "tests/support/FormatFixtures.h"
#include "zr_base/ZrErr.h"

namespace {

// Writes a text to a file of its own in the build directory and removes it on destruction. The
// name joins the process id with a running number, so test processes running side by side, or two
// files in one test, do not overwrite each other. A copied object would remove the same path a
// second time, so each one stays where it was built.
struct TempFile {
    std::string path;
    explicit TempFile(const std::string& text) {
        path = std::string(PIXELD_BINARY_DIR) + "/linkmap_" + std::to_string(getpid()) + "_" +
               std::to_string(counter()++) + ".txt";
        FILE* f = std::fopen(path.c_str(), "w");
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
    ~TempFile() { std::remove(path.c_str()); }
    static int& counter() {
        static int n = 0;
        return n;
    }
};

// The cases fix the grammar. The word after the leading "rect" is skipped, so "rect 10,20 30,40"
// loses its first pair and is refused, while "rectword 1,2 3,4" passes. A blank may follow a comma
// but not precede it, a sign may start the second pair without a blank, and numbers too large for
// an int are clamped to its limits.
TEST(LinkMapRecord, ParseTable) {
    const struct {
        const char* line;
        bool record;
        int x1, y1, x2, y2;
    } cases[] = {
        {"rect a 10,20 30,40\n", true, 10, 20, 30, 40},
        {"rect\thttp://x/y?z=1\t-5,+6\t7,8 trailing words\n", true, -5, 6, 7, 8},
        {"rectword 1,2 3,4", true, 1, 2, 3, 4},
        {"rect a 1, 2 3, 4", true, 1, 2, 3, 4},
        {"rect a 1,2-3,4", true, 1, 2, -3, 4},
        {"rect a 99999999999,0 -99999999999,1", true, INT_MAX, 0, INT_MIN, 1},
        {" rect a 10,20 30,40", false, 0, 0, 0, 0},
        {"rect 10,20 30,40", false, 0, 0, 0, 0},
        {"rect a 10 ,20 30,40", false, 0, 0, 0, 0},
        {"rect a 1,2,3,4", false, 0, 0, 0, 0},
        {"rect a 1,2 3", false, 0, 0, 0, 0},
        {"rect a", false, 0, 0, 0, 0},
        {"Rect a 1,2 3,4", false, 0, 0, 0, 0},
        {"# rect a 1,2 3,4", false, 0, 0, 0, 0},
        {"", false, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // No case expects -7, so an output that the parser leaves unwritten shows up as a
        // mismatch. After a refusal the outputs are not looked at.
        int x1 = -7, y1 = -7, x2 = -7, y2 = -7;
        ASSERT_EQ(parseLinkMapLine(c.line, x1, y1, x2, y2), c.record);
        if (!c.record) continue;
        EXPECT_EQ(x1, c.x1);
        EXPECT_EQ(y1, c.y1);
        EXPECT_EQ(x2, c.x2);
        EXPECT_EQ(y2, c.y2);
    }
}

// Reduces the holder to plain corner numbers in its own order, which gtest can compare and print
// as nested vectors. Colours are left out of the comparison.
std::vector<std::vector<int>> cornersOf(const linkMapHolder& h) {
    std::vector<std::vector<int>> v;
    for (const ZrColoredRectangle& r : h.rects) v.push_back({r.getX1(), r.getY1(), r.getX2(), r.getY2()});
    return v;
}

TEST(LinkMapHolder, ReadScalesAndOrdersByTop) {
    TempFile file(
        "# page 1\n"
        "rect a 10,11 -4,2\n"
        "rect b 0,30 6,33\n"
        " rect c 0,0 1,1\n"
        "rect d 3,30 9,36\n"
        "\n");
    linkMapHolder h;
    // With divisor 3, "10,11 -4,2" becomes 3,3 -1,0. The tops of b and d both become 10, so d,
    // read later, stands before b. The comment line, the blank line and the indented "rect" give
    // no rectangle.
    ASSERT_TRUE(h.read(file.path.c_str(), 3));
    // The later of two equal tops comes first; division truncates to zero.
    EXPECT_EQ(cornersOf(h), (std::vector<std::vector<int>>{{3, 3, -1, 0}, {1, 10, 3, 12}, {0, 10, 2, 11}}));
    // Rectangles read from a file carry default colours, and their colorIndex stays 0 until
    // makePalette assigns one.
    for (const ZrColoredRectangle& r : h.rects) {
        EXPECT_EQ(r.paperColor.red, 255);
        EXPECT_EQ(r.paperColor.extra, 255);
        EXPECT_EQ(r.inkColor.blue, 150);
        EXPECT_EQ(r.colorIndex, 0);
    }

    linkMapHolder byAxis;
    // The third argument divides the vertical coordinates and the second then only the horizontal
    // ones: "3,30 9,36" becomes 1,3 4,3.
    ASSERT_TRUE(byAxis.read(file.path.c_str(), 2, 10));
    EXPECT_EQ(cornersOf(byAxis), (std::vector<std::vector<int>>{{5, 1, -2, 0}, {1, 3, 4, 3}, {0, 3, 3, 3}}));

    linkMapHolder zero;
    // Only the count is checked here: a divisor of zero must neither fail the read nor drop a
    // record.
    ASSERT_TRUE(zero.read(file.path.c_str(), 0));
    EXPECT_EQ(zero.rects.size(), 3u);

    TempFile empty("no records here\n");
    linkMapHolder none;
    // A readable file without records is a success with no rectangles; only the missing file below
    // makes read return false.
    EXPECT_TRUE(none.read(empty.path.c_str(), 1));
    EXPECT_TRUE(none.rects.empty());
    EXPECT_FALSE(none.read((file.path + ".missing").c_str(), 1));
}

// The rectangles of a text, one by one through insertByTop: the order that
// a read has to keep.
linkMapHolder insertedOneByOne(const std::vector<ZrColoredRectangle>& held, const std::string& text,
                               int divisor) {
    linkMapHolder h;
    // The rectangles already held go in first, as they do before the read under test, so that both
    // sides start from the same order.
    for (const ZrColoredRectangle& r : held) h.insertByTop(r);
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        const std::string line =
            text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // A last line without a newline moves start to the end of the text. Adding 1 to npos would
        // wrap to 0 and start the text over without end.
        start = end == std::string::npos ? text.size() : end + 1;
        int x1, y1, x2, y2;
        if (parseLinkMapLine(line.c_str(), x1, y1, x2, y2))
            h.insertByTop(ZrColoredRectangle(x1 / divisor, y1 / divisor, x2 / divisor, y2 / divisor));
    }
    return h;
}

// Compares read with repeated insertByTop, where a new rectangle goes before those of equal top.
// Held lefts 100 to 103 settle as 101, 102, 100, 103; after the five lines read onto them the
// order is 2, 101, 4, 1, 102, 100, 5, 3, 103. With divisor 4 the tops 8, 11 and 9 all become 2,
// and 3 and -3 become 0, so ties have to be judged after the division.
TEST(LinkMapHolder, ReadKeepsTheOrderOfInsertionOneByOne) {
    // Left edges tell the rectangles apart; tops collide.
    const std::vector<ZrColoredRectangle> held = {
        {100, 5, 1, 1}, {101, 0, 1, 1}, {102, 5, 1, 1}, {103, 9, 1, 1}};
    const struct {
        const char* name;
        bool withHeld;
        int divisor;
        const char* text;
    } cases[] = {
        {"all tops equal", false, 1, "rect a 1,5 0,0\nrect a 2,5 0,0\nrect a 3,5 0,0\nrect a 4,5 0,0\n"},
        {"tops descending", false, 1, "rect a 1,9 0,0\nrect a 2,7 0,0\nrect a 3,3 0,0\nrect a 4,-2 0,0\n"},
        {"equal tops interleaved", false, 1,
         "rect a 1,4 0,0\nrect a 2,1 0,0\nrect a 3,4 0,0\nrect a 4,1 0,0\nrect a 5,2 0,0\nrect a 6,4 0,0\n"},
        {"tops made equal by the divisor", false, 4,
         "rect a 10,8 0,0\nrect a 20,11 0,0\nrect a 30,9 0,0\nrect a 40,3 0,0\nrect a 50,-3 0,0\n"},
        {"onto held rectangles with the same tops", true, 1,
         "rect a 1,5 0,0\nrect a 2,0 0,0\nrect a 3,9 0,0\nrect a 4,5 0,0\nrect a 5,7 0,0\n"},
        {"nothing onto held rectangles", true, 1, "no records\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFile file(c.text);
        linkMapHolder read;
        if (c.withHeld)
            for (const ZrColoredRectangle& r : held) read.insertByTop(r);
        ASSERT_TRUE(read.read(file.path.c_str(), c.divisor));
        EXPECT_EQ(cornersOf(read),
                  cornersOf(insertedOneByOne(c.withHeld ? held : std::vector<ZrColoredRectangle>(), c.text,
                                             c.divisor)));
    }
}

// 7919 and 997 share no factor, so any 997 lines in a row hit each top once and every top is
// shared by 200 or 201 lines. The largest product, 199999 * 7919, is about 1.58 billion and still
// fits an int.
TEST(LinkMapHolder, ReadsALargeMapInOrder) {
    // Tops repeat every 997 lines; the left edge is the line number.
    const int lines = 200000, tops = 997;
    std::string text;
    for (int i = 0; i < lines; ++i)
        text += "rect a " + std::to_string(i) + "," + std::to_string((i * 7919) % tops) + " 0,0\n";
    TempFile file(text);
    linkMapHolder h;
    ASSERT_TRUE(h.read(file.path.c_str(), 1));
    ASSERT_EQ(h.rects.size(), size_t(lines));
    for (size_t k = 1; k < h.rects.size(); ++k) {
        const ZrColoredRectangle& before = h.rects[k - 1];
        const ZrColoredRectangle& after = h.rects[k];
        ASSERT_LE(before.getY1(), after.getY1()) << k;
        // Among equal tops the line read later comes first, so the left edges, being line numbers,
        // must fall strictly.
        if (before.getY1() == after.getY1()) {
            ASSERT_GT(before.getX1(), after.getX1()) << k;
        }
    }
}

// A map's rectangles count in the request's budget as its lines are read,
// and a copy (the filter's) counts its own: with a megabyte of the budget
// left, 50,000 rectangles of at least 48 bytes each are refused, the holder
// unchanged; 100 are counted while held and given back after.
TEST(LinkMapHolder, RectanglesCountInTheBudget) {
    std::string many;
    for (int i = 0; i < 50000; ++i) many += "rect a 1,1 2,2\n";
    // The small file is the first 100 lines of the large one, cut at a line end because all lines
    // have the same length.
    const TempFile large(many), small(many.substr(0, 100 * std::strlen("rect a 1,1 2,2\n")));
    ZrBudgetShare most;
    // Claims all of the budget that is still free except 1,048,576 bytes. The share has to live to
    // the end of the test; 50,000 rectangles of 48 bytes would need 2,400,000.
    most.resize(ZrDecodeLimits::requestMemoryBudget - ZrBudgetShare::held() - (1 << 20),
                "the rest of the budget");
    // Taken after the large claim, so that the differences below hold only what the holders and
    // the filter add.
    const int64_t before = ZrBudgetShare::held();

    linkMapHolder refused;
    EXPECT_THROW(refused.read(large.path.c_str(), 1), ZrMemErr);
    // The refusal leaves no partly read map behind, and whatever was counted on the way is given
    // back.
    EXPECT_TRUE(refused.rects.empty());
    EXPECT_EQ(ZrBudgetShare::held(), before);
    {
        // The inner scope destroys the filter and the holder before the last check, which expects
        // the count to be back where it began.
        linkMapHolder read;
        ASSERT_TRUE(read.read(small.path.c_str(), 1));
        EXPECT_EQ(read.rects.size(), 100u);
        const int64_t counted = ZrBudgetShare::held() - before;
        // A lower bound, since the holder may count more room than its 100 rectangles fill.
        EXPECT_GE(counted, int64_t(100 * sizeof(ZrColoredRectangle)));
        const ZrLinkmapFilter filter(read);
        EXPECT_EQ(ZrBudgetShare::held() - before, 2 * counted);
    }
    EXPECT_EQ(ZrBudgetShare::held(), before);
}

// The name of a map can lead to something other than a file of text. Opening a FIFO that has no
// writer would normally block the reader for good, so read has to tell a FIFO or a directory from
// a regular file and return false.
TEST(LinkMapHolder, AMapThatIsNoRegularFileIsAbsent) {
    TempFile file("rect a 1,2 3,4\n");
    const std::string fifo = file.path + ".fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    alarm(30);  // a read that blocks on the FIFO ends the test here
    linkMapHolder h;
    ASSERT_TRUE(h.read(file.path.c_str(), 1));
    EXPECT_FALSE(h.read(fifo.c_str(), 1));
    EXPECT_FALSE(h.read(PIXELD_BINARY_DIR, 1));
    // Cancels the pending signal, which would otherwise end the process during a later test.
    alarm(0);
    // The two failed reads leave the rectangle of the earlier successful one in place.
    EXPECT_EQ(cornersOf(h), (std::vector<std::vector<int>>{{1, 2, 3, 4}}));
    std::remove(fifo.c_str());
}

TEST(LinkMapHolder, LongLinesAreReadInPieces) {
    // "rect" and 1019 fillers make 1023 characters, so the second "rect" starts exactly where a
    // reader with a 1024-byte buffer begins its next piece. Taken whole, the line would be no
    // record: its first word would run up to the second "rect", and "a" would stand where a number
    // is due.
    std::string text(1023 - 4, 'x');
    text = "rect" + text + "rect a 1,2 3,4\n";
    TempFile file(text);
    linkMapHolder h;
    ASSERT_TRUE(h.read(file.path.c_str(), 1));
    EXPECT_EQ(cornersOf(h), (std::vector<std::vector<int>>{{1, 2, 3, 4}}));
}

// The map lies in a "map" directory beside the page and swaps the last extension for ".txt", so
// "a.b.tif" keeps "a.b". An image number is written counting from one: imagenum 4 gives ".5".
// Without a file name the result is empty, whatever the directory.
TEST(LinkMapHolder, FileNames) {
    const struct {
        const char* dir;
        const char* file;
        bool hasImagenum;
        int32_t imagenum;
        const char* name;
    } cases[] = {
        {"/vol/a", "p.tif", false, 0, "/vol/a/map/p.txt"},
        {"/vol/a", "p.tif", true, 0, "/vol/a/map/p.1.txt"},
        {"/vol/a", "a.b.tif", true, 4, "/vol/a/map/a.b.5.txt"},
        {"/vol/a", "noext", false, 0, "/vol/a/map/noext.txt"},
        {"", "p.tif", false, 0, "/map/p.txt"},
        {"/vol/a", "", true, 3, ""},
        {"", "", false, 0, ""},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(linkMapFileName(c.dir, c.file, c.hasImagenum, c.imagenum).c_str(), c.name);
}

// Entries 0 to 15 are the grey ramp for uncovered pixels and entries 16 to 31 the ramp of the file
// colours, from paper to ink. Blue falls by 7 a step and ends at 255 - 7 * 15 = 150, the ink's
// blue; the other channels fall by 17 and end at 0.
TEST(LinkMapPalette, TwoRampsFromTheFileColours) {
    TempFile file("rect a 0,0 1,1\nrect b 5,5 6,6\n");
    linkMapHolder h;
    ASSERT_TRUE(h.read(file.path.c_str(), 1));
    ZrColorTablePtr t = h.makePalette();
    ASSERT_TRUE(t);
    ASSERT_EQ(t->entries.size(), 256u);
    EXPECT_EQ(t->maxValue, 255);
    for (int g = 0; g < 16; ++g) {
        const ZrColorEntry& grey = t->entries[size_t(g)];
        const ZrColorEntry& blue = t->entries[size_t(16 + g)];
        EXPECT_EQ(grey.red, 255 - 17 * g);
        EXPECT_EQ(grey.green, 255 - 17 * g);
        EXPECT_EQ(grey.blue, 255 - 17 * g);
        EXPECT_EQ(blue.red, 255 - 17 * g);
        EXPECT_EQ(blue.blue, 255 - 7 * g);
        EXPECT_EQ(grey.extra, 0);
        EXPECT_EQ(blue.extra, 0);
    }
    for (size_t i = 32; i < 256; ++i) EXPECT_EQ(t->entries[i].red + t->entries[i].blue, 0);
    // Both rectangles have the same pair of colours and so share index 1, the ramp that starts at
    // entry 16. makePalette writes this index into the holder's own rectangles.
    for (const ZrColoredRectangle& r : h.rects) EXPECT_EQ(r.colorIndex, 1);
}

TEST(LinkMapPalette, TooManyPairsAndBadRamps) {
    linkMapHolder h;
    for (int k = 0; k < 16; ++k) {
        // Each paper has a different red, which makes sixteen distinct pairs.
        const ZrColorEntry paper = {uint16_t(k), 0, 0, 1};
        h.insertByTop(ZrColoredRectangle(0, 0, 1, 1, paper, paper));
    }
    // Every pair takes 16 entries and the grey ramp takes 16 more: sixteen pairs would need 17 *
    // 16 = 272 of the 256 entries, while fifteen fill the table exactly.
    EXPECT_THROW(h.makePalette(), ZrParamRangeErr);
    h.rects.pop_back();
    EXPECT_TRUE(h.makePalette());

    ZrColorTable t(256, 255);
    const ZrColorEntry a = {0, 0, 0, 0};
    try {
        fillColorRamp(a, a, &t, 0, 8);
        ADD_FAILURE();
    } catch (const ZrParamErr& e) {
        EXPECT_STREQ(e.message.c_str(), "numColors must be either 16 or 256\n");
    }
    // The length is allowed, but entries 250 to 265 would run past the end of the table.
    EXPECT_THROW(fillColorRamp(a, a, &t, 250, 16), ZrParamRangeErr);
    const ZrColorEntry white = {255, 255, 255, 7};
    ZrColorTable ramp = makeColorRamp(white, a, 256);
    EXPECT_EQ(ramp.entries.front().red, 255);
    EXPECT_EQ(ramp.entries.back().red, 0);
}

// --- The filter ------------------------------------------------------------

ZrImageParams grey4(int width, int height) {
    return imageParams(width, height, 4, 1);
}

// Packs two pixels into a byte, the even column in the high half: width 5 at level 9 gives 0x99,
// 0x99, 0x90, and any bytes after that stay zero. The level must lie in 0 to 15, or it would spill
// into the neighbouring pixel.
Bytes greyRow(int width, int level) {
    Bytes b(size_t(ZrImageParams::checkedBytesPerRow(4, 1, width)), 0);
    for (int x = 0; x < width; ++x) b[size_t(x / 2)] |= uint8_t(level << ((x & 1) ? 0 : 4));
    return b;
}

// The tint goes into the ink's blue and the paper's extra, so rectangles of different tint form
// different colour pairs and get different palette indices.
ZrColoredRectangle coloured(int x1, int y1, int x2, int y2, uint16_t tint) {
    const ZrColorEntry paper = {255, 255, 255, tint};
    const ZrColorEntry ink = {0, 0, tint, 0};
    return ZrColoredRectangle(x1, y1, x2, y2, paper, ink);
}

// The active rectangles as a walk over all of them in arrival order finds
// them: every row drops those that do not cover it and appends the newly
// activated; the covering one is the last in (left, arrival) order that
// holds x, the next start the first whose left is past x.
struct ArrivalWalk {
    // A reference, not a copy: the holder's rectangles must outlive the walk and keep their
    // places, since active stores positions in them.
    const std::vector<ZrColoredRectangle>& rects;
    std::vector<size_t> active = {};  // indices into rects, in arrival order
    // Moves forward only. A rectangle passed over or dropped is not taken up again, even when the
    // rows go back: one spanning rows 9 to 25 is dropped at row 4 and stays out at row 20.
    size_t next = 0;

    void activateRow(int y) {
        std::vector<size_t> kept;
        for (size_t i : active)
            if (rects[i].getY1() <= y && y <= rects[i].getY2()) kept.push_back(i);
        active.swap(kept);
        // Stopping at the first top below the row is right only because the rectangles are sorted
        // by top. One whose bottom already lies above the row is passed over for good.
        for (; next < rects.size() && rects[next].getY1() <= y; ++next)
            if (y <= rects[next].getY2()) active.push_back(next);
        // Both lookups rely on this order by left edge. The sort must be stable, so that among
        // equal lefts the earlier arrival stays in front.
        std::stable_sort(active.begin(), active.end(),
                         [this](size_t a, size_t b) { return rects[a].getX1() < rects[b].getX1(); });
    }
    // Goes on after a hit, because the last match in the order is the one wanted; -1 means that
    // nothing covers x.
    long covering(int x) const {
        long found = -1;
        for (size_t i : active)
            if (rects[i].getX1() <= x && x <= rects[i].getX2()) found = long(i);
        return found;
    }
    // The list is sorted by left, so the first left past x is the nearest one, and among equal
    // lefts the earliest arrival.
    long nextStart(int x) const {
        for (size_t i : active)
            if (rects[i].getX1() > x) return long(i);
        return -1;
    }
};

// Runs the holder and the plain walk over the same rows and compares both lookups column by
// column. They must agree on the very rectangle, not just on its colour.
TEST(LinkMapHolder, ActiveRectanglesMatchAWalkInArrivalOrder) {
    const struct {
        const char* name;
        int count, lefts, maxWidth, maxHeight;
        std::vector<int> rows;  // empty: 0 to 39 in order
    } cases[] = {
        {"few lefts, many rights and bottoms", 600, 5, 30, 25, {}},
        {"one left", 300, 1, 40, 40, {}},
        {"every left its own", 200, 200, 10, 12, {}},
        {"corners in any order", 300, 20, 20, 20, {}},
        {"rows that repeat and go back", 300, 8, 25, 15, {0, 1, 2, 2, 9, 10, 4, 5, 6, 20, 3, 30}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fixed seed, set anew for each case, makes the same rectangles on every run. The
        // generator below drops its 16 low bits, which repeat after short periods.
        uint32_t seed = 777;
        auto next = [&seed](int m) {
            seed = seed * 1103515245u + 12345u;
            return int((seed >> 16) % uint32_t(m));
        };
        const bool anyOrder = std::string(c.name) == "corners in any order";
        linkMapHolder holder;
        for (int i = 0; i < c.count; ++i) {
            const int x = 3 * next(c.lefts) - 4, y = next(40) - 5;
            // In the case with corners in any order, dx runs from -6 to 13, so the right edge can
            // lie left of the left one. Such a rectangle covers no column, yet its left edge still
            // counts as a next start while its rows are active.
            const int dx = next(c.maxWidth) - (anyOrder ? c.maxWidth / 3 : 0);
            const int dy = next(c.maxHeight) - (anyOrder ? c.maxHeight / 3 : 0);
            holder.insertByTop(coloured(x, y, x + dx, y + dy, uint16_t(i)));
        }
        std::vector<int> rows = c.rows;
        for (int y = 0; rows.empty() && y < 40; ++y) rows.push_back(y);
        if (!c.rows.empty()) rows = c.rows;
        ArrivalWalk walk{holder.rects};
        // Turns the returned pointer into a position in the holder's rectangles, with -1 for null,
        // to match what the walk returns.
        auto indexOf = [&holder](const ZrColoredRectangle* r) {
            return r ? long(r - holder.rects.data()) : -1L;
        };
        for (int y : rows) {
            holder.activateRow(y);
            walk.activateRow(y);
            // Starts left of -4, the smallest left edge that can be drawn, so columns before every
            // rectangle are checked too.
            for (int x = -6; x < 100; ++x) {
                ASSERT_EQ(indexOf(holder.findCovering(x)), walk.covering(x)) << x << "," << y;
                ASSERT_EQ(indexOf(holder.findNextStart(x)), walk.nextStart(x)) << x << "," << y;
            }
        }
        EXPECT_THROW(holder.insertByTop(coloured(0, 0, 1, 1, 1)), ZrParamErr);  // slots are fixed
    }
}

// An output pixel is the grey level plus 16 times the colour index of the covering rectangle:
// level 9 under index 1 gives 25. Both the right column and the bottom row belong to the
// rectangle.
TEST(ZrLinkmapFilter, DrawsRectanglesByRow) {
    TempFile file("rect a 1,0 3,1\n");
    linkMapHolder fromFile;
    ASSERT_TRUE(fromFile.read(file.path.c_str(), 1));

    linkMapHolder sameLeft;  // both drawn: later arrival wins where both cover
    // The second insertion has the same top and goes to the front, so it arrives first and gets
    // index 1, drawn as 16. The narrow one arrives later, gets index 2 and wins columns 0 and 1,
    // drawn as 32.
    sameLeft.insertByTop(coloured(0, 0, 1, 0, 10));
    sameLeft.insertByTop(coloured(0, 0, 4, 0, 20));

    linkMapHolder passedOver;  // bottom-first and above-the-page rectangles
    passedOver.insertByTop(coloured(0, -5, 4, -1, 10));
    // The bottom lies above the top, so this one covers no row and leaves row 1 of the page blank.
    passedOver.insertByTop(coloured(0, 1, 4, 0, 10));
    passedOver.insertByTop(coloured(2, 2, 3, 3, 10));
    passedOver.insertByTop(coloured(4, 0, 4, 0, 10));

    const struct {
        const char* name;
        const linkMapHolder* map;
        int width, height, level;
        std::vector<Bytes> out;
    } cases[] = {
        {"empty map keeps grey levels", nullptr, 5, 1, 9, {{9, 9, 9, 9, 9, 0, 0, 0}}},
        {"edges belong to the rectangle",
         &fromFile,
         5,
         3,
         9,
         {{9, 25, 25, 25, 9, 0, 0, 0}, {9, 25, 25, 25, 9, 0, 0, 0}, {9, 9, 9, 9, 9, 0, 0, 0}}},
        {"same left edge", &sameLeft, 5, 1, 0, {{32, 32, 16, 16, 16, 0, 0, 0}}},
        {"passed over",
         &passedOver,
         5,
         4,
         0,
         {{0, 0, 0, 0, 16, 0, 0, 0},
          {0, 0, 0, 0, 0, 0, 0, 0},
          {0, 0, 16, 16, 0, 0, 0, 0},
          {0, 0, 16, 16, 0, 0, 0, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        linkMapHolder empty;
        Chain chain(new ZrLinkmapFilter(c.map ? *c.map : empty));
        std::vector<Bytes> rows(size_t(c.height), greyRow(c.width, c.level));
        chain.run(grey4(c.width, c.height), rows);
        EXPECT_EQ(chain.rows(), c.out);
        const ZrImageParams& out = chain.out();
        EXPECT_EQ(out.BitsPerSample, 8);
        // Five one-byte pixels are padded to eight bytes, hence the three zeros that end each
        // expected row.
        EXPECT_EQ(out.BytesPerRow, 8);
        EXPECT_EQ(out.Encoding, ZrImageParams::EncodingPalette);
        EXPECT_EQ(out.ColorMapped, 1);
        EXPECT_EQ(out.Hints, 3 | 16);
        ASSERT_TRUE(out.ColorTable);
        if (c.map == &fromFile) {
            // Entry 25 is step 9 of the second ramp: 255 - 17 * 9 = 102 for red and green, 255 - 7
            // * 9 = 192 for blue.
            const ZrColorEntry& e = out.ColorTable->entries[25];
            EXPECT_EQ(e.red, 102);
            EXPECT_EQ(e.green, 102);
            EXPECT_EQ(e.blue, 192);
        }
        // Without rectangles there is no second ramp, which would have started at entry 16 with
        // the paper's red of 255.
        if (!c.map) {
            EXPECT_EQ(out.ColorTable->entries[16].red, 0);
        }
    }
}

// Draws a page of random overlapping rectangles through the filter and checks each pixel against a
// separate lookup in a second holder. Left edges run from -5 to 64 and some bottoms may pass the
// last row, so clipping at the page edges is tried as well.
TEST(ZrLinkmapFilter, IntervalCacheMatchesALookupPerPixel) {
    linkMapHolder map;
    uint32_t s = 12345;
    auto next = [&](int m) {
        s = s * 1103515245u + 12345u;
        return int((s >> 16) % uint32_t(m));
    };
    for (int i = 0; i < 40; ++i) {
        const int x = next(70) - 5, y = next(30);
        map.insertByTop(coloured(x, y, x + next(20), y + next(8), uint16_t(next(3))));
    }
    const int width = 64, height = 32;
    Chain chain(new ZrLinkmapFilter(map));
    std::vector<Bytes> rows;
    for (int y = 0; y < height; ++y) rows.push_back(greyRow(width, y % 16));
    chain.run(grey4(width, height), rows);

    linkMapHolder oracle = map;
    // Fills in the colour indices of the copy. Without this they would all be 0 and the expected
    // values would be bare grey levels.
    oracle.makePalette();
    const std::vector<Bytes> out = chain.rows();
    ASSERT_EQ(out.size(), size_t(height));
    for (int y = 0; y < height; ++y) {
        // The lookups of a row are valid only after it has been activated, and the rows are taken
        // in order as the filter receives them.
        oracle.activateRow(y);
        for (int x = 0; x < width; ++x) {
            const ZrColoredRectangle* covering = oracle.findCovering(x);
            const int expected = y % 16 + (covering ? 16 * covering->colorIndex : 0);
            ASSERT_EQ(out[size_t(y)][size_t(x)], expected) << x << "," << y;
        }
    }
}

// The last left edge is 4 * 634 = 2536, inside the width of 2550, and the repeated map holds 250 *
// 635 = 158,750 rectangles. Identical copies lie exactly on each other, so the reply must be the
// same bytes as for a single copy.
TEST(ZrLinkmapFilter, ManyCopiesOfAMapDrawAsOneCopy) {
    // The reported page: 635 one-pixel-wide, full-height rectangles, one
    // every 4 columns, written 250 times over.
    const int width = 2550, height = 3300, lefts = 635;
    std::string oneCopy;
    for (int k = 0; k < lefts; ++k)
        oneCopy += "rect link " + std::to_string(4 * k) + ",0 " + std::to_string(4 * k) + "," +
                   std::to_string(height - 1) + "\n";
    std::string copies;
    for (int copy = 0; copy < 250; ++copy) copies += oneCopy;
    const std::string none;

    TempDir dir;
    // The maps have to lie in this directory beside the pages, under the page's name with ".txt".
    ASSERT_EQ(mkdir(dir.file("map").c_str(), 0755), 0);
    const struct {
        const char* name;
        const std::string* map;
    } pages[] = {{"copies", &copies}, {"one", &oneCopy}, {"none", &none}};
    for (const auto& page : pages) {
        ASSERT_TRUE(writeTiff(dir.file(std::string(page.name) + ".tif"), {scanPage(width, height, 1, 1, 0)}));
        // The unnamed stream is closed at the end of the statement, so the map is completely
        // written before a reply is asked for.
        std::ofstream(dir.file(std::string("map/") + page.name + ".txt")) << *page.map;
    }
    // "df <page> 0 80 0 0 GIF": decimation by 4.
    const std::vector<unsigned char> one = decimatedReply(dir.file("one.tif"), 80.0f);
    // Two empty replies would compare equal and prove nothing.
    ASSERT_FALSE(one.empty());
    // Comparing inside EXPECT_TRUE keeps a failure from printing both replies byte by byte.
    EXPECT_TRUE(decimatedReply(dir.file("copies.tif"), 80.0f) == one);
    EXPECT_FALSE(decimatedReply(dir.file("none.tif"), 80.0f) == one);  // the rectangles are drawn
}

// The format is judged when the image starts, before any row is sent. Colour-mapped input passes
// with a table of 16 entries, as many as 4 bits can address, and a null message marks the case
// that is accepted.
TEST(ZrLinkmapFilter, Refusals) {
    const ZrColorTablePtr sixteen(new ZrColorTable(16, 255, true));
    const ZrColorTablePtr two(new ZrColorTable(2, 255, true));
    const struct {
        const char* name;
        int bits, spp;
        ZrColorTablePtr table;  // colour-mapped when set
        int32_t hints;
        const char* message;
    } cases[] = {
        {"8-bit grey", 8, 1, ZrColorTablePtr(), 3, "ZrLinkmapFilter: only 4-bit gray images supported"},
        {"4-bit, three samples", 4, 3, ZrColorTablePtr(), 3,
         "ZrLinkmapFilter: only 4-bit gray images supported"},
        {"colour-mapped, 2 entries", 4, 1, two, 3, "ZrLinkmapFilter: only 4-bit gray images supported"},
        {"colour-mapped, 16 entries", 4, 1, sixteen, 3, nullptr},
        {"hints 1 alone", 4, 1, ZrColorTablePtr(), 1, "ZrLinkmapFilter: bad image hints"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZrImageParams p = imageParams(4, 1, c.bits, c.spp);
        if (c.table) {
            p.ColorTable = c.table;
            p.ColorMapped = 1;
        }
        linkMapHolder map;
        Chain chain(new ZrLinkmapFilter(map));
        if (!c.message) {
            EXPECT_NO_THROW(chain.source.start(p, c.hints));
            // Four pixels of 4 bits need two bytes, so a row of one byte is refused even though
            // the format was accepted.
            EXPECT_THROW(chain.source.send(0, Bytes(1, 0)), ZrParamRangeErr);  // row too short
            continue;
        }
        try {
            chain.source.start(p, c.hints);
            // Reached only when start accepts what it should refuse; it records the failure and
            // lets the remaining cases run.
            ADD_FAILURE();
        } catch (const ZrParamErr& e) {
            EXPECT_STREQ(e.message.c_str(), c.message);
        }
    }
}

}  // namespace
