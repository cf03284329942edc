/*
 * Narrows rows across by a whole factor. setImageParameters keeps the arriving description in
 * CParams, derives the outgoing one in PParams, sizes the work rows and sends the description on.
 * setPixels relies on both descriptions and on those sizes, so it has to come after, with factor
 * and output depth unchanged in between. Output below 8 bits goes through a byte-per-sample work
 * row and is then packed; 8-bit output is written straight into the new row. The grey class hands
 * 1-bit rows to the base setPixels.
 */
#include "filters/ZrHDecimateFilter.h"

#include "filters/ZrDecimation.h"
#include "filters/ZrFilterRows.h"
#include "image/ZrPacking.h"
#include "zr_base/ZrErr.h"
#include "zr_base/ZrTrace.h"

namespace {

void checkFactor(int factor) {
    // Beyond 32 there is no kernel and the 8-bit pass writes nothing.
    if (factor < 1 || factor > maxDecimationFactor)
        throw ZrParamRangeErr("ZrHDecimateFilter: decimation factor must range from 1..32 inclusive");
}

void checkDepth(int depth) {
    if (depth != 1 && depth != 2 && depth != 4 && depth != 8)
        throw ZrParamRangeErr("ZrHDecimateFilter: output depth must be 1, 2, 4 or 8");
}

}  // namespace

ZrHDecimateFilter::ZrHDecimateFilter() : ZrHDecimateFilter(2, 1) {}

ZrHDecimateFilter::ZrHDecimateFilter(int f, int depth) : factor(f), outputDepth(depth) {
    checkFactor(f);
    checkDepth(depth);
    ensureDecimationTables();
}

ZrHDecimateFilter::~ZrHDecimateFilter() {}

void ZrHDecimateFilter::setDecimationFactor(int f) {
    // Checked before the assignment, so a refused factor leaves the old one in force. The output
    // width is derived in setImageParameters while setPixels reads factor directly, so a change in
    // mid-image would make the two disagree.
    checkFactor(f);
    factor = f;
}

int ZrHDecimateFilter::getDecimationFactor() const {
    return factor;
}

void ZrHDecimateFilter::setOutputDepth(int depth) {
    checkDepth(depth);
    outputDepth = depth;
}

int ZrHDecimateFilter::getOutputDepth() const {
    return outputDepth;
}

void ZrHDecimateFilter::prepareBilevelRows() {
    const int32_t ow = PParams.Width;
    // One byte per output sample; at depth 8 the row is left empty because decimateBitsRow writes
    // into the output row itself.
    sampleRow.assign(outputDepth == 8 ? 0 : static_cast<size_t>(ow), 0);
}

ZrConsumerInterfacePtr ZrHDecimateFilter::setImageParameters(const ZrImageParams& params) {
    CParams = params;
    PParams = params;
    if (CParams.SamplesPerPixel != 1 || CParams.BitsPerSample != 1)
        throw ZrParamIllegalErr(
            "ZrHDecimateFilter::setImageParameters(): this filter accepts only binary input");
    // Refused with the row's text, before any stage behind hears of the image.
    if (!(CParams.Hints & ZrImageParams::HintWholeRows))
        throw ZrNotImplementedErr(
            "ZrHDecimateFilter::setPixels(): incomplete scanlines are not yet supported");
    // Width and depth come first: rowBytes and prepareBilevelRows both compute from the new
    // values, not from the arriving ones.
    PParams.Width = decimatedLength(CParams.Width, factor);
    PParams.BitsPerSample = outputDepth;
    // The number of rows does not change, so the vertical resolution stays; 600 across at factor 2
    // becomes 300.
    PParams.XResolution = CParams.XResolution / factor;
    PParams.Encoding = ZrImageParams::EncodingGrey;
    PParams.BytesPerRow = zrrows::rowBytes(PParams.BitsPerSample, PParams.SamplesPerPixel, PParams.Width);
    prepareBilevelRows();
    traceMessage("ZrHDecimateFilter::setImageParameters()", getProducerID(), 3, 0);
    PropagateParams(CParams.Hints | ZrImageParams::HintWholeRows);
    // The empty answer keeps this filter in the pixel path, unlike ZrNullFilter, which answers
    // with the consumer behind it.
    return ZrConsumerInterfacePtr();
}

void ZrHDecimateFilter::setPixels(const ZrImageSegmentPtr& segment) {
    ZrImageBufferPtr out = zrrows::newRow(rowPool, PParams.BytesPerRow, 0, 0);
    if (!(CParams.Hints & ZrImageParams::HintWholeRows))
        throw ZrNotImplementedErr(
            "ZrHDecimateFilter::setPixels(): incomplete scanlines are not yet supported");
    const ZrImageBuffer& in = *segment.get();
    const int32_t width = CParams.Width;
    const int32_t ow = PParams.Width;
    // With no output columns decimation is skipped, but the row is still sent on, so the stage
    // behind gets one row per segment.
    if (ow > 0) {
        const uint8_t* src = zrrows::readable(in, zrrows::bytesFor(width, 1));
        const uint32_t* words = reinterpret_cast<const uint32_t*>(src);
        uint8_t* dst = zrrows::writable(out);
        if (outputDepth == 8) {
            decimateBitsRow(words, width, factor, dst, 8);
        } else {
            // Samples are written one per byte and then packed: at depth 4 two share a byte, so
            // 1000 samples fill 500 bytes.
            decimateBitsRow(words, width, factor, sampleRow.data(), outputDepth);
            packDecimatedRow(ow, 1, sampleRow.data(), ow, dst, PParams.BytesPerRow, outputDepth, 0);
        }
    }
    // Set before PropagatePixels, since a buffer is sealed once it is sent.
    out.get()->origin = in.origin;
    PropagatePixels(out);
}

