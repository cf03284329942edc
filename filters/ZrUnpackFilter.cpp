#include "filters/ZrUnpackFilter.h"

#include <algorithm>
#include <cstring>

#include "filters/ZrFilterRows.h"
#include "image/ZrPacking.h"
#include "zr_base/ZrErr.h"
#include "zr_base/ZrTrace.h"

namespace {

void checkDepth(int32_t bits, int32_t samples, const char* message) {
    if (bits < 1 || bits > 8 || samples < 1) throw ZrParamRangeErr(message);
}

// Samples in a segment: a whole row holds Width pixels, a run as many as its
// bytes hold.
int64_t segmentSamples(const ZrImageParams& in, int32_t size) {
    const int64_t spp = in.SamplesPerPixel;
    const int64_t pixels = size == in.BytesPerRow ? in.Width : (int64_t(size) * 8) / (in.BitsPerSample * spp);
    return pixels * spp;
}

int32_t outputSize(const ZrImageParams& in, const ZrImageParams& out, int32_t size, int64_t samples) {
    if (size == in.BytesPerRow) return out.BytesPerRow;
    const int64_t bytes = (samples * out.BitsPerSample + 7) / 8;
    if (bytes > INT32_MAX) throw ZrParamRangeErr("ZrByteBufferRef::operator[]: index out of range error");
    return static_cast<int32_t>(bytes);
}

// One segment as both filters measure it: its size, its samples, and the
// new zero-filled output row sized for those samples at the stated depth.
struct Repacking {
    int32_t inSize;
    int64_t samples;
    int32_t outSize;
    ZrImageBufferPtr out;
};

Repacking startRepacking(const ZrImageBuffer& in, const ZrImageParams& cparams, const ZrImageParams& pparams,
                         ZrRowPool& rowPool) {
    Repacking r;
    r.inSize = zrrows::sizeOf(in);
    r.samples = segmentSamples(cparams, r.inSize);
    r.outSize = outputSize(cparams, pparams, r.inSize, r.samples);
    r.out = zrrows::newRow(rowPool, r.outSize, in.origin.x, in.origin.y);
    return r;
}

void copyBytes(const ZrImageBuffer& in, ZrImageBufferPtr& out) {
    const int32_t n = std::min(zrrows::sizeOf(in), zrrows::sizeOf(*out.get()));
    if (n > 0) std::memcpy(zrrows::writable(out), zrrows::readable(in, n), size_t(n));
}

}  // namespace

ZrUnpackSamplesFilter::ZrUnpackSamplesFilter() {}

ZrUnpackSamplesFilter::~ZrUnpackSamplesFilter() {}

ZrConsumerInterfacePtr ZrUnpackSamplesFilter::setImageParameters(const ZrImageParams& p) {
    CParams = p;
    PParams = p;
    checkDepth(CParams.BitsPerSample, CParams.SamplesPerPixel,
               "ZrUnpackSamplesFilter::setImageParameters(): bits per sample must be 1 to 8");
    PParams.BitsPerSample = 8;
    PParams.BytesPerRow = zrrows::rowBytes(8, PParams.SamplesPerPixel, PParams.Width);
    traceMessage("ZrUnpackSamplesFilter::setImageParameters()", getProducerID(), 3, 3);
    PropagateParams(CParams.Hints);
    return ZrConsumerInterfacePtr();
}

void ZrUnpackSamplesFilter::setPixels(const ZrImageSegmentPtr& segment) {
    const ZrImageBuffer& in = *segment.get();
    Repacking r = startRepacking(in, CParams, PParams, rowPool);

    const int32_t b = CParams.BitsPerSample;
    if (b == 8) {
        copyBytes(in, r.out);
    } else if (b == 1 || b == 2 || b == 4) {
        const int k = 8 / b;
        const int64_t m = (r.samples + k - 1) / k;
        const unsigned char* src = zrrows::readable(in, m);
        unsigned char* dst = zrrows::writable(r.out);
        // Whole input bytes while they fit; the last one stops at the end
        // of the output (a 1-bit row padded in the middle of a byte).
        const int64_t whole = std::min<int64_t>(m, r.outSize / k);
        unpackFieldRow(src, b, whole, dst);
        if (whole < m) {
            const int64_t rest = std::min<int64_t>(k, r.outSize - whole * k);
            unsigned char fields[8];
            unpackFieldRow(src + whole, b, 1, fields);
            if (rest > 0) std::memcpy(dst + whole * k, fields, size_t(rest));
        }
    }
    // Depths 3, 5, 6 and 7 leave the row zero.
    PropagatePixels(r.out);
}

