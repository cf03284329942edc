#include "filters/ZrBlockAverageFilter.h"

#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "filters/ZrFilterRows.h"
#include "image/ZrPacking.h"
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
    // Goes byte by byte, the leftmost pixel in the top bit. With start 5 and length 6, the first
    // turn has offset 5 and takes the 3 low bits of byte 0; the second has offset 0 and takes the
    // 3 top bits of byte 1.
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
        // Adds to what earlier rows left in sum, so the caller must zero it before the first row
        // of a group.
        unsigned s = 0;
        for (int j = 0; j < X; ++j) s += src[j];
        sum[c] += s;
    }
}

// x has no upper limit here, so the block's sum along the row is kept in 64 bits.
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
    // src steps by Stride and sum by Summed, so samples of a pixel beyond the first Summed are
    // passed over, not added.
    for (int64_t c = 0; c < outWidth; ++c, sum += Summed) {
        unsigned s[Summed];
        for (int k = 0; k < Summed; ++k) s[k] = 0;
        for (int j = 0; j < X; ++j, src += Stride)
            for (int k = 0; k < Summed; ++k) s[k] += src[k];
        for (int k = 0; k < Summed; ++k) sum[k] += s[k];
    }
}

inline void sumColourRow(const unsigned char* src, uint64_t* sum, int64_t outWidth, int x, int stride,
                         int summed) {
    for (int64_t c = 0; c < outWidth; ++c, sum += summed) {
        uint64_t s[4] = {0, 0, 0, 0};
        for (int j = 0; j < x; ++j, src += stride)
            for (int k = 0; k < summed; ++k) s[k] += src[k];
        for (int k = 0; k < summed; ++k) sum[k] += s[k];
    }
}

// Column sums of a group of rows over their first `bytes` bytes, in 16-bit
// lanes: the caller keeps the row count at most 65535 / 255. Sixteen
// columns at a time stay in registers across all the rows, so each input
// byte is read once and each sum written once.
void sumColumns(const unsigned char* const* rows, int rowCount, int64_t bytes, uint16_t* columnSum) {
    // j carries over from the vector loop to the plain one, which takes the last columns, or the
    // whole row without SSE2. 257 rows of 255 give 65535, the largest sum a lane holds.
    int64_t j = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; j + 16 <= bytes; j += 16) {
        __m128i low = zero, high = zero;
        for (int r = 0; r < rowCount; ++r) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[r] + j));
            // Interleaving with zero widens the bytes to 16-bit lanes: columns j to j + 7 go to
            // low, the next eight to high.
            low = _mm_add_epi16(low, _mm_unpacklo_epi8(v, zero));
            high = _mm_add_epi16(high, _mm_unpackhi_epi8(v, zero));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(columnSum + j), low);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(columnSum + j + 8), high);
    }
#endif
    for (; j < bytes; ++j) {
        unsigned s = 0;
        for (int r = 0; r < rowCount; ++r) s += rows[r][j];
        columnSum[j] = static_cast<uint16_t>(s);
    }
}

// Block sums along a row of column sums, divided by the block area: the
// first Summed of every Stride samples of each pixel, X pixels a block,
// written OutStride bytes apart. Block sums fit 32 bits: the area is at
// most the divisor's fast limit. The sums are written out as folds so they
// unroll whatever the optimiser's own choice.
template <int Stride, size_t... J>
inline uint32_t blockSum(const uint16_t* column, std::index_sequence<J...>) {
    return (0u + ... + uint32_t(column[J * Stride]));
}

// K selects the sample within a pixel: with X = 2, Stride = 3 and K = 1 the sum is column[1] +
// column[4]. For an area of 4 the multiplier is 2^53 + 1, and a block sum of 1019 gives 254, the
// fraction .75 being cut off.
template <int X, int Stride, size_t... K>
inline void blockQuotients(const uint16_t* column, unsigned char* dst, uint64_t multiplier,
                           std::index_sequence<K...>) {
    ((dst[K] = static_cast<unsigned char>(
          (blockSum<Stride>(column + K, std::make_index_sequence<X>{}) * multiplier) >>
          ZrExactDivisor::shift)),
     ...);
}

