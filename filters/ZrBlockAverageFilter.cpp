#include "filters/ZrBlockAverageFilter.h"

#include <cstring>

#include "filters/ZrFilterRows.h"
#include "zr_base/ZrErr.h"
#include "zr_base/ZrTrace.h"

namespace {

// Set bits of every byte value.
struct BitCounts {
    unsigned char count[256];
    BitCounts() {
        for (int v = 0; v < 256; ++v) {
            int n = 0;
            for (int b = v; b != 0; b >>= 1) n += b & 1;
            count[v] = static_cast<unsigned char>(n);
        }
    }
};

inline unsigned bitCount(unsigned v) {
    static const BitCounts table;
    return table.count[v & 0xFF];
}

// Set bits among the `length` pixels of a 1-bit row starting at `start`.
inline unsigned countRun(const unsigned char* row, int64_t start, int64_t length) {
    unsigned n = 0;
    while (length > 0) {
        const int offset = static_cast<int>(start & 7);
        const int take = static_cast<int>(length < 8 - offset ? length : 8 - offset);
        const unsigned bits = ((unsigned(row[start >> 3]) << offset) & 0xFFu) >> (8 - take);
        n += bitCount(bits);
        start += take;
        length -= take;
    }
    return n;
}

// Grey row sums, the block width known at compile time for the common
// ratios so the inner loop unrolls.
template <int X>
inline void sumGreyRow(const unsigned char* src, uint64_t* sum, int64_t outWidth) {
    for (int64_t c = 0; c < outWidth; ++c, src += X) {
        unsigned s = 0;
        for (int j = 0; j < X; ++j) s += src[j];
        sum[c] += s;
    }
}

inline void sumGreyRow(const unsigned char* src, uint64_t* sum, int64_t outWidth, int x) {
    for (int64_t c = 0; c < outWidth; ++c, src += x) {
        uint64_t s = 0;
        for (int j = 0; j < x; ++j) s += src[j];
        sum[c] += s;
    }
}

// Colour row sums of the first `summed` samples of every pixel.
template <int X, int Stride, int Summed>
inline void sumColourRow(const unsigned char* src, uint64_t* sum, int64_t outWidth) {
    for (int64_t c = 0; c < outWidth; ++c, sum += Summed) {
        unsigned s[Summed];
        for (int k = 0; k < Summed; ++k) s[k] = 0;
        for (int j = 0; j < X; ++j, src += Stride)
            for (int k = 0; k < Summed; ++k) s[k] += src[k];
        for (int k = 0; k < Summed; ++k) sum[k] += s[k];
    }
}

inline void sumColourRow(const unsigned char* src, uint64_t* sum, int64_t outWidth, int x, int stride, int summed) {
    for (int64_t c = 0; c < outWidth; ++c, sum += summed) {
        uint64_t s[4] = {0, 0, 0, 0};
        for (int j = 0; j < x; ++j, src += stride)
            for (int k = 0; k < summed; ++k) s[k] += src[k];
        for (int k = 0; k < summed; ++k) sum[k] += s[k];
    }
}

}  // namespace

ZrBlockAverageFilter::ZrBlockAverageFilter(int x, int y, int bits, int samples)
    : ZrBufferedImageFilter(y < 1 ? 1 : y, y < 1 ? 1 : y),
      xratio(x), yratio(y), samplesToSend(samples), bitsToSend(bits), inputClass(Other) {
    if (x < 1 || y < 1) throw ZrParamRangeErr("ZrBlockAverageFilter: ratios must be at least 1");
}

ZrBlockAverageFilter::ZrBlockAverageFilter(int ratio, int bits, int samples)
    : ZrBlockAverageFilter(ratio, ratio, bits, samples) {}

ZrBlockAverageFilter::~ZrBlockAverageFilter() {}

