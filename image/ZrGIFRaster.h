// GifImage: the record the GIF encoder and decoder work on. It describes a
// palette image of packed 1-, 2-, 4- or 8-bit pixels (rows padded to 4
// bytes) with its colour tables, transparent and background index, and the
// streams and working record of the codec using it. The pixels need not be
// in memory at once: a window (the strip) names the byte range of the whole
// raster that is at hand, as a pointer into the caller's memory, a size and
// the strip's offset within the raster. The pixel operations refuse every
// pixel outside the window; that is how both codecs run one row segment of
// the push pipeline at a time without copying it.
//
// The GIF producer and consumer make the record, attach their stream and
// lay it out. Drawing, fills, fonts and whole-image raw/XBM files of the
// original raster are not part of this record: nothing in the daemon uses
// them.
#ifndef PIXELD_IMAGE_ZRGIFRASTER_H
#define PIXELD_IMAGE_ZRGIFRASTER_H

#include <cstdint>

class ZrIStream;
class ZrOStream;
struct GifEncoder;
struct GifDecoder;
struct GifImage;

// Reader: the pixel value, or -1 outside the strip.
typedef int (*GifPixelReader)(const GifImage* image, int x, int y);
// Writer: 0, or -3 outside the strip (nothing written).
typedef int (*GifPixelWriter)(GifImage* image, int x, int y, int value);

struct GifImage {
    unsigned char* data;  // first byte of the strip (of the raster when stripSize is 0)
    int stripSize;        // bytes in the strip; 0 means no limit
    int64_t stripOffset;  // offset of the strip's first byte in the raster
    int width;            // -1 while a decoder has found no image
    int height;
    int rowBytes;
    int xOrigin;
    int yOrigin;
    int depthCode;  // log2 of bits per pixel; -1 when unsupported
    int background;
    GifPixelReader readPixel;  // null for 2-bit rasters
    GifPixelWriter writePixel;
    int colorCount;
    int red[256];
    int green[256];
    int blue[256];
    int transparent;  // -1 when none
    int interlace;
    GifEncoder* encoder;  // the codec working on the record, if any
    GifDecoder* decoder;
    ZrOStream* output;
    ZrIStream* input;
};

// A record with every field cleared: no window, no codec, no streams,
// width and height -1, transparent -1, depth unsupported.
void gifInitImage(GifImage& image);

// Lays the raster out for width x height at bitsPerPixel (1, 2, 4 or 8):
// row stride rounded up to 4 bytes, window and origins cleared, pixel
// operations of that depth, colour count 0, transparent -1, background 0,
// not interlaced. Tables, codec and streams are kept.
void gifLayoutImage(GifImage& image, int width, int height, int bitsPerPixel);

// Row stride of a raster at that depth: whole bytes rounded up to 4.
int gifRowBytes(int width, int bitsPerPixel);

// Byte index within the strip of the byte holding column c of row r
// (origins already added), or -1 when the strip does not hold it.
inline int64_t gifStripIndex(const GifImage* image, int c, int r) {
    // 3 - depthCode is log2 of the pixels per byte.
    int64_t i =
        static_cast<int64_t>(r) * image->rowBytes + (c >> (3 - (image->depthCode & 3))) - image->stripOffset;
    if (i < 0 || (image->stripSize != 0 && i >= image->stripSize)) return -1;
    return i;
}

// Writes with modes: a value of 0 or more goes to writePixel and its
// result is answered; the drawing modes (negative values) are not built and
// answer -3.
int gifSetPixel(GifImage* image, int x, int y, int value);

#endif
