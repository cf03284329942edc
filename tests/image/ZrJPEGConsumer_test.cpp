/*
 * Feeds synthetic rasters to the JPEG consumer and checks the file or stream it produces. The
 * pixel test runs each input form through the consumer and an equivalent 8-bit image through
 * cjpeg, then compares what djpeg decodes from both. Other tests read density bytes from the
 * header, or expect a particular exception for unusable descriptions, segments and streams. A run
 * follows the order setImageParameters, setPixels for the rows from top to bottom, then
 * imageComplete or imageAbort. Output goes either to a path or to a caller's stream, which the
 * consumer must not close.
 */
#include "image/ZrJPEGConsumer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "image/ZrColorTable.h"
#include "tests/support/FormatFixtures.h"
#include "tests/support/RasterFixtures.h"
#include "tests/support/VectorStreams.h"
#include "zr_base/ZrErr.h"

namespace {

// Any sample count other than 1 is labelled RGB, including 2 and 4, so tests that need another
// encoding override it afterwards. BytesPerRow is the padded size and must be recomputed if the
// width, depth or sample count changes.
ZrImageParams describe(int w, int h, int bits, int spp) {
    ZrImageParams p;
    p.Width = w;
    p.Height = h;
    p.BitsPerSample = bits;
    p.SamplesPerPixel = spp;
    p.MinIsBlack = 1;
    p.Encoding = spp == 1 ? ZrImageParams::EncodingGrey : ZrImageParams::EncodingRGB;
    p.Hints = 3;
    p.BytesPerRow = ZrImageParams::checkedBytesPerRow(bits, spp, w);
    return p;
}

// Packs rows of pixel values (one per byte) into segments of BytesPerRow.
std::vector<unsigned char> packRow(const ZrImageParams& p, const unsigned char* values) {
    std::vector<unsigned char> row(size_t(p.BytesPerRow), 0);
    const int n = p.Width * p.SamplesPerPixel;
    for (int i = 0; i < n; ++i) {
        const int bit = i * p.BitsPerSample;
        // The first sample goes into the high bits. With 4-bit samples, i = 1 starts at bit 4 and
        // shifts by 8 - 4 - 4 = 0, filling the low half of byte 0. This needs values below 2^bits
        // and a depth that divides 8; padding bytes stay zero.
        row[size_t(bit / 8)] |= uint8_t(values[i] << (8 - p.BitsPerSample - bit % 8));
    }
    return row;
}

// Drives a whole run, so an exception from any of the consumer's calls leaves through here. Values
// hold one sample per byte without padding; packing happens per row.
void feed(ZrJPEGConsumer& consumer, const ZrImageParams& p, const std::vector<unsigned char>& values,
          int rowsPerSegment) {
    consumer.setImageParameters(p);
    const size_t perRow = size_t(p.Width) * p.SamplesPerPixel;
    for (int32_t y = 0; y < p.Height; y += rowsPerSegment) {
        std::vector<unsigned char> bytes;
        // The last segment may be short: 19 rows in segments of 3 leave a single row at y = 18.
        for (int32_t k = y; k < std::min(p.Height, y + rowsPerSegment); ++k) {
            std::vector<unsigned char> r = packRow(p, &values[size_t(k) * perRow]);
            bytes.insert(bytes.end(), r.begin(), r.end());
        }
        consumer.setPixels(segmentOf(bytes, y));
    }
    consumer.imageComplete(0);
}

// The consumer's output decodes to what cjpeg makes of the equivalent
// 8-bit image: the same library defaults give the same pixels.
TEST(ZrJPEGConsumer, OutputMatchesTheToolsForEachInputForm) {
    struct Case {
        const char* name;
        int bits, spp;
        bool minIsWhite;
        size_t tableSize;  // colour-mapped
        int rowsPerSegment;
        bool wideTable = false;  // components on a 16-bit scale (maximum 65535)
    };
    const Case cases[] = {
        {"8-bit grey", 8, 1, false, 0, 1},
        {"8-bit rgb", 8, 3, false, 0, 1},
        {"rgb, segments of 3 rows", 8, 3, false, 0, 3},
        {"4-bit grey widened", 4, 1, false, 0, 1},
        {"2-bit grey widened", 2, 1, false, 0, 2},
        {"1-bit min-is-white inverted", 1, 1, true, 0, 1},
        {"8-bit min-is-white inverted", 8, 1, true, 0, 1},
        {"1-bit colour-mapped", 1, 1, false, 2, 1},
        {"2-bit colour-mapped", 2, 1, false, 4, 2},
        {"4-bit colour-mapped", 4, 1, false, 16, 1},
        {"8-bit colour-mapped, short table", 8, 1, false, 100, 2},
        // An expanded palette: red, green, blue and a pad sample, written as RGB.
        {"rgb and a fourth sample", 8, 4, false, 0, 2},
        {"8-bit colour-mapped, 16-bit components", 8, 1, false, 256, 1, true},
    };
    TempDir dir;
    // An odd width makes packed rows end inside a byte: 37 samples of 4 bits fill 18.5 bytes and
    // are padded to 20.
    const int w = 37, h = 19;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZrImageParams p = describe(w, h, c.bits, c.spp);
        const unsigned maxSample = (1u << c.bits) - 1;
        std::vector<unsigned char> values(size_t(w) * h * c.spp);
        // The modulo keeps every value within the sample depth, as packRow requires. With 8 bits
        // the indices go up to 255, past the end of the 100-entry table.
        for (size_t i = 0; i < values.size(); ++i) values[i] = uint8_t((i * 7 + i / 37) % (maxSample + 1));
        if (c.minIsWhite) {
            p.MinIsBlack = 0;
            p.MinIsWhite = 1;
        }
        if (c.tableSize) {
            ZrColorTablePtr table(new ZrColorTable(int(c.tableSize), c.wideTable ? 65535 : 255));
            // On the wide scale each component sits a little above v * 257,
            // which still shows as v.
            auto scaled = [&](size_t v) { return uint16_t(c.wideTable ? v * 257 + 200 : v); };
            for (size_t i = 0; i < c.tableSize; ++i)
                table->entries[i] =
                    ZrColorEntry{scaled(i * 15 % 256), scaled(255 - i * 9 % 256), scaled(i * 3 % 256), 0};
            p.ColorTable = table;
            p.ColorMapped = 1;
            p.Encoding = ZrImageParams::EncodingPalette;
        }
        // The 8-bit image the JPEG should show.
        std::vector<unsigned char> shown;
        const char* magic = c.spp >= 3 || c.tableSize ? "P6" : "P5";
        for (size_t i = 0; i < values.size(); ++i) {
            const unsigned char v = values[i];
            if (c.spp == 4 && i % 4 == 3) continue;
            if (c.tableSize) {
                const bool has = v < c.tableSize;
                // An index past the end of the table is expected to show as black.
                const ZrColorEntry e = has ? p.ColorTable->entries[v] : ZrColorEntry{0, 0, 0, 0};
                // Division truncates: v = 10 is stored as 2770, and 2770 / 257 gives 10, where
                // rounding to nearest would give 11.
                const unsigned divisor = c.wideTable ? 257 : 1;
                shown.push_back(uint8_t(e.red / divisor));
                shown.push_back(uint8_t(e.green / divisor));
                shown.push_back(uint8_t(e.blue / divisor));
                continue;
            }
            // Widening maps the largest sample to 255: the factor is 17 for 4 bits, 85 for 2 and
            // 255 for 1. Inversion comes after it, so a 1-bit min-is-white 0 becomes 255.
            unsigned s = c.bits == 8 ? v : v * (255 / maxSample);
            if (c.minIsWhite) s = 255 - s;
            shown.push_back(uint8_t(s));
        }
        const std::string ref = dir.file("ref.pnm"), refJpg = dir.file("ref.jpg"), out = dir.file("out.jpg");
        writeNetpbm(ref, magic, w, h, shown);
        ASSERT_EQ(runTool("cjpeg -outfile " + refJpg + " " + ref), 0);
        {
            // The scope destroys the consumer before djpeg opens the file.
            ZrJPEGConsumer consumer{ZrString(out.c_str())};
            feed(consumer, p, values, c.rowsPerSegment);
        }
        const std::string want = toolOutput("djpeg -pnm " + refJpg);
        const std::string got = toolOutput("djpeg -pnm " + out);
        // Without this, two failed decodes with empty output would compare as equal.
        ASSERT_FALSE(got.empty());
        EXPECT_TRUE(want == got);
    }
}

