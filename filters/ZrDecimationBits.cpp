// The lookup pass: 1-bit rows decimated to grey samples, one table read per
// window up to the lookup limit N, per-byte partial sums of the 8-bit pass
// above it, and both computed value by value where their tables could not
// be allocated.
#include "filters/ZrDecimation.h"

#include <array>
#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "filters/ZrDecimationDetail.h"
#include "zr_base/ZrCpu.h"

using zrdecim::clampByte;
using zrdecim::depthShift;
using zrdecim::load64;
using zrdecim::pixelSet;
using zrdecim::quantizeSum;
using zrdecim::tapProduct;

namespace {

#if defined(__x86_64__)
// Factor 4 where the processor has byte permutes over 128 table entries:
// window i is the 8 pixels from bit 4i, so 32 row bytes give 64 window
// bytes (each byte, then each byte's low nibble with the next byte's high
// one), which index the factor's 256-byte table (already shifted to the
// output depth) through two permutes and a blend on the top bit. Answers
// the outputs done, whole blocks of 64 whose bytes lie in the row.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) int lookupRow4Vbmi(const uint8_t* bytes, int rowBytes,
                                                                          int m, const uint8_t* table,
                                                                          int shift, uint8_t* dst) {
    __m512i lut[4];
    const __m512i keep = _mm512_set1_epi8(static_cast<char>(0xFF >> shift));
    for (int k = 0; k < 4; ++k)
        lut[k] = _mm512_and_si512(
            _mm512_srl_epi16(_mm512_loadu_si512(table + 64 * k), _mm_cvtsi32_si128(shift)), keep);
    // Window 2k from byte k of the first operand, 2k + 1 from byte k of the
    // second.
    alignas(64) uint8_t order[64];
    for (int k = 0; k < 32; ++k) {
        order[2 * k] = static_cast<uint8_t>(k);
        order[2 * k + 1] = static_cast<uint8_t>(64 + k);
    }
    const __m512i interleave = _mm512_load_si512(order);
    const __m512i high = _mm512_set1_epi8(static_cast<char>(0xF0));
    const __m512i low = _mm512_set1_epi8(0x0F);
    // The 32 bytes of a block, read without touching the bytes after them.
    const __mmask64 block = 0xFFFFFFFFull;
    int i = 0;
    for (; i + 64 <= m && i / 2 + 33 <= rowBytes; i += 64) {
        const uint8_t* p = bytes + i / 2;
        const __m512i even = _mm512_maskz_loadu_epi8(block, p);
        const __m512i next = _mm512_maskz_loadu_epi8(block, p + 1);
        const __m512i odd = _mm512_or_si512(_mm512_and_si512(_mm512_slli_epi16(even, 4), high),
                                            _mm512_and_si512(_mm512_srli_epi16(next, 4), low));
        const __m512i index = _mm512_permutex2var_epi8(even, interleave, odd);
        const __m512i first = _mm512_permutex2var_epi8(lut[0], index, lut[1]);
        const __m512i second = _mm512_permutex2var_epi8(lut[2], index, lut[3]);
        _mm512_storeu_si512(dst + i, _mm512_mask_blend_epi8(_mm512_movepi8_mask(index), first, second));
    }
    return i;
}
#endif

// Big-endian load of the n < 8 bytes left in a row; the rest reads as 0.
inline uint64_t loadTail(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | (i < n ? p[i] : 0u);
    return v;
}

constexpr int gcd(int a, int b) {
    return b == 0 ? a : gcd(b, a % b);
}

// 0 if the first n bits (most significant first) are all clear, 1 if all
// set, else -1.
int uniformBits(const uint8_t* bytes, int n) {
    const int full = n >> 3;
    const unsigned first = bytes[0] & 0x80 ? 0xFFu : 0u;
    const uint64_t firstWord = first ? ~static_cast<uint64_t>(0) : 0;
    int b = 0;
    for (; b + 8 <= full; b += 8)
        if (load64<false>(bytes + b) != firstWord) return -1;
    unsigned diff = 0;
    for (; b < full; ++b) diff |= bytes[b] ^ first;
    if (n & 7) diff |= (bytes[full] ^ first) & (0xFF00u >> (n & 7));
    return diff ? -1 : static_cast<int>(first & 1);
}

