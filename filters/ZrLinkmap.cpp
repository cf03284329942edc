#include "filters/ZrLinkmap.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "zr_base/ZrErr.h"
#include "zr_base/ZrFileHandle.h"
#include "zr_base/ZrVolume.h"

namespace {

const ZrColorEntry noColor = {0, 0, 0, 0};
// Every rectangle of a link-map file: white paper, dark blue ink.
const ZrColorEntry filePaper = {255, 255, 255, 255};
const ZrColorEntry fileInk = {0, 0, 150, 0};
// Pair 0, outside every rectangle.
const ZrColorEntry greyPaper = {255, 255, 255, 0};
const ZrColorEntry greyInk = {0, 0, 0, 0};

// The bytes a rectangle takes while it is served: itself and the filter's
// records of it among the active rectangles (its slot's left edge and two
// indexes, at most four nodes of the tree over the slots, its place in the
// heap of bottoms).
const int64_t servedRectBytes = int64_t(sizeof(ZrColoredRectangle) + 3 * sizeof(int32_t) +
                                        4 * sizeof(int64_t) + sizeof(std::pair<int32_t, int32_t>));
// While the file is read a rectangle stands in the list it arrives in (with
// that list's spare room), the sort's scratch and the ordered list it is
// merged into: less than twice what it takes when served.
const int64_t readRectBytes = 2 * servedRectBytes;
// While the file is read the share grows by an eighth of what it counts,
// and by this many rectangles at least: a few dozen growths for millions of
// lines, never far above what was read.
const size_t leastGrowth = 64;

// extra counts too, so colours that look alike but differ there make separate pairs in
// makePalette.
bool sameColor(const ZrColorEntry& a, const ZrColorEntry& b) {
    return a.red == b.red && a.green == b.green && a.blue == b.blue && a.extra == b.extra;
}

// The one key of rects.
bool topLess(const ZrColoredRectangle& a, const ZrColoredRectangle& b) {
    return a.getY1() < b.getY1();
}

inline bool isBlank(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

inline void skipBlanks(const char*& p) {
    while (*p && isBlank(*p)) ++p;
}

// A decimal integer with optional sign after optional blanks, as "%d"
// reads it; values beyond 32 bits saturate.
bool scanInt(const char*& p, int& value) {
    skipBlanks(p);
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    int64_t v = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        // Growth stops once v passes 2147483648, so v cannot overflow 64 bits; further digits are
        // read but not added. 99999999999 stops at 9999999999 and is then clamped to 2147483647,
        // while -2147483648 comes out exact.
        if (v <= int64_t(INT32_MAX) + 1) v = v * 10 + (*p - '0');
        ++p;
    }
    if (negative) v = -v;
    if (v > INT32_MAX) v = INT32_MAX;
    if (v < INT32_MIN) v = INT32_MIN;
    value = static_cast<int>(v);
    return true;
}

const char rectsShareName[] = "linkMapHolder: link-map rectangles";

// Makes share the bytes of that many rectangles, each weighing rectBytes.
void countRects(ZrBudgetShare& share, size_t rectangles, int64_t rectBytes) {
    const bool fits = rectangles <= size_t(INT64_MAX / rectBytes);
    share.resize(fits ? int64_t(rectangles) * rectBytes : -1, rectsShareName);
}

// The rectangles of a link-map file's records, scaled, in file order; share
// counts them, with the held ones the holder has, as they arrive.
std::vector<ZrColoredRectangle> readRecords(FILE* file, int xDivisor, int yDivisor, size_t held,
                                            ZrBudgetShare& share) {
    std::vector<ZrColoredRectangle> arrived;
    size_t counted = 0;
    char line[1024];
    while (std::fgets(line, sizeof line, file)) {
        int x1, y1, x2, y2;
        if (!parseLinkMapLine(line, x1, y1, x2, y2)) continue;
        if (arrived.size() == counted) {
            counted += std::max(leastGrowth, counted / 8);
            countRects(share, held + counted, readRectBytes);
        }
        arrived.emplace_back(x1 / xDivisor, y1 / yDivisor, x2 / xDivisor, y2 / yDivisor, filePaper, fileInk);
    }
    return arrived;
}

}  // namespace

ZrColoredRectangle::ZrColoredRectangle(int x1, int y1, int x2, int y2)
    : ZrRect(x1, y1, x2, y2), paperColor(noColor), inkColor(noColor), colorIndex(0) {}

