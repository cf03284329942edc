// Horizontal decimation: the first half of turning bilevel scans into grey.
// ZrHDecimateFilter takes rows of 1-bit pixels and sends each row
// decimated across by a whole factor as grey samples of the output depth
// (one table read per sample up to the lookup limit). The reduction engine
// puts it in front of ZrVDecimateFilter with output depth 8.
// ZrHGrayDecimateFilter does the same for grey rows of 1, 2, 4 or 8 bits,
// widening them to bytes and running the 8-bit pass; bilevel rows take the
// lookup path. Both work row by row and keep no rows between calls.
#ifndef PIXELD_FILTERS_ZRHDECIMATEFILTER_H
#define PIXELD_FILTERS_ZRHDECIMATEFILTER_H

#include <cstdint>
#include <vector>

#include "image/ZrImageParams.h"
#include "image/ZrImageStream.h"

class ZrHDecimateFilter : public ZrImageFilter {
public:
    // Factor 2, output depth 1.
    ZrHDecimateFilter();
    // factor 1..32 and output depth 1, 2, 4 or 8, else ZrParamRangeErr.
    ZrHDecimateFilter(int factor, int outputDepth);
    ~ZrHDecimateFilter() override;

    // Refuses (ZrParamIllegalErr) anything but one 1-bit sample per pixel,
    // and (ZrNotImplementedErr) rows that do not arrive whole.
    ZrConsumerInterfacePtr setImageParameters(const ZrImageParams& params) override;
    // Decimates the segment's first row into one new row.
    void setPixels(const ZrImageSegmentPtr& segment) override;
    void imageComplete(int32_t producerID) override;
    void imageAbort(int32_t producerID) override;

    // Between images only; checked like the constructor's arguments.
    virtual void setDecimationFactor(int factor);
    virtual int getDecimationFactor() const;
    virtual void setOutputDepth(int depth);
    virtual int getOutputDepth() const;

protected:
    // Sizes the work rows of the bilevel path for the current parameters.
    void prepareBilevelRows();

    int factor;
    int outputDepth;

private:
    // One row of samples at the output depth before packing; made once per
    // image.
    std::vector<uint8_t> sampleRow;
};

class ZrHGrayDecimateFilter : public ZrHDecimateFilter {
public:
    // Factor 2, output depth 8.
    ZrHGrayDecimateFilter();
    ZrHGrayDecimateFilter(int factor, int outputDepth);
    ~ZrHGrayDecimateFilter() override;

    // Refuses (ZrParamIllegalErr) more than one sample per pixel, colour
    // maps and depths other than 1, 2, 4 and 8, and (ZrNotImplementedErr)
    // rows that do not arrive whole.
    ZrConsumerInterfacePtr setImageParameters(const ZrImageParams& params) override;
    void setPixels(const ZrImageSegmentPtr& segment) override;
    void imageComplete(int32_t producerID) override;
    void imageAbort(int32_t producerID) override;

private:
    void freeRows();

    // One byte per input sample (absent for 8-bit input, read in place).
    std::vector<uint8_t> unpackedRow;
    // One byte per output sample (absent at output depth 8).
    std::vector<uint8_t> decimatedRow;
};

#endif