template <int X, int Stride, int Summed, int OutStride>
void divideBlocks(const uint16_t* column, unsigned char* dst, int64_t outWidth, const ZrExactDivisor& area) {
    // Uses the multiplier without asking fast(): beyond the limit it is 0 and would make each
    // quotient 0, so the caller has to check first, as averageInLanes does.
    const uint64_t multiplier = area.multiplier;
    for (int64_t c = 0; c < outWidth; ++c, column += X * Stride, dst += OutStride)
        blockQuotients<X, Stride>(column, dst, multiplier, std::make_index_sequence<Summed>{});
}

void divideBlocks(const uint16_t* column, unsigned char* dst, int64_t outWidth, int x, int stride, int summed,
                  int outStride, const ZrExactDivisor& area) {
    for (int64_t c = 0; c < outWidth; ++c, column += int64_t(x) * stride, dst += outStride)
        for (int k = 0; k < summed; ++k) {
            // At the largest area averageInLanes lets through, 11886521, the sum reaches
            // 3031062855, still within 32 bits.
            uint32_t s = 0;
            for (int j = 0; j < x; ++j) s += column[j * stride + k];
            dst[k] = static_cast<unsigned char>(area.divide(s));
        }
}

// At 1:1 an input already in the output's format is passed on row by row,
// whatever its class.
bool copiesRows(int x, int y, const ZrImageParams& in, int bits, int samples) {
    return x == 1 && y == 1 && !in.hasSpecialLayout() && in.BitsPerSample == bits &&
           in.SamplesPerPixel == samples;
}

}  // namespace

// A ratio below 1 reaches the base as 1, so the base's own grouping check passes and the error
// thrown is the one about ratios.
ZrBlockAverageFilter::ZrBlockAverageFilter(int x, int y, int bits, int samples)
    : ZrBufferedImageFilter(y < 1 ? 1 : y, y < 1 ? 1 : y),
      xratio(x),
      yratio(y),
      samplesToSend(samples),
      bitsToSend(bits),
      inputClass(Other) {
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
        ZrImageUtilities::CheckResolvable(CParams);
        PParams.ColorMapped = 0;
        PParams.Encoding = 0;
        inputClass = Mapped;
    } else if (spp == 1) {
        if (samplesToSend != 1)
            throw ZrParamErr("ZrBlockAverageFilter - cannot convert mono input to color output");
        if (bits == 1 && bitsToSend != 1 && bitsToSend != 8)
            throw ZrParamErr("ZrBlockAverageFilter - 1-bit input must go either to 1- or 8-bit output");
        if (bits == 8 && bitsToSend != 8)
            throw ZrParamErr("ZrBlockAverageFilter - 8-bit input must go to 8-bit output");
        inputClass = bits == 1 ? Bilevel : bits == 8 ? Grey : Other;
    } else {
        if (bits != 8)
            throw ZrParamErr("ZrBlockAverageFilter - only 8-bit samples are accepted for color images");
        if (samplesToSend <= 1)
            throw ZrParamErr("ZrBlockAverageFilter - cannot convert color input to mono output");
        if (bitsToSend != 8 || (samplesToSend != 3 && samplesToSend != 4))
            throw ZrParamErr(
                "ZrBlockAverageFilter - color input must go to 8-bit color output of 3 or 4 samples");
        inputClass = (spp == 3 || spp == 4) ? Colour : Other;
    }
    // Input of no class is only ever copied at 1:1 in its own format; else
    // it is refused here, with the text of the rows, rather than at its
    // first group, so no stage behind hears of an image that cannot come.
    if (inputClass == Other && !copiesRows(xratio, yratio, CParams, bitsToSend, samplesToSend))
        throw ZrErr("ZrBlockAverageFilter::processBuffer() - input pixel format not accepted");
    palette.reset();
    sums.clear();

    PParams.Width = static_cast<int32_t>(uint32_t(CParams.Width) / uint32_t(xratio));
    PParams.Height = static_cast<int32_t>(uint32_t(CParams.Height) / uint32_t(yratio));
    if (CParams.Width < 0 || CParams.Height < 0)
        throw ZrParamRangeErr("ZrBlockAverageFilter: negative image size");
    PParams.XResolution = CParams.XResolution / xratio;
    PParams.YResolution = CParams.YResolution / yratio;
    PParams.BytesPerRow = zrrows::rowBytes(bitsToSend, samplesToSend, PParams.Width);
    // A group holds yratio input rows: refused here, before any row is read,
    // when they would not fit the budget.
    groupShare.resize(ZrDecodeLimits::imageBytes(CParams.Width, yratio, int64_t(bits) * spp),
                      "ZrBlockAverageFilter::setImageParameters(): rows of a block");

    traceMessage("ZrBlockAverageFilter::setImageParameters()", getProducerID(), 3, 3);
    PropagateParams(bufferedHints());
    return ZrConsumerInterfacePtr();
}

