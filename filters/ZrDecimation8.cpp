// The 8-bit pass: lines of 8-bit samples decimated along rows or down
// columns through the tap products, the column form in blocks of 32
// columns with an AVX2 variant where the processor level has it.
#include "filters/ZrDecimation.h"

#include <cstring>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "filters/ZrDecimationDetail.h"
#include "zr_base/ZrCpu.h"

using zrdecim::clampByte;
using zrdecim::depthShift;
using zrdecim::load64;
using zrdecim::tapProduct;

namespace {

// The column pass: one output row from its 2f input rows, columns
// innermost in blocks of 32 whose sums stay in registers over all taps. A
// row narrower than a block is summed one column at a time; otherwise a
// last partial block is redone as the block ending at the row's end (the
// columns it repeats get the same values again).
const int columnBlock = 32;

// One column of one output row. Each product is shifted down before it is added, so the rounding
// is per tap; the block forms below follow the same order, and adding first and shifting once
// could give a different byte.
inline uint8_t columnSample(const uint8_t* const* rows, int taps, const uint32_t* mul, const int* sh, int c,
                            int shift) {
    uint32_t s = 0;
    for (int k = 0; k < taps; ++k) s += (static_cast<uint32_t>(rows[k][c]) * mul[k]) >> sh[k];
    // The sum is in 1/16384 units, so dropping 14 bits leaves a whole grey value. It is unsigned,
    // so only the top needs a clamp; with shift 4 a clamped 255 comes out as 15.
    s >>= 14;
    return static_cast<uint8_t>((s > 255 ? 255 : s) >> shift);
}

// The output of a column of 255s.
inline uint8_t fullSample(int taps, const uint32_t* mul, const int* sh, int shift) {
    // Computed rather than taken as 255, since every tap rounds its product down and the total can
    // end below 255 << 14. Solid blocks must get the same value the full sum would give them.
    uint32_t s = 0;
    for (int k = 0; k < taps; ++k) s += (255u * mul[k]) >> sh[k];
    s >>= 14;
    return static_cast<uint8_t>((s > 255 ? 255 : s) >> shift);
}

// Blank bands and margins: a block whose input columns are all clear (or
// all 255) in every row has one known value, 0 (or that of 255s).
enum BlockKind { mixedBlock, clearBlock, fullBlock };

// ORs and ANDs all 32 * taps input bytes of the block: the OR stays 0 only if every byte is 0, the
// AND stays all ones only if every byte is 255. Byte order does not matter to either test, so the
// loads are not swapped. The block must lie wholly inside the row, c0 + 32 <= width.
BlockKind blockKindPortable(const uint8_t* const* rows, int taps, int c0) {
    uint64_t any = 0, all = ~static_cast<uint64_t>(0);
    for (int k = 0; k < taps; ++k)
        for (int q = 0; q < columnBlock; q += 8) {
            const uint64_t v = load64<false>(rows[k] + c0 + q);
            any |= v;
            all &= v;
        }
    return any == 0 ? clearBlock : (~all == 0 ? fullBlock : mixedBlock);
}

// Whole blocks first, then the columns left over singly: a width of 70 takes blocks at 0 and 32
// and sums columns 64 to 69 one at a time, so nothing past the width is read or written.
void columnRowPortable(const uint8_t* const* rows, int taps, const uint32_t* mul, const int* sh, int width,
                       uint8_t* dst, int shift) {
    const uint8_t fullValue = fullSample(taps, mul, sh, shift);
    int c0 = 0;
    for (; c0 + columnBlock <= width; c0 += columnBlock) {
        const BlockKind kind = blockKindPortable(rows, taps, c0);
        if (kind != mixedBlock) {
            memset(dst + c0, kind == clearBlock ? 0 : fullValue, columnBlock);
            continue;
        }
        // One running sum per column, cleared for each block. With the taps outside and the
        // columns inside, each input row is read as one contiguous run and its multiplier and
        // shift stay fixed over the inner loop.
        uint32_t acc[columnBlock] = {};
        for (int k = 0; k < taps; ++k) {
            const uint8_t* row = rows[k] + c0;
            const uint32_t mk = mul[k];
            const int sk = sh[k];
            for (int c = 0; c < columnBlock; ++c) acc[c] += (static_cast<uint32_t>(row[c]) * mk) >> sk;
        }
        for (int c = 0; c < columnBlock; ++c) {
            const uint32_t s = acc[c] >> 14;
            dst[c0 + c] = static_cast<uint8_t>((s > 255 ? 255 : s) >> shift);
        }
    }
    for (int c = c0; c < width; ++c) dst[c] = columnSample(rows, taps, mul, sh, c, shift);
}

#if defined(__x86_64__) || defined(__i386__)
// Helpers of the AVX2 form, which a lambda there would not inherit.
__attribute__((target("avx2"))) inline __m256i addTapAvx2(__m256i acc, const uint8_t* p, __m256i m,
                                                          __m128i s) {
    // Reads exactly 8 bytes and widens them to 32-bit lanes. The low half of the product matches
    // the portable uint32_t multiplication, and the shift comes before the addition to keep the
    // per-tap rounding.
    const __m256i v = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
    return _mm256_add_epi32(acc, _mm256_srl_epi32(_mm256_mullo_epi32(v, m), s));
}

__attribute__((target("avx2"))) inline __m256i finishAvx2(__m256i acc, __m128i shift) {
    // Clamping to 255 here, with an unsigned minimum, also means the two saturating packs that
    // follow cannot alter a value.
    return _mm256_srl_epi32(_mm256_min_epu32(_mm256_srli_epi32(acc, 14), _mm256_set1_epi32(255)), shift);
}

__attribute__((target("avx2"))) inline BlockKind blockKindAvx2(const uint8_t* const* rows, int taps, int c0) {
    __m256i any = _mm256_setzero_si256(), all = _mm256_set1_epi32(-1);
    for (int k = 0; k < taps; ++k) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[k] + c0));
        any = _mm256_or_si256(any, v);
        all = _mm256_and_si256(all, v);
    }
    // testz answers 1 when the OR is entirely zero; testc against all ones answers 1 when the AND
    // has no clear bit, that is, when every byte was 255.
    if (_mm256_testz_si256(any, any)) return clearBlock;
    return _mm256_testc_si256(all, _mm256_set1_epi32(-1)) ? fullBlock : mixedBlock;
}

