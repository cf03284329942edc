// ZrPaddingFilter adds margins of the image's white around the image
// stream: columns on the left and right of every row and rows above and
// below the image. The reduction engine builds it after reduction from the
// request's "*pad" keys (and the pipeline builder's "dopadding"); counts
// are pixels of the reduced image. It takes whole rows of 4- or 8-bit
// samples.
//
// White: the largest sample value (fill 0xFF) when MinIsBlack is set or the
// image is direct colour of three or more samples (CMYK excepted, whose
// white is no ink), otherwise 0.
#ifndef PIXELD_FILTERS_ZRPADFILTER_H
#define PIXELD_FILTERS_ZRPADFILTER_H

#include <cstdint>

#include "filters/ZrNullFilter.h"

class ZrPaddingFilter : public ZrNullFilter {
public:
    // Negative counts are refused (ZrParamRangeErr).
    ZrPaddingFilter(int32_t left, int32_t top, int32_t right, int32_t bottom);
    ZrPaddingFilter(int32_t right, int32_t bottom);
    ~ZrPaddingFilter() override;

    // Refuses (ZrParamErr) other depths and partial rows, and
    // (ZrNotImplementedErr) a left margin after which the rows would not
    // start on a byte, before anything is sent on.
    ZrConsumerInterfacePtr setImageParameters(const ZrImageParams& p) override;
    void setPixels(const ZrImageSegmentPtr& segment) override;
    // Sends the margins still owed (a source that never sent its first or
    // last row, or no row at all), then the completion.
    void imageComplete(int32_t producerID) override;

private:
    void padRows(int32_t first, int32_t count);
    void sendTopMargin();
    void sendBottomMargin();

    int32_t left;
    int32_t right;
    int32_t top;
    int32_t bottom;
    unsigned char fill;
    bool topSent;
    bool bottomSent;
};

#endif
