// ZrHAverageFilter reduces the width of an image by a whole factor: every
// run of `ratio` neighbouring pixels of a row becomes their mean; rows keep
// their number. It takes grey rows of 1, 4 or 8 bits (written at 1, 4 or 8
// bits), colour rows of 8-bit samples with 3 or 4 samples per pixel, and
// colour-mapped rows, expanded through the colour table to 8-bit colour.
// Each incoming row gives one output row at once; nothing is buffered. It
// sits in the filter library beside block averaging, which reduces both
// directions in one pass.
#ifndef PIXELD_FILTERS_ZRHAVERAGEFILTER_H
#define PIXELD_FILTERS_ZRHAVERAGEFILTER_H

#include <cstdint>

#include "filters/ZrPaletteLookup.h"
#include "image/ZrImageParams.h"
#include "image/ZrImageStream.h"

class ZrHAverageFilter : public ZrImageFilter {
public:
    // ratio at least 1 (ZrParamRangeErr). outputDepth: the bits per sample
    // sent for grey input; for colour-mapped input 32 asks for a fourth
    // sample, anything else for three.
    ZrHAverageFilter(int ratio, int outputDepth);
    ~ZrHAverageFilter() override;

    // Refuses (ZrParamErr) depths and sample layouts it cannot average, and
    // (ZrNotImplementedErr) grey of 2 bits in or out, before anything is
    // sent on.
    ZrConsumerInterfacePtr setImageParameters(const ZrImageParams& p) override;
    void setPixels(const ZrImageSegmentPtr& segment) override;
    void imageComplete(int32_t producerID) override;
    void imageAbort(int32_t producerID) override;

private:
    int ratio;
    int outputDepth;
    bool colorMapped;
    ZrPaletteLookup palette;
};

#endif
