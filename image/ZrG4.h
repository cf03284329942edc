// G4 data: the bare CCITT Group 4 coded bytes of a bilevel image, without
// any header, so that whoever reads them must know the width and height.
// The in-memory image reads a G4 file into a bilevel image (readWholeFile,
// decodeG4) and writes a rectangle of one as a G4 file (saveAsG4, which
// calls encodeG4). The coding is libtiff's: each function builds a one-strip
// TIFF in a MemoryStream and never touches a TIFF file on disk.
//
// Bitmap rows here are height rows of ceil(width / 8) bytes, one after the
// other without padding, leftmost pixel in the most significant bit; 1 bits
// are black runs, 0 bits white. The G4 data are exactly strip 0 of a TIFF
// of that width and height, contiguous planes, Compression 4, one 1-bit
// sample, every other tag libtiff's default.
//
// These functions report failure by their result only (no throw, no
// message of their own; libtiff's go to whatever handler is installed).
#ifndef PIXELD_IMAGE_ZRG4_H
#define PIXELD_IMAGE_ZRG4_H

#include <cstdint>

#include "image/ZrImage.h"
#include "zr_base/ZrParameter.h"

// Codes byteCount bytes of bitmap rows (whole rows, at most height of
// them). A new array (delete[]) with *outSize its length, or null with
// *outSize 0.
unsigned char* encodeG4(uint32_t width, uint32_t height, const unsigned char* bitmap, int byteCount,
                        int* outSize);
// Decodes G4 data into height rows of ceil(width / 8) bytes, zero where the
// data end early. A new array (delete[]) with *outSize the bytes decoded, or
// null with *outSize 0.
unsigned char* decodeG4(uint32_t width, uint32_t height, const unsigned char* g4, int g4Size, int* outSize);
// The whole file in a new array (delete[]) with *size its length; null for
// a file that cannot be read in full, is empty or exceeds INT32_MAX bytes
// (*size is then left alone).
unsigned char* readWholeFile(const char* path, int* size);
// Writes the rectangle "X", "Y" (default 0), "WIDTH", "HEIGHT" (default the
// image's size), clipped to the image, as a G4 file. Nothing is written for
// an image that is not bilevel or a rectangle outside it; a rectangle whose
// left edge is not on a byte boundary is shifted into whole bytes.
void saveAsG4(const char* path, ZrParameterList params, ZrImage* image);

#endif