// One row of the lookup pass for a factor known at compile time: the
// outputs repeat their sub-byte offsets every 8 / gcd(f, 8) samples, so
// within such a group every shift is a constant. Windows of at most 26 bits
// at an offset below 8 fit one 64-bit load; near the row's end the loads
// take only the row's own bytes.
template <int F, bool swapBytes, bool shifted>
void lookupRowFor(const uint8_t* bytes, int width, uint8_t* dst, int shift) {
    constexpr int nbits = 2 * F;
    constexpr uint64_t mask = (static_cast<uint64_t>(1) << nbits) - 1;
    constexpr int period = 8 / gcd(F, 8);
    // Outputs whose windows all lie in one 64-bit load from a byte
    // boundary, in whole periods; 0 where one period does not fit.
    constexpr int perLoad = period * (((64 - nbits) / F + 1) / period);
    constexpr int group = perLoad ? perLoad : period;
    constexpr int groupBytes = group * F / 8;
    constexpr int lastLoad = perLoad ? 0 : ((group - 1) * F) >> 3;
    const int m = decimatedLength(width, F);
    const int rowBytes = (width + 7) / 8;
    const ZrDecimationTables& tables = decimationTables();
    const uint8_t* table = tables.lookupTable + tables.lookupIndex[F];
    const uint8_t* pairs =
        F <= maxPairFactor ? tables.pairTable + tables.pairIndex[F <= maxPairFactor ? F : 2] : nullptr;
    // Scans are mostly blank: a group whose load is all white or all black
    // takes the one value of such windows.
    const uint8_t blank = shifted ? static_cast<uint8_t>(table[0] >> shift) : table[0];
    const uint8_t solid = shifted ? static_cast<uint8_t>(table[mask] >> shift) : table[mask];
    // A blank (or solid) row is settled by one scan of its bytes.
    const int uniform = m > 0 ? uniformBits(bytes, (m + 1) * F) : -1;
    if (uniform >= 0) {
        memset(dst, uniform ? solid : blank, static_cast<size_t>(m));
        return;
    }
    int i = 0;
#if defined(__x86_64__)
    if (F == 4 && cpuLevel() >= ZrCpuLevel::avx512vbmi)
        i = lookupRow4Vbmi(bytes, rowBytes, m, table, shifted ? shift : 0, dst);
#endif
    const uint8_t* g = bytes + i * F / 8;
    for (; i + group <= m && (g - bytes) + lastLoad + 8 <= rowBytes; i += group, g += groupBytes) {
        if (perLoad) {
            const uint64_t word = load64<false>(g);
            if (word == 0 || word == ~static_cast<uint64_t>(0)) {
                memset(dst + i, word ? solid : blank, group);
                continue;
            }
        }
        if (perLoad && !shifted && F <= maxPairFactor) {
            const uint64_t word = load64<swapBytes>(g);
            constexpr uint64_t pairMask = (static_cast<uint64_t>(1) << (3 * F)) - 1;
#pragma GCC unroll 16
            for (int q = 0; q < group / 2; ++q)
                memcpy(dst + i + 2 * q, pairs + 2 * ((word >> (64 - 2 * F * q - 3 * F)) & pairMask), 2);
        } else if (perLoad) {
            const uint64_t word = load64<swapBytes>(g);
#pragma GCC unroll 32
            for (int q = 0; q < group; ++q) {
                const uint8_t v = table[(word >> (64 - q * F - nbits)) & mask];
                dst[i + q] = shifted ? static_cast<uint8_t>(v >> shift) : v;
            }
        } else {
#pragma GCC unroll 8
            for (int q = 0; q < group; ++q) {
                const uint64_t word = load64<swapBytes>(g + ((q * F) >> 3));
                const uint8_t v = table[(word >> (64 - ((q * F) & 7) - nbits)) & mask];
                dst[i + q] = shifted ? static_cast<uint8_t>(v >> shift) : v;
            }
        }
    }
    if (i == m) return;
    // The last outputs read from a copy of the row's last bytes followed by
    // zeros, so that every load stays whole.
    const int first = (i * F) >> 3;
    const int left = rowBytes - first;
    uint8_t end[64] = {};
    if (left > static_cast<int>(sizeof end) - 8) {
        for (int bit = i * F; i < m; ++i, bit += F) {
            const int b = bit >> 3;
            const uint64_t word =
                b + 8 <= rowBytes ? load64<swapBytes>(bytes + b) : loadTail(bytes + b, rowBytes - b);
            const uint8_t v = table[(word >> (64 - (bit & 7) - nbits)) & mask];
            dst[i] = shifted ? static_cast<uint8_t>(v >> shift) : v;
        }
        return;
    }
    memcpy(end, bytes + first, static_cast<size_t>(left));
    for (int bit = i * F - 8 * first; i < m; ++i, bit += F) {
        const uint64_t word = load64<swapBytes>(end + (bit >> 3));
        const uint8_t v = table[(word >> (64 - (bit & 7) - nbits)) & mask];
        dst[i] = shifted ? static_cast<uint8_t>(v >> shift) : v;
    }
}

typedef void (*LookupRowFn)(const uint8_t*, int, uint8_t*, int);