void ZrHDecimateFilter::imageComplete(int32_t producerID) {
    if (!(CParams.Hints & ZrImageParams::HintWholeRows))
        throw ZrNotImplementedErr(
            "ZrHDecimateFilter::imageComplete(): incomplete scanlines are not yet supported");
    traceMessage("ZrHDecimateFilter::imageComplete()", producerID, 3, 3);
    PropagateComplete();
}

void ZrHDecimateFilter::imageAbort(int32_t producerID) {
    traceMessage("ZrHDecimateFilter::imageAbort()", producerID, 3, 3);
    PropagateAbort();
}

ZrHGrayDecimateFilter::ZrHGrayDecimateFilter() : ZrHDecimateFilter(2, 8) {}

ZrHGrayDecimateFilter::ZrHGrayDecimateFilter(int f, int depth) : ZrHDecimateFilter(f, depth) {}

ZrHGrayDecimateFilter::~ZrHGrayDecimateFilter() {}

// Swapping with an empty vector gives the memory back, which clear() need not do. The base class's
// sampleRow is not touched.
void ZrHGrayDecimateFilter::freeRows() {
    std::vector<uint8_t>().swap(unpackedRow);
    std::vector<uint8_t>().swap(decimatedRow);
}

ZrConsumerInterfacePtr ZrHGrayDecimateFilter::setImageParameters(const ZrImageParams& params) {
    CParams = params;
    PParams = params;
    const int32_t bits = CParams.BitsPerSample;
    // unpackSampleRow has no form for deeper samples.
    if (CParams.SamplesPerPixel != 1 || CParams.ColorMapped != 0 ||
        (bits != 1 && bits != 2 && bits != 4 && bits != 8))
        throw ZrParamIllegalErr(
            "ZrHDecimateFilter::setImageParameters(): this filter accepts only grayscale input");
    // Refused with the row's text, before any stage behind hears of the image.
    if (!(CParams.Hints & ZrImageParams::HintWholeRows))
        throw ZrNotImplementedErr(
            bits == 1 ? "ZrHDecimateFilter::setPixels(): incomplete scanlines are not yet supported"
                      : "ZrHGrayDecimateFilter::setPixels(): incomplete scanlines not supported");
    const int f = getDecimationFactor();
    PParams.Width = decimatedLength(CParams.Width, f);
    PParams.XResolution = CParams.XResolution / f;
    PParams.BitsPerSample = getOutputDepth();
    PParams.BytesPerRow = zrrows::rowBytes(PParams.BitsPerSample, PParams.SamplesPerPixel, PParams.Width);
    freeRows();
    // Sized from BytesPerRow, not Width, because unpackSampleRow is given the whole byte count,
    // padding included: 100 bytes of 4-bit samples need 200 entries.
    if (bits != 8) unpackedRow.assign(static_cast<size_t>(CParams.BytesPerRow) * 8 / bits, 0);
    // Rounded up to a multiple of four: 5 samples get (5 + 3) / 4 * 4 = 8 bytes.
    if (PParams.BitsPerSample != 8)
        decimatedRow.assign((static_cast<size_t>(PParams.Width) * PParams.SamplesPerPixel + 3) / 4 * 4, 0);
    // The base setImageParameters is not run for this class, yet the base setPixels needs
    // sampleRow for 1-bit input.
    if (bits == 1) prepareBilevelRows();
    PropagateParams(CParams.Hints | ZrImageParams::HintWholeRows);
    return ZrConsumerInterfacePtr();
}

void ZrHGrayDecimateFilter::setPixels(const ZrImageSegmentPtr& segment) {
    if (CParams.BitsPerSample == 1) {
        // The base method works from the CParams and PParams this class has set and propagates the
        // row itself, hence the return.
        ZrHDecimateFilter::setPixels(segment);
        return;
    }
    ZrImageBufferPtr out = zrrows::newRow(rowPool, PParams.BytesPerRow, 0, 0);
    if (!(CParams.Hints & ZrImageParams::HintWholeRows))
        throw ZrNotImplementedErr("ZrHGrayDecimateFilter::setPixels(): incomplete scanlines not supported");
    const ZrImageBuffer& in = *segment.get();
    const int32_t width = CParams.Width;
    const int32_t ow = PParams.Width;
    if (ow > 0) {
        const uint8_t* src;
        if (CParams.BitsPerSample == 8) {
            src = zrrows::readable(in, width);
        } else {
            const uint8_t* packed = zrrows::readable(in, CParams.BytesPerRow);
            unpackSampleRow(packed, CParams.BitsPerSample, CParams.BytesPerRow, unpackedRow.data());
            src = unpackedRow.data();
        }
        uint8_t* dst = zrrows::writable(out);
        const int depth = getOutputDepth();
        uint8_t* target = depth == 8 ? dst : decimatedRow.data();
        decimateRow8(src, 1, 0, width, 1, getDecimationFactor(), target, 1, 0, depth);
        if (depth != 8) packSampleRow(decimatedRow.data(), ow, dst, depth);
    }
    out.get()->origin = in.origin;
    PropagatePixels(out);
}

void ZrHGrayDecimateFilter::imageComplete(int32_t) {
    // The rows are released before completion goes on; further pixels need a new
    // setImageParameters, which sizes them again.
    freeRows();
    PropagateComplete();
}

void ZrHGrayDecimateFilter::imageAbort(int32_t) {
    freeRows();
    PropagateAbort();
}
