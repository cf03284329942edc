// Vertical decimation: the second half of turning bilevel scans into grey.
// It takes grey rows (in the reduction chain the 8-bit rows of
// ZrHDecimateFilter), collects them in groups of 18 * factor rows that
// overlap by the 2 * factor rows the kernel needs, decimates every column of
// a group with the 8-bit pass and sends the 16 rows it yields at the output
// depth. A buffered filter: the base keeps the rows and calls
// processBuffer() per complete group and finishBuffer() at the end.
#ifndef PIXELD_FILTERS_ZRVDECIMATEFILTER_H
#define PIXELD_FILTERS_ZRVDECIMATEFILTER_H

#include <cstdint>
#include <vector>

#include "filters/ZrBufferedFilter.h"

class ZrVDecimateFilter : public ZrBufferedImageFilter {
public:
    // factor 1..32 and output depth 1, 2, 4 or 8, else ZrParamRangeErr.
    ZrVDecimateFilter(int factor, int outputDepth);
    ~ZrVDecimateFilter() override;

    // Refuses (ZrParamIllegalErr) colour, colour-mapped input and depths
    // other than 1, 2, 4 and 8.
    ZrConsumerInterfacePtr setImageParameters(const ZrImageParams& params) override;

protected:
    void processBuffer() override;
    // Decimates the rows left over, if they make any output row.
    void finishBuffer() override;

private:
    void decimateBand();

    // The rows of one group widened to bytes, row after row (with room for
    // the padding samples of the last one), unless read in place; one
    // decimated row before packing; where each row of the group starts.
    std::vector<uint8_t> bandBlock;
    std::vector<uint8_t> outputBlock;
    std::vector<const uint8_t*> rowPointers;
    // For each row of the group, how many rows up to it are each of one
    // value (capped at 65535).
    std::vector<uint16_t> uniformRunEnd;
    bool readInPlace = false;
    int factor;
    int outputDepth;
};

#endif
