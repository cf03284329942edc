// The GIF decoder: reads a GIF87a or GIF89a file from the input stream of a
// GifImage and places the palette indices of its first image into the
// record's packed 8-bit raster, one strip at a time. The GIF producer opens
// it (header and blocks up to the first image's data), asks for one row
// after the other into the segment it is about to send, and closes it (the
// rest of the file is read through; later images are skipped by their
// sub-blocks). Interlaced images are read whole by the producer into one
// window; the rows then come in pass order within it.
//
// Files are hostile: every table index and string is bounded, a code past
// the next free code or a broken clear sequence ends the data, and a read
// that yields fewer bytes than asked counts as failed. Strings are expanded
// in bulk straight into the strip; each data sub-block is fetched with one
// read (its bytes and the next count byte).
#ifndef PIXELD_IMAGE_ZRGIFDECODER_H
#define PIXELD_IMAGE_ZRGIFDECODER_H

#include <cstdint>

#include "image/ZrGIFRaster.h"

// Working record of one decoding, owned by the GifImage.
struct GifDecoder {
    enum { TableSize = 4096 };

    int interlaced;
    int imageNumber;  // the image to decode: 1, the first
    int imageCount;   // image descriptors met so far
    int imageSeen;
    unsigned char globalMap[3][256];
    unsigned char localMap[3][256];

    // Position of the next pixel.
    int x;
    int y;
    int pass;      // interlace pass 0 to 3
    int complete;  // every pixel of the image was placed
    int ended;     // the data ended early: no pixel is placed any more

    // Sub-block reader: block holds one sub-block's bytes and, behind them,
    // the count byte of the next one (nextCount; 0 once the terminator was
    // read or the input failed).
    unsigned char block[256];
    int blockPos;
    int blockLen;
    int nextCount;
    uint32_t bitBuffer;
    int bitCount;

    // LZW state.
    int setCodeSize;
    int codeSize;
    int clearCode;
    int endCode;
    int maxCode;      // next table entry to fill
    int maxCodeSize;  // table size at which the width grows
    int oldCode;
    int fresh;  // a clear (or the start) was seen: a literal must follow
    uint16_t prefix[TableSize];
    uint8_t suffix[TableSize];
    uint8_t first[TableSize];    // first pixel of each string
    uint16_t length[TableSize];  // pixels in each string

    // The part of the last string that did not fit the strip.
    unsigned char pending[TableSize];
    int pendingPos;
    int pendingLen;
};

// Makes the decoder, stores it in the image, sets width and height to -1 and
// reads the file up to the first image's pixel data, laying the raster out
// at 8 bits for it. Success shows in the image: its width is no longer -1
// (answers 0, else -1). An image of width or height 0 is refused.
int gifOpenDecoder(GifImage& image);

// Makes [data, data + size) the current strip (consecutive with the
// previous one) and places decoded pixels until the next one falls outside
// it, the image is complete or the data end. A strip of 0 bytes is a no-op.
void gifReadRows(GifImage& image, unsigned char* data, int size);

// Rows from the top of the image whose every pixel has been placed: the
// height once the image is complete, fewer while it is being read or when
// its data ended early (an interlaced image's rows come pass by pass). 0
// without a decoder.
int gifWholeRows(const GifImage& image);

// Reads the rest of the file up to the trailer, then releases the decoder.
void gifCloseDecoder(GifImage& image);

// Releases the decoder without reading further.
void gifReleaseDecoder(GifImage& image);

#endif
