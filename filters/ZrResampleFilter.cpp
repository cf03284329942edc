/*
 * Maps output pixels and rows back to input ones with integer error sums, so no position is
 * computed in floating point once the output size is fixed. setImageParameters settles the scales
 * and sizes and builds the column tables, which hold for every row of the image. setPixels then
 * picks the resampleRow method for the bit depth and lets a running balance decide how often the
 * scaled row is sent. Rows are counted, not placed by their origin, so the parameters must come
 * first and the rows must arrive whole and in order.
 */
#include "filters/ZrResampleFilter.h"

#include <algorithm>

#include <cfloat>
#include <cmath>
#include <cstring>

#include "filters/ZrFilterRows.h"
#include "image/ZrDecodeLimits.h"
#include "image/ZrPacking.h"
#include "zr_base/ZrErr.h"
#include "zr_base/ZrTrace.h"

// Output sizes depend on the 64-bit significand of the x87 unit; thumbnail
// sizes in replies must not change with the platform.
static_assert(LDBL_MANT_DIG == 64, "extended precision with a 64-bit significand is required");

// The scales are stored unchecked; setImageParameters judges them once an image is announced.
ZrResampleImageFilter::ZrResampleImageFilter(double xs, double ys)
    : xScale(xs), yScale(ys), outputWidth(0), outputHeight(0), rowBalance(0), nextOutputRow(0) {}

ZrResampleImageFilter::~ZrResampleImageFilter() {}

int64_t ZrResampleImageFilter::scaledLength(double n, double scale) {
    const long double product = (long double)n * (long double)scale;
    // The bounds lie just inside the int64_t range (about 9.22e18), so the cast below is always
    // defined.
    if (!std::isfinite(product) || product >= 9.0e18L || product <= -9.0e18L) return -1;
    return static_cast<int64_t>(product);
}

ZrConsumerInterfacePtr ZrResampleImageFilter::setImageParameters(const ZrImageParams& params) {
    CParams = params;
    PParams = params;
    const int32_t wholeRows = ZrImageParams::HintRowsInOrder | ZrImageParams::HintWholeRows;
    if ((CParams.Hints & wholeRows) != wholeRows) throw ZrParamErr("ZrResampleImageFilter: bad image hints");
    const int32_t bits = CParams.BitsPerSample;
    if (bits != 1 && bits != 4 && bits != 8) throw ZrParamErr("ZrResampleImageFilter: unsupported bit-depth");
    // A zero, negative or NaN scale counts as not given and takes the value of the other axis: 0.5
    // and 0 scale both axes by 0.5. The test is written as !(x > 0) because a NaN would slip
    // through x <= 0.
    if (xScale > 0 && !(yScale > 0))
        yScale = xScale;
    else if (yScale > 0 && !(xScale > 0))
        xScale = yScale;
    else if (!(xScale > 0) && !(yScale > 0))
        throw ZrParamIllegalErr(
            "ZrResampleImageFilter::setImageParameters(): Unable to determine scaling characteristics");
    // Both sizes stay 64-bit until the range check has passed; a -1 from scaledLength is refused
    // there and never reaches the narrowing casts.
    const int64_t w = scaledLength(CParams.Width, xScale);
    const int64_t h = scaledLength(CParams.Height, yScale);
    // The engine's bound on a prescaled image, and the column table below
    // (one entry per output pixel of a row) within the memory budget too.
    if (!ZrDecodeLimits::fitsIntermediate(w, h, int64_t(bits) * CParams.SamplesPerPixel) ||
        w > ZrDecodeLimits::requestMemoryBudget / int64_t(sizeof(int32_t)))
        throw ZrParamRangeErr("ZrResampleImageFilter::setImageParameters(): output size out of range");
    PParams.Width = static_cast<int32_t>(w);
    PParams.Height = static_cast<int32_t>(h);
    PParams.XResolution = static_cast<double>(scaledLength(CParams.XResolution, xScale));
    PParams.YResolution = static_cast<double>(scaledLength(CParams.YResolution, yScale));
    PParams.BytesPerRow = zrrows::rowBytes(PParams.BitsPerSample, PParams.SamplesPerPixel, PParams.Width);
    outputWidth = PParams.Width;
    outputHeight = PParams.Height;
    // Both row counters restart here, so a further image does not inherit the position of the last
    // one.
    rowBalance = 0;
    nextOutputRow = 0;

    // Output pixel j takes input pixel floor(j * W / W'): an error sum that
    // grows by W per output pixel moves the source on once per W'.
    const int64_t inWidth = CParams.Width > 0 ? CParams.Width : 0;
    // The range check has already refused a w of 0, so the divisions are defined. For 5 input and
    // 3 output pixels, step is 1 and rest is 2: the error runs 0, 2, then 4, which wraps to 1 and
    // adds the extra pixel, giving source pixels 0, 1 and 3.
    const int64_t step = inWidth / w, rest = inWidth % w;
    sourcePixel.resize(static_cast<size_t>(w));
    int64_t p = 0, err = 0;
    for (int64_t j = 0; j < w; ++j) {
        sourcePixel[static_cast<size_t>(j)] = static_cast<int32_t>(p);
        p += step;
        err += rest;
        if (err >= w) {
            err -= w;
            ++p;
        }
    }
    // For 1-bit rows: an output byte whose eight pixels come from eight
    // consecutive source pixels is one shifted byte pair, not eight bit picks.
    byteRun.assign(static_cast<size_t>((w + 7) / 8), -1);
    // Only full output bytes are examined; a partial last byte keeps -1 and is built bit by bit,
    // so the table never claims pixels beyond the row.
    for (int64_t b = 0; b * 8 + 8 <= w; ++b) {
        const int32_t first = sourcePixel[static_cast<size_t>(b * 8)];
        bool run = true;
        for (int k = 1; k < 8 && run; ++k) run = sourcePixel[static_cast<size_t>(b * 8 + k)] == first + k;
        if (run) byteRun[static_cast<size_t>(b)] = first;
    }

    traceMessage("ZrResampleImageFilter::setImageParameters()", getProducerID(), 3, 3);
    PropagateParams(CParams.Hints);
    return ZrConsumerInterfacePtr();
}

