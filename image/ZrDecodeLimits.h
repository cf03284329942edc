// ZrDecodeLimits: the process-wide bounds on what a file producer will
// decode, so that a hostile header (a 65500 x 65500 JPEG, a TIFF or PNM
// claiming billions of pixels) is refused at open instead of making the
// process allocate gigabytes or push billions of rows. The TIFF, JPEG and
// PNM producers check an image's pixel count against maxPixels when they
// read its header, and the bytes of one decoded row against maxRowBytes (a
// 200-byte TIFF can claim rows of gigabytes); the JPEG producer also hands maxDecoderMemory to
// libjpeg's memory manager, which bounds the buffers of progressive and
// multi-scan files. The defaults are generous for scanned pages.
#ifndef PIXELD_IMAGE_ZRDECODELIMITS_H
#define PIXELD_IMAGE_ZRDECODELIMITS_H

#include <cstdint>

class ZrDecodeLimits {
public:
    ZrDecodeLimits() = delete;

    static const uint64_t defaultMaxPixels = uint64_t(1) << 30;
    static const long defaultMaxDecoderMemory = 512L * 1024 * 1024;
    static const int64_t defaultMaxRowBytes = int64_t(1) << 26;

    // Width x height above this is refused.
    static uint64_t maxPixels();
    static void setMaxPixels(uint64_t pixels);
    // Bytes libjpeg may allocate for one decompressor.
    static long maxDecoderMemory();
    static void setMaxDecoderMemory(long bytes);

    // Bytes of one padded row above this are refused.
    static int64_t maxRowBytes();
    static void setMaxRowBytes(int64_t bytes);

    static bool tooManyPixels(uint64_t width, uint64_t height) {
        // width and height each fit 32 bits, so the product cannot wrap.
        return width * height > maxPixels();
    }
};

#endif
