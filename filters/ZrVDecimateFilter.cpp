/*
 * Shrinks a grey image vertically by a whole factor, or at factor 1 only changes its sample depth.
 * setImageParameters() must run before any rows arrive, because it sizes the scratch buffers and
 * fixes the output geometry that decimateBand() relies on. Both buffer callbacks lead to
 * decimateBand(), which brings the held rows to one byte per sample, computes each output row from
 * them and sends it on at the output depth.
 */
#include "filters/ZrVDecimateFilter.h"

#include <algorithm>
#include <cstring>

#include "filters/ZrDecimation.h"
#include "filters/ZrFilterRows.h"
#include "image/ZrPacking.h"
#include "zr_base/ZrErr.h"
#include "zr_base/ZrTrace.h"

namespace {

// Runs inside the base-class initialiser, so a bad factor throws before the base is constructed.
int checkedFactor(int factor) {
    if (factor < 1 || factor > maxDecimationFactor)
        throw ZrParamRangeErr("ZrVDecimateFilter: decimation factor must range from 1..32 inclusive");
    return factor;
}

// At factor 4 a group is 72 rows and the next one starts 64 rows later, so 8 rows are seen twice.
// Factor 1 needs no neighbouring rows and works row by row.
int groupRows(int factor) {
    return factor == 1 ? 1 : 18 * factor;
}
int groupAdvance(int factor) {
    return factor == 1 ? 1 : 16 * factor;
}

}  // namespace

ZrVDecimateFilter::ZrVDecimateFilter(int f, int depth)
    : ZrBufferedImageFilter(groupRows(checkedFactor(f)), groupAdvance(f)), factor(f), outputDepth(depth) {
    if (depth != 1 && depth != 2 && depth != 4 && depth != 8)
        throw ZrParamRangeErr("ZrVDecimateFilter: output depth must be 1, 2, 4 or 8");
    ensureDecimationTables();
}

ZrVDecimateFilter::~ZrVDecimateFilter() {}

ZrConsumerInterfacePtr ZrVDecimateFilter::setImageParameters(const ZrImageParams& params) {
    CParams = params;
    PParams = params;
    const int32_t bits = CParams.BitsPerSample;
    if (CParams.SamplesPerPixel != 1 || CParams.hasSpecialLayout() ||
        (bits != 1 && bits != 2 && bits != 4 && bits != 8))
        throw ZrParamIllegalErr("ZrVDecimateFilter::setImageParameters(): accepts only grayscale images");
    if (factor != 1) {
        PParams.Height = decimatedLength(CParams.Height, factor);
        PParams.YResolution = CParams.YResolution / factor;
    }
    PParams.BitsPerSample = outputDepth;
    // Must follow the depth assignment above, since the row size is derived from the new depth.
    PParams.BytesPerRow = zrrows::rowBytes(PParams.BitsPerSample, PParams.SamplesPerPixel, PParams.Width);
    // A widened row also holds the samples of its padding bits, up to 31
    // beyond the width.
    const int64_t width = std::max<int32_t>(CParams.Width, 0);
    // Computed in 64 bits so that the product cannot overflow before the check. At factor 32 a
    // group has 576 rows, which limits the width to 3728270.
    const int64_t band = static_cast<int64_t>(groupSize) * width + 31;
    if (band > INT32_MAX) throw ZrParamRangeErr("ZrVDecimateFilter::setImageParameters(): image too wide");
    // 8-bit rows at least as long as the width are read in place.
    readInPlace = bits == 8 && CParams.BytesPerRow >= width;
    std::vector<uint8_t>(readInPlace ? 0 : band, 0).swap(bandBlock);
    // At depth 8 with a real reduction, samples go straight into the outgoing row and no scratch
    // is needed. Factor 1 uses it at every depth.
    std::vector<uint8_t>(outputDepth == 8 && factor != 1 ? 0 : width, 0).swap(outputBlock);
    rowPointers.assign(groupSize, nullptr);
    uniformRunEnd.assign(groupSize, 0);
    traceMessage("ZrVDecimateFilter::setImageParameters()", getProducerID(), 3, 3);
    PropagateParams(bufferedHints());
    return ZrConsumerInterfacePtr();
}

