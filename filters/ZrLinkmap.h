// The link map of a page: rectangles (top-left and bottom-right corner, both
// inside) that the link-map filter draws in a colour ramp of their own. The
// reduction engine reads the page's link-map file into a linkMapHolder,
// scaling page pixels to output pixels, and hands it to the filter, which
// copies it and walks it row by row: rects is ordered by top (a later
// rectangle first among equal tops), nextRect is the first rectangle not yet
// activated, and the active rectangles (those that cover the current row,
// equal left edges included) are kept by left edge in a ZrActiveRects.
//
// Link-map file: text lines; a line that scans as
//   rect <word> x1,y1 x2,y2
// ("rect" at the first character, a word of non-blank characters that is
// skipped, the numbers each directly followed by their comma) adds one
// rectangle; every other line is skipped silently. Lines are read in pieces
// of at most 1023 characters.
//
// A map's rectangles grow with its file: the holder counts them in the
// request's memory budget as its lines are read, so that a file of millions
// of lines is refused before they are held, and a copy of the holder (the
// filter's) counts its own.
#ifndef PIXELD_FILTERS_ZRLINKMAP_H
#define PIXELD_FILTERS_ZRLINKMAP_H

#include <cstdint>
#include <utility>
#include <vector>

#include "image/ZrColorTable.h"
#include "image/ZrDecodeLimits.h"
#include "image/ZrRect.h"
#include "zr_base/ZrFileHandle.h"
#include "zr_base/ZrString.h"

class ZrColoredRectangle : public ZrRect {
public:
    ZrColoredRectangle(int x1 = 0, int y1 = 0, int x2 = 0, int y2 = 0);
    ZrColoredRectangle(int x1, int y1, int x2, int y2, const ZrColorEntry& paper, const ZrColorEntry& ink);
    ZrColoredRectangle(const ZrColoredRectangle&) = default;
    ZrColoredRectangle& operator=(const ZrColoredRectangle&) = default;
    ~ZrColoredRectangle() override {}

    ZrColorEntry paperColor;  // grey level 0 inside the rectangle
    ZrColorEntry inkColor;    // grey level 15
    int colorIndex;           // colour pair in the palette, set by makePalette
};

// The active rectangles of a link map, found by column. Every rectangle has
// a slot fixed by its left edge, equal lefts in the order of rects (the
// order they activate in), and a max tree over the slots holds the right
// edge of each active one: the covering rectangle with the greatest left,
// the later among equal lefts, is one climb and descent of the tree from the
// slot before the first left past x, however many rectangles share a left
// or lie to its left without covering x. A heap of bottoms drops rectangles
// as the rows pass them. Rectangles are named by their index in rects.
class ZrActiveRects {
public:
    // One slot per rectangle, none active.
    void assignSlots(const std::vector<ZrColoredRectangle>& rects);
    bool hasSlots() const { return slotted; }

    void activate(const std::vector<ZrColoredRectangle>& rects, int index);
    // Drops every active rectangle whose bottom is above row y.
    void dropEndedAbove(int y);
    // Drops every active rectangle whose top is below row y (the rows went
    // back); a walk over all slots.
    void dropStartingBelow(const std::vector<ZrColoredRectangle>& rects, int y);

    // The index of the active rectangle with left <= x <= right and the
    // greatest left (the later among equal lefts), or -1.
    int covering(int x) const;
    // The index of the first active rectangle (by left, then arrival) whose
    // left is greater than x, or -1.
    int nextStart(int x) const;

private:
    // A tree leaf of a slot whose rectangle is not active; an active one
    // holds its right edge, which is at least INT32_MIN.
    static constexpr int64_t inactive = INT64_MIN;

    void setLeaf(size_t slot, int64_t value);
    // The last slot below `end` (the first at or after `begin`) whose leaf
    // is at least `atLeast`, or -1.
    int64_t lastReaching(size_t end, int64_t atLeast) const;
    int64_t firstReaching(size_t begin, int64_t atLeast) const;
    // The number of slots whose left is at most x.
    size_t slotsUpTo(int x) const;