__attribute__((target("avx2"))) inline void columnBlockAvx2(const uint8_t* const* rows, int taps,
                                                            const uint32_t* mul, const int* sh, int c0,
                                                            uint8_t* dst, __m128i shift, uint8_t fullValue) {
    const BlockKind kind = blockKindAvx2(rows, taps, c0);
    if (kind != mixedBlock) {
        memset(dst + c0, kind == clearBlock ? 0 : fullValue, columnBlock);
        return;
    }
    // Four sums of eight 32-bit lanes cover the 32 columns: a0 has columns 0 to 7, a1 8 to 15, a2
    // 16 to 23 and a3 24 to 31.
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
    for (int k = 0; k < taps; ++k) {
        const uint8_t* p = rows[k] + c0;
        const __m256i m = _mm256_set1_epi32(static_cast<int>(mul[k]));
        const __m128i s = _mm_cvtsi32_si128(sh[k]);
        a0 = addTapAvx2(a0, p, m, s);
        a1 = addTapAvx2(a1, p + 8, m, s);
        a2 = addTapAvx2(a2, p + 16, m, s);
        a3 = addTapAvx2(a3, p + 24, m, s);
    }
    const __m256i lo = _mm256_packus_epi32(finishAvx2(a0, shift), finishAvx2(a1, shift));
    const __m256i hi = _mm256_packus_epi32(finishAvx2(a2, shift), finishAvx2(a3, shift));
    // packus leaves the quarters of each half interleaved.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    // The packs work within 128-bit halves, so the 4-byte groups arrive as columns 0-3, 8-11,
    // 16-19, 24-27, then 4-7, 12-15, 20-23, 28-31. Taking groups 0, 4, 1, 5, 2, 6, 3, 7 restores
    // column order.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + c0),
                        _mm256_permutevar8x32_epi32(_mm256_packus_epi16(lo, hi), order));
}

__attribute__((target("avx2"))) void columnRowAvx2(const uint8_t* const* rows, int taps, const uint32_t* mul,
                                                   const int* sh, int width, uint8_t* dst, int shift) {
    const __m128i outShift = _mm_cvtsi32_si128(shift);
    const uint8_t fullValue = fullSample(taps, mul, sh, shift);
    int c0 = 0;
    for (; c0 + columnBlock <= width; c0 += columnBlock)
        columnBlockAvx2(rows, taps, mul, sh, c0, dst, outShift, fullValue);
    if (c0 == width) return;
    if (width >= columnBlock) {
        // At width 70 the blocks at 0 and 32 are followed by one at 38, which writes columns 38 to
        // 63 a second time. This relies on dst not overlapping the input rows, as the repeated
        // columns are summed again from them.
        columnBlockAvx2(rows, taps, mul, sh, width - columnBlock, dst, outShift, fullValue);
        return;
    }
    for (int c = c0; c < width; ++c) dst[c] = columnSample(rows, taps, mul, sh, c, shift);
}
#endif

