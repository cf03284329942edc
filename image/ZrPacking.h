// Sample packing and palette resolution: the one home of the row operations
// that the format adapters, the filters and the decimation passes share.
// Packed rows hold 8/d samples per byte at depth d of 1, 2 or 4, the first
// sample in the high-order bits; at depth 8 each byte is one sample.
// sampleAt reads one sample of such a row and forEachSample walks a row
// with a loop specialised for its depth; unpackSampleRow widens a row to
// one byte per sample by bit replication (the grey decimation filters work
// on bytes) and unpackFieldRow to the bare field values; packSampleRow and
// packSampleRun pack bytes back without scaling; ResolvePalette turns a row
// of colour-table indexes into direct colour for the averaging and
// watermark filters.
#ifndef PIXELD_IMAGE_ZRPACKING_H
#define PIXELD_IMAGE_ZRPACKING_H

#include <cstddef>
#include <cstdint>

#include "image/ZrImageParams.h"
#include "image/ZrImageStream.h"

// Sample i of a row of Depth-bit fields (1, 2, 4 or 8), most significant
// field first.
template <int Depth>
inline unsigned sampleAt(const unsigned char* row, int64_t i) {
    static_assert(Depth == 1 || Depth == 2 || Depth == 4 || Depth == 8, "a packed depth");
    if (Depth == 8) return row[i];
    constexpr int perByteShift = Depth == 1 ? 3 : Depth == 2 ? 2 : 1;
    constexpr int64_t slot = (1 << perByteShift) - 1;
    constexpr unsigned mask = (1u << Depth) - 1u;
    return (row[i >> perByteShift] >> (8 - Depth * ((i & slot) + 1))) & mask;
}

// The same for a depth known only at run time (a choice per sample: hot
// loops use forEachSample). Depths other than 2, 4 and 8 read 1-bit fields.
inline unsigned sampleAt(const unsigned char* row, int64_t i, int depth) {
    switch (depth) {
        case 8: return sampleAt<8>(row, i);
        case 4: return sampleAt<4>(row, i);
        case 2: return sampleAt<2>(row, i);
        default: return sampleAt<1>(row, i);
    }
}

// Calls take(sample) for the first count samples of a row of depth-bit
// fields, in order: the depth is settled once, the loop is specialised for
// it. Depths other than 1, 2, 4 and 8 visit nothing.
template <class Take>
inline void forEachSample(const unsigned char* row, int64_t count, int depth, Take&& take) {
    switch (depth) {
        case 1:
            for (int64_t i = 0; i < count; ++i) take(sampleAt<1>(row, i));
            break;
        case 2:
            for (int64_t i = 0; i < count; ++i) take(sampleAt<2>(row, i));
            break;
        case 4:
            for (int64_t i = 0; i < count; ++i) take(sampleAt<4>(row, i));
            break;
        case 8:
            for (int64_t i = 0; i < count; ++i) take(static_cast<unsigned>(row[i]));
            break;
        default: break;
    }
}

// Widens n input bytes of depth-bit fields into n * 8 / depth bytes
// (n at depth 8): 1 bit gives 0 or 255, 2 bits v * 0x55, 4 bits v * 0x11.
// The padding fields of the last byte are widened too. Other depths and a
// count of 0 or less write nothing.
void unpackSampleRow(const unsigned char* in, int depth, int n, unsigned char* out);

// As unpackSampleRow, but each output byte is the field's own value
// (0 to 2^depth - 1), unscaled.
void unpackFieldRow(const unsigned char* in, int depth, int64_t n, unsigned char* out);

// Packs count one-byte values into depth-bit fields, high-order field first,
// without scaling (depth 1: non-zero gives a set bit). Only the bits of the
// fields written change, so a partly filled last byte keeps its other
// fields. Other depths and a count of 0 or less write nothing.
void packSampleRow(const unsigned char* in, int count, unsigned char* out, int depth);

// Packs count samples read step bytes apart from in (a negative step walks
// backwards; a column of an image is a step of its stride) into depth-bit
// fields from the high-order field of out[0] on: the low depth bits of each
// byte, unscaled. Writes all (count * depth + 7) / 8 bytes, the unused
// fields of the last one zero. Other depths and a count of 0 or less write
// nothing.
void packSampleRun(const unsigned char* in, ptrdiff_t step, int64_t count, unsigned char* out, int depth);

// One sample widened as unpackSampleRow does; depth 8 and others unchanged.
uint8_t expandSample(int depth, uint8_t value);

// Four 8-bit samples of direct colour that are not inks (CMYK, YCCK): red,
// green, blue and a fourth sample that is padding (a colour-mapped source
// expanded for averaging) or alpha. The JPEG and TIFF encoders write such
// rows as RGB, without the fourth sample.
bool isPaddedRGB(const ZrImageParams& params);

// Red, green and blue of `pixels` four-byte pixels, three bytes each.
void dropFourthSample(const unsigned char* in, int64_t pixels, unsigned char* out);

class ZrImageUtilities {
public:
    ZrImageUtilities() = delete;

    // Converts the first row of segment (Width pixels of BitsPerSample-bit
    // indexes) into a new buffer of red, green, blue (and the entry's
    // fourth component when fourSamples), 8- or 16-bit samples, padded to
    // 32 bits, origin (0, 0). An index without an entry gives black.
    // Throws ZrParamIllegalErr without a colour table, ZrNotImplementedErr
    // for a depth other than 1, 2, 4, 8, ZrParamRangeErr for a segment
    // shorter than its row.
    static ZrImageBufferPtr ResolvePalette(const ZrImageSegmentPtr& segment, const ZrImageParams& params,
                                           bool eightBit, bool fourSamples);
    // The refusals of ResolvePalette that follow from params alone, so a
    // stage can make them before its first row: no colour table, or an
    // index depth other than 1, 2, 4, 8 in rows of at least one pixel.
    static void CheckResolvable(const ZrImageParams& params);
};

#endif
