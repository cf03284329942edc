/*
 * Brightens or darkens an image by sending its samples, or the colours they point to, through one
 * power curve. The constructor fixes the exponent; setImageParameters builds the tables for the
 * kind of input and decides who gets the rows. For direct samples it fills byteTable and setPixels
 * maps the rows byte by byte. For colour tables, and for grey turned into indexed, the curve goes
 * into a new table and the rows pass by untouched.
 */
#include "filters/ZrBrightnessFilter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "filters/ZrFilterRows.h"
#include "image/ZrColorTable.h"
#include "zr_base/ZrErr.h"
#include "zr_base/ZrTrace.h"

namespace {

// NaN is tested first because both comparisons are false for it and it would come out unchanged.
double clampBrightness(double b) {
    if (std::isnan(b)) return 0.0;
    if (b > 100.0) return 100.0;
    if (b < -100.0) return -100.0;
    return b;
}

// Throws the error of an input the filter cannot take.
[[noreturn]] void refuseFormat(const ZrImageParams& p) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "ZrBrightnessFilter: invalid input format BitsPerSample %d SamplesPerPixel %d Encoding %d",
                  int(p.BitsPerSample), int(p.SamplesPerPixel), int(p.Encoding));
    throw ZrParamErr(text);
}

}  // namespace

// exponent reads the brightness member, so that one must stay declared first. Brightness 10 gives
// an exponent of about 0.2, and a sample of 64 becomes 193; 0 and 255 stay where they are. Both
// tables start as the identity.
ZrBrightnessFilter::ZrBrightnessFilter(double b, bool mapGray)
    : brightness(clampBrightness(b)),
      // 1.17461894 is 5^0.1: ten steps of brightness scale the exponent by 5.
      exponent(std::pow(1.17461894, -brightness)),
      mapGrayPixels(mapGray),
      packedNibbles(false) {
    for (int i = 0; i < 256; ++i) {
        brightnessTable[i] = i;
        byteTable[i] = static_cast<unsigned char>(i);
    }
}

ZrBrightnessFilter::~ZrBrightnessFilter() {}

void ZrBrightnessFilter::buildTable(int max) {
    // The lower limit avoids a division by zero, the upper one a write past the table. Entries
    // above max keep their old values.
    if (max < 1) max = 1;
    if (max > 255) max = 255;
    for (int i = 0; i <= max; ++i)
        brightnessTable[i] = static_cast<int>(std::pow(double(i) / double(max), exponent) * 255.0 + 0.5);
}

void ZrBrightnessFilter::curveOnBytes() {
    buildTable(255);
    for (int i = 0; i < 256; ++i) byteTable[i] = static_cast<unsigned char>(brightnessTable[i]);
}

void ZrBrightnessFilter::curveOnNibbles() {
    // Two samples per byte: the same curve over 16 levels, so each nibble
    // stays a 4-bit sample.
    packedNibbles = true;
    // Fills what table() shows, on the 0..255 scale; the pixels use level, which stays within
    // 0..15.
    buildTable(15);
    unsigned char level[16];
    for (int v = 0; v < 16; ++v)
        level[v] = static_cast<unsigned char>(std::pow(double(v) / 15.0, exponent) * 15.0 + 0.5);
    // Both samples are mapped at once: byte 0x3A becomes level[3] in the high half and level[10]
    // in the low half.
    for (int b = 0; b < 256; ++b)
        byteTable[b] = static_cast<unsigned char>((level[b >> 4] << 4) | level[b & 15]);
}

ZrColorTablePtr ZrBrightnessFilter::greyCurveTable(const ZrImageParams& p) {
    const int n = p.BitsPerSample == 4 ? 16 : 256;
    buildTable(n - 1);
    ZrColorTablePtr out(new ZrColorTable(n, 255));
    for (int i = 0; i < n; ++i) {
        // When 0 stands for white the curve is laid in backwards, so index 0 gets the entry of n -
        // 1, which is 255.
        const uint16_t v = static_cast<uint16_t>(brightnessTable[p.MinIsBlack != 0 ? i : n - 1 - i]);
        ZrColorEntry& e = out->entries[size_t(i)];
        e.red = e.green = e.blue = e.extra = v;
    }
    return out;
}

void ZrBrightnessFilter::checkRowLength(const ZrImageParams& p) const {
    // Samples that would not fit the stated row length are refused now, with
    // the text of the rows, before any stage behind hears of the image.
    const int64_t samples = int64_t(std::max(p.Width, 0)) * p.SamplesPerPixel;
    // Reads packedNibbles, so the curve must be chosen first. Five 4-bit samples need (5 + 1) / 2
    // = 3 bytes.
    if ((packedNibbles ? (samples + 1) / 2 : samples) > p.BytesPerRow)
        throw ZrParamRangeErr("ZrByteBufferRef::operator[]: index out of range error");
}

