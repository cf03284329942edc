// The median-cut engine's insides, shared by its two source files: the
// histogram's geometry (every shift derived from its bits), the engine state
// that lives in the image pool, and the mapping passes. ZrQuantizer.cpp
// holds the histogram and the median cut, ZrQuantizerMapping.cpp the
// inverse colour map and the plain and dithered mapping passes.
#ifndef PIXELD_FILTERS_ZRQUANTIZERENGINE_H
#define PIXELD_FILTERS_ZRQUANTIZERENGINE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>  // jpeglib.h needs FILE

#include <jpeglib.h>

namespace zrquant {

// Histogram precision: 5 bits of red, 6 of green, 5 of blue; a sample's
// cell is its top bits, so each shift below follows from these.
const int sampleBits = 8;
const int histRedBits = 5;
const int histGreenBits = 6;
const int histBlueBits = 5;
const int histRed = 1 << histRedBits;
const int histGreen = 1 << histGreenBits;
const int histBlue = 1 << histBlueBits;
const int planeCells = histGreen * histBlue;
const int redShift = sampleBits - histRedBits;
const int greenShift = sampleBits - histGreenBits;
const int blueShift = sampleBits - histBlueBits;

// Distance weights of red, green and blue.
const int scaleRed = 2;
const int scaleGreen = 3;
const int scaleBlue = 1;

// Inverse-map update boxes: 4 x 8 x 4 cells, each side spanning 32 sample
// values (the box's cell count on an axis times that axis's cell width).
const int boxRedLog = histRedBits - 3;
const int boxGreenLog = histGreenBits - 3;
const int boxBlueLog = histBlueBits - 3;
const int boxRed = 1 << boxRedLog;
const int boxGreen = 1 << boxGreenLog;
const int boxBlue = 1 << boxBlueLog;
const int boxCells = boxRed * boxGreen * boxBlue;
const int boxRedShift = redShift + boxRedLog;
const int boxGreenShift = greenShift + boxGreenLog;
const int boxBlueShift = blueShift + boxBlueLog;

const int32_t farAway = 0x7FFFFFFF;

typedef uint16_t histCell;
typedef int16_t fsError;

// The engine's operations, in the layout of libjpeg's colour-quantiser
// interface, followed by its own state. Lives in the image pool.
struct quantizerState {
    void (*startPass)(j_decompress_ptr, boolean);
    void (*colorQuantize)(j_decompress_ptr, JSAMPARRAY, JSAMPARRAY, int);
    void (*finishPass)(j_decompress_ptr);
    void (*newColorMap)(j_decompress_ptr);

    JSAMPARRAY savedColormap;
    int desiredColors;
    histCell** histogram;  // 32 planes of 64 x 32 cells
    bool needsZeroed;
    fsError* fsErrors;
    bool onOddRow;
    int* errorLimit;      // indexes -255..255
    JSAMPLE* rangeLimit;  // own clamp table for the dithered mapping
};

struct colorBox {
    int redMin, redMax;
    int greenMin, greenMax;
    int blueMin, blueMax;
    int32_t volume;
    long colorCount;
};

inline quantizerState* stateOf(j_decompress_ptr cinfo) {
    return reinterpret_cast<quantizerState*>(cinfo->cquantize);
}

inline histCell* cellAt(histCell** hist, int r, int g, int b) {
    return &hist[r][g * histBlue + b];
}

// The cell of an 8-bit colour.
inline histCell* cellOfColour(histCell** hist, int red, int green, int blue) {
    return cellAt(hist, red >> redShift, green >> greenShift, blue >> blueShift);
}

inline void* poolSmall(j_decompress_ptr cinfo, size_t n) {
    return (*cinfo->mem->alloc_small)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, n);
}

inline void* poolLarge(j_decompress_ptr cinfo, size_t n) {
    return (*cinfo->mem->alloc_large)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, n);
}

// The mapping passes onto the chosen colours, plain and Floyd-Steinberg.
void mapPixelsNoDither(j_decompress_ptr cinfo, JSAMPARRAY inputRows, JSAMPARRAY outputRows, int rowCount);
void mapPixelsDithered(j_decompress_ptr cinfo, JSAMPARRAY inputRows, JSAMPARRAY outputRows, int rowCount);
// The dithering's error limit and, when no decoder made one, its clamp table.
void buildErrorLimit(j_decompress_ptr cinfo);
void buildRangeLimit(j_decompress_ptr cinfo);

}  // namespace zrquant

#endif