void columnRow(const uint8_t* const* rows, int taps, const uint32_t* mul, const int* sh, int width,
               uint8_t* dst, int shift) {
#if defined(__x86_64__) || defined(__i386__)
    // Chosen at run time, because the AVX2 functions are compiled for that instruction set by
    // attribute and may only run where the processor has it.
    if (cpuLevel() >= ZrCpuLevel::avx2) {
        columnRowAvx2(rows, taps, mul, sh, width, dst, shift);
        return;
    }
#endif
    columnRowPortable(rows, taps, mul, sh, width, dst, shift);
}

// The same from the tap tables (or each product computed, without them),
// where the arithmetic form is not exact.
void columnRowTables(const uint8_t* const* rows, int factor, int width, uint8_t* dst, int shift) {
    const ZrDecimationTables& tables = decimationTables();
    const int k0 = decimationKernelOffset(1, factor);
    // The table holds 256 products per tap, so tap 3 with sample 10 is entry 778. It is indexed
    // from the factor's own start, while tapProduct counts taps over all kernels and needs k0.
    const int32_t* taps = tables.tapTable ? tables.tapTable + tables.tapIndex[factor] : nullptr;
    for (int c = 0; c < width; ++c) {
        int32_t s = 0;
        for (int k = 0; k < 2 * factor; ++k)
            s += taps ? taps[256 * k + rows[k][c]] : tapProduct(tables, k0 + k, rows[k][c]);
        dst[c] = static_cast<uint8_t>(clampByte(s >> 14) >> shift);
    }
}

// The 8-bit pass along lines with samples `step` apart, from the tap
// tables or, without them, each product computed.
template <bool fromTables>
void decimateLines8(const uint8_t* src, ptrdiff_t srcStep, ptrdiff_t srcLineStep, int m, int lines,
                    int factor, uint8_t* dst, ptrdiff_t dstStep, ptrdiff_t dstLineStep, int shift) {
    const ZrDecimationTables& tables = decimationTables();
    // The true form dereferences tapTable without a test, so the caller must pick it only when the
    // table exists.
    const int32_t* taps = fromTables ? tables.tapTable + tables.tapIndex[factor] : nullptr;
    const int k0 = decimationKernelOffset(1, factor);
    const int ntaps = 2 * factor;
    for (int l = 0; l < lines; ++l) {
        const uint8_t* line = src + l * srcLineStep;
        uint8_t* out = dst + l * dstLineStep;
        for (int i = 0; i < m; ++i) {
            // Windows start factor samples apart and span twice that: at factor 3, output 2 reads
            // samples 6 to 11, the first three of which output 1 also read. A line of 14 samples
            // gives (14 - 6 + 1) / 3 = 3 outputs, so this is its last window.
            const uint8_t* p = line + static_cast<ptrdiff_t>(i) * factor * srcStep;
            int32_t s = 0;
            for (int k = 0; k < ntaps; ++k)
                s += fromTables ? taps[256 * k + p[k * srcStep]] : tapProduct(tables, k0 + k, p[k * srcStep]);
            out[i * dstStep] = static_cast<uint8_t>(clampByte(s >> 14) >> shift);
        }
    }
}

// The column pass with the lines contiguous, each output row from row
// pointers into src.
void decimateColumns8(const uint8_t* src, ptrdiff_t srcStep, int m, int lines, int factor, uint8_t* dst,
                      ptrdiff_t dstStep, int shift) {
    const ZrDecimationTables& tables = decimationTables();
    const int k0 = decimationKernelOffset(1, factor);
    // Room for the largest kernel. The factor is not checked here, so callers must have bounded it
    // by maxDecimationFactor.
    const uint8_t* rows[2 * maxDecimationFactor];
    for (int i = 0; i < m; ++i) {
        for (int k = 0; k < 2 * factor; ++k)
            rows[k] = src + (static_cast<ptrdiff_t>(i) * factor + k) * srcStep;
        // The lines are adjacent columns, so `lines` serves as the row width, and k0 moves both
        // per-tap arrays to this factor's first weight.
        columnRow(rows, 2 * factor, tables.tapMul + k0, tables.tapShift + k0, lines,
                  dst + static_cast<ptrdiff_t>(i) * dstStep, shift);
    }
}

}  // namespace

