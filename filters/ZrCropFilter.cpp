/*
 * Cuts each row segment to a rectangle and sends the overlap on with its origin measured from the
 * rectangle's top left corner. The constructor only orders the corners; setImageParameters
 * intersects them with the image and fixes the bounds and PParams that setPixels reads, so it has
 * to run before the first segment. Nothing is buffered: a segment gives one output segment, or
 * none when it misses the rectangle.
 */
#include "filters/ZrCropFilter.h"

#include <algorithm>
#include <cstring>

#include "filters/ZrFilterRows.h"
#include "zr_base/ZrErr.h"

ZrBoundingBoxFilter::ZrBoundingBoxFilter(uint32_t x1, uint32_t y1, uint32_t x2, uint32_t y2) {
    // The casts turn large words into negative coordinates, so 0xFFFFFFFF becomes -1.
    const int32_t ax = static_cast<int32_t>(x1), bx = static_cast<int32_t>(x2);
    const int32_t ay = static_cast<int32_t>(y1), by = static_cast<int32_t>(y2);
    givenLeft = std::min(ax, bx);
    givenRight = std::max(ax, bx);
    givenTop = std::min(ay, by);
    givenBottom = std::max(ay, by);
    left = givenLeft;
    right = givenRight;
    top = givenTop;
    bottom = givenBottom;
    // The difference is taken in 64 bits because corners of opposite sign can lie further apart
    // than an int32_t holds; it is then capped.
    width = static_cast<int32_t>(std::min<int64_t>(int64_t(right) - left, INT32_MAX));
    height = static_cast<int32_t>(std::min<int64_t>(int64_t(bottom) - top, INT32_MAX));
}

ZrBoundingBoxFilter::~ZrBoundingBoxFilter() {}

ZrConsumerInterfacePtr ZrBoundingBoxFilter::setImageParameters(const ZrImageParams& p) {
    CParams = p;
    PParams = p;
    // Clipping starts from the given corners, not from the last clip, so a small image does not
    // shrink the rectangle for a larger one after it.
    left = std::max(givenLeft, 0);
    top = std::max(givenTop, 0);
    right = std::min(givenRight, std::max(CParams.Width, 0));
    bottom = std::min(givenBottom, std::max(CParams.Height, 0));
    if (!(right > left && bottom > top))
        throw ZrParamErr("ZrBoundingBoxFilter: bad rectangle dimensions specified");
    const int32_t b = CParams.BitsPerSample;
    if (b != 1 && b != 4 && b != 8)
        throw ZrParamRangeErr("ZrBoundingBoxFilter: only 1-, 4- and 8-bit samples");
    if (CParams.SamplesPerPixel < 1)
        throw ZrParamRangeErr("ZrBoundingBoxFilter: only 1-, 4- and 8-bit samples");
    width = right - left;
    height = bottom - top;
    PParams.Width = width;
    PParams.Height = height;
    PParams.BytesPerRow = zrrows::rowBytes(b, PParams.SamplesPerPixel, width);
    PropagateParams(CParams.Hints);
    return ZrConsumerInterfacePtr();
}

void ZrBoundingBoxFilter::setPixels(const ZrImageSegmentPtr& segment) {
    const ZrImageBuffer& in = *segment.get();
    const int32_t x = in.origin.x, y = in.origin.y;
    if (y < top || y >= bottom) return;

    const int32_t b = CParams.BitsPerSample;
    const int64_t spp = CParams.SamplesPerPixel;
    const int32_t inSize = zrrows::sizeOf(in);
    // A full row counts as Width pixels because its last byte may hold padding: 10 one-bit pixels
    // fill 2 bytes, which would otherwise count as 16.
    const int64_t n = inSize == CParams.BytesPerRow ? CParams.Width : (int64_t(inSize) * 8) / (b * spp);

    // The part of this segment's pixels [x, x + n) inside [left, right).
    const int64_t from = std::max<int64_t>(x, left);
    // With left 5, right 20 and a segment of 10 pixels at x 0, from is 5 and to is 10, so 5 pixels
    // are skipped, 5 copied, and the output starts at x 0.
    const int64_t to = std::min<int64_t>(int64_t(x) + n, right);
    if (to <= from) return;
    const int64_t skip = from - x;
    const int64_t count = to - from;

    const int32_t outSize =
        count == width ? PParams.BytesPerRow : static_cast<int32_t>((b * spp * count + 7) / 8);
    ZrImageBufferPtr out = zrrows::newRow(rowPool, outSize, static_cast<int32_t>(from - left), y - top);
    unsigned char* dst = zrrows::writable(out);

    if (b == 8) {
        const int64_t bytes = spp * count;
        const unsigned char* src = zrrows::readable(in, spp * skip + bytes);
        std::memcpy(dst, src + spp * skip, size_t(bytes));
    } else {
        // Sub-byte copies: one-sample rows; bytes past the segment read as
        // zero bits.
        const unsigned char* src = inSize > 0 ? zrrows::readable(in, 1) : nullptr;
        auto at = [&](int64_t i) -> unsigned { return i < inSize ? src[i] : 0u; };
        if (b == 1) {
            const int64_t k = skip / 8;
            const int s = static_cast<int>(skip % 8);
            const int64_t m = (count + 7) / 8;
            if (k + m > inSize) zrrows::readable(in, k + std::min<int64_t>(m, 1));  // first byte must exist
            if (s == 0) {
                for (int64_t i = 0; i < m; ++i) dst[i] = static_cast<unsigned char>(at(k + i));
            } else {
                // For skip 11, k is 1 and s is 3: each output byte joins the low 5 bits of one
                // source byte to the top 3 bits of the next.
                for (int64_t i = 0; i < m; ++i)
                    dst[i] =
                        static_cast<unsigned char>(((at(k + i) << s) & 0xFF) | (at(k + i + 1) >> (8 - s)));
            }
        } else {
            // 4 bits: every byte of the output, padding included.
            const int64_t k = skip / 2;
            if (k >= inSize) zrrows::readable(in, k + 1);
            if (skip % 2 == 0) {
                for (int32_t i = 0; i < outSize; ++i) dst[i] = static_cast<unsigned char>(at(k + i));
            } else {
                // An odd skip starts mid-byte: for skip 3, the low half of byte 1 moves up and the
                // high half of byte 2 fills in below.
                for (int32_t i = 0; i < outSize; ++i)
                    dst[i] = static_cast<unsigned char>(((at(k + i) << 4) & 0xFF) | (at(k + i + 1) >> 4));
            }
        }
    }
    PropagatePixels(out);
}
