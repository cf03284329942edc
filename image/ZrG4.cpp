/*
 * Converts packed 1-bit rows to and from bare Group 4 strips by letting libtiff work on a TIFF
 * held in memory. Encoding writes rows as strip 0 and fetches the coded bytes back through the
 * same handle; decoding stores coded bytes as strip 0, closes that TIFF and reopens it to run the
 * decoder. Both directions share one set of tags and one size limit. Saving an image clips a
 * rectangle, shifts its rows to byte boundaries, encodes them and only then opens the target file.
 * No state outlives a call, and returned arrays belong to the caller.
 */
#include "image/ZrG4.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include <tiffio.h>

#include "image/ZrMemoryStream.h"
#include "zr_base/ZrFileHandle.h"

namespace {

// Sizes are handed out through int, so larger blocks are refused before any narrowing cast.
const uint64_t maxBlock = uint64_t(std::numeric_limits<int32_t>::max());

// Encoder and decoder must describe the strip identically, or the coded bytes would be read with
// the wrong geometry. The chain stops at the first tag libtiff rejects.
bool setG4Tags(TIFF* tif, uint32_t width, uint32_t height) {
    return TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width) == 1 &&
           TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height) == 1 &&
           TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == 1 &&
           TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4) == 1 &&
           TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1) == 1 &&
           TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1) == 1;
}

// Bytes of the bitmap rows of an image, 0 when that is no usable size.
uint64_t bitmapBytes(uint32_t width, uint32_t height) {
    if (width == 0 || height == 0) return 0;
    // Rounds each row up to whole bytes: width 10, height 3 gives 2 * 3 = 6. The 64-bit product
    // cannot wrap for 32-bit inputs.
    const uint64_t total = uint64_t(height) * ((uint64_t(width) + 7) / 8);
    return total > maxBlock ? 0 : total;
}

}  // namespace

unsigned char* encodeG4(uint32_t width, uint32_t height, const unsigned char* bitmap, int byteCount,
                        int* outSize) {
    *outSize = 0;
    const uint64_t total = bitmapBytes(width, height);
    const uint64_t rowBytes = (uint64_t(width) + 7) / 8;
    // The total test must come first: width 0 makes rowBytes 0, and the remainder below would
    // divide by it. For 10 x 3 pixels, 2, 4 or 6 bytes pass, while 5 (a broken row) and 8 (too
    // many) do not.
    if (total == 0 || !bitmap || byteCount <= 0 || uint64_t(byteCount) > total ||
        uint64_t(byteCount) % rowBytes != 0)
        return nullptr;

    MemoryStream stream;
    stream.open(MemoryStream::READWRITE);
    TIFF* tif = TIFFOpenMemory(&stream, "", "w");
    if (!tif) return nullptr;
    unsigned char* output = nullptr;
    if (setG4Tags(tif, width, height) &&
        TIFFWriteEncodedStrip(tif, 0, const_cast<unsigned char*>(bitmap), byteCount) != -1) {
        // The coded strip may be longer than the rows it codes (fine
        // dithers): the array holds the whole strip as libtiff counted it.
        const uint64_t coded = TIFFRawStripSize64(tif, 0);
        if (coded > 0 && coded != uint64_t(-1) && coded <= maxBlock) {
            output = new (std::nothrow) unsigned char[size_t(coded)];
            if (output) {
                // Mode "w" lets libtiff read as well, so the strip is fetched before the handle is
                // closed.
                const tmsize_t got = TIFFReadRawStrip(tif, 0, output, tmsize_t(coded));
                if (got <= 0) {
                    delete[] output;
                    output = nullptr;
                } else {
                    *outSize = int(got);
                }
            }
        }
    }
    TIFFClose(tif);
    return output;
}

unsigned char* decodeG4(uint32_t width, uint32_t height, const unsigned char* g4, int g4Size, int* outSize) {
    *outSize = 0;
    const uint64_t total = bitmapBytes(width, height);
    if (total == 0 || !g4 || g4Size <= 0) return nullptr;

    MemoryStream stream;
    stream.open(MemoryStream::READWRITE);
    TIFF* tif = TIFFOpenMemory(&stream, "", "w");
    if (!tif) return nullptr;
    const bool written = setG4Tags(tif, width, height) &&
                         TIFFWriteRawStrip(tif, 0, const_cast<unsigned char*>(g4), tmsize_t(g4Size)) != -1;
    TIFFClose(tif);  // writes the directory and closes the stream
    // Tested only after the close, so a failed write releases the handle too.
    if (!written) return nullptr;

    stream.close();
    stream.open(MemoryStream::READ);
    tif = TIFFOpenMemory(&stream, "", "r");
    if (!tif) return nullptr;
    // Whole rows (libtiff refuses less), zeroed: rows the data do not reach
    // stay white instead of holding stale heap bytes.
    unsigned char* rows = new (std::nothrow) unsigned char[size_t(total)]();
    if (rows) {
        const tmsize_t got = TIFFReadEncodedStrip(tif, 0, rows, tmsize_t(total));
        if (got < 0) {
            delete[] rows;
            rows = nullptr;
        } else {
            *outSize = int(got);
        }
    }
    TIFFClose(tif);
    return rows;
}