template <bool swapBytes, bool shifted, int... F>
constexpr std::array<LookupRowFn, maxDecimationTableSize + 1> lookupRowTable(
    std::integer_sequence<int, F...>) {
    return {{nullptr, nullptr, &lookupRowFor<F + 2, swapBytes, shifted>...}};
}

// [swap][shifted][factor]. Rows are read as big-endian 32-bit words: on a
// little-endian host every load is byte-swapped, so each kernel is made in
// both forms and hostIsLittleEndian picks one once per row, not per load.
const std::array<LookupRowFn, maxDecimationTableSize + 1> lookupRows[2][2] = {
    {lookupRowTable<false, false>(std::make_integer_sequence<int, maxDecimationTableSize - 1>()),
     lookupRowTable<false, true>(std::make_integer_sequence<int, maxDecimationTableSize - 1>())},
    {lookupRowTable<true, false>(std::make_integer_sequence<int, maxDecimationTableSize - 1>()),
     lookupRowTable<true, true>(std::make_integer_sequence<int, maxDecimationTableSize - 1>())},
};

// A 1-bit row decimated by a factor above the lookup limit through the
// per-byte partial sums of its windows; the factor is known at compile time
// so the chunk loop unrolls.
template <int F, bool swapBytes>
void chunkRowFor(const uint8_t* bytes, int width, uint8_t* dst, int shift) {
    constexpr int chunks = (2 * F + 7) / 8;
    // Windows start on byte boundaries when F is a multiple of 8.
    constexpr bool aligned = F % 8 == 0;
    constexpr int windowsPerLoad = aligned ? (64 - 2 * F) / F + 1 : 1;
    constexpr int loadStep = windowsPerLoad * F / 8;
    const int m = decimatedLength(width, F);
    const int rowBytes = (width + 7) / 8;
    const ZrDecimationTables& tables = decimationTables();
    const int32_t* table = tables.bitChunkTable + tables.bitChunkIndex[F];
    // Blank rows, common in scans, have one known value throughout.
    const int uniform = m > 0 ? uniformBits(bytes, (m + 1) * F) : -1;
    if (uniform >= 0) {
        int32_t sum = 0;
        for (int j = 0; uniform && j < chunks; ++j) sum += table[256 * j + 0xFF];
        memset(dst, clampByte(sum >> 14) >> shift, static_cast<size_t>(m));
        return;
    }
    // A window whose bytes run past the row, or (F above 28) past one
    // load, takes its chunks byte by byte.
    auto slow = [&](int b, int sh) {
        int32_t s = 0;
        for (int j = 0; j < chunks; ++j) {
            const unsigned hi = bytes[b + j];
            const unsigned lo = (sh && b + j + 1 < rowBytes) ? bytes[b + j + 1] : 0u;
            s += table[256 * j + (((hi << 8 | lo) >> (8 - sh)) & 0xFFu)];
        }
        return s;
    };
    int i = 0;
    if (aligned && windowsPerLoad > 1) {
        // Windows on byte boundaries, windowsPerLoad of them in one load
        // (three at factor 16); a load of clear bits, as in a page's
        // margins, gives windows that sum to 0. No clamp: the products
        // of 255 sum to less than 255 << 14, the weights to less than 1.
        for (int b = 0; i + windowsPerLoad <= m && b + 8 <= rowBytes; i += windowsPerLoad, b += loadStep) {
            const uint64_t word = load64<swapBytes>(bytes + b);
            if (word == 0) {
                memset(dst + i, 0, windowsPerLoad);
                continue;
            }
#pragma GCC unroll 4
            for (int q = 0; q < windowsPerLoad; ++q) {
                const uint64_t window = word << (q * F);
                int32_t s = 0;
#pragma GCC unroll 8
                for (int j = 0; j < chunks; ++j) s += table[256 * j + ((window >> (56 - 8 * j)) & 0xFFu)];
                dst[i + q] = static_cast<uint8_t>((s >> 14) >> shift);
            }
        }
    }
    for (int bit = i * F; i < m; ++i, bit += F) {
        const int b = bit >> 3, sh = aligned ? 0 : bit & 7;
        if (b + 8 > rowBytes) break;
        int32_t s = 0;
        if (F <= 28 || sh + 2 * F <= 64) {
            // The window left-aligned in one load; the last chunk's table
            // ignores the bits after the window.
            const uint64_t window = load64<swapBytes>(bytes + b) << sh;
#pragma GCC unroll 8
            for (int j = 0; j < chunks; ++j) s += table[256 * j + ((window >> (56 - 8 * j)) & 0xFFu)];
        } else {
            s = slow(b, sh);
        }
        dst[i] = static_cast<uint8_t>(clampByte(s >> 14) >> shift);
    }
    for (int bit = i * F; i < m; ++i, bit += F)
        dst[i] = static_cast<uint8_t>(clampByte(slow(bit >> 3, bit & 7) >> 14) >> shift);
}