ZrColoredRectangle::ZrColoredRectangle(int x1, int y1, int x2, int y2, const ZrColorEntry& paper,
                                       const ZrColorEntry& ink)
    : ZrRect(x1, y1, x2, y2), paperColor(paper), inkColor(ink), colorIndex(0) {}

linkMapHolder::linkMapHolder() : nextRect(0), lastRow(INT_MIN) {}

// The shape of "rect%*s%d,%d%d,%d": "rect" at the start, a skipped word
// ended by a blank, then x1,y1 x2,y2 with each comma right after its number.
bool parseLinkMapLine(const char* line, int& x1, int& y1, int& x2, int& y2) {
    if (std::strncmp(line, "rect", 4) != 0) return false;
    const char* p = line + 4;
    // The skipped word is required: in "rect 10,20 30,40" it swallows 10,20, the scan takes 30,40
    // and finds no third number, so the line is refused.
    skipBlanks(p);
    if (!*p) return false;
    while (*p && !isBlank(*p)) ++p;
    // Held back until the whole line has scanned, so a refused line leaves the caller's variables
    // alone.
    int a, b, c, d;
    if (!scanInt(p, a) || *p != ',') return false;
    ++p;
    if (!scanInt(p, b)) return false;
    if (!scanInt(p, c) || *p != ',') return false;
    ++p;
    if (!scanInt(p, d)) return false;
    x1 = a;
    y1 = b;
    x2 = c;
    y2 = d;
    return true;
}

bool linkMapHolder::read(const ZrString& path, int xDivisor, int yDivisor) {
    // A FIFO or device in the map directory is no map: it must not block.
    return read(openVolumeFile(path.c_str()), xDivisor, yDivisor);
}

bool linkMapHolder::read(ZrFd fd, int xDivisor, int yDivisor) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(fileStreamOf(std::move(fd), "rb"), std::fclose);
    if (!file) return false;
    if (xDivisor < 1) xDivisor = 1;
    if (yDivisor < 1) yDivisor = 1;
    ZrBudgetShare share;
    {
        std::vector<ZrColoredRectangle> arrived =
            readRecords(file.get(), xDivisor, yDivisor, rects.size(), share);
        insertAllByTop(arrived);
    }
    // The lists of the reading are gone: the rectangles keep what they take
    // when served.
    countRects(share, rects.size(), servedRectBytes);
    rectsShare.share = std::move(share);
    return true;
}

void linkMapHolder::release() {
    std::vector<ZrColoredRectangle>().swap(rects);
    active = ZrActiveRects();
    nextRect = 0;
    lastRow = INT_MIN;
    rectsShare.share.release();
}

linkMapHolder::RectsShare::RectsShare(const RectsShare& other) {
    share.resize(other.share.size(), rectsShareName);
}

linkMapHolder::RectsShare& linkMapHolder::RectsShare::operator=(const RectsShare& other) {
    if (this != &other) share.resize(other.share.size(), rectsShareName);
    return *this;
}

void linkMapHolder::checkRowsNotBegun() const {
    // The slots of the active rectangles are fixed from the first row on.
    if (active.hasSlots()) throw ZrParamErr("linkMapHolder: rectangles added after the rows began");
}

void linkMapHolder::insertByTop(const ZrColoredRectangle& r) {
    checkRowsNotBegun();
    const int32_t top = r.getY1();
    auto it = rects.begin();
    while (it != rects.end() && it->getY1() < top) ++it;
    rects.insert(it, r);
}

void linkMapHolder::insertAllByTop(std::vector<ZrColoredRectangle>& arrived) {
    checkRowsNotBegun();
    // One by one, each lands before every equal top already there, so equal
    // tops end up latest first, ahead of those held before: reversed arrival
    // kept by a stable sort, then a merge that takes ties from arrived first.
    std::reverse(arrived.begin(), arrived.end());
    std::stable_sort(arrived.begin(), arrived.end(), topLess);
    std::vector<ZrColoredRectangle> merged;
    merged.reserve(arrived.size() + rects.size());
    std::merge(arrived.begin(), arrived.end(), rects.begin(), rects.end(), std::back_inserter(merged),
               topLess);
    rects.swap(merged);
}

