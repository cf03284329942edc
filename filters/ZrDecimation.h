// Decimation: reduction by a whole factor f per axis with a low-pass kernel
// of 2f weights, output sample i being the weighted sum of the 2f input
// samples from i * f on (neighbouring windows overlap by f). This is how
// bilevel scans become grey. For 1-bit windows up to the lookup limit N every
// pattern's grey value is tabulated once (one table read per output); larger
// factors and 8-bit input go through per-tap tables of 1/16384 fixed-point
// products. The kernels and the process-wide tables are in
// ZrDecimationTables.h: the server builds the tables once before it forks,
// the decimation filters only make sure they exist. The row passes
// do not allocate: decimate2D takes its work blocks from the caller, made
// once per image; only decimateRows8 allocates its own.
#ifndef PIXELD_FILTERS_ZRDECIMATION_H
#define PIXELD_FILTERS_ZRDECIMATION_H

#include <cstddef>
#include <cstdint>

#include "filters/ZrDecimationTables.h"

// Output size of decimation by factor on both axes: n for factor 1,
// otherwise (n - 2 * factor + 1) / factor, never below 0 (an axis shorter
// than 2 * factor - 1 has no decimated samples). Factors below 1 give 0.
void decimatedSize(int width, int height, int factor, int* outWidth, int* outHeight);
// One axis of the above.
int decimatedLength(int n, int factor);
// The input size that decimates to the given one: (n + 2) * factor - 1 per
// axis (n itself for factor 1), capped at INT32_MAX.
void decimationSourceSize(int* width, int* height, int factor, int outWidth, int outHeight);
// One axis of the above.
int decimationSourceLength(int n, int factor);

// Decimates `rows` 1-bit rows of `width` pixels (first pixel in the most
// significant bit, rows srcStrideWords 32-bit words apart) by factor,
// writing decimatedLength(width, factor) samples at `depth` bits, one per
// byte, to dst + row * dstStride. Factors above N give what expanding the
// row to 0 or 255 and the 8-bit pass give, from per-byte partial sums.
void decimateBitsLookup(const uint32_t* src, int srcStrideWords, int width, int rows, int factor,
                        uint8_t* dst, int dstStride, int depth);
// One row of decimateBitsLookup. Reads only the ceil(width / 8) bytes of the
// row; src need only be 4-aligned.
void decimateBitsRow(const uint32_t* row, int width, int factor, uint8_t* dst, int depth);

// One byte per pixel of `rows` 1-bit rows: 2^depth - 1 when set, else 0.
void expandBitsToBytes(int width, int rows, const uint8_t* src, int srcStride, uint8_t* dst, int dstStride,
                       int depth);

// The 8-bit pass along one direction over `lines` independent lines:
//   src, srcStep     first input sample; samples of a line srcStep apart
//   srcLineStep      bytes from one line's first sample to the next line's
//   count, lines     input samples per line; number of lines
//   factor           2..32 (1 copies; above 32 writes nothing)
//   dst, dstStep     first output sample; outputs of a line dstStep apart
//   dstLineStep      bytes from one output line to the next
//   depth            output bits per sample, one sample per byte
// Each line yields decimatedLength(count, factor) samples. Steps (1, stride)
// filter rows, (stride, 1) columns.
void decimateRow8(const uint8_t* src, int srcStep, int srcLineStep, int count, int lines, int factor,
                  uint8_t* dst, int dstStep, int dstLineStep, int depth);
// One output row of the 8-bit pass down the columns: rows[k] (k < 2 *
// factor) are the kernel's input rows of `width` samples, the output row
// gets width samples at `depth` bits, one per byte. Factors outside 2..32
// write nothing.
void decimateColumnRow8(const uint8_t* const* rows, int width, int factor, uint8_t* dst, int depth);
// Whether the n bytes from p are all the same (a blank row in a scan).
bool uniformBytes(const uint8_t* p, int n);
// Two-dimensional 8-bit decimation by factor on both axes into `depth`-bit
// packed rows.
void decimateRows8(const uint8_t* src, int srcStride, int width, int height, int factor, uint8_t* dst,
                   int dstStride, int depth);

// Packs height rows of width samples (already at depth bits, one per byte)
// into rows of depth-bit fields, most significant first, dst rows dstStride
// apart. Orientation 0 as is, 1 a quarter turn counter-clockwise (width
// rows of height samples), 2 half a turn, 3 a quarter turn clockwise.
// Depths other than 1, 2, 4 and 8 write nothing.
void packDecimatedRow(int width, int height, const uint8_t* src, int srcStride, uint8_t* dst, int dstStride,
                      int depth, int orientation);

// Scratch bytes decimate2D needs for the given call.
size_t decimate2DScratchSize(int width, int height, int xFactor, int yFactor);
// Decimates a 1-bit image (or a run of its rows) and packs the result,
// working in bands of rows that yield 16 output rows each:
//   src, srcStrideWords  the image, first pixel in the top bit, rows this
//                        many 32-bit words apart
//   width, height        its size in pixels
//   xFactor, yFactor     1..32 across and down
//   dst, dstStride       the output rows, dstStride bytes apart
//   depth                1, 2, 4 or 8 bits per output sample
//   orientation          0 as is, 1 a quarter turn counter-clockwise, 2 half
//                        a turn, 3 a quarter turn clockwise
//   scratch              decimate2DScratchSize bytes
void decimate2D(const uint32_t* src, int srcStrideWords, int width, int height, int xFactor, int yFactor,
                uint8_t* dst, int dstStride, int depth, int orientation, uint8_t* scratch);

#endif