void ZrUnpackSamplesFilter::imageComplete(int32_t producerID) {
    checkRejectProducer(producerID);
    traceMessage("ZrUnpackSamplesFilter::imageComplete()", producerID, 3, 3);
    PropagateComplete();
}

void ZrUnpackSamplesFilter::imageAbort(int32_t producerID) {
    checkRejectProducer(producerID);
    traceMessage("ZrUnpackSamplesFilter::imageAbort()", producerID, 3, 3);
    PropagateAbort();
}

ZrPackSamplesFilter::ZrPackSamplesFilter(int bitsPerSample) : targetBits(bitsPerSample) {
    if (bitsPerSample < 1 || bitsPerSample > 8)
        throw ZrParamRangeErr("ZrPackSamplesFilter: target bits per sample must be 1 to 8");
}

ZrPackSamplesFilter::~ZrPackSamplesFilter() {}

ZrConsumerInterfacePtr ZrPackSamplesFilter::setImageParameters(const ZrImageParams& p) {
    CParams = p;
    PParams = p;
    checkDepth(CParams.BitsPerSample, CParams.SamplesPerPixel,
               "ZrPackSamplesFilter::setImageParameters(): bits per sample must be 1 to 8");
    // Only 8-bit input is packed; other rows pass unchanged, so state their
    // own depth.
    PParams.BitsPerSample = CParams.BitsPerSample == 8 ? targetBits : CParams.BitsPerSample;
    PParams.BytesPerRow = zrrows::rowBytes(PParams.BitsPerSample, PParams.SamplesPerPixel, PParams.Width);
    traceMessage("ZrPackSamplesFilter::setImageParameters()", getProducerID(), 3, 3);
    PropagateParams(CParams.Hints);
    return ZrConsumerInterfacePtr();
}

void ZrPackSamplesFilter::setPixels(const ZrImageSegmentPtr& segment) {
    const ZrImageBuffer& in = *segment.get();
    Repacking r = startRepacking(in, CParams, PParams, rowPool);

    const int d = PParams.BitsPerSample;
    if (CParams.BitsPerSample != 8 || d == 8) {
        copyBytes(in, r.out);
    } else if (d == 1 || d == 2 || d == 4) {
        const int k = 8 / d;
        const unsigned mask = (1u << d) - 1;
        const int64_t m = (r.samples + k - 1) / k;
        unsigned char* dst = zrrows::writable(r.out);
        const unsigned char* src = zrrows::sizeOf(in) > 0 ? zrrows::readable(in, 1) : nullptr;
        // Output bytes whose k samples all lie in the segment run raw.
        const int64_t whole = std::min<int64_t>(m, r.inSize / k);
        packSampleRun(src, 1, whole * k, dst, d);
        // A last byte past the segment: a padded 1-bit row ends after four
        // samples; anything else reads past the run and fails.
        zrrows::ByteView view(in);
        for (int64_t i = whole; i < m; ++i) {
            const int64_t base = i * k;
            const int take = (d == 1 && base + 4 >= r.inSize) ? 4 : k;
            unsigned v = 0;
            for (int j = 0; j < take; ++j) v = (v << d) | (view[int32_t(base + j)] & mask);
            v <<= d * (k - take);
            dst[i] = static_cast<unsigned char>(v);
        }
    }
    // Targets 3, 5, 6 and 7 leave the row zero.
    PropagatePixels(r.out);
}

void ZrPackSamplesFilter::imageComplete(int32_t producerID) {
    checkRejectProducer(producerID);
    traceMessage("ZrPackSamplesFilter::imageComplete()", producerID, 3, 3);
    PropagateComplete();
}

void ZrPackSamplesFilter::imageAbort(int32_t producerID) {
    checkRejectProducer(producerID);
    traceMessage("ZrPackSamplesFilter::imageAbort()", producerID, 3, 3);
    PropagateAbort();
}
