#include "filters/ZrLinkmap.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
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
        if (v <= int64_t(INT32_MAX) + 1) v = v * 10 + (*p - '0');
        ++p;
    }
    if (negative) v = -v;
    if (v > INT32_MAX) v = INT32_MAX;
    if (v < INT32_MIN) v = INT32_MIN;
    value = static_cast<int>(v);
    return true;
}

}  // namespace

ZrColoredRectangle::ZrColoredRectangle(int x1, int y1, int x2, int y2)
    : ZrRect(x1, y1, x2, y2), paperColor(noColor), inkColor(noColor), colorIndex(0) {}

ZrColoredRectangle::ZrColoredRectangle(int x1, int y1, int x2, int y2, const ZrColorEntry& paper,
                                       const ZrColorEntry& ink)
    : ZrRect(x1, y1, x2, y2), paperColor(paper), inkColor(ink), colorIndex(0) {}

linkMapHolder::linkMapHolder() : nextRect(0) {}

// The shape of "rect%*s%d,%d%d,%d": "rect" at the start, a skipped word
// ended by a blank, then x1,y1 x2,y2 with each comma right after its number.
bool parseLinkMapLine(const char* line, int& x1, int& y1, int& x2, int& y2) {
    if (std::strncmp(line, "rect", 4) != 0) return false;
    const char* p = line + 4;
    skipBlanks(p);
    if (!*p) return false;
    while (*p && !isBlank(*p)) ++p;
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
    std::vector<ZrColoredRectangle> arrived;
    char line[1024];
    while (std::fgets(line, sizeof line, file.get())) {
        int x1, y1, x2, y2;
        if (!parseLinkMapLine(line, x1, y1, x2, y2)) continue;
        arrived.emplace_back(x1 / xDivisor, y1 / yDivisor, x2 / xDivisor, y2 / yDivisor, filePaper, fileInk);
    }
    insertAllByTop(arrived);
    return true;
}

void linkMapHolder::insertByTop(const ZrColoredRectangle& r) {
    const int32_t top = r.getY1();
    auto it = rects.begin();
    while (it != rects.end() && it->getY1() < top) ++it;
    rects.insert(it, r);
}

void linkMapHolder::insertAllByTop(std::vector<ZrColoredRectangle>& arrived) {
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

const linkMapHolder::ActiveSet& linkMapHolder::activateRow(int y) {
    for (auto it = active.begin(); it != active.end();) {
        if (y < it->getY1() || y > it->getY2())
            it = active.erase(it);
        else
            ++it;
    }
    while (nextRect < static_cast<int>(rects.size()) && rects[size_t(nextRect)].getY1() <= y) {
        const ZrColoredRectangle& r = rects[size_t(nextRect)];
        // A rectangle ending above y can never cover a later row.
        if (y <= r.getY2()) active.insert(active.end(), r);
        ++nextRect;
    }
    return active;
}

linkMapHolder::const_iterator linkMapHolder::findCovering(int x) const {
    const_iterator found = active.end();
    for (const_iterator it = active.begin(); it != active.end() && it->getX1() <= x; ++it)
        if (x <= it->getX2()) found = it;
    return found;
}

linkMapHolder::const_iterator linkMapHolder::findNextStart(int x) const {
    return active.upper_bound(ZrColoredRectangle(x, 0, x, 0));
}

ZrColorTablePtr linkMapHolder::makePalette() {
    ZrColorTablePtr table(new ZrColorTable(256, 255));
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
        const double t = double(i) / double(numColors - 1);
        ZrColorEntry& e = table->entries[size_t(first + i)];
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