ZrConsumerInterfacePtr ZrBrightnessFilter::setImageParameters(const ZrImageParams& p) {
    CParams = p;
    PParams = p;
    int32_t hints = p.Hints;
    bool pixelMode = false;
    packedNibbles = false;

    // Tested ahead of grey and colour, because the samples of such an image are indexes and the
    // curve must not change them.
    const bool colorMapped = p.ColorMapped != 0 || p.Encoding == ZrImageParams::EncodingPalette;
    const bool grey = p.SamplesPerPixel == 1 && (p.BitsPerSample == 4 || p.BitsPerSample == 8) &&
                      p.Encoding == ZrImageParams::EncodingGrey;
    const bool colour = p.BitsPerSample == 8 && p.Encoding == ZrImageParams::EncodingRGB &&
                        (p.SamplesPerPixel == 3 || p.SamplesPerPixel == 4);

    if (colorMapped) {
        // No table: nothing to brighten.
        if (p.ColorTable) {
            buildTable(255);
            const ZrColorTable& in = *p.ColorTable.get();
            ZrColorTablePtr out(new ZrColorTable(static_cast<int>(in.entries.size()), 255));
            // Components on a wider scale are brought onto the table's 0..255.
            const uint16_t max = in.maxValue;
            auto index = [max](uint16_t c) { return componentTo8Rounded(c, max); };
            for (size_t i = 0; i < in.entries.size(); ++i) {
                const ZrColorEntry& e = in.entries[i];
                ZrColorEntry& o = out->entries[i];
                o.red = static_cast<uint16_t>(brightnessTable[index(e.red)]);
                o.green = static_cast<uint16_t>(brightnessTable[index(e.green)]);
                o.blue = static_cast<uint16_t>(brightnessTable[index(e.blue)]);
                o.extra = static_cast<uint16_t>(brightnessTable[index(e.extra)]);
            }
            // The curve went into a new table; the incoming one is only read.
            PParams.ColorTable = out;
        }
    } else if (grey && mapGrayPixels) {
        pixelMode = true;
        if (p.BitsPerSample == 8)
            curveOnBytes();
        else
            curveOnNibbles();
    } else if (grey) {
        // The grey samples stay as they are and now serve as indexes into the curve, so the
        // parameters must call the image colour-mapped.
        PParams.ColorTable = greyCurveTable(p);
        PParams.ColorMapped = 1;
        PParams.Encoding = ZrImageParams::EncodingPalette;
        hints |= ZrImageParams::HintIndexed;
    } else if (colour) {
        pixelMode = true;
        curveOnBytes();
    } else {
        refuseFormat(p);
    }

    if (pixelMode) checkRowLength(p);

    traceMessage("ZrBrightnessFilter::setImageParameters()", getProducerID(), 3, 3);
    PropagateParams(hints);
    // A curve that changes no sample (brightness 0) would only copy rows;
    // an odd 4-bit row still has its padding nibble cleared.
    const bool copiesOnly = identityCurve() && !(packedNibbles && (p.Width & 1) != 0);
    // An empty pointer keeps the rows coming to setPixels; effectiveConsumer sends them past this
    // filter. Without pixelMode, byteTable may still hold an earlier image's curve, but the result
    // does not depend on it then.
    return pixelMode && !copiesOnly ? ZrConsumerInterfacePtr() : effectiveConsumer;
}

bool ZrBrightnessFilter::identityCurve() const {
    for (int i = 0; i < 256; ++i)
        if (byteTable[i] != i) return false;
    return true;
}

void ZrBrightnessFilter::setPixels(const ZrImageSegmentPtr& segment) {
    const ZrImageBuffer& in = *segment.get();
    const int64_t width = CParams.Width > 0 ? CParams.Width : 0;
    const int64_t samples = width * CParams.SamplesPerPixel;
    const int64_t bytes = packedNibbles ? (samples + 1) / 2 : samples;

    const unsigned char* src = zrrows::readable(in, bytes);
    ZrImageBufferPtr out = zrrows::newRow(rowPool, PParams.BytesPerRow, in.origin.x, in.origin.y);
    // The row was allocated by the stated length, so its real size is compared before the loop
    // writes to it.
    if (bytes > zrrows::sizeOf(*out.get()))
        throw ZrParamRangeErr("ZrByteBufferRef::operator[]: index out of range error");
    unsigned char* dst = zrrows::writable(out);
    const unsigned char* table = byteTable;
    for (int64_t i = 0; i < bytes; ++i) dst[i] = table[src[i]];
    // The half byte after an odd 4-bit row is padding.
    if (packedNibbles && (samples & 1)) dst[bytes - 1] &= 0xF0;
    PropagatePixels(out);
}
