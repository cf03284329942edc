// ZrBoundingBoxFilter crops the image stream to a rectangle: rows above and
// below it are dropped and every remaining row is cut to its columns. The
// reduction engine builds it from the request's "bbox_*" keys on the input
// side (source pixels, before reduction) or on the output side (after
// reduction and padding). It copies 1-, 4- and 8-bit samples.
//
// The rectangle is half-open (columns left .. right-1, rows top ..
// bottom-1); its corners may come in any order. Coordinates are 32-bit
// words whose values above 2^31 are negative numbers. When the image starts
// the rectangle is clipped to it, so the stated size always matches the
// rows and widths sent.
#ifndef PIXELD_FILTERS_ZRCROPFILTER_H
#define PIXELD_FILTERS_ZRCROPFILTER_H

#include <cstdint>

#include "filters/ZrNullFilter.h"

class ZrBoundingBoxFilter : public ZrNullFilter {
public:
    ZrBoundingBoxFilter(uint32_t x1, uint32_t y1, uint32_t x2, uint32_t y2);
    ~ZrBoundingBoxFilter() override;

    // Clips the rectangle to the image; ZrParamErr "ZrBoundingBoxFilter: bad
    // rectangle dimensions specified" when nothing of it is left,
    // ZrParamRangeErr for depths other than 1, 4 and 8.
    ZrConsumerInterfacePtr setImageParameters(const ZrImageParams& p) override;
    void setPixels(const ZrImageSegmentPtr& segment) override;

private:
    // As given (ordered).
    int32_t givenLeft, givenTop, givenRight, givenBottom;
    // Clipped to the current image.
    int32_t left, top, right, bottom;
    int32_t width, height;
};

#endif
