// ZrBlankImageProducer: a file producer that reads nothing. It sends an
// image of a given size and sample layout whose rows are all the same one,
// built once from a list of fill values; the daemon's test requests run the
// whole pipeline on it instead of a decoded file.
#ifndef PIXELD_IMAGE_ZRBLANKPRODUCER_H
#define PIXELD_IMAGE_ZRBLANKPRODUCER_H

#include <cstdint>
#include <vector>

#include "image/ZrFileProducer.h"

class ZrBlankImageProducer : public ZrFileProducer {
public:
    // 100 x 100, one 8-bit sample, zero rows.
    ZrBlankImageProducer();
    // depth below 8: one sample of depth bits; else depth / 8 samples of 8.
    ZrBlankImageProducer(int width, int height, int depth, double resolution,
                         const std::vector<unsigned char>& fill);
    ZrBlankImageProducer(int width, int height, int samplesPerPixel, int bitsPerSample,
                         const std::vector<unsigned char>& fill);
    ZrBlankImageProducer(const ZrImageParams& params, const std::vector<unsigned char>& fill);
    // Every form throws ZrParamRangeErr for a width, depth or sample count
    // below 1, a negative height, or a row or image beyond INT32_MAX bytes.
    virtual ~ZrBlankImageProducer();

    // A blank image has no source: all three answer -1.
    int openHandle(void* handle) override;
    int openFile(const ZrString& path) override;
    int openStream(ZrIStream* in) override;

protected:
    const char* runName() const override;
    bool produceRow(int32_t row) override;

private:
    void prepareRow();

    std::vector<unsigned char> fillValues;
    std::vector<unsigned char> rowBuffer;
};

#endif
