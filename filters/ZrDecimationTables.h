// The decimation kernels and the process-wide tables built from them. The
// kernels are constant data; the tables depend on the `tablesize` option,
// so they are built once at start-up (the server does it before it forks,
// the decimation filters only make sure it happened) and read-only after:
// one object, reached through decimationTables() as const. The row passes
// (ZrDecimation.h) read it; nothing else writes it.
#ifndef PIXELD_FILTERS_ZRDECIMATIONTABLES_H
#define PIXELD_FILTERS_ZRDECIMATIONTABLES_H

#include <cstddef>
#include <cstdint>

// Largest factor that has a kernel (and so a defined result).
const int maxDecimationFactor = 32;
// Largest lookup-table size accepted; larger requests are capped.
const int maxDecimationTableSize = 13;
// Weights of all kernels together: 2f for each factor 2..32.
const int kernelWeightCount = 1054;
// Largest factor with pair tables (two samples per read, depth 8).
const int maxPairFactor = 4;

// Offset of kernel (kind, factor) among the kernelWeightCount weights, -1
// for none: only kind 1 has kernels, for factors 2..32, kernel f starting
// at weight f * f - f - 2.
int decimationKernelOffset(int kind, int factor);
// First of the 2 * factor weights of kernel (kind, factor), or null.
const float* decimationKernelWeight(int kind, int factor);

struct ZrDecimationTables {
    // N: the largest factor with a byte lookup table (1 means none). It
    // stays what was asked for when the tables cannot be allocated: the
    // lookup pass then computes each value as the table would hold it.
    int maxLookupFactor = 0;
    // Byte lookup tables of factors 2..N, 2^(2f) entries each, factor f's
    // at lookupTable + lookupIndex[f]; null when not allocated.
    const uint8_t* lookupTable = nullptr;
    size_t lookupIndex[maxDecimationTableSize + 1] = {};
    // For factors up to maxPairFactor: the grey values of two neighbouring
    // windows (3f bits, the first window in the top 2f) as two bytes; null
    // with the lookup tables.
    const uint8_t* pairTable = nullptr;
    size_t pairIndex[maxPairFactor + 1] = {};
    // Per factor 2..32, 2f tap tables of 256 ints: trunc(v * w[c] * 16384),
    // factor f's from tapTable + tapIndex[f] (entries 0 and 1 hold 0); null
    // when not allocated.
    const int32_t* tapTable = nullptr;
    size_t tapIndex[maxDecimationFactor + 1] = {};
    // For 1-bit windows above N: the expansion to 0 or 255 and the 8-bit
    // pass sum tapTable[k][255] over the set pixels k, so a window's sum is
    // the sum over its bytes of per-byte partial sums (integer addition, the
    // same result). Chunk j of factor f's window covers pixels 8j .. 8j + 7
    // (the first pixel in the byte's top bit); 256 ints per chunk. Null with
    // the tap tables.
    const int32_t* bitChunkTable = nullptr;
    size_t bitChunkIndex[maxDecimationFactor + 1] = {};
    // Each tap product trunc(v * w * 16384) is also (v * M) >> s for the
    // float w = M * 2^-(s + 14) with M < 2^24: exact integer arithmetic
    // that vectorises where a table read per sample would not, and needs no
    // allocation. Checked against the double product when built; where the
    // check fails, the double product serves.
    uint32_t tapMul[kernelWeightCount] = {};
    int tapShift[kernelWeightCount] = {};
    bool tapArithmeticExact = false;
    // Selects how the lookup pass loads a 32-bit word.
    bool hostIsLittleEndian = true;
    bool built = false;
};

// The process-wide tables (all empty before initDecimationTables).
const ZrDecimationTables& decimationTables();

// Builds the tables unless they exist (then returns at once whatever the
// size). tableSize <= 0 means 8; above maxDecimationTableSize it is capped
// with a message on standard error. The server calls it with its
// `tablesize` option before it accepts connections.
void initDecimationTables(int tableSize);
// Builds the default tables the first time any decimation filter is made in
// a process (a no-op where the server built them already).
void ensureDecimationTables();

// The two blocks of table memory: the byte lookup tables (with the pair
// tables derived from them) and the coefficient tables (tap tables, with the
// bit chunk tables derived from them).
enum DecimationBlock { lookupBlock, coefficientBlock };
// Answers a block of `bytes` bytes for the tables, or null on failure.
typedef void* (*DecimationBlockAllocator)(DecimationBlock block, size_t bytes);
// The allocation initDecimationTables uses: a shared anonymous mapping,
// made read-only once its tables are built, so that the children the
// server forks share it without copying its page tables.
void* allocateDecimationBlock(DecimationBlock block, size_t bytes);
// initDecimationTables with the blocks taken from `allocate`, so that a
// failed allocation can be provoked. A block that cannot be had is named on
// standard error; the passes then compute each value as its table would
// hold it, so every factor gives the same samples with or without tables.
void initDecimationTablesWith(int tableSize, DecimationBlockAllocator allocate);

bool isBigEndianHost();

#endif
