// Packing decimated samples into rows of 1, 2, 4 or 8-bit fields in four
// orientations (each output row is one strided run of the shared packer),
// and the two-dimensional driver that runs the lookup pass and the 8-bit
// pass over bands of a 1-bit image.
#include "filters/ZrDecimation.h"

#include <algorithm>

#include "image/ZrPacking.h"

void packDecimatedRow(int width, int height, const uint8_t* src, int srcStride, uint8_t* dst, int dstStride,
                      int depth, int orientation) {
    if (width <= 0 || height <= 0) return;
    const bool turned = orientation == 1 || orientation == 3;
    const int outRows = turned ? width : height;
    const int outCols = turned ? height : width;
    // Source address of output (r, 0) and the step to (r, k + 1).
    for (int r = 0; r < outRows; ++r) {
        const uint8_t* p;
        ptrdiff_t step;
        switch (orientation) {
            case 1:
                p = src + (width - 1 - r);
                step = srcStride;
                break;
            case 2:
                p = src + static_cast<ptrdiff_t>(height - 1 - r) * srcStride + (width - 1);
                step = -1;
                break;
            case 3:
                p = src + static_cast<ptrdiff_t>(height - 1) * srcStride + r;
                step = -static_cast<ptrdiff_t>(srcStride);
                break;
            default:
                p = src + static_cast<ptrdiff_t>(r) * srcStride;
                step = 1;
                break;
        }
        packSampleRun(p, step, outCols, dst + static_cast<ptrdiff_t>(r) * dstStride, depth);
    }
}

namespace {

// Output rows of a full band.
const int bandOutputRows = 16;

struct BandShape {
    int ow;
    int oh;
    int bandRows;  // R: input rows of a full band
    int bandStep;  // input rows between the starts of consecutive bands
};

BandShape bandShape(int width, int height, int xFactor, int yFactor) {
    BandShape s;
    s.ow = decimatedLength(width, xFactor);
    s.oh = decimatedLength(height, yFactor);
    // The input rows that decimate to exactly bandOutputRows rows, (16 + 2)
    // * yFactor - 1 (16 for yFactor 1); bands start one band of output
    // windows apart, so they overlap by the rest.
    s.bandRows = decimationSourceLength(bandOutputRows, yFactor);
    s.bandStep = bandOutputRows * yFactor;
    return s;
}

}  // namespace

size_t decimate2DScratchSize(int width, int height, int xFactor, int yFactor) {
    if (width <= 0 || height <= 0 || xFactor < 1 || yFactor < 1) return 0;
    const BandShape s = bandShape(width, height, xFactor, yFactor);
    const size_t rows = static_cast<size_t>(std::min(s.bandRows, height));
    return static_cast<size_t>(s.ow) * rows + (yFactor > 1 ? static_cast<size_t>(s.ow) * bandOutputRows : 0);
}

void decimate2D(const uint32_t* src, int srcStrideWords, int width, int height, int xFactor, int yFactor,
                uint8_t* dst, int dstStride, int depth, int orientation, uint8_t* scratch) {
    if (width <= 0 || height <= 0 || xFactor < 1 || yFactor < 1 || xFactor > maxDecimationFactor ||
        yFactor > maxDecimationFactor)
        return;
    const BandShape s = bandShape(width, height, xFactor, yFactor);
    if (s.ow <= 0 || s.oh <= 0) return;
    const size_t bandRows = static_cast<size_t>(std::min(s.bandRows, height));
    uint8_t* across = scratch;
    uint8_t* down = across + static_cast<size_t>(s.ow) * bandRows;
    const bool turned = orientation == 1 || orientation == 3;
    // Turned, a band of bandOutputRows samples of `depth` bits fills exactly
    // this many bytes of every output row.
    const int bandBytes = bandOutputRows * depth / 8;

    // One band: rows [r0, r0 + n) give `outRows` output rows, packed at the
    // output row or byte of band bandIndex.
    auto band = [&](int r0, int n, int bandIndex, bool last) {
        const uint32_t* in = src + static_cast<ptrdiff_t>(r0) * srcStrideWords;
        int outRows;
        const uint8_t* packed;
        if (yFactor == 1) {
            decimateBitsLookup(in, srcStrideWords, width, n, xFactor, across, s.ow, depth);
            outRows = n;
            packed = across;
        } else {
            decimateBitsLookup(in, srcStrideWords, width, n, xFactor, across, s.ow, 8);
            outRows = decimatedLength(n, yFactor);
            if (outRows <= 0) return;
            decimateRow8(across, s.ow, 1, n, s.ow, yFactor, down, s.ow, 1, depth);
            packed = down;
        }
        uint8_t* out;
        if (turned)
            out = dst + static_cast<ptrdiff_t>(bandBytes) * bandIndex;
        else if (orientation == 2)
            out =
                dst + static_cast<ptrdiff_t>(last ? 0 : s.oh - bandOutputRows * (bandIndex + 1)) * dstStride;
        else
            out = dst + static_cast<ptrdiff_t>(bandOutputRows) * bandIndex * dstStride;
        packDecimatedRow(s.ow, outRows, packed, s.ow, out, dstStride, depth, orientation);
    };

    int done = 0;
    int b = 0;
    for (; done < height - s.bandRows; done += s.bandStep, ++b) {
        const int r0 = orientation == 3 ? height - done - s.bandRows : done;
        band(r0, s.bandRows, b, false);
    }
    const int rem = height - done;
    if (rem > 0) band(orientation == 3 ? 0 : done, rem, b, true);
}