ZrImageBufferPtr ZrResampleImageFilter::resampleRow1(const ZrImageSegmentPtr& segment) const {
    ZrImageBufferPtr out = zrrows::newRow(rowPool, PParams.BytesPerRow, 0, 0);
    if (CParams.Width <= 0) return out;
    const uint8_t* src = zrrows::readable(*segment.get(), zrrows::bytesFor(CParams.Width, 1));
    zrrows::readable(*out.get(), zrrows::bytesFor(outputWidth, 1));
    uint8_t* dst = zrrows::writable(out);
    const int32_t* from = sourcePixel.data();
    const int32_t* runs = byteRun.data();
    const int32_t outBytes = (outputWidth + 7) / 8;
    for (int32_t b = 0; b < outBytes; ++b) {
        const int32_t p = runs[b];
        if (p >= 0) {
            // Pixels p..p+7 lie inside the source row, so a second byte is
            // read only when the run straddles one.
            const int32_t q = p >> 3, r = p & 7;
            // For p = 13, q is 1 and r is 5: the shift lines up the last three bits of src[1] with
            // the first five of src[2], which are pixels 13 to 20. The cast drops the bits pushed
            // out above.
            const unsigned pair = (static_cast<unsigned>(src[q]) << 8) | (r ? src[q + 1] : 0u);
            dst[b] = static_cast<uint8_t>((pair << r) >> 8);
            continue;
        }
        // The last byte stops at the output width, so its padding bits stay zero.
        const int32_t end = std::min(outputWidth, (b + 1) * 8);
        for (int32_t j = b * 8; j < end; ++j) {
            const int32_t s = from[j];
            if (sampleAt<1>(src, s)) dst[b] |= static_cast<uint8_t>(0x80u >> (j & 7));
        }
    }
    return out;
}

