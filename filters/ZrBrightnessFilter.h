// ZrBrightnessFilter applies a request's brightness to the image through a
// power curve, entry i of max = trunc((i / max) ^ (1.17461894 ^ -brightness)
// x 255 + 0.5), held in a table rebuilt for every image. Every reduction
// chain passes through one, after the link map and before the watermark
// and the quantiser. Colour images (8-bit, 3 or 4 samples) and, when built
// with mapGrayPixels, grey images of 4 or 8 bits have their samples
// rewritten through the table (4-bit grey nibble by nibble along a 16-level
// curve); colour-mapped images get their colour table passed through the
// curve, and grey images without mapGrayPixels leave as colour-mapped
// images whose table is the curve. In those two cases, and whenever the
// curve maps every sample onto itself (brightness 0), the segments bypass
// the filter.
//
// Brightness values are clamped to -100..100 (NaN counts as 0): far beyond
// any visible change, and it keeps the curve defined.
#ifndef PIXELD_FILTERS_ZRBRIGHTNESSFILTER_H
#define PIXELD_FILTERS_ZRBRIGHTNESSFILTER_H

#include <cstdint>

#include "filters/ZrNullFilter.h"
#include "image/ZrColorTable.h"
#include "image/ZrImageParams.h"

class ZrBrightnessFilter : public ZrNullFilter {
public:
    ZrBrightnessFilter(double brightness, bool mapGrayPixels);
    ~ZrBrightnessFilter() override;

    // Throws ZrParamErr "ZrBrightnessFilter: invalid input format ..." for
    // input it cannot take, ZrParamRangeErr for rows it would change that
    // are stated shorter than their samples; nothing is passed on then.
    ZrConsumerInterfacePtr setImageParameters(const ZrImageParams& p) override;
    void setPixels(const ZrImageSegmentPtr& segment) override;

    // Fills entries 0..max of the table (max 1..255).
    void buildTable(int max);
    const int* table() const { return brightnessTable; }
    double getExponent() const { return exponent; }

private:
    bool identityCurve() const;
    // The set-up of each kind of input: the curve on whole bytes (8-bit
    // samples), on the two nibbles of a byte (4-bit grey), or as the colour
    // table of a grey image.
    void curveOnBytes();
    void curveOnNibbles();
    ZrColorTablePtr greyCurveTable(const ZrImageParams& p);
    // Pixel mode: throws ZrParamRangeErr when p's rows are stated shorter
    // than their samples.
    void checkRowLength(const ZrImageParams& p) const;

    double brightness;
    double exponent;
    bool mapGrayPixels;
    bool packedNibbles;  // pixel mode over 4-bit samples
    int brightnessTable[256];
    unsigned char byteTable[256];  // the curve applied to one byte's samples
};

#endif