void ZrBlockAverageFilter::imageAbort(int32_t producerID) {
    ZrBufferedImageFilter::imageAbort(producerID);
    groupShare.release();
}

void ZrBlockAverageFilter::finishBuffer() {
    traceMessage("ZrBlockAverageFilter::finishBuffer()", getProducerID(), 3, 3);
    // The base drops the rows next, before the stages behind hear of the
    // end and stage their reply.
    groupShare.release();
}

// Reached when averageInLanes declines, so with more than 257 rows a group or an area above the
// fast limit. The base calls processBuffer once the first yratio segments are consecutive rows,
// which is why they can be indexed without a check.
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
        // Fixed loops serve three plain shapes; the general one also takes 4 samples in and 3 out,
        // where it passes over the fourth.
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
        // i runs on along the row without a reset, so block c starts at pixel c x xratio.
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
        // Blocks need not start on a byte: at xratio 3, block 2 covers pixels 6 to 8, the last two
        // of one byte and the first of the next.
        for (int64_t c = 0; c < outWidth; ++c) sum[c] += countRun(src, c * xratio, xratio);
    }
}

// Grey and colour groups whose column sums fit 16 bits and whose block
// sums divide exactly by multiplication; false (nothing written) otherwise.
bool ZrBlockAverageFilter::averageInLanes(unsigned char* dst, int64_t outWidth, int summed,
                                          const ZrExactDivisor& area) {
    // Bilevel and mapped bytes are not samples that can be added, so they are turned away. The
    // tests stand before the first write because the caller goes on to fill the same dst after a
    // false.
    if ((inputClass != Grey && inputClass != Colour) || yratio > 65535 / 255 || !area.fast()) return false;
    const int stride = CParams.SamplesPerPixel;
    const int64_t need = outWidth * xratio * stride;
    groupRows.resize(size_t(yratio));
    // These pointers lead into the segments' own rows, so they hold for this group only; the next
    // one overwrites them.
    for (int r = 0; r < yratio; ++r)
        groupRows[size_t(r)] = zrrows::readable(*segments[size_t(r)].get(), need);
    columnSums.resize(size_t(need));
    sumColumns(groupRows.data(), yratio, need, columnSums.data());

    const uint16_t* column = columnSums.data();
    const int out = samplesToSend;
    const int x = xratio;
    // The common shapes get their own loops so the block sums unroll.
    if (stride == 1) {
        switch (x) {
            case 2: divideBlocks<2, 1, 1, 1>(column, dst, outWidth, area); return true;
            case 3: divideBlocks<3, 1, 1, 1>(column, dst, outWidth, area); return true;
            case 4: divideBlocks<4, 1, 1, 1>(column, dst, outWidth, area); return true;
            case 8: divideBlocks<8, 1, 1, 1>(column, dst, outWidth, area); return true;
            default: break;
        }
    } else if (stride == 3 && summed == 3 && out == 3) {
        switch (x) {
            case 2: divideBlocks<2, 3, 3, 3>(column, dst, outWidth, area); return true;
            case 3: divideBlocks<3, 3, 3, 3>(column, dst, outWidth, area); return true;
            case 4: divideBlocks<4, 3, 3, 3>(column, dst, outWidth, area); return true;
            case 8: divideBlocks<8, 3, 3, 3>(column, dst, outWidth, area); return true;
            default: break;
        }
    } else if (stride == 4 && summed == 4 && out == 4 && x == 4) {
        divideBlocks<4, 4, 4, 4>(column, dst, outWidth, area);
        return true;
    }
    divideBlocks(column, dst, outWidth, x, stride, summed, out, area);
    return true;
}