    bool slotted = false;
    std::vector<int32_t> leftOfSlot;  // ascending
    std::vector<int32_t> rectOfSlot;
    std::vector<int32_t> slotOfRect;
    size_t leaves = 0;          // a power of two, at least the number of slots
    std::vector<int64_t> tree;  // node 1 the root, node k's children 2k and 2k + 1, leaves from `leaves` on
    // (bottom, slot) of every rectangle activated, lowest bottom on top; a
    // slot dropped otherwise may still stand here and is dropped again.
    std::vector<std::pair<int32_t, int32_t>> bottoms;
};

class linkMapHolder {
public:
    linkMapHolder();

    // False when the file cannot be opened or is not a regular file (holder
    // unchanged), else true, whether or not a rectangle was read. x
    // coordinates are divided by xDivisor, y by yDivisor (truncating toward
    // zero); a divisor below 1 counts as 1. ZrMemErr, the holder unchanged,
    // when the rectangles would pass the memory budget.
    // The path is opened as every file read for a request is
    // (openVolumeFile).
    bool read(const ZrString& path, int xDivisor, int yDivisor);
    bool read(const ZrString& path, int divisor) { return read(path, divisor, divisor); }
    // The same from a file opened for reading (taken over; invalid: it
    // could not be opened).
    bool read(ZrFd fd, int xDivisor, int yDivisor);

    // Inserts before the first rectangle whose top is not less than r's.
    // Rectangles are added before the first activateRow: rects keeps its
    // order and size from then on (ZrParamErr after it).
    void insertByTop(const ZrColoredRectangle& r);
    // The same as insertByTop of each in turn, in n log n (rects must be
    // ordered by top, as these two keep it); arrived is left reordered.
    void insertAllByTop(std::vector<ZrColoredRectangle>& arrived);

    // Brings the active rectangles up to row y: drops those that no longer
    // cover y, then activates every rectangle whose top is at or above y;
    // those that end above y (bottom-first corners, or wholly above the
    // first row) are passed over. Rows come in ascending order; one that
    // goes back costs a walk over every rectangle.
    void activateRow(int y);
    // The active rectangle covering column x with the greatest left edge
    // (the later one among equal lefts), or null.
    const ZrColoredRectangle* findCovering(int x) const;
    // The first active rectangle whose left edge is greater than x, or null.
    const ZrColoredRectangle* findNextStart(int x) const;

    // Assigns every rectangle its colour pair and builds the 256-entry
    // palette (maximum 255) of 16 ramps of 16. Pair 0 is white to black.
    // More than 16 pairs throw ZrParamRangeErr.
    ZrColorTablePtr makePalette();

    // Frees the rectangles and the active ones and gives their share back:
    // the holder is empty, as new.
    void release();

    std::vector<ZrColoredRectangle> rects;
    int nextRect;

private:
    // The budget share of the holder's rectangles. A copy takes a share of
    // the same size (ZrMemErr past the budget), as it holds as many.
    struct RectsShare {
        RectsShare() = default;
        RectsShare(const RectsShare& other);
        RectsShare& operator=(const RectsShare& other);
        ZrBudgetShare share;
    };

    const ZrColoredRectangle* rectOrNull(int index) const;
    void checkRowsNotBegun() const;

    ZrActiveRects active;
    int lastRow;
    RectsShare rectsShare;
};

// Scans one line as a link-map record; false when it is none.
bool parseLinkMapLine(const char* line, int& x1, int& y1, int& x2, int& y2);

// inputDir + "/map/" + inputFile up to its last '.' + (".%d" of imagenum + 1
// when hasImagenum) + ".txt"; the empty text when inputFile is empty (a
// source without a file name has no link map).
ZrString linkMapFileName(const ZrString& inputDir, const ZrString& inputFile, bool hasImagenum,
                         int32_t imagenum);

// Writes numColors (16 or 256; ZrParamErr "numColors must be either 16 or
// 256\n" otherwise) entries from `first` on, from `from` to `to`; the fourth
// components stay. The table must hold those entries (ZrParamRangeErr).
void fillColorRamp(const ZrColorEntry& from, const ZrColorEntry& to, ZrColorTable* table, int first,
                   int numColors);
// A table of numColors entries holding one such ramp.
ZrColorTable makeColorRamp(const ZrColorEntry& from, const ZrColorEntry& to, int numColors);

#endif
