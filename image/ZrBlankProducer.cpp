/*
 * Sends an image in which every row is the same, without reading any source. Apart from the
 * default form, the constructors check the size and build that one row through prepareRow, so bad
 * sizes fail at construction and not during a run. produceRow then only copies the finished row
 * into a segment, and the row number matters for nothing but the segment's origin.
 */
#include "image/ZrBlankProducer.h"

#include <cstring>

#include "zr_base/ZrErr.h"

namespace {

const char* const blankName = "ZrBlankImageProducer";

// Sizes come from client requests: refuse what cannot be an image, and
// images whose rows or whole extent would not fit in 32 bits.
void checkBlankSize(const ZrImageParams& p) {
    // A height of 0 is accepted, a width of 0 is not.
    if (p.Width < 1 || p.Height < 0 || p.BitsPerSample < 1 || p.SamplesPerPixel < 1)
        throw ZrParamRangeErr("ZrBlankImageProducer: image size out of range");
    const int32_t row = ZrImageParams::checkedBytesPerRow(p.BitsPerSample, p.SamplesPerPixel, p.Width);
    // Called only for its range check; the size itself is not needed.
    ZrImageParams::checkedImageSize(p.Height, row);
}

}  // namespace

ZrBlankImageProducer::ZrBlankImageProducer() : fillValues(defaultBlankColor) {
    PParams.Width = 100;
    PParams.Height = 100;
    PParams.BitsPerSample = 8;
    PParams.SamplesPerPixel = 1;
    PParams.updateBytesPerRow();
    // A zero row ready to send, like every other form.
    rowBuffer.assign(static_cast<size_t>(PParams.BytesPerRow), 0);
}

// A depth of 24 becomes 3 samples of 8 bits and a depth of 4 one sample of 4 bits; 12 becomes a
// single 8-bit sample, as the division drops the rest. A depth of 0 or less is passed on as the
// bits per sample and refused by checkBlankSize.
ZrBlankImageProducer::ZrBlankImageProducer(int width, int height, int depth, double resolution,
                                           const std::vector<unsigned char>& fill)
    : ZrBlankImageProducer(width, height, depth < 8 ? 1 : depth / 8, depth < 8 ? depth : 8, fill) {
    PParams.XResolution = resolution;
    PParams.YResolution = resolution;
}

ZrBlankImageProducer::ZrBlankImageProducer(int width, int height, int samplesPerPixel, int bitsPerSample,
                                           const std::vector<unsigned char>& fill)
    : fillValues(fill) {
    PParams.Width = width;
    PParams.Height = height;
    PParams.SamplesPerPixel = samplesPerPixel;
    PParams.BitsPerSample = bitsPerSample;
    prepareRow();
}

ZrBlankImageProducer::ZrBlankImageProducer(const ZrImageParams& params,
                                           const std::vector<unsigned char>& fill)
    : fillValues(fill) {
    PParams = params;
    prepareRow();
}

ZrBlankImageProducer::~ZrBlankImageProducer() {}

// The size check comes first, because the row length and the buffer size are computed from the
// checked values. BytesPerRow is always computed anew, even when the caller's params carry one. An
// empty fill list and the default colour both leave the row zero for any sample layout.
void ZrBlankImageProducer::prepareRow() {
    checkBlankSize(PParams);
    PParams.updateBytesPerRow();
    const size_t rowBytes = static_cast<size_t>(PParams.BytesPerRow);
    rowBuffer.assign(rowBytes, 0);
    if (fillValues.empty() || fillValues == defaultBlankColor) return;

    if (PParams.SamplesPerPixel == 1) {
        const unsigned v = fillValues[0];
        unsigned char b;
        // Repeats the value across a byte so that one memset fills every pixel: at 2 bits, 2 *
        // 0x55 is 0xAA, four pixels of value 2. Higher bits are masked off, except at 1 bit, where
        // any nonzero value counts as 1.
        switch (PParams.BitsPerSample) {
            case 1: b = v ? 0xFF : 0x00; break;
            case 2: b = static_cast<unsigned char>((v & 3) * 0x55); break;
            case 4: b = static_cast<unsigned char>((v & 15) * 0x11); break;
            default: b = static_cast<unsigned char>(v); break;
        }
        std::memset(rowBuffer.data(), b, rowBytes);
        return;
    }

    // One byte per sample, pixel after pixel; samples without a value stay 0.
    const size_t samples = static_cast<size_t>(PParams.SamplesPerPixel);
    const size_t given = fillValues.size() < samples ? fillValues.size() : samples;
    unsigned char* row = rowBuffer.data();
    for (size_t x = 0; x < static_cast<size_t>(PParams.Width); ++x) {
        const size_t at = x * samples;
        // Fill values beyond the sample count are ignored. The bound on rowBytes is needed when
        // samples are narrower than a byte: 10 pixels of two 4-bit samples give 20 positions, more
        // than the 10 bytes their pixels take.
        for (size_t s = 0; s < given && at + s < rowBytes; ++s) row[at + s] = fillValues[s];
    }
}

int ZrBlankImageProducer::openHandle(void*) {
    return -1;
}

int ZrBlankImageProducer::openFile(const ZrString&) {
    return -1;
}

int ZrBlankImageProducer::openStream(ZrIStream*) {
    return -1;
}

const char* ZrBlankImageProducer::runName() const {
    return blankName;
}

// Each segment gets its own copy, so rowBuffer stays unchanged for the next row whatever a
// consumer does with the pixels.
bool ZrBlankImageProducer::produceRow(int32_t y) {
    const int32_t rowBytes = static_cast<int32_t>(rowBuffer.size());
    ZrImageBufferPtr segment = rowPool.take(rowBytes, rowBytes);
    segment->origin = ZrPoint(0, y);
    if (rowBytes > 0) std::memcpy(segment->getData(), rowBuffer.data(), static_cast<size_t>(rowBytes));
    PropagatePixels(segment);
    return true;
}
