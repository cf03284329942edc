// The GIF encoder: writes the palette image of a GifImage as a GIF89a file
// onto the record's output stream, one strip of packed rows at a time, so an
// image is encoded while it is still being produced and is never held whole.
// GIF is the daemon's default reply, so this sits at the end of nearly every
// request's pipeline, behind the GIF consumer, which starts it when the image
// description arrives, hands it each row segment and finishes it.
//
// Layout written: "GIF89a", screen descriptor with a global colour table of
// 2^bpp entries, a graphic control extension when there is a transparent
// index, the system's 54-byte application extension, the image descriptor,
// the minimum code size and the LZW data in 254-byte sub-blocks. The
// dictionary (an open-addressing hash with a secondary step) and the bit
// packer carry across strips, so the bytes written do not depend on where
// the strips were cut. At 4 bits and below a direct table of children
// answers the lookups instead of the probes: the hash rule finds every key
// it holds (no slot is ever emptied, and a probe passes only slots that held
// other non-zero keys when the key went in), so the table mirrors what the
// hash holds, including the key 0 that an insertion stopped at its slot
// overwrites; the probes run only to place a new string.
#ifndef PIXELD_IMAGE_ZRGIFENCODER_H
#define PIXELD_IMAGE_ZRGIFENCODER_H

#include <cstdint>
#include <memory>

#include "image/ZrGIFRaster.h"

// Working record of one encoding, owned by the GifImage from start to finish.
struct GifEncoder {
    enum { HashSize = 5003, MaxBits = 12, CodeLimit = 4096 };

    int width;
    int height;
    int x;               // column of the next pixel to read
    int y;               // row of the next pixel to read
    int64_t pixelsLeft;  // 64-bit: width x height can pass 2^31
    int interlaced;
    int packetCount;     // bytes held in the sub-block being assembled
    uint32_t bitBuffer;  // code bits not yet written, least significant first
    int bitCount;
    int initBits;  // code width after a clear
    int clearCode;
    int endCode;
    int nextCode;
    int clearPending;  // a clear was emitted: the width returns to initBits
    int codeBits;
    int maxCode;  // largest code of codeBits, or CodeLimit at 12 bits
    int prefix;   // code of the string matched so far; -2 before the first pixel
    int hashShift;
    int pixelMask;                // keeps every index below the clear code
    int32_t hashTable[HashSize];  // key (pixel << 12) + prefix, or -1
    uint16_t codeTable[HashSize];
    // At 4 bits and below: the code of string prefix + pixel, shifted left
    // by childShift (its own row), at (prefix << childShift) | pixel; 0 when
    // the dictionary lacks it.
    std::unique_ptr<uint16_t[]> children;
    int childShift;
    // packet[0] is the count byte, so a sub-block goes out in one write;
    // two spare bytes take the terminator and trailer of the last one.
    unsigned char packet[1 + 254 + 2];
    bool writeFailed;  // the stream refused a sub-block: thrown at the strip's end
};

// Every write to the output stream is checked: one that the stream refuses
// or cuts short throws ZrFileNoWriteErr, since the file would lack bytes.

// Allocates the encoder, stores it in the image and writes the header up to
// and including the minimum code size byte. A width or height outside 0 to
// 65535 throws ZrParamRangeErr before anything is written. Answers 0.
int gifStartEncoding(GifImage& image);

// Makes [data, data + size) the image's current strip (consecutive with the
// previous one) and compresses every pixel from the current position on
// that it holds. A strip of 0 bytes, or no encoder, changes nothing.
void gifEncodeStrip(GifImage& image, const unsigned char* data, int size);

// Ends the data (last string, end code; a clear code first when no pixel
// was ever read), writes the block terminator and the trailer, flushes the
// stream, releases the encoder. Without an encoder it does nothing.
void gifFinishEncoding(GifImage& image);

// Releases an encoder that was never finished; writes nothing.
void gifReleaseEncoder(GifImage& image);

// The 11 identifier bytes and the 38 data bytes of the application
// extension every file carries.
extern const unsigned char gifApplicationId[11];
extern const unsigned char gifApplicationData[38];

#endif