TEST(ZrJPEGConsumer, ResolutionBecomesTheJFIFDensity) {
    struct Case {
        double xres, yres;
        int unit, x, y;
    };
    // Fractions are cut, not rounded: 96.9 becomes 96. A zero resolution turns into unit 0 with a
    // 1:1 ratio.
    const Case cases[] = {{300.5, 300.5, 1, 300, 300}, {0.0, 0.0, 0, 1, 1}, {72.0, 96.9, 1, 72, 96}};
    for (const Case& c : cases) {
        ZrImageParams p = describe(8, 8, 8, 1);
        p.XResolution = c.xres;
        p.YResolution = c.yres;
        VectorOStream out;
        {
            ZrJPEGConsumer consumer(&out);
            feed(consumer, p, std::vector<unsigned char>(64, 128), 1);
        }
        ASSERT_GT(out.bytes.size(), 20u);
        EXPECT_EQ(out.bytes[13], c.unit) << c.xres;
        EXPECT_EQ(out.bytes[14] << 8 | out.bytes[15], c.x) << c.xres;
        EXPECT_EQ(out.bytes[16] << 8 | out.bytes[17], c.y) << c.xres;
        EXPECT_EQ(out.closes, 0);  // the caller's stream stays open
    }
}

TEST(ZrJPEGConsumer, RefusesWhatJPEGCannotHold) {
    struct Case {
        const char* name;
        ZrImageParams params;
    };
    // Four samples alone are not refused, since the pixel test writes them as RGB; here the
    // encoding is what makes the difference.
    auto inks = [](int32_t encoding) {
        ZrImageParams p = describe(8, 2, 8, 4);
        p.Encoding = encoding;
        return p;
    };
    ZrImageParams noTable = describe(8, 2, 8, 1);
    noTable.ColorMapped = 1;
    // A width of 70000 exceeds libjpeg's limit of 65500, yet its row size fits in 32 bits, so
    // describe itself does not throw.
    const Case cases[] = {
        {"4-bit colour", describe(8, 2, 4, 3)},      {"16-bit grey", describe(8, 2, 16, 1)},
        {"two samples", describe(8, 2, 8, 2)},       {"colour-mapped without table", noTable},
        {"too wide", describe(70000, 2, 8, 1)},      {"no rows", describe(8, 0, 8, 1)},
        {"no columns", describe(0, 2, 8, 3)},        {"CMYK", inks(ZrImageParams::EncodingCMYK)},
        {"YCCK", inks(ZrImageParams::EncodingYCCK)},
    };
    for (const Case& c : cases) {
        VectorOStream out;
        ZrJPEGConsumer consumer(&out);
        EXPECT_THROW(consumer.setImageParameters(c.params), ZrParamIllegalErr) << c.name;
    }
    VectorOStream out;
    ZrJPEGConsumer consumer(&out);
    const ZrImageParams p = describe(40, 2, 8, 3);
    consumer.setImageParameters(p);
    // A row of 40 RGB pixels needs 120 bytes, so 100 cannot fill even one.
    EXPECT_THROW(consumer.setPixels(segmentOf(std::vector<unsigned char>(100), 0)), ZrParamIllegalErr);
    EXPECT_THROW(consumer.setPixels(ZrImageSegmentPtr()), ZrBadNULLMemErr);
    // Completing an image that received no row is the library's error.
    EXPECT_THROW(consumer.imageComplete(0), ZrFileNoWriteErr);
}

