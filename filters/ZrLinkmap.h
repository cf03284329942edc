// The link map of a page: rectangles (top-left and bottom-right corner, both
// inside) that the link-map filter draws in a colour ramp of their own. The
// reduction engine reads the page's link-map file into a linkMapHolder,
// scaling page pixels to output pixels, and hands it to the filter, which
// copies it and walks it row by row: rects is ordered by top (a later
// rectangle first among equal tops), active holds the rectangles that cover
// the current row ordered by left edge and then arrival, and nextRect is the
// first rectangle not yet activated.
//
// Link-map file: text lines; a line that scans as
//   rect <word> x1,y1 x2,y2
// ("rect" at the first character, a word of non-blank characters that is
// skipped, the numbers each directly followed by their comma) adds one
// rectangle; every other line is skipped silently. Lines are read in pieces
// of at most 1023 characters.
#ifndef PIXELD_FILTERS_ZRLINKMAP_H
#define PIXELD_FILTERS_ZRLINKMAP_H

#include <cstdint>
#include <set>
#include <vector>

#include "image/ZrColorTable.h"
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

// Orders rectangles by left edge only; a multiset keeps equal lefts in
// arrival order.
struct ZrRectLeftLess {
    bool operator()(const ZrColoredRectangle& a, const ZrColoredRectangle& b) const {
        return a.getX1() < b.getX1();
    }
};

class linkMapHolder {
public:
    typedef std::multiset<ZrColoredRectangle, ZrRectLeftLess> ActiveSet;
    typedef ActiveSet::const_iterator const_iterator;

    linkMapHolder();

    // False when the file cannot be opened or is not a regular file (holder
    // unchanged), else true, whether or not a rectangle was read. x
    // coordinates are divided by xDivisor, y by yDivisor (truncating toward
    // zero); a divisor below 1 counts as 1.
    // The path is opened as every file read for a request is
    // (openVolumeFile).
    bool read(const ZrString& path, int xDivisor, int yDivisor);
    bool read(const ZrString& path, int divisor) { return read(path, divisor, divisor); }
    // The same from a file opened for reading (taken over; invalid: it
    // could not be opened).
    bool read(ZrFd fd, int xDivisor, int yDivisor);

    // Inserts before the first rectangle whose top is not less than r's.
    void insertByTop(const ZrColoredRectangle& r);
    // The same as insertByTop of each in turn, in n log n (rects must be
    // ordered by top, as these two keep it); arrived is left reordered.
    void insertAllByTop(std::vector<ZrColoredRectangle>& arrived);

    // Brings active up to row y (rows ascending): drops rectangles that no
    // longer cover y, then activates every rectangle whose top is at or above
    // y; those that end above y (bottom-first corners, or wholly above the
    // first row) are passed over.
    const ActiveSet& activateRow(int y);
    // The covering rectangle of column x with the greatest left edge (the
    // later one among equal lefts), or active.end().
    const_iterator findCovering(int x) const;
    // The first rectangle of active whose left edge is greater than x, or
    // active.end().
    const_iterator findNextStart(int x) const;

    // Assigns every rectangle its colour pair and builds the 256-entry
    // palette (maximum 255) of 16 ramps of 16. Pair 0 is white to black.
    // More than 16 pairs throw ZrParamRangeErr.
    ZrColorTablePtr makePalette();

    std::vector<ZrColoredRectangle> rects;
    ActiveSet active;
    int nextRect;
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
