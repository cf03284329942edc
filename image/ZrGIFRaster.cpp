/*
 * Sets up the image record shared by GIF reading and writing, and gives it pixel access suited to
 * its depth. gifInitImage puts a new record into a known empty state, gifLayoutImage sets the
 * geometry and picks the accessor pair, and gifSetPixel goes through the chosen writer. Each
 * accessor adds the origin and asks gifStripIndex for the byte; a negative index makes reads
 * answer -1 and writes -3.
 */
#include "image/ZrGIFRaster.h"

#include <cstring>

namespace {

int readPixel1(const GifImage* image, int x, int y) {
    int c = x + image->xOrigin;
    int64_t i = gifStripIndex(image, c, y + image->yOrigin);
    if (i < 0) return -1;
    // The leftmost pixel is the top bit: column 10 gives c & 7 = 2, hence a shift by 5.
    return (image->data[i] >> (7 - (c & 7))) & 1;
}

int writePixel1(GifImage* image, int x, int y, int value) {
    int c = x + image->xOrigin;
    int64_t i = gifStripIndex(image, c, y + image->yOrigin);
    if (i < 0) return -3;
    unsigned char bit = static_cast<unsigned char>(0x80 >> (c & 7));
    // Only the lowest bit of value counts, so 2 clears the pixel.
    if (value & 1)
        image->data[i] |= bit;
    else
        image->data[i] &= static_cast<unsigned char>(~bit);
    return 0;
}

int readPixel4(const GifImage* image, int x, int y) {
    int c = x + image->xOrigin;
    int64_t i = gifStripIndex(image, c, y + image->yOrigin);
    if (i < 0) return -1;
    return (c & 1) ? (image->data[i] & 0x0F) : (image->data[i] >> 4);
}

int writePixel4(GifImage* image, int x, int y, int value) {
    int c = x + image->xOrigin;
    int64_t i = gifStripIndex(image, c, y + image->yOrigin);
    if (i < 0) return -3;
    unsigned char b = image->data[i];
    // The neighbouring pixel in the other half is kept: writing 5 into 0xAB gives 0xA5 at an odd
    // column and 0x5B at an even one.
    if (c & 1)
        b = static_cast<unsigned char>((b & 0xF0) | (value & 0x0F));
    else
        b = static_cast<unsigned char>((b & 0x0F) | ((value & 0x0F) << 4));
    image->data[i] = b;
    return 0;
}

int readPixel8(const GifImage* image, int x, int y) {
    int64_t i = gifStripIndex(image, x + image->xOrigin, y + image->yOrigin);
    if (i < 0) return -1;
    return image->data[i];
}

int writePixel8(GifImage* image, int x, int y, int value) {
    int64_t i = gifStripIndex(image, x + image->xOrigin, y + image->yOrigin);
    if (i < 0) return -3;
    image->data[i] = static_cast<unsigned char>(value);
    return 0;
}

}  // namespace

// For new records only: clearing every byte would lose the pointers of a record in use.
void gifInitImage(GifImage& image) {
    std::memset(&image, 0, sizeof image);
    image.width = -1;
    image.height = -1;
    image.depthCode = -1;
    image.transparent = -1;
}

int gifRowBytes(int width, int bitsPerPixel) {
    // Rounds up to bytes, then to a multiple of 4: 10 pixels of 4 bits take 5 bytes, padded to 8.
    // The 64-bit product avoids overflow on wide images.
    int64_t bytes = (static_cast<int64_t>(width) * bitsPerPixel + 7) / 8;
    return static_cast<int>((bytes + 3) & ~static_cast<int64_t>(3));
}

// Streams, encoder and colour entries are left as they were.
void gifLayoutImage(GifImage& image, int width, int height, int bitsPerPixel) {
    image.width = width;
    image.height = height;
    image.rowBytes = gifRowBytes(width, bitsPerPixel);
    image.data = nullptr;
    image.stripSize = 0;
    image.stripOffset = 0;
    image.xOrigin = 0;
    image.yOrigin = 0;
    image.background = 0;
    image.colorCount = 0;
    image.transparent = -1;
    image.interlace = 0;
    switch (bitsPerPixel) {
        case 1:
            image.depthCode = 0;
            image.readPixel = readPixel1;
            image.writePixel = writePixel1;
            break;
        // Two-bit images have a depth code but no accessors, so gifSetPixel answers -3 for them.
        case 2:
            image.depthCode = 1;
            image.readPixel = nullptr;
            image.writePixel = nullptr;
            break;
        case 4:
            image.depthCode = 2;
            image.readPixel = readPixel4;
            image.writePixel = writePixel4;
            break;
        case 8:
            image.depthCode = 3;
            image.readPixel = readPixel8;
            image.writePixel = writePixel8;
            break;
        default:
            image.depthCode = -1;
            image.readPixel = nullptr;
            image.writePixel = nullptr;
            break;
    }
}

int gifSetPixel(GifImage* image, int x, int y, int value) {
    if (value < 0 || !image->writePixel) return -3;
    return image->writePixel(image, x, y, value);
}
