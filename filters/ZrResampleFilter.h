// ZrResampleImageFilter scales an image by a floating-point factor per axis
// by picking pixels (nearest neighbour rounding down, no interpolation):
// output pixel (x, y) is input pixel (x * W / W', y * H / H'). The
// reduction engine puts it in front of decimation or block averaging
// whenever a prescale is not exactly 1: to double low-resolution scans and
// to bring a thumbnail's source to the size the decimation ratios need.
// It takes 1, 4 and 8 bits per sample (up to four 8-bit samples per pixel),
// scales each received row across once and sends it zero, one or more
// times.
#ifndef PIXELD_FILTERS_ZRRESAMPLEFILTER_H
#define PIXELD_FILTERS_ZRRESAMPLEFILTER_H

#include <cstdint>
#include <vector>

#include "image/ZrImageParams.h"
#include "image/ZrImageStream.h"

class ZrResampleImageFilter : public ZrImageFilter {
public:
    ZrResampleImageFilter(double xScale, double yScale);
    ~ZrResampleImageFilter() override;

    // Fixes the output size; refuses bad hints or depths (ZrParamErr), no
    // usable scale (ZrParamIllegalErr) and an output size outside
    // 1..65535 on either axis (ZrParamRangeErr).
    ZrConsumerInterfacePtr setImageParameters(const ZrImageParams& params) override;
    void setPixels(const ZrImageSegmentPtr& segment) override;
    void imageComplete(int32_t producerID) override;
    void imageAbort(int32_t producerID) override;

    // n * scale formed in x87 extended precision and truncated toward zero,
    // as the original 32-bit build computed it: a scale computed as m / n
    // gives m - 1 for some n (2550 * (850 / 2550.0) is 849). Out of range
    // or non-finite products give -1.
    static int64_t scaledLength(double n, double scale);

    int32_t getOutputWidth() const { return outputWidth; }
    int32_t getOutputHeight() const { return outputHeight; }
    double getXScale() const { return xScale; }
    double getYScale() const { return yScale; }

    ZrImageBufferPtr resampleRow1(const ZrImageSegmentPtr& segment) const;
    ZrImageBufferPtr resampleRow4(const ZrImageSegmentPtr& segment) const;
    ZrImageBufferPtr resampleRow8(const ZrImageSegmentPtr& segment) const;

private:
    double xScale;
    double yScale;
    int32_t outputWidth;
    int32_t outputHeight;
    int32_t rowBalance;
    int32_t nextOutputRow;
    // Source pixel of every output pixel of a row, stepped once per image.
    std::vector<int32_t> sourcePixel;
    // Per output byte of a 1-bit row: the first of eight consecutive source pixels, or -1.
    std::vector<int32_t> byteRun;
};

#endif
