// ZrImageParams: the description of one image stream. A producer fills it
// from the file header (or an in-memory image) and sends it ahead of the
// rows; every consumer and filter keeps a copy of what it received and a
// filter derives its output description from its input one. The named
// Parameters travel with it, so a value set early in the pipeline (the input
// path, the request's keys) reaches every later stage.
//
// BytesPerRow = 4 * ceil(BitsPerSample * SamplesPerPixel * Width / 32),
// the rule paddedRowBytes holds for every producer and image. Sizes reach
// here from file headers and client requests, so every writer computes them
// through checkedBytesPerRow / checkedImageSize, which refuse anything
// negative or beyond INT32_MAX before anything is allocated.
#ifndef PIXELD_IMAGE_ZRIMAGEPARAMS_H
#define PIXELD_IMAGE_ZRIMAGEPARAMS_H

#include <cstdint>

#include "image/ZrColorTable.h"
#include "zr_base/ZrNewPtr.h"
#include "zr_base/ZrParameter.h"
#include "zr_base/dogtag.h"

class ZrImageParams : public DogTag {
public:
    // Encoding: colour model of the samples (other values are unused).
    enum {
        EncodingRGB = 0,
        EncodingCMYK = 2,
        EncodingYCbCr = 4,
        EncodingYCCK = 5,
        EncodingCIELab = 12,
        EncodingGrey = 13,
        EncodingPalette = 14,
        EncodingUnspecified = 15
    };
    // Hints: how the segments of the image arrive.
    enum {
        HintRowsInOrder = 1,      // each segment starts on the row after the last
        HintWholeRows = 2,        // origin x 0, every row spans Width
        HintIndexed = 4,          // pixels already index ColorTable
        HintBlockLevelRamps = 16  // block-and-level indexes into the 16-entry
                                  // ramps of a 256-entry table
    };

    ZrImageParams();
    ZrImageParams(const ZrImageParams& other);
    // Copies every field but merges other.Parameters into Parameters
    // (entries only this record has stay).
    ZrImageParams& operator=(const ZrImageParams& other);
    virtual ~ZrImageParams();

    // A palette image, whose samples are not shades.
    bool hasSpecialLayout() const;

    // Recomputes BytesPerRow from the geometry, checked.
    void updateBytesPerRow();

    // 4 * ceil(bits * samples * width / 32): the bytes of a row padded to
    // 32 bits, in 64 bits; UINT64_MAX when the product passes 64 bits, so
    // that any bound refuses it. Never throws.
    static uint64_t paddedRowBytes(uint64_t bitsPerSample, uint64_t samplesPerPixel, uint64_t width);
    // paddedRowBytes, checked: ZrParamRangeErr when an argument is negative
    // or the result exceeds INT32_MAX.
    static int32_t checkedBytesPerRow(int64_t bitsPerSample, int64_t samplesPerPixel, int64_t width);
    // rows * bytesPerRow in 64 bits; ZrParamRangeErr when negative or above
    // INT32_MAX.
    static int32_t checkedImageSize(int64_t rows, int64_t bytesPerRow);

    int32_t Width;
    int32_t Height;
    double XResolution;
    double YResolution;
    int32_t BitsPerSample;
    int32_t SamplesPerPixel;
    int32_t MinIsBlack;
    int32_t MinIsWhite;
    int32_t BytesPerRow;
    int32_t ColorMapped;
    ZrNewPtr<ZrColorTable> ColorTable;
    int32_t Encoding;
    int32_t Hints;
    ZrParameterList Parameters;
    int32_t ProducerID;
};

#endif