void ZrBlockAverageFilter::processBuffer() {
    const ZrImageBuffer& first = *segments.front().get();
    if (copiesRows(xratio, yratio, CParams, bitsToSend, samplesToSend)) {
        ZrImageBufferPtr copy(new ZrImageBuffer(first));
        PropagatePixels(copy);
        return;
    }
    // Catches rows that arrive before setImageParameters has accepted an image, as the class
    // starts out as Other.
    if (inputClass == Other)
        throw ZrErr("ZrBlockAverageFilter::processBuffer() - input pixel format not accepted");

    const int64_t outWidth = PParams.Width;
    // Colour keeps a fourth sum when K (or alpha) of 4-sample input goes
    // to 4-sample output; expanded palettes have no fourth sample.
    const int summed = inputClass == Colour && CParams.SamplesPerPixel == 4 && samplesToSend == 4 ? 4
                       : (inputClass == Colour || inputClass == Mapped)                           ? 3
                                                                                                  : 1;
    // A group starting at input row 8 with yratio 4 becomes output row 2.
    ZrImageBufferPtr out = zrrows::newRow(rowPool, PParams.BytesPerRow, 0, first.origin.y / yratio);
    unsigned char* dst = zrrows::writable(out);
    const ZrExactDivisor area(uint64_t(xratio) * uint64_t(yratio));
    if (averageInLanes(dst, outWidth, summed, area)) {
        PropagatePixels(out);
        return;
    }

    // The workers add to what they find, so the sums must start at zero for each group.
    sums.assign(size_t(outWidth * summed), 0);
    uint64_t* sum = sums.data();
    switch (inputClass) {
        case Grey: averageGrey(sum, outWidth); break;
        case Colour: averageColour(sum, outWidth, summed); break;
        case Mapped: averageMapped(sum, outWidth); break;
        default: countBilevel(sum, outWidth); break;
    }

    if (inputClass == Bilevel) {
        if (bitsToSend == 8) {
            // A set bit counts as 255: 4 set out of 16 give 1020 / 16 = 63. The count is at most
            // the area, which keeps the product in the range divide needs.
            for (int64_t c = 0; c < outWidth; ++c)
                dst[c] = static_cast<unsigned char>(area.divide(sum[c] * 255));
        } else {
            // half is cut down, so 4 of 9 pixels are enough to set the output bit. An area of 1
            // would give 0 and set every bit, but that case has left as a copy above. Bits are
            // only ORed in, so the row has to start as zeros.
            const uint64_t half = area.divisor / 2;
            for (int64_t c = 0; c < outWidth; ++c)
                if (sum[c] >= half) dst[c >> 3] |= static_cast<unsigned char>(0x80u >> (c & 7));
        }
    } else if (summed == 1) {
        for (int64_t c = 0; c < outWidth; ++c) dst[c] = static_cast<unsigned char>(area.divide(sum[c]));
    } else {
        const int s = samplesToSend;
        // The sums lie summed apart, the output pixels s apart; with 3 sums and 4 output samples
        // the fourth byte is not written here.
        for (int64_t c = 0; c < outWidth; ++c)
            for (int k = 0; k < summed; ++k)
                dst[c * s + k] = static_cast<unsigned char>(area.divide(sum[c * summed + k]));
    }
    PropagatePixels(out);
}
