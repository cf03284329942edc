// Row helpers shared by the row filters: the one bounds check a filter makes
// of a segment before its raw inner loop, the making of an output row, and
// the sizes of padded rows. A row that is too short fails
// with the bounds-checked view's own error, so a filter's raw loop reports
// exactly what a per-byte checked loop would have reported.
#ifndef PIXELD_FILTERS_ZRFILTERROWS_H
#define PIXELD_FILTERS_ZRFILTERROWS_H

#include <cstdint>

#include "image/ZrImageParams.h"
#include "image/ZrImageStream.h"
#include "image/ZrPacking.h"
#include "zr_base/ZrByteBuffer.h"

namespace zrrows {

typedef ZrByteBufferRefTemplate<ZrByteBuffer const, unsigned char const> ByteView;

// Bytes held by a segment.
inline int32_t sizeOf(const ZrByteBuffer& b) {
    return b.getSize();
}

// The first data byte of a segment, after checking that it holds at least
// `needed` bytes (ZrParamRangeErr "ZrByteBufferRef::operator[]: index out of
// range error" otherwise). Null when needed is 0 and the segment is empty.
inline const unsigned char* readable(const ZrByteBuffer& b, int64_t needed) {
    if (needed > 0) {
        ByteView view(b);
        static_cast<void>(view[needed > INT32_MAX ? -1 : static_cast<int32_t>(needed - 1)]);
    }
    return b.getData();
}

// A zero-filled row of `size` bytes at (x, y) from the filter's pool.
inline ZrImageBufferPtr newRow(ZrRowPool& pool, int32_t size, int32_t x, int32_t y) {
    ZrImageBufferPtr row = pool.takeZeroed(size);
    row.get()->origin = ZrPoint(x, y);
    return row;
}

// Writable data of a row this filter made and has not yet sent.
inline unsigned char* writable(ZrImageBufferPtr& row) {
    return row.get()->getData();
}

// Padded bytes per row, refusing sizes beyond 32 bits.
inline int32_t rowBytes(int64_t bitsPerSample, int64_t samplesPerPixel, int64_t width) {
    return ZrImageParams::checkedBytesPerRow(bitsPerSample, samplesPerPixel, width);
}

// Sample i of a packed row: the image layer's packing rule, offered here
// beside the other row helpers.
using ::sampleAt;

// Bytes holding the first `count` samples of `bits` bits.
inline int64_t bytesFor(int64_t count, int64_t bits) {
    return (count * bits + 7) / 8;
}

}  // namespace zrrows

#endif
