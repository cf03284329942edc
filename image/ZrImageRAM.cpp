/*
 * Allocates, describes and frees in-memory rasters and gives direct access to their pixels. The
 * NewImage overload with two resolutions does the work: it bounds the size, allocates a zeroed
 * block and sets polarity and encoding from depth and sample count. GetRegion then computes an
 * address inside that block, so a region is valid only as long as its image. The format name sets
 * are shared by all ZrImageRAM objects and filled on first request.
 */
#include "image/ZrImageRAM.h"

#include <cstring>
#include <limits>
#include <new>

#include "image/ZrImageParams.h"
#include "zr_base/ZrErr.h"
#include "zr_base/ZrTrace.h"

namespace {

// A function-local static is constructed on first call, so the set is ready even if asked for
// during static initialisation.
ZrFormatNameSet& ramImageFormats() {
    static ZrFormatNameSet names;
    return names;
}
ZrFormatNameSet& ramFileFormats() {
    static ZrFormatNameSet names;
    return names;
}

}  // namespace

ZrImageRAM::ZrImageRAM() : MinIsBlack(0), MinIsWhite(0), Encoding(ZrImageParams::EncodingUnspecified) {}

int32_t encodingOfSamples(int32_t samplesPerPixel) {
    if (samplesPerPixel == 1) return ZrImageParams::EncodingGrey;
    // Four samples also answer RGB, so a CMYK raster needs its Encoding set afterwards from what
    // is known of the stream.
    if (samplesPerPixel > 2) return ZrImageParams::EncodingRGB;
    return ZrImageParams::EncodingUnspecified;
}

ZrImageRAM::~ZrImageRAM() {
    // Raster is null in an image without pixels, such as the register's prototype. Pixels may be
    // null too, when its allocation failed in NewImage; delete[] accepts that.
    if (Raster) {
        delete[] Raster->Pixels;
        delete Raster;
        Raster = nullptr;
    }
}

// Writes through a region reach the image at once. Neither call deletes the region record, which
// remains the caller's to delete.
void ZrImageRAM::PutRegion(ZrImageRegion*) {}
void ZrImageRAM::FreeRegion(ZrImageRegion*) {}

ZrImage* ZrImageRAM::NewImage(int width, int height, int bitsPerPixel, double resolution,
                              const ZrString& imageFormat, int samplesPerPixel) {
    return NewImage(width, height, bitsPerPixel, resolution, resolution, imageFormat, samplesPerPixel);
}

ZrImage* ZrImageRAM::NewImage(int width, int height, int bitsPerPixel, double xResolution, double yResolution,
                              const ZrString&, int samplesPerPixel) {
    traceMessage("ZrImageRAM::NewImage", 0, 4, 0);
    // Sizes come from file headers and requests: the row and the whole
    // block are computed in 64 bits and must fit the 32-bit fields.
    const uint64_t bits = static_cast<uint32_t>(bitsPerPixel);
    if (width < 0 || height < 0) throw ZrParamRangeErr("ZrImageRAM::NewImage: image size out of range");
    const uint64_t rowBytes = ZrImageParams::paddedRowBytes(bits, 1, uint64_t(width));
    const uint64_t total = rowBytes * uint64_t(height);
    const uint64_t limit = uint64_t(std::numeric_limits<int32_t>::max());
    // Testing rowBytes first matters: when it is UINT64_MAX the product above may have wrapped.
    // Once rowBytes is within the limit, multiplying by an int height cannot wrap 64 bits.
    if (rowBytes > limit || total > limit)
        throw ZrParamRangeErr("ZrImageRAM::NewImage: image size out of range");

    ZrImageRAM* image = new ZrImageRAM();
    image->Width = width;
    image->Height = height;
    image->BitsPerPixel = static_cast<uint32_t>(bitsPerPixel);
    image->XResolution = xResolution;
    image->YResolution = yResolution;
    image->SamplesPerPixel = samplesPerPixel;
    image->reserved[0] = image->reserved[1] = 0;
    image->RasterMade = 1;
    // Raster is attached with null Pixels before the block is allocated. Whichever allocation
    // throws, deleting the image frees exactly what exists, and the error goes on to the caller.
    try {
        image->Raster = new ZrImageRaster{nullptr, static_cast<int32_t>(rowBytes)};
        image->Raster->Pixels = new uint8_t[static_cast<size_t>(total)]();
    } catch (...) {
        delete image;
        throw;
    }
    // These are defaults by depth: an 8-bit raster starts with MinIsBlack, a 1-bit raster with
    // MinIsWhite. Reading from a file overwrites both from the header.
    if (image->BitsPerPixel > 1) {
        image->MinIsBlack = 1;
        image->MinIsWhite = 0;
    } else {
        image->MinIsBlack = 0;
        image->MinIsWhite = 1;
    }
    image->Encoding = encodingOfSamples(samplesPerPixel);
    traceMessage("ZrImageRAM::NewImage", 6, 4, 0);
    return image;
}

// The caller owns the returned record, not the pixels it points to.
ZrImageRegion* ZrImageRAM::GetRegion(int x, int y, int width, int height) {
    if (!Raster) return nullptr;
    // Offsets in 64 bits: the rectangle is the caller's to keep inside.
    const int64_t offset = int64_t(y) * Raster->RowBytes + (int64_t(x) * int64_t(BitsPerPixel)) / 8;
    ZrImageRegion* region = new ZrImageRegion;
    region->image = this;
    // The address is that of a whole byte, so below 8 bits per pixel the first pixel may lie
    // inside it. At 1 bit, with 16-byte rows, x 10 and y 2 give offset 32 + 1 = 33, and the pixel
    // is two bits into that byte.
    region->data = Raster->Pixels + offset;
    region->bitsPerPixel = BitsPerPixel;
    region->rowBytes = Raster->RowBytes;
    region->x = x;
    region->y = y;
    region->width = width;
    region->height = height;
    return region;
}

const ZrFormatNameSet& ZrImageRAM::ImageFormats() {
    ZrFormatNameSet& names = ramImageFormats();
    // The set is filled only while empty, so later calls return the same set unchanged.
    if (names.empty()) names.insert("RAM");
    return names;
}

const ZrFormatNameSet& ZrImageRAM::FileFormats() {
    ZrFormatNameSet& names = ramFileFormats();
    // The listing order has no effect, since the set sorts its names.
    if (names.empty()) {
        static const char* const formats[] = {"TIFF", "GIF", "JPEG", "G4", "PNM"};
        for (const char* name : formats) names.insert(name);
    }
    return names;
}
