// The pass-through filters. ZrNullFilter forwards the image description and
// then takes itself out of the pixel path: it answers setImageParameters
// with the consumer behind it, so the producer in front sends its segments,
// completion and abort straight there. It is also the base of the small
// one-segment-at-a-time filters (crop, padding, brightness, link map), which
// take its completion and abort.
//
// ZrSetParamsFilter is the reduction engine's stage that merges the chain's
// own parameter set (palette file names, quantising switches) into the
// description travelling downstream and, when built with one, installs the
// colour table read from the palette cache. It never touches a pixel.
#ifndef PIXELD_FILTERS_ZRNULLFILTER_H
#define PIXELD_FILTERS_ZRNULLFILTER_H

#include <cstdint>

#include "image/ZrColorTable.h"
#include "image/ZrImageParams.h"
#include "image/ZrImageStream.h"
#include "zr_base/ZrNewPtr.h"
#include "zr_base/ZrParameter.h"

class ZrNullFilter : public ZrImageFilter {
public:
    ZrNullFilter();
    ~ZrNullFilter() override;

    // Forwards p and answers the effective consumer behind this filter
    // (never empty), so the stage in front bypasses it.
    ZrConsumerInterfacePtr setImageParameters(const ZrImageParams& p) override;
    // Reached only when the stage in front did not adopt the answer: sends a
    // copy of the segment, never the segment itself.
    void setPixels(const ZrImageSegmentPtr& segment) override;
    void imageComplete(int32_t producerID) override;
    void imageAbort(int32_t producerID) override;
};

class ZrSetParamsFilter : public ZrNullFilter {
public:
    // Merges params; the image's colour table and hints pass unchanged.
    explicit ZrSetParamsFilter(const ZrParameterList& params);
    // Merges params and replaces the image's colour table with table (an
    // empty pointer leaves the output without one); indexed adds hint 4.
    ZrSetParamsFilter(const ZrParameterList& params, const ZrColorTablePtr& table, bool indexed);
    ~ZrSetParamsFilter() override;

    ZrConsumerInterfacePtr setImageParameters(const ZrImageParams& p) override;

private:
    ZrParameterList params;
    ZrColorTablePtr colorTable;
    bool hasColorTable;
    bool indexed;
};

#endif