void linkMapHolder::activateRow(int y) {
    if (!active.hasSlots()) active.assignSlots(rects);
    active.dropEndedAbove(y);
    // Rows in order never meet an active rectangle that starts below them.
    if (y < lastRow) active.dropStartingBelow(rects, y);
    lastRow = y;
    while (nextRect < static_cast<int>(rects.size()) && rects[size_t(nextRect)].getY1() <= y) {
        // A rectangle ending above y can never cover a later row.
        if (y <= rects[size_t(nextRect)].getY2()) active.activate(rects, nextRect);
        ++nextRect;
    }
}

const ZrColoredRectangle* linkMapHolder::rectOrNull(int index) const {
    return index < 0 ? nullptr : &rects[size_t(index)];
}

const ZrColoredRectangle* linkMapHolder::findCovering(int x) const {
    return rectOrNull(active.covering(x));
}

const ZrColoredRectangle* linkMapHolder::findNextStart(int x) const {
    return rectOrNull(active.nextStart(x));
}

void ZrActiveRects::assignSlots(const std::vector<ZrColoredRectangle>& rects) {
    const size_t count = rects.size();
    rectOfSlot.resize(count);
    for (size_t i = 0; i < count; ++i) rectOfSlot[i] = static_cast<int32_t>(i);
    // Index order breaks ties: it is the order of activation.
    std::stable_sort(rectOfSlot.begin(), rectOfSlot.end(), [&rects](int32_t a, int32_t b) {
        return rects[size_t(a)].getX1() < rects[size_t(b)].getX1();
    });
    leftOfSlot.resize(count);
    slotOfRect.resize(count);
    for (size_t slot = 0; slot < count; ++slot) {
        const size_t index = size_t(rectOfSlot[slot]);
        leftOfSlot[slot] = rects[index].getX1();
        slotOfRect[index] = static_cast<int32_t>(slot);
    }
    leaves = 1;
    while (leaves < count) leaves *= 2;
    tree.assign(2 * leaves, inactive);
    bottoms.clear();
    slotted = true;
}

void ZrActiveRects::activate(const std::vector<ZrColoredRectangle>& rects, int index) {
    const ZrColoredRectangle& r = rects[size_t(index)];
    const int32_t slot = slotOfRect[size_t(index)];
    setLeaf(size_t(slot), r.getX2());
    bottoms.emplace_back(r.getY2(), slot);
    std::push_heap(bottoms.begin(), bottoms.end(), std::greater<std::pair<int32_t, int32_t>>());
}

void ZrActiveRects::dropEndedAbove(int y) {
    while (!bottoms.empty() && bottoms.front().first < y) {
        setLeaf(size_t(bottoms.front().second), inactive);
        std::pop_heap(bottoms.begin(), bottoms.end(), std::greater<std::pair<int32_t, int32_t>>());
        bottoms.pop_back();
    }
}

void ZrActiveRects::dropStartingBelow(const std::vector<ZrColoredRectangle>& rects, int y) {
    for (size_t slot = 0; slot < rectOfSlot.size(); ++slot)
        if (tree[leaves + slot] != inactive && y < rects[size_t(rectOfSlot[slot])].getY1())
            setLeaf(slot, inactive);
}

int ZrActiveRects::covering(int x) const {
    const int64_t slot = lastReaching(slotsUpTo(x), x);
    return slot < 0 ? -1 : rectOfSlot[size_t(slot)];
}

int ZrActiveRects::nextStart(int x) const {
    const int64_t slot = firstReaching(slotsUpTo(x), INT32_MIN);
    return slot < 0 ? -1 : rectOfSlot[size_t(slot)];
}

size_t ZrActiveRects::slotsUpTo(int x) const {
    return size_t(std::upper_bound(leftOfSlot.begin(), leftOfSlot.end(), x) - leftOfSlot.begin());
}

void ZrActiveRects::setLeaf(size_t slot, int64_t value) {
    size_t node = leaves + slot;
    tree[node] = value;
    for (node /= 2; node >= 1; node /= 2) tree[node] = std::max(tree[2 * node], tree[2 * node + 1]);
}

// From the leaf before `end`, the subtrees to its left in turn, nearest
// first: climb while the node is a left child, then step to its left
// sibling. The first subtree whose maximum reaches is descended on its
// right side first.
int64_t ZrActiveRects::lastReaching(size_t end, int64_t atLeast) const {
    if (end == 0) return -1;
    size_t node = leaves + end - 1;
    while (tree[node] < atLeast) {
        while (node % 2 == 0) node /= 2;
        if (node == 1) return -1;
        --node;
    }
    while (node < leaves) node = tree[2 * node + 1] >= atLeast ? 2 * node + 1 : 2 * node;
    return int64_t(node - leaves);
}

