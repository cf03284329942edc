/*
 * Surrounds an image stream with blank margins while its rows pass through. The description comes
 * first: it is checked, enlarged to the padded size and sent on, and it sets the fill byte and the
 * two margin flags that the later calls use. Each incoming row is then copied into a wider row
 * prepared with the fill, the top margin going out ahead of the first row and the bottom one after
 * the last. Completion sends whatever margin is still owed.
 */
#include "filters/ZrPadFilter.h"

#include <algorithm>
#include <cstring>

#include "filters/ZrFilterRows.h"
#include "zr_base/ZrErr.h"
#include "zr_base/ZrTrace.h"

ZrPaddingFilter::ZrPaddingFilter(int32_t l, int32_t t, int32_t r, int32_t b)
    : left(l), right(r), top(t), bottom(b), fill(0), topSent(false), bottomSent(false) {
    if (l < 0 || t < 0 || r < 0 || b < 0)
        throw ZrParamRangeErr("ZrPaddingFilter: negative padding specified");
}

ZrPaddingFilter::ZrPaddingFilter(int32_t r, int32_t b) : ZrPaddingFilter(0, 0, r, b) {}

ZrPaddingFilter::~ZrPaddingFilter() {}

ZrConsumerInterfacePtr ZrPaddingFilter::setImageParameters(const ZrImageParams& p) {
    CParams = p;
    PParams = p;
    const int32_t bits = CParams.BitsPerSample;
    if (bits != 4 && bits != 8) throw ZrParamErr("ZrPaddingFilter: only supports 4- and 8-bit samples");
    if ((CParams.Hints & ZrImageParams::HintWholeRows) == 0)
        throw ZrParamErr("ZrPaddingFilter: will not accept partial scan-lines");
    // A row ending in the middle of a byte, or a margin of an odd number of
    // 4-bit samples, cannot be placed on a byte boundary after a left
    // margin. Refused here rather than at the first row, so no stage behind
    // hears of an image that cannot come.
    const int64_t rowBits = int64_t(bits) * CParams.SamplesPerPixel * CParams.Width;
    // A left margin of 2 one-sample pixels of 4 bits is 8 bits, one whole byte; 3 such pixels give
    // 12 bits and are refused.
    const int64_t leftBits = int64_t(left) * CParams.SamplesPerPixel * bits;
    if (left != 0 && (rowBits % 8 != 0 || leftBits % 8 != 0))
        throw ZrNotImplementedErr("ZrPaddingFilter: left padding is not fully supported");

    // Summed in 64 bits so that large counts cannot wrap before they are compared with the int32_t
    // range.
    const int64_t w = int64_t(CParams.Width) + left + right;
    const int64_t h = int64_t(CParams.Height) + top + bottom;
    if (w > INT32_MAX || h > INT32_MAX) throw ZrParamRangeErr("ZrPaddingFilter: padded image too large");
    PParams.Width = static_cast<int32_t>(w);
    PParams.Height = static_cast<int32_t>(h);
    PParams.BytesPerRow = zrrows::rowBytes(bits, PParams.SamplesPerPixel, PParams.Width);

    const bool directColour = !CParams.hasSpecialLayout() && CParams.SamplesPerPixel >= 3 &&
                              CParams.Encoding != ZrImageParams::EncodingCMYK;
    // One byte serves both depths: 0xFF is a sample of 255 or two 4-bit samples of 15.
    fill = (CParams.MinIsBlack != 0 || directColour) ? 0xFF : 0x00;
    // Cleared for each image, or a second one through the same filter would get no margins.
    topSent = bottomSent = false;

    traceMessage("ZrPaddingFilter::setImageParameters()", getProducerID(), 3, 3);
    PropagateParams(CParams.Hints);
    return ZrConsumerInterfacePtr();
}

void ZrPaddingFilter::padRows(int32_t first, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        ZrImageBufferPtr row = zrrows::newRow(rowPool, PParams.BytesPerRow, 0, first + i);
        if (fill != 0 && PParams.BytesPerRow > 0)
            std::memset(zrrows::writable(row), fill, size_t(PParams.BytesPerRow));
        PropagatePixels(row);
    }
}

void ZrPaddingFilter::sendTopMargin() {
    if (topSent) return;
    // Set before sending, so a consumer that throws part way does not get the margin again from
    // imageComplete.
    topSent = true;
    padRows(0, top);
}

void ZrPaddingFilter::sendBottomMargin() {
    if (bottomSent) return;
    bottomSent = true;
    // With top 2, Height 10 and bottom 3, these are output rows 12 to 14.
    padRows(top + CParams.Height, bottom);
}

void ZrPaddingFilter::setPixels(const ZrImageSegmentPtr& segment) {
    const ZrImageBuffer& in = *segment.get();
    const int32_t y = in.origin.y;
    sendTopMargin();

    const int64_t spp = CParams.SamplesPerPixel;
    const int64_t bits = CParams.BitsPerSample;
    const int64_t rowBits = bits * spp * CParams.Width;
    const int64_t rowBytes = (rowBits + 7) / 8;
    const int64_t leftBits = int64_t(left) * spp * bits;

    ZrImageBufferPtr out = zrrows::newRow(rowPool, PParams.BytesPerRow, 0, y + top);
    unsigned char* dst = zrrows::writable(out);
    if (fill != 0 && PParams.BytesPerRow > 0) std::memset(dst, fill, size_t(PParams.BytesPerRow));

    const int64_t copied = std::min<int64_t>(rowBytes, zrrows::sizeOf(in));
    if (copied > 0) std::memcpy(dst + leftBits / 8, zrrows::readable(in, copied), size_t(copied));
    if (rowBits % 8 != 0 && copied == rowBytes && copied > 0) {
        // The half byte after the last sample belongs to the margin.
        unsigned char& last = dst[copied - 1];
        // Reached only with left 0, since setImageParameters refuses half bytes behind a left
        // margin; hence dst[copied - 1]. Five 4-bit samples fill 2.5 bytes: the high half of byte
        // 2 stays, the low half takes the fill.
        last = static_cast<unsigned char>((last & 0xF0) | (fill & 0x0F));
    }
    PropagatePixels(out);

    if (y == CParams.Height - 1) sendBottomMargin();
}

void ZrPaddingFilter::imageComplete(int32_t producerID) {
    checkRejectProducer(producerID);
    sendTopMargin();
    sendBottomMargin();
    PropagateComplete();
}
