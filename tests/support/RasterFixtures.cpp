/*
 * Builds RAM images through the global register and reads or writes their pixels directly in the
 * raster bytes. setPixel and pixelInRow share one layout: pixels under 8 bits are packed from the
 * high end of the byte, wider ones lie most significant byte first, so a value stored by one is
 * read back by the other. Coordinates are used as given and must lie inside the image.
 */
#include "tests/support/RasterFixtures.h"

#include <cstring>
#include <random>

ZrNewPtr<ZrImage> makeRamImage(int width, int height, int bitsPerSample, int samplesPerPixel) {
    return ZrNewPtr<ZrImage>(imageRegister.NewImage(width, height, bitsPerSample * samplesPerPixel, 72.0,
                                                    96.0, "RAM", samplesPerPixel));
}

void fillNoise(ZrImage& image, uint32_t seed) {
    std::mt19937 random(seed);
    const uint32_t bpp = image.BitsPerPixel;
    // Shifting a 32-bit value by 32 is undefined in C++, so full-width pixels take a literal mask;
    // a bpp of 4 gives 0xF.
    const uint32_t mask = bpp >= 32 ? 0xFFFFFFFFu : ((1u << bpp) - 1u);
    for (int y = 0; y < image.Height; ++y)
        for (int x = 0; x < image.Width; ++x) setPixel(image, x, y, static_cast<uint32_t>(random()) & mask);
}

uint32_t pixelInRow(const unsigned char* row, int x, int bpp) {
    if (bpp < 8) {
        const int bit = x * bpp;
        // With bpp 2 and x 5, bit is 10: the pixel lies in byte 1, shifted right by 8 - 2 - 2 = 4.
        const int shift = 8 - bpp - (bit % 8);
        return (row[bit / 8] >> shift) & ((1u << bpp) - 1u);
    }
    const int bytes = bpp / 8;
    uint32_t v = 0;
    for (int b = 0; b < bytes; ++b) v = (v << 8) | row[x * bytes + b];
    return v;
}

uint32_t pixelAt(const ZrImage& image, int x, int y) {
    const unsigned char* row = image.Raster->Pixels + static_cast<size_t>(y) * image.Raster->RowBytes;
    return pixelInRow(row, x, static_cast<int>(image.BitsPerPixel));
}

void setPixel(ZrImage& image, int x, int y, uint32_t value) {
    unsigned char* row = image.Raster->Pixels + static_cast<size_t>(y) * image.Raster->RowBytes;
    const int bpp = static_cast<int>(image.BitsPerPixel);
    if (bpp < 8) {
        const int bit = x * bpp;
        const int shift = 8 - bpp - (bit % 8);
        const unsigned mask = ((1u << bpp) - 1u) << shift;
        row[bit / 8] = static_cast<unsigned char>((row[bit / 8] & ~mask) | ((value << shift) & mask));
        return;
    }
    const int bytes = bpp / 8;
    for (int b = bytes - 1; b >= 0; --b, value >>= 8)
        row[x * bytes + b] = static_cast<unsigned char>(value & 0xFF);
}

std::vector<unsigned char> rasterRow(const ZrImage& image, int y) {
    const unsigned char* row = image.Raster->Pixels + static_cast<size_t>(y) * image.Raster->RowBytes;
    return std::vector<unsigned char>(row, row + image.Raster->RowBytes);
}

ZrImageSegmentPtr segmentOf(const std::vector<unsigned char>& bytes, int32_t y) {
    ZrImageBuffer* b = new ZrImageBuffer(int32_t(bytes.size()));
    // An empty vector may give a null data pointer, which memcpy must not receive even for zero
    // bytes.
    if (!bytes.empty()) std::memcpy(b->getData(), bytes.data(), bytes.size());
    b->origin = ZrPoint(0, y);
    return ZrImageSegmentPtr(b);
}

RecordingConsumer* runInto(ZrFileProducer& producer, RecorderHandle& handle) {
    handle = makeRecorder();
    producer.consumers.push_back(handle.ptr);
    producer.startProducing();
    producer.produce();
    return handle.rec;
}