// The mirror of lastReaching: subtrees to the right, descended on their
// left side first.
int64_t ZrActiveRects::firstReaching(size_t begin, int64_t atLeast) const {
    if (begin >= rectOfSlot.size()) return -1;
    size_t node = leaves + begin;
    while (tree[node] < atLeast) {
        while (node % 2 == 1) node /= 2;
        if (node == 0) return -1;
        ++node;
    }
    while (node < leaves) node = tree[2 * node] >= atLeast ? 2 * node : 2 * node + 1;
    return int64_t(node - leaves);
}

ZrColorTablePtr linkMapHolder::makePalette() {
    ZrColorTablePtr table(new ZrColorTable(256, 255));
    // paper and ink run in parallel, seeded with pair 0. Rectangles read from a file share one
    // pair, so with no others present they get index 1, palette entries 16 to 31.
    std::vector<ZrColorEntry> paper(1, greyPaper);
    std::vector<ZrColorEntry> ink(1, greyInk);
    for (ZrColoredRectangle& r : rects) {
        size_t j = 0;
        while (j < paper.size() && !(sameColor(paper[j], r.paperColor) && sameColor(ink[j], r.inkColor))) ++j;
        if (j == paper.size()) {
            paper.push_back(r.paperColor);
            ink.push_back(r.inkColor);
        }
        r.colorIndex = static_cast<int>(j);
    }
    // Sixteen ramps of 16 fill the 256 entries; a seventeenth would start at 256, past the end.
    if (paper.size() > 16) throw ZrParamRangeErr("linkMapHolder::makePalette(): more than 16 colour pairs");
    for (size_t k = 0; k < paper.size(); ++k)
        fillColorRamp(paper[k], ink[k], table.get(), static_cast<int>(16 * k), 16);
    return table;
}

ZrString linkMapFileName(const ZrString& inputDir, const ZrString& inputFile, bool hasImagenum,
                         int32_t imagenum) {
    if (inputFile == "") return ZrString();
    ZrString name(inputDir);
    name += "/map/";
    const char* file = inputFile.c_str();
    const char* dot = std::strrchr(file, '.');
    const std::string base = dot ? std::string(file, size_t(dot - file)) : std::string(file);
    name += base.c_str();
    if (hasImagenum) {
        char number[32];
        // Widened before adding 1, so the largest imagenum does not overflow. Image 0 of
        // scan.a.tif in directory "in" gives in/map/scan.a.1.txt.
        std::snprintf(number, sizeof number, ".%lld", static_cast<long long>(imagenum) + 1);
        name += number;
    }
    name += ".txt";
    return name;
}

void fillColorRamp(const ZrColorEntry& from, const ZrColorEntry& to, ZrColorTable* table, int first,
                   int numColors) {
    if (numColors != 16 && numColors != 256) throw ZrParamErr("numColors must be either 16 or 256\n");
    if (!table || first < 0 || size_t(first) + size_t(numColors) > table->entries.size())
        throw ZrParamRangeErr("fillColorRamp(): ramp outside the colour table");
    for (int i = 0; i < numColors; ++i) {
        // Dividing by numColors - 1 makes t run from 0 to exactly 1, so both end colours appear in
        // the ramp.
        const double t = double(i) / double(numColors - 1);
        ZrColorEntry& e = table->entries[size_t(first + i)];
        // The difference is signed, so falling ramps work, and its share is cut toward zero: from
        // 100 to 0 in 16 steps, entry 1 is 100 - 6 = 94.
        e.red = static_cast<uint16_t>(from.red + static_cast<int>(t * (int(to.red) - int(from.red))));
        e.green = static_cast<uint16_t>(from.green + static_cast<int>(t * (int(to.green) - int(from.green))));
        e.blue = static_cast<uint16_t>(from.blue + static_cast<int>(t * (int(to.blue) - int(from.blue))));
    }
}

ZrColorTable makeColorRamp(const ZrColorEntry& from, const ZrColorEntry& to, int numColors) {
    if (numColors != 16 && numColors != 256) throw ZrParamErr("numColors must be either 16 or 256\n");
    ZrColorTable table(numColors, 255);
    fillColorRamp(from, to, &table, 0, numColors);
    return table;
}
