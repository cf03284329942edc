// ZrImage: the abstract in-memory image and the register of its
// implementations. An image has a size, a depth and a resolution; its
// pixels are reached through region records (ZrImageRegion) that point
// straight into them. The same class is the front of the register: every
// implementation is entered under the names of the image formats it makes
// and the file formats it reads, and NewImage on the global front object
// imageRegister hands each request to the implementation of that name.
// The bitmap consumer creates its target images there, and the filters of
// the reduction engine make their working images and read the watermark
// through it. The one implementation is the raster image ZrImageRAM,
// entered on first use (Init_Formats) under "RAM" and the file formats
// "G4", "GIF", "JPEG", "PNM" and "TIFF". Names are case-sensitive, and the
// first implementation registered under a name keeps it.
#ifndef PIXELD_IMAGE_ZRIMAGE_H
#define PIXELD_IMAGE_ZRIMAGE_H

#include <cstdint>
#include <functional>
#include <map>
#include <set>

#include "image/ZrColorTable.h"
#include "image/ZrImageParams.h"
#include "image/ZrRect.h"
#include "zr_base/ZrNewPtr.h"
#include "zr_base/ZrParameter.h"
#include "zr_base/ZrStream.h"
#include "zr_base/ZrString.h"

class ZrImage;
struct ZrImageRaster;  // the pixel block of an in-memory image (ZrImageRAM.h)

typedef std::set<ZrString, ZrStringLess> ZrFormatNameSet;

// Shown a file's description once its header is read, before the image's
// pixels are allocated or any row is decoded: it throws to refuse the image.
typedef std::function<void(const ZrImageParams& header)> ZrHeaderCheck;

// A window onto a rectangle of an image's pixels. Row r of the region
// starts at data + r * rowBytes. Made by GetRegion and owned by its caller,
// who hands it back with PutRegion after writing and FreeRegion before
// deleting it.
struct ZrImageRegion {
    ZrImage* image;
    uint8_t* data;  // the byte holding pixel (x, y)
    uint32_t bitsPerPixel;
    int32_t rowBytes;
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
};

class ZrImage {
public:
    // An empty image: no pixels, every field 0.
    ZrImage();
    ZrImage(const ZrImage&) = delete;
    ZrImage& operator=(const ZrImage&) = delete;

    virtual void PutRegion(ZrImageRegion* region);
    virtual void FreeRegion(ZrImageRegion* region);
    virtual ~ZrImage();

    // Every NewImage answers a new image owned by the caller, or null where
    // an implementation says so. On the base class they go to the register:
    // an unregistered name throws ZrParamIllegalErr.
    virtual ZrImage* NewImage(int width, int height, int bitsPerPixel, double resolution,
                              const ZrString& imageFormat, int samplesPerPixel);
    virtual ZrImage* NewImage(int width, int height, int bitsPerPixel, double xResolution, double yResolution,
                              const ZrString& imageFormat, int samplesPerPixel);
    virtual ZrImage* NewImage(ZrIStream& file, const ZrString& fileFormat);
    // The same, the header shown to check first.
    virtual ZrImage* NewImage(ZrIStream& file, const ZrString& fileFormat, const ZrHeaderCheck& check);
    // Opens the path ("rb") and reads it as NewImage(stream, fileFormat).
    virtual ZrImage* NewImage(const ZrString& path, const ZrString& fileFormat);

    // The base class has no pixels: null.
    virtual ZrImageRegion* GetRegion(int x, int y, int width, int height);
    // Left, top, width and height of the rectangle.
    virtual ZrImageRegion* GetRegion(const ZrRect& rect);
    // The whole image.
    virtual ZrImageRegion* GetRegion();

    // The base class writes nothing.
    virtual void WriteImage(ZrOStream& out, const ZrParameterList& params);
    virtual void WriteImage(ZrFilePtr file, const ZrString& fileFormat);
    virtual void WriteImage(const ZrString& path, const ZrString& fileFormat);
    virtual void WriteImage(const ZrString& path, const ZrParameterList& params);

    // Every name in the register (base class) or of this implementation.
    virtual const ZrFormatNameSet& ImageFormats();
    virtual const ZrFormatNameSet& FileFormats();

    int32_t Width;
    int32_t Height;
    double XResolution;
    double YResolution;
    uint32_t BitsPerPixel;  // all samples of a pixel together
    uint32_t reserved[2];
    uint8_t RasterMade;  // set once NewImage has given the pixels
    int32_t SamplesPerPixel;
    ZrImageRaster* Raster;  // null in an image without pixels
    ZrNewPtr<ZrColorTable> ColorTable;
};

typedef ZrNewPtr<ZrImage> ZrImagePtr;

// The front object of the register; it never gets pixels.
extern ZrImage imageRegister;

// Enters an implementation under each of its image and file format names;
// names already taken keep their first implementation. The register does
// not own the implementation.
void ZrImageRegister(ZrImage* implementation);
// Registers the in-memory raster image (once per process, on first use).
void Init_Formats();

#endif