TEST(ZrJPEGConsumer, AbortRemovesOnlyItsOwnFile) {
    TempDir dir;
    const std::string path = dir.file("gone.jpg");
    const ZrImageParams p = describe(16, 16, 8, 1);
    ZrJPEGConsumer consumer{ZrString(path.c_str())};
    consumer.setImageParameters(p);
    // One row of 16 has been delivered, so the abort comes in the middle of an image.
    consumer.setPixels(segmentOf(std::vector<unsigned char>(16, 9), 0));
    consumer.imageAbort(0);
    // The consumer is still alive here, so imageAbort itself must have removed the file, not the
    // destructor.
    EXPECT_EQ(std::fopen(path.c_str(), "rb"), nullptr);

    VectorOStream out;
    ZrJPEGConsumer onStream(&out);
    onStream.setImageParameters(p);
    onStream.setPixels(segmentOf(std::vector<unsigned char>(16, 9), 0));
    onStream.imageAbort(0);
    EXPECT_EQ(out.closes, 0);
}

// A stream that refuses writes makes the library's write error a throw.
class FailingOStream : public VectorOStream {
public:
    int write(const char*, int) override { return -1; }
};

TEST(ZrJPEGConsumer, WriteFailureIsThrown) {
    FailingOStream out;
    ZrJPEGConsumer consumer(&out);
    const ZrImageParams p = describe(200, 200, 8, 3);
    std::vector<unsigned char> values(size_t(200) * 200 * 3);
    for (size_t i = 0; i < values.size(); ++i) values[i] = uint8_t(i * 31);
    // The expectation wraps the entire run because buffering can delay the failed write to a later
    // row or to imageComplete.
    EXPECT_THROW(feed(consumer, p, values, 1), ZrFileNoWriteErr);
}

}  // namespace