void decimateRow8(const uint8_t* src, int srcStep, int srcLineStep, int count, int lines, int factor,
                  uint8_t* dst, int dstStep, int dstLineStep, int depth) {
    const int shift = depthShift(depth);
    // Factor 1 has no kernel: samples are only reduced to the output depth. It has to be handled
    // before the range check, which would reject it.
    if (factor == 1) {
        for (ptrdiff_t l = 0; l < lines; ++l)
            for (ptrdiff_t i = 0; i < count; ++i)
                dst[l * dstLineStep + i * dstStep] =
                    static_cast<uint8_t>(src[l * srcLineStep + i * srcStep] >> shift);
        return;
    }
    if (factor < 2 || factor > maxDecimationFactor) return;
    const int m = decimatedLength(count, factor);
    if (m <= 0 || lines <= 0) return;
    const ZrDecimationTables& tables = decimationTables();
    // The block form needs neighbouring lines to be neighbouring bytes in both source and
    // destination, and multiply-and-shift products equal to the tabulated ones. Otherwise the
    // general loop handles any steps, so the output does not depend on the path taken.
    if (srcLineStep == 1 && dstLineStep == 1 && lines > 1 && tables.tapArithmeticExact) {
        decimateColumns8(src, srcStep, m, lines, factor, dst, dstStep, shift);
        return;
    }
    if (tables.tapTable)
        decimateLines8<true>(src, srcStep, srcLineStep, m, lines, factor, dst, dstStep, dstLineStep, shift);
    else
        decimateLines8<false>(src, srcStep, srcLineStep, m, lines, factor, dst, dstStep, dstLineStep, shift);
}

bool uniformBytes(const uint8_t* p, int n) {
    // An empty run counts as uniform, and returning here keeps p[0] from being read.
    if (n <= 0) return true;
    // Repeats the first byte in all eight positions, 0x41 becoming 0x4141414141414141, so one XOR
    // compares eight bytes. A run of 45 bytes is tested as one group of 32, one of 8 and 5 single
    // bytes.
    const uint64_t first = 0x0101010101010101ull * p[0];
    int i = 0;
    for (; i + 32 <= n; i += 32)
        if (((load64<false>(p + i) ^ first) | (load64<false>(p + i + 8) ^ first) |
             (load64<false>(p + i + 16) ^ first) | (load64<false>(p + i + 24) ^ first)) != 0)
            return false;
    for (; i + 8 <= n; i += 8)
        if (load64<false>(p + i) != first) return false;
    for (; i < n; ++i)
        if (p[i] != p[0]) return false;
    return true;
}

// The rows come as separate pointers, so they need not be evenly spaced or contiguous in memory;
// rows[0] takes the first weight, and their order must follow the image.
void decimateColumnRow8(const uint8_t* const* rows, int width, int factor, uint8_t* dst, int depth) {
    if (width <= 0 || factor < 2 || factor > maxDecimationFactor) return;
    const int shift = depthShift(depth);
    const ZrDecimationTables& tables = decimationTables();
    if (tables.tapArithmeticExact) {
        const int k0 = decimationKernelOffset(1, factor);
        columnRow(rows, 2 * factor, tables.tapMul + k0, tables.tapShift + k0, width, dst, shift);
    } else {
        columnRowTables(rows, factor, width, dst, shift);
    }
}

void decimateRows8(const uint8_t* src, int srcStride, int width, int height, int factor, uint8_t* dst,
                   int dstStride, int depth) {
    int ow = 0, oh = 0;
    decimatedSize(width, height, factor, &ow, &oh);
    // Leaving here also keeps a zero or negative height out of the buffer size below, where the
    // conversion to size_t would make it huge.
    if (ow <= 0 || oh <= 0) return;
    std::vector<uint8_t> across(static_cast<size_t>(ow) * height);
    // Across first, kept at 8 bits whatever the depth, so that the pass down sums full-precision
    // samples and the reduction happens once, at the end. For 100 x 60 at factor 4 this buffer is
    // 23 x 60 and the result 23 x 13.
    decimateRow8(src, 1, srcStride, width, height, factor, across.data(), 1, ow, 8);
    // At depth 8 one sample per byte is already the packed form, so the second pass writes
    // straight to dst with its stride as the output step.
    if (depth == 8) {
        decimateRow8(across.data(), ow, 1, height, ow, factor, dst, dstStride, 1, 8);
        return;
    }
    std::vector<uint8_t> down(static_cast<size_t>(ow) * oh);
    decimateRow8(across.data(), ow, 1, height, ow, factor, down.data(), ow, 1, depth);
    packDecimatedRow(ow, oh, down.data(), ow, dst, dstStride, depth, 0);
}
