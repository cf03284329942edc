// ZrBlockAverageFilter reduces an image by averaging blocks of xratio by
// yratio input pixels into one output pixel. The reduction engine uses it
// for every input that is not bilevel: 8-bit grey, 8-bit colour of 3 or 4
// samples, and colour-mapped images (expanded through their colour table to
// 8-bit red, green, blue); it also turns 1-bit images into 8-bit grey or
// 1-bit output by counting set bits. A buffered filter whose groups are
// yratio rows that do not overlap; columns and rows that do not fill a
// whole block at the right and bottom edges are dropped. A group's rows are
// held until it is complete, so they grow with yratio: they take their
// share of the request's memory budget at set-up, before the first row is
// read.
#ifndef PIXELD_FILTERS_ZRBLOCKAVERAGEFILTER_H
#define PIXELD_FILTERS_ZRBLOCKAVERAGEFILTER_H

#include <cstdint>
#include <vector>

#include "filters/ZrBufferedFilter.h"
#include "filters/ZrPaletteLookup.h"
#include "image/ZrDecodeLimits.h"

// Division of sums n <= 255 x divisor by a fixed divisor, exact through a
// multiply and shift: with m = floor(2^s / d) + 1 the error m d - 2^s is at
// most d, so floor(n m / 2^s) = floor(n / d) whenever n (m d - 2^s) < 2^s,
// which 255 d^2 < 2^s ensures. s = 55 keeps n m below 2^63 and covers
// divisors up to fastLimit; a larger divisor takes the plain division.
struct ZrExactDivisor {
    enum : uint32_t { shift = 55, fastLimit = 11886521 };  // largest d with 255 d^2 < 2^55
    uint64_t multiplier;
    uint64_t divisor;

    explicit ZrExactDivisor(uint64_t d)
        : multiplier(d >= 1 && d <= fastLimit ? (uint64_t(1) << shift) / d + 1 : 0), divisor(d) {}
    bool fast() const { return multiplier != 0; }
    // n / divisor for n <= 255 x divisor.
    uint64_t divide(uint64_t n) const { return fast() ? (n * multiplier) >> shift : n / divisor; }
};

class ZrBlockAverageFilter : public ZrBufferedImageFilter {
public:
    // Ratios at least 1 (ZrParamRangeErr); bits per sample and samples per
    // pixel of the output.
    ZrBlockAverageFilter(int xratio, int yratio, int bitsPerSample, int samplesPerPixel);
    ZrBlockAverageFilter(int ratio, int bitsPerSample, int samplesPerPixel);
    ~ZrBlockAverageFilter() override;

    // Checks the format combination (ZrParamErr; ZrErr for an input no
    // worker takes, unless only copied at 1:1; the palette's own errors for
    // indexes it cannot resolve), takes the budget share of a group's rows
    // (ZrMemErr past the budget) and states W / xratio by H / yratio.
    ZrConsumerInterfacePtr setImageParameters(const ZrImageParams& p) override;
    // The base's, then the group's share is given back.
    void imageAbort(int32_t producerID) override;

protected:
    void processBuffer() override;
    // Rows of an incomplete last group are dropped, and the group's share
    // given back.
    void finishBuffer() override;

private:
    enum InputClass { Other, Bilevel, Grey, Colour, Mapped };

    void averageGrey(uint64_t* sum, int64_t outWidth);
    void averageColour(uint64_t* sum, int64_t outWidth, int summed);
    void averageMapped(uint64_t* sum, int64_t outWidth);
    void countBilevel(uint64_t* sum, int64_t outWidth);
    bool averageInLanes(unsigned char* dst, int64_t outWidth, int summed, const ZrExactDivisor& area);

    int xratio;
    int yratio;
    int samplesToSend;
    int bitsToSend;
    InputClass inputClass;
    ZrPaletteLookup palette;
    // Column sums of the group, sized at the first group and reused.
    std::vector<uint64_t> sums;
    // Grey and colour groups: 16-bit column sums of the group's rows and
    // the rows' first bytes, both reused.
    std::vector<uint16_t> columnSums;
    std::vector<const unsigned char*> groupRows;
    ZrBudgetShare groupShare;  // yratio input rows
};

#endif
