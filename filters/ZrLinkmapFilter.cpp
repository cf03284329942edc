/*
 * Widens packed 4-bit rows to one palette index per byte, choosing the palette ramp by the
 * rectangle that covers each pixel. setImageParameters has to run before the first setPixels,
 * because building the palette also gives the rectangles the colorIndex that setPixels reads. Each
 * setPixels call then moves the map's active set to its row.
 */
#include "filters/ZrLinkmapFilter.h"

#include "filters/ZrFilterRows.h"
#include "zr_base/ZrErr.h"
#include "zr_base/ZrTrace.h"

ZrLinkmapFilter::ZrLinkmapFilter(const linkMapHolder& m) : map(m) {}

ZrLinkmapFilter::~ZrLinkmapFilter() {}

ZrConsumerInterfacePtr ZrLinkmapFilter::setImageParameters(const ZrImageParams& p) {
    CParams = p;
    PParams = p;
    const bool colorMapped = p.ColorMapped != 0 || p.Encoding == ZrImageParams::EncodingPalette;
    if (p.BitsPerSample != 4 || p.SamplesPerPixel != 1 ||
        (colorMapped && !(p.ColorTable && p.ColorTable->entries.size() == 16)))
        throw ZrParamErr("ZrLinkmapFilter: only 4-bit gray images supported");
    // Both bits are required: activateRow is cheap only for ascending rows, and setPixels reads
    // each segment as a full row from column 0.
    const int32_t inOrder = ZrImageParams::HintRowsInOrder | ZrImageParams::HintWholeRows;
    if ((p.Hints & inOrder) != inOrder) throw ZrParamErr("ZrLinkmapFilter: bad image hints");

    PParams.ColorTable = map.makePalette();
    PParams.Encoding = ZrImageParams::EncodingPalette;
    PParams.BitsPerSample = 8;
    PParams.ColorMapped = 1;
    PParams.BytesPerRow = zrrows::rowBytes(8, PParams.SamplesPerPixel, PParams.Width);
    traceMessage("ZrLinkmapFilter::setImageParameters()", getProducerID(), 3, 3);
    PropagateParams((p.Hints & ~ZrImageParams::HintIndexed) | ZrImageParams::HintBlockLevelRamps);
    // The empty answer, unlike the base's, keeps this filter in the pixel path.
    return ZrConsumerInterfacePtr();
}

void ZrLinkmapFilter::setPixels(const ZrImageSegmentPtr& segment) {
    const ZrImageBuffer& in = *segment.get();
    map.activateRow(in.origin.y);
    const int32_t width = CParams.Width > 0 ? CParams.Width : 0;

    const unsigned char* src = zrrows::readable(in, (int64_t(width) + 1) / 2);
    ZrImageBufferPtr out = zrrows::newRow(rowPool, PParams.BytesPerRow, in.origin.x, in.origin.y);
    if (width > zrrows::sizeOf(*out.get()))
        throw ZrParamRangeErr("ZrByteBufferRef::operator[]: index out of range error");
    unsigned char* dst = zrrows::writable(out);

    // The covering interval and the next left edge: a new lookup only when
    // x leaves the interval or reaches the next rectangle's start.
    int32_t right = -1;
    int32_t nextLeft = width;
    int pair = 0;
    for (int32_t x = 0; x < width; ++x) {
        // With rectangles spanning columns 2-9 and 5-6 in a row 12 wide, lookups happen at x = 0,
        // 2, 5, 7 and 10; at 7 the outer rectangle is found again.
        if (x >= nextLeft || x > right) {
            const ZrColoredRectangle* covering = map.findCovering(x);
            if (covering) {
                right = covering->getX2();
                pair = 16 * covering->colorIndex;
            } else {
                right = width;
                pair = 0;
            }
            const ZrColoredRectangle* next = map.findNextStart(x);
            nextLeft = next ? next->getX1() : width;
        }
        const unsigned b = src[x >> 1];
        const unsigned g = (x & 1) ? (b & 0x0F) : (b >> 4);
        // makePalette allows at most 16 pairs, so the largest index is 240 + 15 = 255 and fits the
        // byte.
        dst[x] = static_cast<unsigned char>(g + pair);
    }
    PropagatePixels(out);
}

void ZrLinkmapFilter::imageComplete(int32_t producerID) {
    map.release();
    ZrNullFilter::imageComplete(producerID);
}
