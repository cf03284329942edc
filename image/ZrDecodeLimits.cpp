#include "image/ZrDecodeLimits.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>

#include "image/ZrImageParams.h"
#include "zr_base/ZrErr.h"

namespace {
uint64_t pixelLimit = ZrDecodeLimits::defaultMaxPixels;
long memoryLimit = ZrDecodeLimits::defaultMaxDecoderMemory;
int64_t rowLimit = ZrDecodeLimits::defaultMaxRowBytes;

// What every live share holds, together.
std::atomic<int64_t> budgetHeld(0);
}  // namespace

uint64_t ZrDecodeLimits::maxPixels() {
    return pixelLimit;
}
void ZrDecodeLimits::setMaxPixels(uint64_t pixels) {
    pixelLimit = pixels;
}
long ZrDecodeLimits::maxDecoderMemory() {
    return memoryLimit;
}
void ZrDecodeLimits::setMaxDecoderMemory(long bytes) {
    memoryLimit = bytes;
}
int64_t ZrDecodeLimits::maxRowBytes() {
    return rowLimit;
}
void ZrDecodeLimits::setMaxRowBytes(int64_t bytes) {
    rowLimit = bytes;
}

int64_t ZrDecodeLimits::imageBytes(int64_t width, int64_t height, int64_t bitsPerPixel) {
    const int64_t most = INT64_C(0xFFFFFFFF);
    if (width < 0 || height < 0 || bitsPerPixel < 0 || width > most || height > most || bitsPerPixel > 64)
        return -1;
    // At most 2^38 bytes per row and 2^32 rows: the product fits 63 bits
    // only once the row is known small enough, hence the division test.
    const int64_t rowBytes =
        int64_t(ZrImageParams::paddedRowBytes(uint64_t(bitsPerPixel), 1, uint64_t(width)));
    if (rowBytes != 0 && height > INT64_MAX / rowBytes) return -1;
    return rowBytes * height;
}

bool ZrDecodeLimits::fitsIntermediate(int64_t width, int64_t height, int64_t bitsPerPixel) {
    if (width < 1 || height < 1 || width > INT32_MAX || height > INT32_MAX) return false;
    if (tooManyPixels(uint64_t(width), uint64_t(height))) return false;
    const int64_t bytes = imageBytes(width, height, bitsPerPixel);
    return bytes >= 0 && bytes <= requestMemoryBudget;
}

ZrBudgetShare& ZrBudgetShare::operator=(ZrBudgetShare&& other) noexcept {
    if (this != &other) {
        release();
        bytes = other.bytes;
        other.bytes = 0;
    }
    return *this;
}

void ZrBudgetShare::resize(int64_t total, const char* what) {
    const int64_t budget = ZrDecodeLimits::requestMemoryBudget;
    int64_t now = budgetHeld.load();
    for (;;) {
        const int64_t others = now - bytes;
        if (total < 0 || total > budget - others) {
            char text[160];
            std::snprintf(text, sizeof text,
                          "%s of %" PRId64 " bytes exceeds the memory budget (%" PRId64 " of %" PRId64
                          " bytes in use)",
                          what, total, others, budget);
            throw ZrMemErr(text);
        }
        if (budgetHeld.compare_exchange_weak(now, others + total)) break;
    }
    bytes = total;
}

void ZrBudgetShare::release() {
    if (bytes == 0) return;
    budgetHeld.fetch_sub(bytes);
    bytes = 0;
}

int64_t ZrBudgetShare::held() {
    return budgetHeld.load();
}
