// The sample repacking pair around the byte-oriented filters.
// ZrUnpackSamplesFilter turns rows of 1-, 2- or 4-bit samples into one byte
// per sample; ZrPackSamplesFilter packs one-byte samples back into 1-, 2- or
// 4-bit fields. Values are never rescaled (an unpacked 4-bit sample holds 0
// to 15, packing keeps the low bits), so unpacking and then packing to the
// same depth gives back the bits it started from. The reduction engine
// unpacks 2- and 4-bit sources first and packs late in the chain; the
// pipeline builder unpacks odd-depth sources before rotating them.
//
// A segment is a whole row when its size is the received bytes per row,
// otherwise a run of pixels of one row.
#ifndef PIXELD_FILTERS_ZRUNPACKFILTER_H
#define PIXELD_FILTERS_ZRUNPACKFILTER_H

#include <cstdint>

#include "image/ZrImageParams.h"
#include "image/ZrImageStream.h"

class ZrUnpackSamplesFilter : public ZrImageFilter {
public:
    ZrUnpackSamplesFilter();
    ~ZrUnpackSamplesFilter() override;

    // States 8 bits per sample. Input depths outside 1 to 8 are refused
    // (ZrParamRangeErr); depths 3, 5, 6 and 7 give all-zero rows.
    ZrConsumerInterfacePtr setImageParameters(const ZrImageParams& p) override;
    void setPixels(const ZrImageSegmentPtr& segment) override;
    void imageComplete(int32_t producerID) override;
    void imageAbort(int32_t producerID) override;
};

class ZrPackSamplesFilter : public ZrImageFilter {
public:
    // Target depth 1 to 8 (ZrParamRangeErr otherwise).
    explicit ZrPackSamplesFilter(int bitsPerSample);
    ~ZrPackSamplesFilter() override;

    // 8-bit input is packed to the target depth; any other input depth
    // (1 to 8) is passed on unchanged and stated as it is.
    ZrConsumerInterfacePtr setImageParameters(const ZrImageParams& p) override;
    void setPixels(const ZrImageSegmentPtr& segment) override;
    void imageComplete(int32_t producerID) override;
    void imageAbort(int32_t producerID) override;

private:
    int targetBits;
};

#endif
