// ZrVAverageFilter reduces the height of an image by a whole factor: every
// `ratio` consecutive rows become one row whose pixels are the column means.
// The width does not change. It takes 8-bit grey (written at 8 bits), 4-bit
// grey (written at 4 bits), colour rows of 8-bit samples with 3 or 4
// samples per pixel, and colour-mapped rows, expanded through the colour
// table to 8-bit colour. Unlike block averaging it also averages the rows
// of an incomplete last group, so it states the rounded-up height. A
// buffered filter whose groups are `ratio` rows that do not overlap.
#ifndef PIXELD_FILTERS_ZRVAVERAGEFILTER_H
#define PIXELD_FILTERS_ZRVAVERAGEFILTER_H

#include <cstdint>
#include <vector>

#include "filters/ZrBufferedFilter.h"
#include "filters/ZrPaletteLookup.h"

class ZrVAverageFilter : public ZrBufferedImageFilter {
public:
    // ratio at least 1 (ZrParamRangeErr). outputDepth: the bits per sample
    // sent for grey input; 32 asks for a fourth sample of colour-mapped
    // input and makes the fourth sample of colour input be averaged too
    // (otherwise it is sent as 0).
    ZrVAverageFilter(int ratio, int outputDepth);
    ~ZrVAverageFilter() override;

    // Refuses (ZrParamErr) depth combinations it cannot average, and
    // (ZrNotImplementedErr) grey of 2 bits in or out, before anything is
    // sent on.
    ZrConsumerInterfacePtr setImageParameters(const ZrImageParams& p) override;

protected:
    void processBuffer() override;
    // Averages the rows of an incomplete last group into one more row.
    void finishBuffer() override;

private:
    int ratio;
    int outputDepth;
    bool colorMapped;
    ZrPaletteLookup palette;
    std::vector<uint64_t> sums;  // one per output byte (or 4-bit column)
};

#endif