typedef void (*ChunkRowFn)(const uint8_t*, int, uint8_t*, int);

template <bool swapBytes, int... F>
constexpr std::array<ChunkRowFn, maxDecimationFactor + 1> chunkRowTable(std::integer_sequence<int, F...>) {
    return {{nullptr, nullptr, &chunkRowFor<F + 2, swapBytes>...}};
}

// [swap][factor], swap chosen by hostIsLittleEndian as for lookupRows.
const std::array<ChunkRowFn, maxDecimationFactor + 1> chunkRows[2] = {
    chunkRowTable<false>(std::make_integer_sequence<int, maxDecimationFactor - 1>()),
    chunkRowTable<true>(std::make_integer_sequence<int, maxDecimationFactor - 1>()),
};

// The lookup pass without its table: each window's weights added in the
// order the table is built in (increasing bit, bit 0 being the window's
// last pixel), so every value is the one the table would hold.
void lookupRowComputed(const uint8_t* bytes, int width, int factor, uint8_t* dst, int shift) {
    const float* w = decimationKernelWeight(1, factor);
    const int m = decimatedLength(width, factor);
    for (int i = 0; i < m; ++i) {
        const int last = i * factor + 2 * factor - 1;
        double sum = 0.0;
        for (int c = 0; c < 2 * factor; ++c)
            if (pixelSet(bytes, last - c)) sum += static_cast<double>(w[c]);
        dst[i] = static_cast<uint8_t>(quantizeSum(sum) >> shift);
    }
}

// The expansion path without its tables: the 8-bit pass over 0 or 255 per
// pixel, each tap product computed.
void chunkRowComputed(const uint8_t* bytes, int width, int factor, uint8_t* dst, int shift) {
    const ZrDecimationTables& tables = decimationTables();
    const int k0 = decimationKernelOffset(1, factor);
    const int m = decimatedLength(width, factor);
    for (int i = 0; i < m; ++i) {
        int32_t sum = 0;
        for (int k = 0; k < 2 * factor; ++k)
            if (pixelSet(bytes, i * factor + k)) sum += tapProduct(tables, k0 + k, 255);
        dst[i] = static_cast<uint8_t>(clampByte(sum >> 14) >> shift);
    }
}

}  // namespace

void expandBitsToBytes(int width, int rows, const uint8_t* src, int srcStride, uint8_t* dst, int dstStride,
                       int depth) {
    if (width <= 0) return;
    const uint8_t on = static_cast<uint8_t>((1u << (depth >= 1 && depth <= 8 ? depth : 8)) - 1);
    const int full = width / 8;
    for (int r = 0; r < rows; ++r) {
        const uint8_t* in = src + static_cast<ptrdiff_t>(r) * srcStride;
        uint8_t* out = dst + static_cast<ptrdiff_t>(r) * dstStride;
        for (int b = 0; b < full; ++b) {
            const unsigned v = in[b];
            for (int j = 0; j < 8; ++j) out[8 * b + j] = (v & (0x80u >> j)) ? on : 0;
        }
        for (int x = full * 8; x < width; ++x) out[x] = (in[x >> 3] & (0x80u >> (x & 7))) ? on : 0;
    }
}

void decimateBitsRow(const uint32_t* row, int width, int factor, uint8_t* dst, int depth) {
    if (width <= 0 || factor < 1) return;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(row);
    if (factor == 1) {
        expandBitsToBytes(width, 1, bytes, 0, dst, 0, depth);
        return;
    }
    const int shift = depthShift(depth);
    const ZrDecimationTables& tables = decimationTables();
    const bool swap = tables.hostIsLittleEndian;
    if (factor > tables.maxLookupFactor) {
        // As the expansion to 0 or 255 followed by the 8-bit pass.
        if (factor > maxDecimationFactor) return;
        if (tables.bitChunkTable)
            chunkRows[swap][factor](bytes, width, dst, shift);
        else
            chunkRowComputed(bytes, width, factor, dst, shift);
        return;
    }
    if (tables.lookupTable)
        lookupRows[swap][shift != 0][factor](bytes, width, dst, shift);
    else
        lookupRowComputed(bytes, width, factor, dst, shift);
}

void decimateBitsLookup(const uint32_t* src, int srcStrideWords, int width, int rows, int factor,
                        uint8_t* dst, int dstStride, int depth) {
    for (int r = 0; r < rows; ++r)
        decimateBitsRow(src + static_cast<ptrdiff_t>(r) * srcStrideWords, width, factor,
                        dst + static_cast<ptrdiff_t>(r) * dstStride, depth);
}