unsigned char* readWholeFile(const char* path, int* size) {
    if (!path) return nullptr;
    FILE* file = openRegularFile(path);
    if (!file) return nullptr;
    unsigned char* data = nullptr;
    struct stat info;
    // Measuring the open handle rather than the path ties the length to the very file being read.
    if (fstat(fileno(file), &info) == 0 && info.st_size > 0 && uint64_t(info.st_size) <= maxBlock) {
        const size_t length = size_t(info.st_size);
        data = new (std::nothrow) unsigned char[length];
        if (data && std::fread(data, 1, length, file) != length) {
            delete[] data;
            data = nullptr;
        }
        if (data) *size = int(length);
    }
    std::fclose(file);
    return data;
}

void saveAsG4(const char* path, ZrParameterList params, ZrImage* image) {
    if (!path || !image) return;
    // 64-bit coordinates keep the sums x + width and y + height from wrapping on large int
    // parameters.
    int64_t x = 0, y = 0, width = image->Width, height = image->Height;
    if (const ZrParameter* p = params.find("X")) x = p->GetValueAsInt();
    if (const ZrParameter* p = params.find("Y")) y = p->GetValueAsInt();
    if (const ZrParameter* p = params.find("WIDTH")) width = p->GetValueAsInt();
    if (const ZrParameter* p = params.find("HEIGHT")) height = p->GetValueAsInt();

    // Only the part of the rectangle inside the image is written.
    const int64_t left = std::max<int64_t>(x, 0);
    const int64_t top = std::max<int64_t>(y, 0);
    const int64_t right = std::min<int64_t>(x + width, image->Width);
    const int64_t bottom = std::min<int64_t>(y + height, image->Height);
    // X = -5 with WIDTH = 20 on an image 100 wide gives left 0, right 15. Negative or outside
    // rectangles end here.
    if (right <= left || bottom <= top) return;
    const int32_t w = int32_t(right - left);
    const int32_t h = int32_t(bottom - top);

    ZrImageRegion* region = image->GetRegion(int(left), int(top), w, h);
    if (!region) return;
    // Releases the region on every later return; FreeRegion needs the record, so the delete comes
    // second.
    struct RegionGuard {
        ZrImageRegion* region;
        ~RegionGuard() {
            region->image->FreeRegion(region);
            delete region;
        }
    } guard{region};
    if (region->bitsPerPixel != 1) return;

    const int64_t rowBytes = (int64_t(w) + 7) / 8;
    // Keeps the bitmap size within int for the encodeG4 call.
    if (uint64_t(rowBytes) * uint64_t(h) > maxBlock) return;
    // Bytes of the image row from the region's first byte on.
    const int64_t available = int64_t(region->rowBytes) - left / 8;
    const int bitShift = int(left % 8);
    const int tailBits = int(w % 8);
    // For w = 10, tailBits is 2 and 0xFF00 >> 2 is 0x3FC0, whose low byte 0xC0 keeps the two
    // leftmost pixels.
    const uint8_t tailMask = tailBits ? uint8_t(0xFF00u >> tailBits) : 0xFF;
    std::vector<unsigned char> bitmap(size_t(rowBytes * h));
    for (int32_t r = 0; r < h; ++r) {
        const uint8_t* in = region->data + int64_t(r) * region->rowBytes;
        unsigned char* out = bitmap.data() + int64_t(r) * rowBytes;
        if (bitShift == 0) {
            std::memcpy(out, in, size_t(rowBytes));
        } else {
            for (int64_t i = 0; i < rowBytes; ++i) {
                // With left = 10 the shift is 2: bytes 0x2D, 0xC0 yield 0xB4 | 0x03 = 0xB7. Behind
                // the row's last byte zeros move in, so nothing is read past it.
                const unsigned next = i + 1 < available ? in[i + 1] : 0;
                out[i] = uint8_t((unsigned(in[i]) << bitShift) | (next >> (8 - bitShift)));
            }
        }
        // Clears the bits past w, which may hold pixels from right of the rectangle.
        out[rowBytes - 1] &= tailMask;
    }

    int size = 0;
    unsigned char* g4 = encodeG4(uint32_t(w), uint32_t(h), bitmap.data(), int(bitmap.size()), &size);
    if (!g4) return;
    // Opening truncates an existing file, so it waits until the encoding has succeeded.
    FILE* file = std::fopen(path, "wb");
    if (file) {
        if (std::fwrite(g4, 1, size_t(size), file) == size_t(size)) region->image->PutRegion(region);
        std::fclose(file);
    }
    delete[] g4;
}
