// ZrBlockAverageFilter reduces an image by averaging blocks of xratio by
// yratio input pixels into one output pixel. The reduction engine uses it
// for every input that is not bilevel: 8-bit grey, 8-bit colour of 3 or 4
// samples, and colour-mapped images (expanded through their colour table to
// 8-bit red, green, blue); it also turns 1-bit images into 8-bit grey or
// 1-bit output by counting set bits. A buffered filter whose groups are
// yratio rows that do not overlap; columns and rows that do not fill a
// whole block at the right and bottom edges are dropped.
#ifndef PIXELD_FILTERS_ZRBLOCKAVERAGEFILTER_H
#define PIXELD_FILTERS_ZRBLOCKAVERAGEFILTER_H

#include <cstdint>
#include <vector>

#include "filters/ZrBufferedFilter.h"
#include "filters/ZrPaletteLookup.h"

class ZrBlockAverageFilter : public ZrBufferedImageFilter {
public:
    // Ratios at least 1 (ZrParamRangeErr); bits per sample and samples per
    // pixel of the output.
    ZrBlockAverageFilter(int xratio, int yratio, int bitsPerSample, int samplesPerPixel);
    ZrBlockAverageFilter(int ratio, int bitsPerSample, int samplesPerPixel);
    ~ZrBlockAverageFilter() override;

    // Checks the format combination (ZrParamErr; ZrErr for an input no
    // worker takes, unless only copied at 1:1; the palette's own errors for
    // indexes it cannot resolve) and states W / xratio by H / yratio.
    ZrConsumerInterfacePtr setImageParameters(const ZrImageParams& p) override;

protected:
    void processBuffer() override;
    // Rows of an incomplete last group are dropped.
    void finishBuffer() override;

private:
    enum InputClass { Other, Bilevel, Grey, Colour, Mapped };

    void averageGrey(uint64_t* sum, int64_t outWidth);
    void averageColour(uint64_t* sum, int64_t outWidth, int summed);
    void averageMapped(uint64_t* sum, int64_t outWidth);
    void countBilevel(uint64_t* sum, int64_t outWidth);

    int xratio;
    int yratio;
    int samplesToSend;
    int bitsToSend;
    InputClass inputClass;
    ZrPaletteLookup palette;
    // Column sums of the group, sized at the first group and reused.
    std::vector<uint64_t> sums;
};

#endif
