#include "image/ZrDecodeLimits.h"

namespace {
uint64_t pixelLimit = ZrDecodeLimits::defaultMaxPixels;
long memoryLimit = ZrDecodeLimits::defaultMaxDecoderMemory;
int64_t rowLimit = ZrDecodeLimits::defaultMaxRowBytes;
}

uint64_t ZrDecodeLimits::maxPixels() { return pixelLimit; }
void ZrDecodeLimits::setMaxPixels(uint64_t pixels) { pixelLimit = pixels; }
long ZrDecodeLimits::maxDecoderMemory() { return memoryLimit; }
void ZrDecodeLimits::setMaxDecoderMemory(long bytes) { memoryLimit = bytes; }
int64_t ZrDecodeLimits::maxRowBytes() { return rowLimit; }
void ZrDecodeLimits::setMaxRowBytes(int64_t bytes) { rowLimit = bytes; }
