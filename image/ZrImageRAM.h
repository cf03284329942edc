// ZrImageRAM: the in-memory raster image, the one implementation of the
// image register (image format "RAM"; file formats "G4", "GIF", "JPEG",
// "PNM", "TIFF"). Its pixels are one zeroed block of Height rows, each row
// padded to 32 bits exactly like the pipeline's rows of the same width and
// sample layout, so rows move between the raster and row segments by plain
// byte copies: the bitmap consumer fills it, the bitmap and rotated
// producers read it, and region records point straight into it. Reading it
// from a file and writing it to one (through the pipeline, or as raw Group 4
// data) is in ZrImageFile.cpp.
#ifndef PIXELD_IMAGE_ZRIMAGERAM_H
#define PIXELD_IMAGE_ZRIMAGERAM_H

#include <cstdint>

#include "image/ZrImage.h"
#include "image/ZrImageParams.h"

// The pixel block of an in-memory image, owned by the image.
struct ZrImageRaster {
    uint8_t* Pixels;   // Height * RowBytes bytes
    int32_t RowBytes;  // ZrImageParams::paddedRowBytes(BitsPerPixel, 1, Width)
};

class ZrImageRAM : public ZrImage {
public:
    // An image without pixels (the register's prototype).
    ZrImageRAM();
    ~ZrImageRAM() override;

    // Regions point straight into the pixels: nothing to do.
    void PutRegion(ZrImageRegion* region) override;
    void FreeRegion(ZrImageRegion* region) override;

    ZrImage* NewImage(int width, int height, int bitsPerPixel, double resolution, const ZrString& imageFormat,
                      int samplesPerPixel) override;
    // A new zeroed raster; the format name is not looked at. Negative sizes,
    // and rows or a block that do not fit in 32 bits, throw ZrParamRangeErr.
    // MinIsBlack is set above 1 bit per pixel, MinIsWhite at 1 bit and below;
    // Encoding is the one of the sample count (encodingOfSamples).
    ZrImage* NewImage(int width, int height, int bitsPerPixel, double xResolution, double yResolution,
                      const ZrString& imageFormat, int samplesPerPixel) override;
    // Read through the producer of the format into a new image. "G4" throws
    // ZrParamFormatErr (it carries no size); a format without a producer
    // throws ZrParamIllegalErr.
    ZrImage* NewImage(ZrIStream& file, const ZrString& fileFormat) override;
    // The same, check given the producer's description before the raster is
    // made and the producer starts.
    ZrImage* NewImage(ZrIStream& file, const ZrString& fileFormat, const ZrHeaderCheck& check) override;
    ZrImage* NewImage(const ZrString& path, const ZrString& fileFormat) override;

    // Unchecked: callers pass rectangles inside the image. Null for an image
    // without pixels.
    ZrImageRegion* GetRegion(int x, int y, int width, int height) override;
    using ZrImage::GetRegion;

    // Format from the parameter "Method": 1 GIF, 2 JPEG, anything else TIFF.
    void WriteImage(ZrOStream& out, const ZrParameterList& params) override;
    // Written onto the caller's FILE, which stays open and is closed only by
    // the caller's pointer.
    void WriteImage(ZrFilePtr file, const ZrString& fileFormat) override;
    void WriteImage(const ZrString& path, const ZrString& fileFormat) override;
    void WriteImage(const ZrString& path, const ZrParameterList& params) override;

    const ZrFormatNameSet& ImageFormats() override;
    const ZrFormatNameSet& FileFormats() override;

    // A bilevel 400-dpi image from a file of G4 data of the given size;
    // ZrFileNoReadErr when the file cannot be read, null when it does not
    // decode.
    virtual ZrImage* NewImage(const ZrString& g4Path, int width, int height);
    // The rectangle as G4 data; nothing is written unless the image is
    // bilevel. The rectangle is clipped to the image.
    virtual void WriteG4(const ZrString& path, int x, int y, int width, int height);
    // The rectangle named by "X", "Y", "WIDTH", "HEIGHT".
    virtual void WriteG4(const ZrString& path, const ZrParameterList& params);
    // "G4" with the size, any other file format by path.
    virtual ZrImage* NewImage(const ZrString& path, const ZrString& fileFormat, int width, int height);

    int32_t MinIsBlack;
    int32_t MinIsWhite;
    // The colour model of the samples (ZrImageParams::Encoding): a raster
    // filled by the bitmap consumer keeps the one of the stream it took, so
    // that a CMYK page read whole and turned is still CMYK.
    int32_t Encoding;
};

// The colour model a raster of that many samples per pixel is taken to have
// when nothing says otherwise: grey for one, RGB for three or more, none
// for two.
int32_t encodingOfSamples(int32_t samplesPerPixel);

#endif
