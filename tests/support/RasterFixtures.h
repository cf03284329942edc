// RasterFixtures: in-memory images for the tests of the register, the
// bitmap and rotated producers, the G4 store and the writers: a RAM image
// of a given layout filled with reproducible noise (padding left zero),
// pixel access by coordinates, a segment of given bytes as a producer
// sends it, and a runner that pushes a producer into a recorder.
#ifndef PIXELD_TESTS_SUPPORT_RASTERFIXTURES_H
#define PIXELD_TESTS_SUPPORT_RASTERFIXTURES_H

#include <cstdint>
#include <vector>

#include "image/ZrFileProducer.h"
#include "image/ZrImageRAM.h"
#include "image/ZrImageStream.h"
#include "tests/support/RecordingConsumer.h"

// A new zeroed RAM image of bitsPerSample x samplesPerPixel bits per pixel.
ZrNewPtr<ZrImage> makeRamImage(int width, int height, int bitsPerSample, int samplesPerPixel);
// Fills every pixel with pseudo-random bits (seeded), padding untouched.
void fillNoise(ZrImage& image, uint32_t seed);

// Pixel (x, y) of an image of up to 32 bits per pixel, as an integer whose
// bytes are the pixel's bytes in order (1-, 2-, 4-bit pixels: the value).
uint32_t pixelAt(const ZrImage& image, int x, int y);
void setPixel(ZrImage& image, int x, int y, uint32_t value);
// The same read from a row of bytes with bpp bits per pixel.
uint32_t pixelInRow(const unsigned char* row, int x, int bitsPerPixel);
// Row y of the raster, whole padded row.
std::vector<unsigned char> rasterRow(const ZrImage& image, int y);

// A segment holding a copy of the bytes, its origin at row y (column 0).
ZrImageSegmentPtr segmentOf(const std::vector<unsigned char>& bytes, int32_t y = 0);

// Attaches a new recorder to the producer, runs it and answers the recorder.
RecordingConsumer* runInto(ZrFileProducer& producer, RecorderHandle& handle);

#endif
