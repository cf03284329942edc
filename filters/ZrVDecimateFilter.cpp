#include "filters/ZrVDecimateFilter.h"

#include <algorithm>

#include "filters/ZrDecimation.h"
#include "filters/ZrFilterRows.h"
#include "image/ZrPacking.h"
#include "zr_base/ZrErr.h"
#include "zr_base/ZrTrace.h"

namespace {

int checkedFactor(int factor)
{
    if (factor < 1 || factor > maxDecimationFactor)
        throw ZrParamRangeErr("ZrVDecimateFilter: decimation factor must range from 1..32 inclusive");
    return factor;
}

int groupRows(int factor) { return factor == 1 ? 1 : 18 * factor; }
int groupAdvance(int factor) { return factor == 1 ? 1 : 16 * factor; }

} // namespace

ZrVDecimateFilter::ZrVDecimateFilter(int f, int depth)
    : ZrBufferedImageFilter(groupRows(checkedFactor(f)), groupAdvance(f)), factor(f), outputDepth(depth)
{
    if (depth != 1 && depth != 2 && depth != 4 && depth != 8)
        throw ZrParamRangeErr("ZrVDecimateFilter: output depth must be 1, 2, 4 or 8");
    ensureDecimationTables();
}

ZrVDecimateFilter::~ZrVDecimateFilter() {}

ZrConsumerInterfacePtr ZrVDecimateFilter::setImageParameters(const ZrImageParams& params)
{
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
    PParams.BytesPerRow = zrrows::rowBytes(PParams.BitsPerSample, PParams.SamplesPerPixel, PParams.Width);
    // A widened row also holds the samples of its padding bits, up to 31
    // beyond the width.
    const int64_t width = std::max<int32_t>(CParams.Width, 0);
    const int64_t band = (int64_t)groupSize * width + 31;
    if (band > INT32_MAX)
        throw ZrParamRangeErr("ZrVDecimateFilter::setImageParameters(): image too wide");
    std::vector<uint8_t>(band, 0).swap(bandBlock);
    std::vector<uint8_t>((factor == 1 ? 1 : 16) * width, 0).swap(outputBlock);
    traceMessage("ZrVDecimateFilter::setImageParameters()", getProducerID(), 3, 3);
    PropagateParams(bufferedHints());
    return ZrConsumerInterfacePtr();
}

void ZrVDecimateFilter::decimateBand()
{
    if (segments.empty())
        return;
    const int32_t y0 = segments.front()->origin.y;
    const int32_t width = CParams.Width;
    const int32_t bits = CParams.BitsPerSample;
    const int32_t inBytes = CParams.BytesPerRow;
    const int n = (int)std::min<size_t>((size_t)groupSize, segments.size());
    uint8_t* band = bandBlock.data();
    for (int i = 0; i < n; ++i) {
        const uint8_t* src = zrrows::readable(*segments[i].get(), inBytes);
        unpackSampleRow(src, bits, inBytes, band + (size_t)i * width);
    }
    uint8_t* out = outputBlock.data();
    int m;
    if (factor == 1) {
        decimateRow8(band, 1, 0, width, 1, 1, out, 1, 0, outputDepth);
        m = 1;
    } else {
        m = decimatedLength(n, factor);
        if (m <= 0)
            return;
        decimateRow8(band, width, 1, n, width, factor, out, width, 1, outputDepth);
    }
    for (int r = 0; r < m; ++r) {
        ZrImageBufferPtr row = zrrows::newRow(PParams.BytesPerRow, 0, y0 / factor + r);
        packDecimatedRow(width, 1, out + (size_t)r * width, width, zrrows::writable(row), PParams.BytesPerRow,
                         outputDepth, 0);
        PropagatePixels(row);
    }
}

void ZrVDecimateFilter::processBuffer() { decimateBand(); }

void ZrVDecimateFilter::finishBuffer()
{
    decimateBand();
    traceMessage("ZrVDecimateFilter::finishBuffer()", getProducerID(), 3, 3);
}
