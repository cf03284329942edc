/*
 * Holds the description of an image and the size arithmetic that guards allocations.
 * paddedRowBytes computes a row without throwing and saturates on overflow; checkedBytesPerRow
 * turns that, or a negative argument, into an error, and updateBytesPerRow stores the checked
 * result. checkedImageSize does the same for a block of rows. Copy construction duplicates the
 * named parameters, whereas assignment merges them.
 */
#include "image/ZrImageParams.h"

#include "zr_base/ZrErr.h"

// Encoding starts as unspecified because 0 already means RGB.
ZrImageParams::ZrImageParams()
    : Width(0),
      Height(0),
      XResolution(0.0),
      YResolution(0.0),
      BitsPerSample(0),
      SamplesPerPixel(0),
      MinIsBlack(0),
      MinIsWhite(0),
      BytesPerRow(0),
      ColorMapped(0),
      Encoding(EncodingUnspecified),
      Hints(0),
      ProducerID(-1) {}

// The fields are listed by hand here and in the assignment operator, so a new field must be added
// to both. The DogTag base is constructed afresh, not copied.
ZrImageParams::ZrImageParams(const ZrImageParams& other)
    : DogTag(),
      Width(other.Width),
      Height(other.Height),
      XResolution(other.XResolution),
      YResolution(other.YResolution),
      BitsPerSample(other.BitsPerSample),
      SamplesPerPixel(other.SamplesPerPixel),
      MinIsBlack(other.MinIsBlack),
      MinIsWhite(other.MinIsWhite),
      BytesPerRow(other.BytesPerRow),
      ColorMapped(other.ColorMapped),
      ColorTable(other.ColorTable),
      Encoding(other.Encoding),
      Hints(other.Hints),
      Parameters(other.Parameters),
      ProducerID(other.ProducerID) {}

ZrImageParams& ZrImageParams::operator=(const ZrImageParams& other) {
    // Without this test, self-assignment would merge Parameters into itself.
    if (this == &other) return *this;
    Width = other.Width;
    Height = other.Height;
    XResolution = other.XResolution;
    YResolution = other.YResolution;
    BitsPerSample = other.BitsPerSample;
    SamplesPerPixel = other.SamplesPerPixel;
    MinIsBlack = other.MinIsBlack;
    MinIsWhite = other.MinIsWhite;
    BytesPerRow = other.BytesPerRow;
    ColorMapped = other.ColorMapped;
    ColorTable = other.ColorTable;
    Encoding = other.Encoding;
    Hints = other.Hints;
    // Stored descriptions keep what earlier ones brought.
    Parameters.merge(other.Parameters);
    ProducerID = other.ProducerID;
    return *this;
}

ZrImageParams::~ZrImageParams() {}

bool ZrImageParams::hasSpecialLayout() const {
    return ColorMapped != 0 || Encoding == EncodingPalette;
}

// Call it after changing Width, BitsPerSample or SamplesPerPixel. If the size is refused,
// BytesPerRow keeps its former value.
void ZrImageParams::updateBytesPerRow() {
    BytesPerRow = checkedBytesPerRow(BitsPerSample, SamplesPerPixel, Width);
}

uint64_t ZrImageParams::paddedRowBytes(uint64_t bitsPerSample, uint64_t samplesPerPixel, uint64_t width) {
    uint64_t bitsPerPixel = 0, bits = 0;
    // The last test leaves room for the 31 added in the rounding below, which therefore cannot
    // wrap.
    if (__builtin_mul_overflow(bitsPerSample, samplesPerPixel, &bitsPerPixel) ||
        __builtin_mul_overflow(bitsPerPixel, width, &bits) || bits > UINT64_MAX - 31)
        return UINT64_MAX;
    // Rounds up to whole 32-bit words: 8 bits by 3 samples by 10 pixels is 240 bits, so 271 / 32 =
    // 8 words, or 32 bytes. A zero width gives 0.
    return (bits + 31) / 32 * 4;
}

int32_t ZrImageParams::checkedBytesPerRow(int64_t bitsPerSample, int64_t samplesPerPixel, int64_t width) {
    // Negatives must be refused before the casts below, which would turn them into huge unsigned
    // values.
    if (bitsPerSample < 0 || samplesPerPixel < 0 || width < 0 || bitsPerSample > INT32_MAX ||
        samplesPerPixel > INT32_MAX || width > INT32_MAX)
        throw ZrParamRangeErr(ZrString("ZrImageParams::checkedBytesPerRow(): row size out of range"));
    const uint64_t bytes =
        paddedRowBytes(uint64_t(bitsPerSample), uint64_t(samplesPerPixel), uint64_t(width));
    // This also catches the UINT64_MAX that paddedRowBytes answers on overflow.
    if (bytes > uint64_t(INT32_MAX))
        throw ZrParamRangeErr(ZrString("ZrImageParams::checkedBytesPerRow(): row size out of range"));
    return static_cast<int32_t>(bytes);
}

int32_t ZrImageParams::checkedImageSize(int64_t rows, int64_t bytesPerRow) {
    // The factors are bounded first, so their 64-bit product cannot overflow. 50000 rows of 50000
    // bytes make 2500000000, above 2147483647, and are refused.
    if (rows < 0 || bytesPerRow < 0 || rows > INT32_MAX || bytesPerRow > INT32_MAX ||
        rows * bytesPerRow > INT32_MAX)
        throw ZrParamRangeErr(ZrString("ZrImageParams::checkedImageSize(): image size out of range"));
    return static_cast<int32_t>(rows * bytesPerRow);
}
