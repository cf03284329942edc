// ZrPaletteLookup: the 8-bit colour of every index of a colour-mapped image,
// made once per image by ZrImageUtilities::ResolvePalette over all 256
// index values, so the averaging filters expand their rows by table lookup
// instead of converting every pixel's 16-bit components again. Indexes
// without a table entry come out as ResolvePalette gives them (black).
#ifndef PIXELD_FILTERS_ZRPALETTELOOKUP_H
#define PIXELD_FILTERS_ZRPALETTELOOKUP_H

#include <cstdint>

#include "image/ZrImageParams.h"
#include "image/ZrImageStream.h"

class ZrPaletteLookup {
public:
    ZrPaletteLookup() : ready(false) {}

    // Forget the table (a new image starts).
    void reset() { ready = false; }

    // Makes the table from params' colour table on first use. For index
    // depths other than 1, 2, 4 and 8 it lets ResolvePalette report the
    // row; its errors pass unchanged.
    void prepare(const ZrImageSegmentPtr& segment, const ZrImageParams& params);

    // Red, green, blue and the fourth component of an index, 8 bits each.
    const unsigned char* color(unsigned index) const { return table[index & 0xFF]; }

    // States in `params` the layout of rows expanded through the table, as
    // the averaging filters send them: 8-bit RGB, with the fourth sample
    // when outputDepth is 32.
    static void stateExpanded(ZrImageParams& params, int outputDepth);

private:
    bool ready;
    unsigned char table[256][4];
};

#endif
