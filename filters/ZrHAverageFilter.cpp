/*
 * Averages runs of neighbouring pixels within each row, working from two parameter sets: CParams
 * describes the rows that arrive and PParams the rows sent on. setImageParameters must run first,
 * because it settles both sets and the colorMapped flag, and setPixels chooses one of three
 * averaging loops from them. Each loop checks the row's length once, then reads raw bytes and
 * writes into a fresh row that is passed on at its end. The grey loop also rescales between
 * depths.
 */
#include "filters/ZrHAverageFilter.h"

#include "filters/ZrFilterRows.h"
#include "image/ZrPacking.h"
#include "zr_base/ZrErr.h"

namespace {

// Accepts 2 although setImageParameters refuses it afterwards, so that 2-bit grey gets
// ZrNotImplementedErr and not the ZrParamErr meant for other depths.
bool greyDepth(int32_t d) {
    return d == 1 || d == 2 || d == 4 || d == 8;
}

}  // namespace

ZrHAverageFilter::ZrHAverageFilter(int r, int depth) : ratio(r), outputDepth(depth), colorMapped(false) {
    // Later code divides by ratio, so zero must not get past here.
    if (r < 1) throw ZrParamRangeErr("ZrHAverageFilter: ratio must be at least 1");
}

ZrHAverageFilter::~ZrHAverageFilter() {}

ZrConsumerInterfacePtr ZrHAverageFilter::setImageParameters(const ZrImageParams& p) {
    CParams = p;
    // Starts as a copy, so whatever is not overwritten below reaches the next stage unchanged;
    // 8-bit colour keeps its depth this way, and outputDepth has no effect on it.
    PParams = p;
    colorMapped = CParams.hasSpecialLayout();
    palette.reset();
    if (colorMapped) {
        ZrImageUtilities::CheckResolvable(CParams);
        ZrPaletteLookup::stateExpanded(PParams, outputDepth);
    } else if (CParams.SamplesPerPixel == 1) {
        if (!greyDepth(CParams.BitsPerSample) || !greyDepth(outputDepth))
            throw ZrParamErr("ZrHAverageFilter: grey samples must be of 1, 2, 4 or 8 bits");
        // Refused with the texts of the row code, before any stage behind
        // hears of the image.
        if (CParams.BitsPerSample == 2)
            throw ZrNotImplementedErr(
                "ZrHAverageFilter::setPixels(): two-bit input images are not fully supported");
        if (outputDepth == 2)
            throw ZrNotImplementedErr(
                "ZrHAverageFilter::setPixels(): two-bit output images are not fully supported");
        PParams.BitsPerSample = outputDepth;
    } else if (CParams.BitsPerSample != 8 || (CParams.SamplesPerPixel != 3 && CParams.SamplesPerPixel != 4)) {
        throw ZrParamErr("ZrHAverageFilter: color images need 3 or 4 samples of 8 bits");
    }
    // Rounds down: a width of 10 at ratio 3 gives 3 output pixels, and the tenth input pixel is
    // dropped.
    PParams.Width = CParams.Width / ratio;
    PParams.XResolution = CParams.XResolution / ratio;
    // Has to follow the branches and the width above, since it depends on the depth, sample count
    // and width they settle.
    PParams.BytesPerRow = zrrows::rowBytes(PParams.BitsPerSample, PParams.SamplesPerPixel, PParams.Width);
    PropagateParams(CParams.Hints);
    return ZrConsumerInterfacePtr();
}

void ZrHAverageFilter::setPixels(const ZrImageSegmentPtr& segment) {
    const ZrImageBuffer& in = *segment.get();
    const int64_t outWidth = PParams.Width;
    const int64_t used = outWidth * ratio;  // input pixels read
    ZrImageBufferPtr out = zrrows::newRow(rowPool, PParams.BytesPerRow, in.origin.x, in.origin.y);
    unsigned char* dst = zrrows::writable(out);

    if (colorMapped) {
        palette.prepare(segment, CParams);
        const int32_t bits = CParams.BitsPerSample;
        const int s = PParams.SamplesPerPixel;
        const unsigned char* src = zrrows::readable(in, zrrows::bytesFor(used, bits));
        for (int64_t c = 0; c < outWidth; ++c) {
            // Sums are kept per channel and start afresh for each output pixel; the division below
            // truncates, so 10 and 13 average to 11.
            uint64_t sum[4] = {0, 0, 0, 0};
            for (int64_t i = c * ratio, e = i + ratio; i < e; ++i) {
                const unsigned char* rgb = palette.color(zrrows::sampleAt(src, i, bits));
                for (int k = 0; k < s; ++k) sum[k] += rgb[k];
            }
            for (int k = 0; k < s; ++k) dst[c * s + k] = static_cast<unsigned char>(sum[k] / ratio);
        }
    } else if (CParams.SamplesPerPixel > 1) {
        const int s = CParams.SamplesPerPixel;
        const unsigned char* src = zrrows::readable(in, used * s);
        for (int64_t c = 0; c < outWidth; ++c) {
            uint64_t sum[4] = {0, 0, 0, 0};
            const unsigned char* px = src + c * ratio * s;
            for (int64_t i = 0; i < ratio; ++i, px += s)
                for (int k = 0; k < s; ++k) sum[k] += px[k];
            for (int k = 0; k < s; ++k) dst[c * s + k] = static_cast<unsigned char>(sum[k] / ratio);
        }
    } else if (outWidth > 0) {
        // Two-bit depths were refused at set-up.
        const int din = CParams.BitsPerSample, dout = PParams.BitsPerSample;
        const unsigned char* src = zrrows::readable(in, zrrows::bytesFor(used, din));
        const uint64_t maxIn = (1u << din) - 1, maxOut = (1u << dout) - 1;
        // The largest sum a run can reach, so v never exceeds maxOut. With 4-bit input, 8-bit
        // output and ratio 2, samples 15 and 4 give 19 * 255 / 30 = 161. At one output bit, v is 1
        // only when every sample of the run is at its maximum.
        const uint64_t divisor = maxIn * uint64_t(ratio);
        for (int64_t c = 0; c < outWidth; ++c) {
            uint64_t sum = 0;
            if (din == 8) {
                const unsigned char* px = src + c * ratio;
                for (int64_t i = 0; i < ratio; ++i) sum += px[i];
            } else {
                for (int64_t i = c * ratio, e = i + ratio; i < e; ++i) sum += zrrows::sampleAt(src, i, din);
            }
            const uint64_t v = sum * maxOut / divisor;
            if (dout == 8) {
                dst[c] = static_cast<unsigned char>(v);
            } else if (dout == 4) {
                // Two pixels share a byte, the even one in the high half; OR-ing them in relies on
                // newRow having zeroed the row.
                dst[c >> 1] |= static_cast<unsigned char>(v << ((c & 1) ? 0 : 4));
            } else if (v != 0) {
                dst[c >> 3] |= static_cast<unsigned char>(0x80u >> (c & 7));
            }
        }
    }
    PropagatePixels(out);
}

void ZrHAverageFilter::imageComplete(int32_t producerID) {
    checkRejectProducer(producerID);
    PropagateComplete();
}

void ZrHAverageFilter::imageAbort(int32_t producerID) {
    checkRejectProducer(producerID);
    PropagateAbort();
}
