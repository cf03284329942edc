// Decimation: reduction by a whole factor f per axis with a low-pass kernel
// of 2f weights, output sample i being the weighted sum of the 2f input
// samples from i * f on (neighbouring windows overlap by f). This is how
// bilevel scans become grey. For 1-bit windows up to the lookup limit N every
// pattern's grey value is tabulated once (one table read per output); larger
// factors and 8-bit input go through per-tap tables of 1/16384 fixed-point
// products. The tables are process-wide: the server builds them once before
// it forks, the decimation filters only make sure they exist. The row passes
// do not allocate: decimate2D takes its work blocks from the caller, made
// once per image; only decimateRows8 allocates its own.
#ifndef PIXELD_FILTERS_ZRDECIMATION_H
#define PIXELD_FILTERS_ZRDECIMATION_H

#include <cstddef>
#include <cstdint>

// Largest factor that has a kernel (and so a defined result).
const int maxDecimationFactor = 32;
// Largest lookup-table size accepted; larger requests are capped.
const int maxDecimationTableSize = 13;

// ---- Process-wide tables, built once by initDecimationTables, read-only
// afterwards. ----
// N: the largest factor with a byte lookup table (1 means none).
extern int maxLookupFactor;
// Byte lookup tables of factors 2..N, 2^(2f) entries each; null when they
// could not be allocated.
extern uint8_t* decimationTable;
// max(N + 1, 3) entries; entry f (2 <= f <= N) is factor f's offset.
extern size_t* decimationIndex;
// Per factor 2..32, 2f tap tables of 256 ints: trunc(v * w[c] * 16384);
// null when they could not be allocated.
extern int32_t* tapTable;
// Offset (in ints) of factor f's first tap table; entries 0 and 1 hold 0.
extern size_t tapIndex[maxDecimationFactor + 1];
// Selects how decimateBitsRow loads a 32-bit word; set when the tables are
// built.
extern bool hostIsLittleEndian;

// Builds the tables unless they exist (then returns at once whatever the
// size). tableSize <= 0 means 8; above maxDecimationTableSize it is capped
// with a message on standard error. The server calls it with its
// `tablesize` option before it accepts connections.
void initDecimationTables(int tableSize);
// The two blocks of table memory: the byte lookup tables (with the pair
// tables derived from them) and the coefficient tables (tap tables, with the
// bit chunk tables derived from them).
enum DecimationBlock { lookupBlock, coefficientBlock };
// Answers a block of `bytes` bytes for the tables, or null on failure.
typedef void* (*DecimationBlockAllocator)(DecimationBlock block, size_t bytes);
// The allocation initDecimationTables uses.
void* allocateDecimationBlock(DecimationBlock block, size_t bytes);
// initDecimationTables with the blocks taken from `allocate`, so that a
// failed allocation can be provoked. A block that cannot be had is named on
// standard error; the passes then compute each value as its table would
// hold it, so every factor gives the same samples with or without tables.
void initDecimationTablesWith(int tableSize, DecimationBlockAllocator allocate);
// Builds the default tables the first time any decimation filter is made in
// a process (a no-op where the server built them already).
void ensureDecimationTables();

// Output size of decimation by factor on both axes: n for factor 1,
// otherwise (n - 2 * factor + 1) / factor, never below 0 (an axis shorter
// than 2 * factor - 1 has no decimated samples). Factors below 1 give 0.
void decimatedSize(int width, int height, int factor, int* outWidth, int* outHeight);
// One axis of the above.
int decimatedLength(int n, int factor);
// The input size that decimates to the given one: (n + 2) * factor - 1 per
// axis (n itself for factor 1), capped at INT32_MAX.
void decimationSourceSize(int* width, int* height, int factor, int outWidth, int outHeight);

// First of the 2 * factor weights of kernel (kind, factor), or null: only
// kind 1 has kernels, for factors 2..32.
const float* decimationKernelWeight(int kind, int factor);

bool isBigEndianHost();

// Decimates `rows` 1-bit rows of `width` pixels (first pixel in the most
// significant bit, rows srcStrideWords 32-bit words apart) by factor,
// writing decimatedLength(width, factor) samples at `depth` bits, one per
// byte, to dst + row * dstStride. Factors above N give what expanding the
// row to 0 or 255 and the 8-bit pass give, from per-byte partial sums.
void decimateBitsLookup(const uint32_t* src, int srcStrideWords, int width, int rows, int factor, uint8_t* dst,
                        int dstStride, int depth);
// One row of decimateBitsLookup. Reads only the ceil(width / 8) bytes of the
// row; src need only be 4-aligned.
void decimateBitsRow(const uint32_t* row, int width, int factor, uint8_t* dst, int depth);

// One byte per pixel of `rows` 1-bit rows: 2^depth - 1 when set, else 0.
void expandBitsToBytes(int width, int rows, const uint8_t* src, int srcStride, uint8_t* dst, int dstStride,
                       int depth);

// The 8-bit pass along one direction over `lines` lines: within a line the
// samples lie srcStep apart, lines srcLineStep apart; each line yields
// decimatedLength(count, factor) samples at `depth` bits, dstStep apart,
// lines dstLineStep apart. Steps (1, stride) filter rows, (stride, 1)
// columns. A factor above 32 writes nothing.
void decimateRow8(const uint8_t* src, int srcStep, int srcLineStep, int count, int lines, int factor, uint8_t* dst,
                  int dstStep, int dstLineStep, int depth);
// One output row of the 8-bit pass down the columns: rows[k] (k < 2 *
// factor) are the kernel's input rows of `width` samples, the output row
// gets width samples at `depth` bits, one per byte. Factors outside 2..32
// write nothing.
void decimateColumnRow8(const uint8_t* const* rows, int width, int factor, uint8_t* dst, int depth);
// Whether the n bytes from p are all the same (a blank row in a scan).
bool uniformBytes(const uint8_t* p, int n);
// Two-dimensional 8-bit decimation by factor on both axes into `depth`-bit
// packed rows.
void decimateRows8(const uint8_t* src, int srcStride, int width, int height, int factor, uint8_t* dst, int dstStride,
                   int depth);

// Packs height rows of width samples (already at depth bits, one per byte)
// into rows of depth-bit fields, most significant first, dst rows dstStride
// apart. Orientation 0 as is, 1 a quarter turn counter-clockwise (width
// rows of height samples), 2 half a turn, 3 a quarter turn clockwise.
void packDecimatedRow(int width, int height, const uint8_t* src, int srcStride, uint8_t* dst, int dstStride, int depth,
                      int orientation);

// Scratch bytes decimate2D needs for the given call.
size_t decimate2DScratchSize(int width, int height, int xFactor, int yFactor);
// Decimates a 1-bit image (or a run of its rows) by xFactor across and
// yFactor down and packs it at depth bits into dst in the given orientation,
// working in bands of rows that yield 16 output rows each. scratch holds
// decimate2DScratchSize bytes.
void decimate2D(const uint32_t* src, int srcStrideWords, int width, int height, int xFactor, int yFactor,
                uint8_t* dst, int dstStride, int depth, int orientation, uint8_t* scratch);

#endif
