// Every filter refuses what it cannot do when the image starts, before the
// stage behind it hears of the image: in the daemon that stage may be an
// encoder that writes its header at once, so a refusal made later would
// leave a broken reply on the wire.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "filters/ZrBlockAverageFilter.h"
#include "filters/ZrBrightnessFilter.h"
#include "filters/ZrCropFilter.h"
#include "filters/ZrHAverageFilter.h"
#include "filters/ZrHDecimateFilter.h"
#include "filters/ZrLinkmapFilter.h"
#include "filters/ZrPadFilter.h"
#include "filters/ZrQuantizeFilter.h"
#include "filters/ZrResampleFilter.h"
#include "filters/ZrUnpackFilter.h"
#include "filters/ZrVAverageFilter.h"
#include "filters/ZrVDecimateFilter.h"
#include "filters/ZrWaterMarkFilter.h"
#include "tests/filters/RowFixtures.h"
#include "tests/support/FormatFixtures.h"
#include "zr_base/ZrErr.h"

namespace {

// Starts from one-sample parameters and marks them as palette indexes with a table attached. The
// block average case asks for 3 bits, so its refusal concerns the index size and not an absent
// table.
ZrImageParams mappedImage(int32_t width, int32_t bits) {
    ZrImageParams p = imageParams(width, 4, bits, 1);
    p.ColorMapped = 1;
    p.Encoding = ZrImageParams::EncodingPalette;
    p.ColorTable = ZrColorTablePtr(new ZrColorTable(8, 255));
    return p;
}

TEST(ZrFilterSetup, RefusalsComeBeforeTheStageBehindHearsOfTheImage) {
    // Lives until the test ends, so the mark file exists while the watermark filter is created and
    // started inside the loop.
    TempDir dir;
    const std::string mark = dir.file("mark.pbm");
    // A complete 8 by 1 bitmap with one byte of pixels. The mark itself must be usable, so that
    // the refusal can come from the image having no samples per pixel.
    writeBytes(mark, {'P', '4', '\n', '8', ' ', '1', '\n', 0x81});
    ZrImageParams narrow = imageParams(5, 4, 8, 3);
    // Five pixels of three 8-bit samples need 15 bytes, so a row of 12 is too short and must be
    // noticed at the start, before a row arrives.
    narrow.BytesPerRow = 12;

    const struct {
        const char* name;
        // A factory rather than a filter, so construction happens inside the loop for the case at
        // hand. The watermark entry captures the path by reference, which is valid because the
        // table does not outlive it.
        std::function<ZrImageFilter*()> make;
        ZrImageParams in;
        // Passed unchanged to start. The two partial-row cases use 1 where the others use 3, which
        // is how they announce incomplete scanlines.
        int32_t hints;
        const char* message;
    } cases[] = {
        {"left margin of half a byte", [] { return new ZrPaddingFilter(3, 0, 0, 0); },
         imageParams(6, 4, 4, 1), 3, "ZrPaddingFilter: left padding is not fully supported"},
        {"crop of no columns", [] { return new ZrBoundingBoxFilter(5, 0, 5, 4); }, imageParams(8, 4, 8, 1), 3,
         "ZrBoundingBoxFilter: bad rectangle dimensions specified"},
        {"horizontal average of 2-bit grey", [] { return new ZrHAverageFilter(2, 8); },
         imageParams(8, 4, 2, 1), 3,
         "ZrHAverageFilter::setPixels(): two-bit input images are not fully supported"},
        {"vertical average to 2 bits", [] { return new ZrVAverageFilter(2, 2); }, imageParams(8, 4, 8, 1), 3,
         "ZrVAverageFilter::setPixels(): two-bit output images are not fully supported"},
        {"block average of 16-bit grey", [] { return new ZrBlockAverageFilter(2, 8, 1); },
         imageParams(8, 4, 16, 1), 3,
         "ZrBlockAverageFilter::processBuffer() - input pixel format not accepted"},
        {"block average of 3-bit indexes", [] { return new ZrBlockAverageFilter(2, 8, 4); },
         mappedImage(8, 3), 3, "ZrImageUtilities::ResolvePalette: Unsupported colormapped pixel size = 3"},
        {"bilevel decimation of partial rows", [] { return new ZrHDecimateFilter(2, 8); },
         imageParams(16, 4, 1, 1), 1,
         "ZrHDecimateFilter::setPixels(): incomplete scanlines are not yet supported"},
        {"grey decimation of partial rows", [] { return new ZrHGrayDecimateFilter(2, 8); },
         imageParams(16, 4, 8, 1), 1,
         "ZrHGrayDecimateFilter::setPixels(): incomplete scanlines not supported"},
        {"vertical decimation of colour", [] { return new ZrVDecimateFilter(2, 4); }, imageParams(8, 4, 8, 3),
         3, "ZrVDecimateFilter::setImageParameters(): accepts only grayscale images"},
        {"resampling of 2-bit grey", [] { return new ZrResampleImageFilter(2.0, 2.0); },
         imageParams(8, 4, 2, 1), 3, "ZrResampleImageFilter: unsupported bit-depth"},
        {"quantiser of 4-bit colour", [] { return new ZrQuantizeFilter(256); }, imageParams(8, 4, 4, 3), 3,
         "ZrQuantizeFilter::setImageParameters(): only 8-bit colour images of 3 or 4 samples"},
        {"link map over 8-bit grey", [] { return new ZrLinkmapFilter(linkMapHolder()); },
         imageParams(8, 4, 8, 1), 3, "ZrLinkmapFilter: only 4-bit gray images supported"},
        {"watermark of no samples", [&] { return new ZrWaterMarkFilter(ZrString(mark.c_str())); },
         imageParams(0, 4, 8, 0), 3, "ZrWaterMarkFilter::setPixels(): no samples per pixel"},
        {"brightness of rows shorter than their samples", [] { return new ZrBrightnessFilter(1.0, true); },
         narrow, 3, "ZrByteBufferRef::operator[]: index out of range error"},
        {"unpacking 16-bit samples", [] { return new ZrUnpackSamplesFilter(); }, imageParams(8, 4, 16, 1), 3,
         "ZrUnpackSamplesFilter::setImageParameters(): bits per sample must be 1 to 8"},
        {"packing 16-bit samples", [] { return new ZrPackSamplesFilter(4); }, imageParams(8, 4, 16, 1), 3,
         "ZrPackSamplesFilter::setImageParameters(): bits per sample must be 1 to 8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new chain per case gives an empty recorder, so calls from an earlier case cannot
        // affect the final check.
        Chain chain(c.make());
        try {
            // Just the start is sent and no pixels follow, so a filter that waits for its first
            // row before refusing is reported as accepted.
            chain.source.start(c.in, c.hints);
            // Records the failure without leaving the test, so the recorder check below and the
            // remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const ZrErr& e) {
            // The full text is compared, which ties the refusal to the intended reason; another
            // ZrErr raised on the way would not pass.
            EXPECT_STREQ(e.message.c_str(), c.message);
        }
        // An empty sequence means that the recorder behind the filter received no call. It stands
        // outside the try block so that it also applies when the image was accepted.
        EXPECT_EQ(chain.rec.rec->sequence(), "");
    }
}

}  // namespace