ZrImageBufferPtr ZrResampleImageFilter::resampleRow4(const ZrImageSegmentPtr& segment) const {
    ZrImageBufferPtr out = zrrows::newRow(rowPool, PParams.BytesPerRow, 0, 0);
    if (CParams.Width <= 0) return out;
    const uint8_t* src = zrrows::readable(*segment.get(), zrrows::bytesFor(CParams.Width, 4));
    zrrows::readable(*out.get(), zrrows::bytesFor(outputWidth, 4));
    uint8_t* dst = zrrows::writable(out);
    const int32_t* from = sourcePixel.data();
    for (int32_t j = 0; j < outputWidth; ++j) {
        const int32_t p = from[j];
        // The even pixel of a pair sits in the high half of its byte. Output pixel 3 taken from
        // source pixel 6 moves the high half of src[3] into the low half of dst[1]; the OR relies
        // on the new row starting out zero.
        const unsigned v = (p & 1) ? (src[p >> 1] & 0x0Fu) : (src[p >> 1] >> 4);
        dst[j >> 1] |= static_cast<uint8_t>((j & 1) ? v : v << 4);
    }
    return out;
}

ZrImageBufferPtr ZrResampleImageFilter::resampleRow8(const ZrImageSegmentPtr& segment) const {
    ZrImageBufferPtr out = zrrows::newRow(rowPool, PParams.BytesPerRow, 0, 0);
    const int s = CParams.SamplesPerPixel;
    // A sample count outside 1 to 4 yields a row of zeros instead of a copy.
    if (CParams.Width <= 0 || s < 1 || s > 4) return out;
    const uint8_t* src = zrrows::readable(*segment.get(), static_cast<int64_t>(CParams.Width) * s);
    zrrows::readable(*out.get(), static_cast<int64_t>(outputWidth) * s);
    uint8_t* dst = zrrows::writable(out);
    const int32_t* from = sourcePixel.data();
    for (int32_t j = 0; j < outputWidth; ++j)
        memcpy(dst + static_cast<size_t>(j) * s, src + static_cast<size_t>(from[j]) * s,
               static_cast<size_t>(s));
    return out;
}

// On entry rowBalance is output rows sent times the input height, less input rows received times
// the output height. Once it reaches the output height, the next output row belongs to a later
// input row, and this one is dropped before any scaling work. Going from 5 rows to 3 sends input
// rows 0, 1 and 3; going from 2 to 5 sends row 0 three times and row 1 twice.
void ZrResampleImageFilter::setPixels(const ZrImageSegmentPtr& segment) {
    const int32_t inHeight = CParams.Height;
    if (rowBalance >= outputHeight) {
        rowBalance -= outputHeight;
        return;
    }
    // A producer that sends more rows than it announced gets no rows beyond
    // the stated height sent on.
    if (nextOutputRow >= outputHeight) return;
    ZrImageBufferPtr row;
    switch (CParams.BitsPerSample) {
        case 1: row = resampleRow1(segment); break;
        case 4: row = resampleRow4(segment); break;
        default: row = resampleRow8(segment); break;
    }
    for (;;) {
        // The origin is set on each pass because a repeat is copied with the row number of the one
        // before it.
        row.get()->origin = ZrPoint(0, nextOutputRow);
        ++nextOutputRow;
        ZrImageBufferPtr sent = row;
        PropagatePixels(sent);
        rowBalance += inHeight;
        // The second test caps the output at the stated height even if the balance would still
        // allow a repeat.
        if (rowBalance >= outputHeight || nextOutputRow >= outputHeight) break;
        // A sent segment must not change: repeats are copies.
        row = ZrImageBufferPtr(new ZrImageBuffer(*sent.get()));
    }
    rowBalance -= outputHeight;
}

// Nothing has to be flushed, since each output row leaves within the setPixels call that produced
// it.
void ZrResampleImageFilter::imageComplete(int32_t producerID) {
    traceMessage("ZrResampleImageFilter::imageComplete()", producerID, 3, 3);
    PropagateComplete();
}

void ZrResampleImageFilter::imageAbort(int32_t producerID) {
    traceMessage("ZrResampleImageFilter::imageAbort()", producerID, 3, 3);
    PropagateAbort();
}
