/*
 * Replaces each group of buffered rows by one row of truncated column means. setImageParameters
 * rejects unsupported formats and states the reduced image, and its choice between colour-mapped,
 * 4-bit grey and plain byte samples is followed again in processBuffer. There the rows held in
 * segments are added into sums and divided by the number of rows really present. finishBuffer
 * sends a short last group down the same path.
 */
#include "filters/ZrVAverageFilter.h"

#include <algorithm>

#include "filters/ZrFilterRows.h"
#include "image/ZrPacking.h"
#include "zr_base/ZrErr.h"

// The base class is constructed before the body can test r, so it is handed 1 in place of a bad
// ratio, and the throw follows.
ZrVAverageFilter::ZrVAverageFilter(int r, int depth)
    : ZrBufferedImageFilter(r < 1 ? 1 : r, r < 1 ? 1 : r), ratio(r), outputDepth(depth), colorMapped(false) {
    if (r < 1) throw ZrParamRangeErr("ZrVAverageFilter: ratio must be at least 1");
}

ZrVAverageFilter::~ZrVAverageFilter() {}

ZrConsumerInterfacePtr ZrVAverageFilter::setImageParameters(const ZrImageParams& p) {
    CParams = p;
    PParams = p;
    colorMapped = CParams.hasSpecialLayout();
    palette.reset();
    if (colorMapped) {
        ZrImageUtilities::CheckResolvable(CParams);
        ZrPaletteLookup::stateExpanded(PParams, outputDepth);
    } else if (CParams.SamplesPerPixel == 1) {
        const int32_t din = CParams.BitsPerSample;
        // Two-bit data gets the texts of the row code, here before any
        // stage behind hears of the image.
        if (din == 2)
            throw ZrNotImplementedErr(
                "ZrVAverageFilter::setPixels(): two-bit input images are not fully supported");
        if (outputDepth == 2)
            throw ZrNotImplementedErr(
                "ZrVAverageFilter::setPixels(): two-bit output images are not fully supported");
        const bool supported = (din == 8 && outputDepth == 8) || (din == 4 && outputDepth == 4);
        // Grey input with an output depth of 32 is refused here as well; that value only has a
        // meaning for colour.
        if (!supported)
            throw ZrParamErr("ZrVAverageFilter: grey input must go to output of its own depth (4 or 8 bits)");
        PParams.BitsPerSample = outputDepth;
    } else if (CParams.BitsPerSample != 8 || (CParams.SamplesPerPixel != 3 && CParams.SamplesPerPixel != 4)) {
        throw ZrParamErr("ZrVAverageFilter: color images need 3 or 4 samples of 8 bits");
    }
    // The last, incomplete group gives a row too.
    PParams.Height = static_cast<int32_t>((int64_t(CParams.Height) + ratio - 1) / ratio);
    // Ten rows at ratio 4 give (10 + 3) / 4 = 3 output rows, yet the resolution is divided by the
    // full ratio, as the last row merely averages fewer lines.
    PParams.YResolution = CParams.YResolution / ratio;
    PParams.BytesPerRow = zrrows::rowBytes(PParams.BitsPerSample, PParams.SamplesPerPixel, PParams.Width);
    sums.clear();
    PropagateParams(bufferedHints());
    return ZrConsumerInterfacePtr();
}

void ZrVAverageFilter::processBuffer() {
    // The mean is taken over n, not ratio: two leftover rows holding 100 and 200 at ratio 4 give
    // 150, where dividing by 4 would give 75.
    const size_t n = std::min<size_t>(size_t(ratio), segments.size());
    if (n == 0) return;
    const int64_t width = CParams.Width;
    // The group's first row fixes the output position, so a group starting at row 8 with ratio 4
    // becomes row 2 even when it is incomplete.
    const int32_t y = segments.front()->origin.y / ratio;
    const bool grey = !colorMapped && CParams.SamplesPerPixel == 1;

    const int s = PParams.SamplesPerPixel;
    const bool fourBit = grey && CParams.BitsPerSample == 4;
    // 4-bit grey needs one sum per pixel, because two pixels share an output byte; otherwise there
    // is one sum per output sample.
    const int64_t columns = fourBit ? width : width * s;
    sums.assign(size_t(columns), 0);
    uint64_t* sum = sums.data();

    for (size_t r = 0; r < n; ++r) {
        const ZrImageSegmentPtr& segment = segments[r];
        const ZrImageBuffer& row = *segment.get();
        if (colorMapped) {
            palette.prepare(segment, CParams);
            const int32_t bits = CParams.BitsPerSample;
            const unsigned char* src = zrrows::readable(row, zrrows::bytesFor(width, bits));
            for (int64_t i = 0; i < width; ++i) {
                // Table indexes cannot be averaged as numbers: the mean of entries 0 and 2 would
                // be entry 1, whatever its colour. Each index is therefore turned into its colour
                // before it is added.
                const unsigned char* rgb = palette.color(zrrows::sampleAt(src, i, bits));
                for (int k = 0; k < s; ++k) sum[i * s + k] += rgb[k];
            }
        } else if (fourBit) {
            const unsigned char* src = zrrows::readable(row, zrrows::bytesFor(width, 4));
            for (int64_t i = 0; i < width; ++i) sum[i] += zrrows::sampleAt(src, i, 4);
        } else {
            const unsigned char* src = zrrows::readable(row, columns);
            for (int64_t j = 0; j < columns; ++j) sum[j] += src[j];
        }
    }

    ZrImageBufferPtr out = zrrows::newRow(rowPool, PParams.BytesPerRow, 0, y);
    unsigned char* dst = zrrows::writable(out);
    if (fourBit) {
        // A mean of 4-bit values is at most 15, so it fits its half byte without masking; 15, 15
        // and 14 sum to 44 and give 14. Even columns go to the high half, ORed into a row that
        // starts out zero.
        for (int64_t i = 0; i < width; ++i)
            dst[i >> 1] |= static_cast<unsigned char>((sum[i] / n) << ((i & 1) ? 0 : 4));
    } else {
        for (int64_t j = 0; j < columns; ++j) dst[j] = static_cast<unsigned char>(sum[j] / n);
        // Colour input's fourth sample is sent only when asked for.
        if (!colorMapped && s == 4 && outputDepth != 32)
            for (int64_t i = 0; i < width; ++i) dst[i * 4 + 3] = 0;
    }
    PropagatePixels(out);
}

// When no rows are left over, no extra row is sent.
void ZrVAverageFilter::finishBuffer() {
    if (!segments.empty()) processBuffer();
}
