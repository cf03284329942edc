// Sample packing and palette resolution: the row operations that the format
// adapters and the filters share. Packed rows hold 8/d samples per byte at
// depth d of 1, 2 or 4, the first sample in the high-order bits; at depth 8
// each byte is one sample. unpackSampleRow widens such a row to one byte per
// sample by bit replication (the grey decimation filters work on bytes),
// packSampleRow packs bytes back without scaling, and ResolvePalette turns a
// row of colour-table indexes into direct colour for the JPEG consumer and
// the averaging and watermark filters.
#ifndef PIXELD_IMAGE_ZRPACKING_H
#define PIXELD_IMAGE_ZRPACKING_H

#include <cstdint>

#include "image/ZrImageParams.h"
#include "image/ZrImageStream.h"

// Widens n input bytes of depth-bit fields into n * 8 / depth bytes
// (n at depth 8): 1 bit gives 0 or 255, 2 bits v * 0x55, 4 bits v * 0x11.
// The padding fields of the last byte are widened too. Other depths and a
// count of 0 or less write nothing.
void unpackSampleRow(const unsigned char* in, int depth, int n, unsigned char* out);

// Packs count one-byte values into depth-bit fields, high-order field first,
// without scaling (depth 1: non-zero gives a set bit). Only the bits of the
// fields written change, so a partly filled last byte keeps its other
// fields. Other depths and a count of 0 or less write nothing.
void packSampleRow(const unsigned char* in, int count, unsigned char* out, int depth);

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