void ZrVDecimateFilter::decimateBand() {
    // Nothing may be left at the end of the image, and front() needs at least one segment.
    if (segments.empty()) return;
    const int32_t y0 = segments.front()->origin.y;
    const int32_t width = CParams.Width;
    const int32_t bits = CParams.BitsPerSample;
    const int32_t inBytes = CParams.BytesPerRow;
    const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(groupSize), segments.size()));
    const uint8_t** rows = rowPointers.data();
    int uniformRun = 0;
    for (int i = 0; i < n; ++i) {
        const uint8_t* src = zrrows::readable(*segments[i].get(), inBytes);
        if (readInPlace) {
            rows[i] = src;
        } else {
            // Rows lie exactly width bytes apart, so the padding samples of one row spill into the
            // start of the next and are then overwritten. This works only because rows are widened
            // in ascending order.
            uint8_t* wide = bandBlock.data() + static_cast<size_t>(i) * width;
            unpackSampleRow(src, bits, inBytes, wide);
            rows[i] = wide;
        }
        // Neighbouring rows may hold different values; only variation within a row resets the
        // count. Uniform, uniform, mixed, uniform gives 1, 2, 0, 1.
        uniformRun = uniformBytes(rows[i], width) ? uniformRun + 1 : 0;
        uniformRunEnd[i] = static_cast<uint16_t>(std::min(uniformRun, 0xFFFF));
    }
    uint8_t* out = outputBlock.data();
    // A group is a single row here, so the output keeps its y position and only the depth can
    // change.
    if (factor == 1) {
        decimateRow8(rows[0], 1, 0, width, 1, 1, out, 1, 0, outputDepth);
        ZrImageBufferPtr row = zrrows::newRow(rowPool, PParams.BytesPerRow, 0, y0);
        packDecimatedRow(width, 1, out, width, zrrows::writable(row), PParams.BytesPerRow, outputDepth, 0);
        PropagatePixels(row);
        return;
    }
    const int m = decimatedLength(n, factor);
    for (int r = 0; r < m; ++r) {
        // At factor 4 the second group starts at y 64, so its output rows start at 16, right after
        // the first group's 16 rows.
        ZrImageBufferPtr row = zrrows::newRow(rowPool, PParams.BytesPerRow, 0, y0 / factor + r);
        if (width > 0 && uniformRunEnd[r * factor + 2 * factor - 1] >= 2 * factor) {
            // Rows each of one value (blank scan lines) make a row of one
            // value: work out one sample and repeat it.
            uint8_t v;
            decimateColumnRow8(rows + static_cast<size_t>(r) * factor, 1, factor, &v, outputDepth);
            if (outputDepth == 8) {
                memset(zrrows::writable(row), v, static_cast<size_t>(width));
            } else {
                memset(out, v, static_cast<size_t>(width));
                packDecimatedRow(width, 1, out, width, zrrows::writable(row), PParams.BytesPerRow,
                                 outputDepth, 0);
            }
        } else if (outputDepth == 8) {
            decimateColumnRow8(rows + static_cast<size_t>(r) * factor, width, factor, zrrows::writable(row),
                               8);
        } else {
            decimateColumnRow8(rows + static_cast<size_t>(r) * factor, width, factor, out, outputDepth);
            packDecimatedRow(width, 1, out, width, zrrows::writable(row), PParams.BytesPerRow, outputDepth,
                             0);
        }
        PropagatePixels(row);
    }
}

void ZrVDecimateFilter::processBuffer() {
    decimateBand();
}

// The last group is usually short: with 100 rows at factor 4, rows 64 to 99 remain after the first
// group, and decimateBand() limits itself to the segments present.
void ZrVDecimateFilter::finishBuffer() {
    decimateBand();
    traceMessage("ZrVDecimateFilter::finishBuffer()", getProducerID(), 3, 3);
}