ZrConsumerInterfacePtr ZrBlockAverageFilter::setImageParameters(const ZrImageParams& p) {
    CParams = p;
    PParams = p;
    PParams.BitsPerSample = bitsToSend;
    PParams.SamplesPerPixel = samplesToSend;

    const int32_t bits = CParams.BitsPerSample, spp = CParams.SamplesPerPixel;
    if (CParams.hasSpecialLayout()) {
        if (bitsToSend != 8 || (samplesToSend != 3 && samplesToSend != 4))
            throw ZrParamErr("ZrBlockAverageFilter - colormapped input should go to color output");
        PParams.ColorMapped = 0;
        PParams.Encoding = 0;
        inputClass = Mapped;
    } else if (spp == 1) {
        if (samplesToSend != 1) throw ZrParamErr("ZrBlockAverageFilter - cannot convert mono input to color output");
        if (bits == 1 && bitsToSend != 1 && bitsToSend != 8)
            throw ZrParamErr("ZrBlockAverageFilter - 1-bit input must go either to 1- or 8-bit output");
        if (bits == 8 && bitsToSend != 8)
            throw ZrParamErr("ZrBlockAverageFilter - 8-bit input must go to 8-bit output");
        inputClass = bits == 1 ? Bilevel : bits == 8 ? Grey : Other;
    } else {
        if (bits != 8) throw ZrParamErr("ZrBlockAverageFilter - only 8-bit samples are accepted for color images");
        if (samplesToSend <= 1) throw ZrParamErr("ZrBlockAverageFilter - cannot convert color input to mono output");
        if (bitsToSend != 8 || (samplesToSend != 3 && samplesToSend != 4))
            throw ZrParamErr("ZrBlockAverageFilter - color input must go to 8-bit color output of 3 or 4 samples");
        inputClass = (spp == 3 || spp == 4) ? Colour : Other;
    }
    palette.reset();
    sums.clear();

    PParams.Width = static_cast<int32_t>(uint32_t(CParams.Width) / uint32_t(xratio));
    PParams.Height = static_cast<int32_t>(uint32_t(CParams.Height) / uint32_t(yratio));
    if (CParams.Width < 0 || CParams.Height < 0)
        throw ZrParamRangeErr("ZrBlockAverageFilter: negative image size");
    PParams.XResolution = CParams.XResolution / xratio;
    PParams.YResolution = CParams.YResolution / yratio;
    PParams.BytesPerRow = zrrows::rowBytes(bitsToSend, samplesToSend, PParams.Width);

    traceMessage("ZrBlockAverageFilter::setImageParameters()", getProducerID(), 3, 3);
    PropagateParams(bufferedHints());
    return ZrConsumerInterfacePtr();
}

void ZrBlockAverageFilter::finishBuffer() {
    traceMessage("ZrBlockAverageFilter::finishBuffer()", getProducerID(), 3, 3);
}

void ZrBlockAverageFilter::averageGrey(uint64_t* sum, int64_t outWidth) {
    const int64_t need = outWidth * xratio;
    for (int r = 0; r < yratio; ++r) {
        const unsigned char* src = zrrows::readable(*segments[size_t(r)].get(), need);
        switch (xratio) {
        case 2: sumGreyRow<2>(src, sum, outWidth); break;
        case 3: sumGreyRow<3>(src, sum, outWidth); break;
        case 4: sumGreyRow<4>(src, sum, outWidth); break;
        default: sumGreyRow(src, sum, outWidth, xratio); break;
        }
    }
}

void ZrBlockAverageFilter::averageColour(uint64_t* sum, int64_t outWidth, int summed) {
    const int stride = CParams.SamplesPerPixel;
    const int64_t need = outWidth * xratio * stride;
    for (int r = 0; r < yratio; ++r) {
        const unsigned char* src = zrrows::readable(*segments[size_t(r)].get(), need);
        if (xratio == 4 && stride == 3 && summed == 3)
            sumColourRow<4, 3, 3>(src, sum, outWidth);
        else if (xratio == 4 && stride == 4 && summed == 4)
            sumColourRow<4, 4, 4>(src, sum, outWidth);
        else if (xratio == 2 && stride == 3 && summed == 3)
            sumColourRow<2, 3, 3>(src, sum, outWidth);
        else
            sumColourRow(src, sum, outWidth, xratio, stride, summed);
    }
}

