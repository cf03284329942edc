// Building the process-wide decimation tables, once.
#include "filters/ZrDecimationTables.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include <sys/mman.h>

#include "filters/ZrDecimationDetail.h"

using zrdecim::quantizeSum;

namespace {

// The one instance; written only while initDecimationTablesWith builds it.
ZrDecimationTables theTables;

// A block becomes read-only once built; a block that did not come from
// mmap (an allocator of a test) just stays writable.
void sealBlock(void* block, size_t bytes) {
    mprotect(block, bytes, PROT_READ);
}

size_t lookupTableBytes(int n) {
    size_t total = 0;
    for (int f = 2; f <= n; ++f) total += static_cast<size_t>(1) << (2 * f);
    return total;
}

size_t pairTableBytes(int n) {
    size_t total = 0;
    for (int f = 2; f <= std::min(maxPairFactor, n); ++f) total += static_cast<size_t>(2) << (3 * f);
    return total;
}

size_t bitChunkTableInts(int n) {
    size_t total = 0;
    for (int f = n + 1; f <= maxDecimationFactor; ++f) total += static_cast<size_t>(256) * ((2 * f + 7) / 8);
    return total;
}

// Fills the table of one factor. A pattern's sum adds its weights in
// increasing bit order; it is built from the sum of the pattern without its
// highest bit plus that bit's weight, which is exactly that order. The low
// `lowBits` bits come from one array of prefix sums; the high bits are
// added level by level, one array per level, so every table byte is written
// once and in runs.
void fillHighBits(uint8_t* table, const double* base, int bit, int nbits, int lowBits, size_t hi,
                  const float* w, std::vector<std::vector<double>>& levels) {
    const size_t lowCount = static_cast<size_t>(1) << lowBits;
    if (bit == nbits) {
        uint8_t* out = table + (hi << lowBits);
        for (size_t q = 0; q < lowCount; ++q) out[q] = static_cast<uint8_t>(quantizeSum(base[q]));
        return;
    }
    fillHighBits(table, base, bit + 1, nbits, lowBits, hi, w, levels);
    double* next = levels[bit - lowBits].data();
    const double wb = w[bit];
    for (size_t q = 0; q < lowCount; ++q) next[q] = base[q] + wb;
    fillHighBits(table, next, bit + 1, nbits, lowBits, hi | (static_cast<size_t>(1) << (bit - lowBits)), w,
                 levels);
}

void buildLookupTable(int factor, uint8_t* table) {
    const float* w = decimationKernelWeight(1, factor);
    const int nbits = 2 * factor;
    const int lowBits = std::min(nbits, 12);
    const size_t lowCount = static_cast<size_t>(1) << lowBits;
    std::vector<double> low(lowCount);
    low[0] = 0.0;
    int top = 0;
    for (size_t q = 1; q < lowCount; ++q) {
        if (q == (static_cast<size_t>(2) << top)) ++top;
        low[q] = low[q ^ (static_cast<size_t>(1) << top)] + static_cast<double>(w[top]);
    }
    std::vector<std::vector<double>> levels(nbits - lowBits, std::vector<double>(lowCount));
    fillHighBits(table, low.data(), lowBits, nbits, lowBits, 0, w, levels);
}

void buildPairTables(ZrDecimationTables& t, uint8_t* pairs) {
    size_t offset = 0;
    for (int f = 2; f <= std::min(maxPairFactor, t.maxLookupFactor); ++f) {
        t.pairIndex[f] = offset;
        const uint8_t* table = t.lookupTable + t.lookupIndex[f];
        const uint32_t windowMask = (1u << (2 * f)) - 1;
        for (uint32_t p = 0; p < (1u << (3 * f)); ++p) {
            pairs[offset++] = table[p >> f];
            pairs[offset++] = table[p & windowMask];
        }
    }
    t.pairTable = pairs;
}

// The lookup block: the byte tables of factors 2..N, then the pair tables.
void buildLookupBlock(ZrDecimationTables& t, DecimationBlockAllocator allocate) {
    const int n = t.maxLookupFactor;
    for (int f = 2; f < n; ++f) t.lookupIndex[f + 1] = t.lookupIndex[f] + (static_cast<size_t>(1) << (2 * f));
    const size_t lookupBytes = lookupTableBytes(n);
    if (lookupBytes == 0) return;
    const size_t bytes = lookupBytes + pairTableBytes(n);
    uint8_t* block = static_cast<uint8_t*>(allocate(lookupBlock, bytes));
    if (!block) {
        // The lookup pass computes each value instead.
        fputs("Unable to allocate decimation lookup table.\n", stderr);
        return;
    }
    for (int f = 2; f <= n; ++f) buildLookupTable(f, block + t.lookupIndex[f]);
    t.lookupTable = block;
    buildPairTables(t, block + lookupBytes);
    sealBlock(block, bytes);
}

// The arithmetic form of every tap product; no allocation.
void buildTapArithmetic(ZrDecimationTables& t) {
    bool exact = true;
    for (int k = 0; k < kernelWeightCount; ++k) {
        const double w = decimationKernelWeights[k];
        int e = 0;
        const double fraction = std::frexp(w, &e);
        const uint32_t mul = static_cast<uint32_t>(std::ldexp(fraction, 24));
        const int shift = 10 - e;
        t.tapMul[k] = mul;
        t.tapShift[k] = shift;
        for (unsigned v = 0; v < 256; ++v)
            if (shift < 0 || shift > 31 ||
                static_cast<int32_t>((v * mul) >> shift) !=
                    static_cast<int32_t>(static_cast<double>(v) * w * 16384.0))
                exact = false;
    }
    t.tapArithmeticExact = exact;
}

void buildBitChunkTables(ZrDecimationTables& t, int32_t* chunks) {
    size_t offset = 0;
    for (int f = t.maxLookupFactor + 1; f <= maxDecimationFactor; ++f) {
        t.bitChunkIndex[f] = offset;
        const int32_t* taps = t.tapTable + t.tapIndex[f];
        for (int j = 0; j < (2 * f + 7) / 8; ++j, offset += 256)
            for (int b = 0; b < 256; ++b) {
                int32_t sum = 0;
                for (int bit = 0; bit < 8 && 8 * j + bit < 2 * f; ++bit)
                    if (b & (0x80 >> bit)) sum += taps[256 * (8 * j + bit) + 255];
                chunks[offset + b] = sum;
            }
    }
    t.bitChunkTable = chunks;
}

// The coefficient block: the tap tables, then the bit chunk tables.
void buildCoefficientBlock(ZrDecimationTables& t, DecimationBlockAllocator allocate) {
    size_t offset = 0;
    for (int f = 2; f <= maxDecimationFactor; ++f) {
        t.tapIndex[f] = offset;
        offset += static_cast<size_t>(512) * f;
    }
    const size_t tapInts = static_cast<size_t>(256) * kernelWeightCount;
    const size_t bytes = (tapInts + bitChunkTableInts(t.maxLookupFactor)) * sizeof(int32_t);
    int32_t* block = static_cast<int32_t*>(allocate(coefficientBlock, bytes));
    if (!block) {
        // The passes compute each product instead.
        fputs("Unable to allocate decimation coefficient table.\n", stderr);
        return;
    }
    offset = 0;
    for (int k = 0; k < kernelWeightCount; ++k)
        for (unsigned v = 0; v < 256; ++v)
            block[offset++] =
                static_cast<int32_t>(static_cast<double>(v) * decimationKernelWeights[k] * 16384.0);
    t.tapTable = block;
    buildBitChunkTables(t, block + tapInts);
    sealBlock(block, bytes);
}

}  // namespace

