// Packing decimated samples into rows of 1, 2, 4 or 8-bit fields in four
// orientations, and the two-dimensional driver that runs the lookup pass
// and the 8-bit pass over bands of a 1-bit image.
#include "filters/ZrDecimation.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

void packDecimatedRow(int width, int height, const uint8_t* src, int srcStride, uint8_t* dst, int dstStride, int depth,
                      int orientation)
{
    if (width <= 0 || height <= 0)
        return;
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
        uint8_t* out = dst + static_cast<ptrdiff_t>(r) * dstStride;
        if (depth == 8) {
            if (step == 1)
                memcpy(out, p, static_cast<size_t>(outCols));
            else
                for (int k = 0; k < outCols; ++k)
                    out[k] = p[k * step];
            continue;
        }
        if (depth == 4 && step == 1) {
            const int pairs = outCols / 2;
            int k = 0;
#if defined(__SSE2__)
            // Sixteen pairs at a time: the low byte of (a | b << 8) << 4 | b
            // is the packed byte.
            const __m128i low = _mm_set1_epi16(0xFF);
            auto pack8 = [&](const uint8_t* q) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
                return _mm_and_si128(_mm_or_si128(_mm_slli_epi16(v, 4), _mm_srli_epi16(v, 8)), low);
            };
            for (; k + 16 <= pairs; k += 16)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k),
                                 _mm_packus_epi16(pack8(p + 2 * k), pack8(p + 2 * k + 16)));
#endif
            for (; k < pairs; ++k)
                out[k] = static_cast<uint8_t>(p[2 * k] << 4 | p[2 * k + 1]);
            if (outCols & 1)
                out[pairs] = static_cast<uint8_t>(p[outCols - 1] << 4);
            continue;
        }
        unsigned acc = 0;
        int bits = 0;
        for (int k = 0; k < outCols; ++k) {
            acc = (acc << depth) | p[k * step];
            bits += depth;
            if (bits >= 8) {
                bits -= 8;
                *out++ = static_cast<uint8_t>(acc >> bits);
            }
        }
        if (bits > 0)
            *out = static_cast<uint8_t>(acc << (8 - bits));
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

BandShape bandShape(int width, int height, int xFactor, int yFactor)
{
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

} // namespace

size_t decimate2DScratchSize(int width, int height, int xFactor, int yFactor)
{
    if (width <= 0 || height <= 0 || xFactor < 1 || yFactor < 1)
        return 0;
    const BandShape s = bandShape(width, height, xFactor, yFactor);
    const size_t rows = static_cast<size_t>(std::min(s.bandRows, height));
    return static_cast<size_t>(s.ow) * rows + (yFactor > 1 ? static_cast<size_t>(s.ow) * bandOutputRows : 0);
}

void decimate2D(const uint32_t* src, int srcStrideWords, int width, int height, int xFactor, int yFactor,
                uint8_t* dst, int dstStride, int depth, int orientation, uint8_t* scratch)
{
    if (width <= 0 || height <= 0 || xFactor < 1 || yFactor < 1 || xFactor > maxDecimationFactor ||
        yFactor > maxDecimationFactor)
        return;
    const BandShape s = bandShape(width, height, xFactor, yFactor);
    if (s.ow <= 0 || s.oh <= 0)
        return;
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
            if (outRows <= 0)
                return;
            decimateRow8(across, s.ow, 1, n, s.ow, yFactor, down, s.ow, 1, depth);
            packed = down;
        }
        uint8_t* out;
        if (turned)
            out = dst + static_cast<ptrdiff_t>(bandBytes) * bandIndex;
        else if (orientation == 2)
            out = dst + static_cast<ptrdiff_t>(last ? 0 : s.oh - bandOutputRows * (bandIndex + 1)) * dstStride;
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
    if (rem > 0)
        band(orientation == 3 ? 0 : done, rem, b, true);
}