void ZrBlockAverageFilter::averageMapped(uint64_t* sum, int64_t outWidth) {
    const int32_t bits = CParams.BitsPerSample;
    const int64_t need = zrrows::bytesFor(outWidth * xratio, bits);
    for (int r = 0; r < yratio; ++r) {
        const ZrImageSegmentPtr& segment = segments[size_t(r)];
        palette.prepare(segment, CParams);
        const unsigned char* src = zrrows::readable(*segment.get(), need);
        int64_t i = 0;
        for (int64_t c = 0; c < outWidth; ++c) {
            uint64_t* s = sum + c * 3;
            for (int j = 0; j < xratio; ++j, ++i) {
                const unsigned char* rgb = palette.color(bits == 8 ? src[i] : zrrows::sampleAt(src, i, bits));
                s[0] += rgb[0];
                s[1] += rgb[1];
                s[2] += rgb[2];
            }
        }
    }
}

void ZrBlockAverageFilter::countBilevel(uint64_t* sum, int64_t outWidth) {
    const int64_t need = zrrows::bytesFor(outWidth * xratio, 1);
    for (int r = 0; r < yratio; ++r) {
        const unsigned char* src = zrrows::readable(*segments[size_t(r)].get(), need);
        for (int64_t c = 0; c < outWidth; ++c) sum[c] += countRun(src, c * xratio, xratio);
    }
}

void ZrBlockAverageFilter::processBuffer() {
    const ZrImageBuffer& first = *segments.front().get();
    if (xratio == 1 && yratio == 1 && inputClass != Mapped && CParams.BitsPerSample == bitsToSend &&
        CParams.SamplesPerPixel == samplesToSend) {
        ZrImageBufferPtr copy(new ZrImageBuffer(first));
        PropagatePixels(copy);
        return;
    }
    if (inputClass == Other) throw ZrErr("ZrBlockAverageFilter::processBuffer() - input pixel format not accepted");

    const int64_t outWidth = PParams.Width;
    // Colour keeps a fourth sum when K (or alpha) of 4-sample input goes
    // to 4-sample output; expanded palettes have no fourth sample.
    const int summed = inputClass == Colour && CParams.SamplesPerPixel == 4 && samplesToSend == 4 ? 4
                       : (inputClass == Colour || inputClass == Mapped) ? 3
                                                                         : 1;
    sums.assign(size_t(outWidth * summed), 0);
    uint64_t* sum = sums.data();
    switch (inputClass) {
    case Grey: averageGrey(sum, outWidth); break;
    case Colour: averageColour(sum, outWidth, summed); break;
    case Mapped: averageMapped(sum, outWidth); break;
    default: countBilevel(sum, outWidth); break;
    }

    ZrImageBufferPtr out = zrrows::newRow(rowPool, PParams.BytesPerRow, 0, first.origin.y / yratio);
    unsigned char* dst = zrrows::writable(out);
    const uint64_t area = uint64_t(xratio) * uint64_t(yratio);
    if (inputClass == Bilevel) {
        if (bitsToSend == 8) {
            for (int64_t c = 0; c < outWidth; ++c) dst[c] = static_cast<unsigned char>(sum[c] * 255 / area);
        } else {
            const uint64_t half = area / 2;
            for (int64_t c = 0; c < outWidth; ++c)
                if (sum[c] >= half) dst[c >> 3] |= static_cast<unsigned char>(0x80u >> (c & 7));
        }
    } else if (summed == 1) {
        for (int64_t c = 0; c < outWidth; ++c) dst[c] = static_cast<unsigned char>(sum[c] / area);
    } else {
        const int s = samplesToSend;
        for (int64_t c = 0; c < outWidth; ++c)
            for (int k = 0; k < summed; ++k) dst[c * s + k] = static_cast<unsigned char>(sum[c * summed + k] / area);
    }
    PropagatePixels(out);
}