const ZrDecimationTables& decimationTables() {
    return theTables;
}

void* allocateDecimationBlock(DecimationBlock, size_t bytes) {
    // Shared, so that fork copies no page tables for the block (a child
    // faults in only the pages it reads); never unmapped.
    void* block = mmap(nullptr, bytes ? bytes : 1, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return block == MAP_FAILED ? nullptr : block;
}

void initDecimationTables(int tableSize) {
    initDecimationTablesWith(tableSize, allocateDecimationBlock);
}

void initDecimationTablesWith(int tableSize, DecimationBlockAllocator allocate) {
    ZrDecimationTables& t = theTables;
    if (t.built) return;
    t.built = true;
    t.hostIsLittleEndian = !isBigEndianHost();
    int n = tableSize <= 0 ? 8 : tableSize;
    if (n > maxDecimationTableSize) {
        fprintf(stderr, "initDecimationTables(): tablesize %d is above %d, using %d\n", n,
                maxDecimationTableSize, maxDecimationTableSize);
        n = maxDecimationTableSize;
    }
    t.maxLookupFactor = n;
    buildTapArithmetic(t);
    buildLookupBlock(t, allocate);
    buildCoefficientBlock(t, allocate);
}

void ensureDecimationTables() {
    static bool done = false;
    if (!done) {
        done = true;
        initDecimationTables(0);
    }
}
