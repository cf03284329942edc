// ZrLinkmapFilter turns the 4-bit grey rows that bilevel decimation makes of
// a page into 8-bit colour-mapped rows in which the pixels inside the
// page's link-map rectangles take a colour ramp of their own: an output
// sample is 16 x (the covering rectangle's colour pair, 0 outside) + the
// grey level, indexing a 256-entry palette of 16 ramps of 16 (pair 0 white
// to black; the rectangles of a link-map file white to dark blue). The
// reduction engine builds it after the set-params stage and before the
// brightness stage, from the holder it read; the description it sends
// carries hint 16 (block-and-level indexes) instead of hint 4, which the
// watermark filter reads.
//
// It serves one image: the holder's row cursor only moves forward, and its
// copy of the holder is freed at completion, before the stages behind hear
// of it (a staged reply sent to a slow reader holds no rectangles). Each
// segment is taken as the one row at its origin.
#ifndef PIXELD_FILTERS_ZRLINKMAPFILTER_H
#define PIXELD_FILTERS_ZRLINKMAPFILTER_H

#include "filters/ZrLinkmap.h"
#include "filters/ZrNullFilter.h"

class ZrLinkmapFilter : public ZrNullFilter {
public:
    explicit ZrLinkmapFilter(const linkMapHolder& map);
    ~ZrLinkmapFilter() override;

    // 4-bit, one sample (colour-mapped only with a 16-entry table), hints 1
    // and 2; ZrParamErr otherwise.
    ZrConsumerInterfacePtr setImageParameters(const ZrImageParams& p) override;
    void setPixels(const ZrImageSegmentPtr& segment) override;
    void imageComplete(int32_t producerID) override;

    const linkMapHolder& holder() const { return map; }

private:
    linkMapHolder map;
};

#endif
