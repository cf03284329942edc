#include "image/ZrJPEGProducer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "image/ZrDecodeLimits.h"
#include "tests/support/FormatFixtures.h"
#include "tests/support/RecordingConsumer.h"
#include "tests/support/VectorStreams.h"
#include "zr_base/ZrErr.h"

namespace {

// The raster of a binary PGM/PPM (after its three header lines).
std::vector<unsigned char> netpbmPixels(const std::string& text) {
    size_t pos = 0;
    // Each pass moves just behind the next newline. An empty text yields an empty raster, because
    // npos + 1 wraps to 0.
    for (int lines = 0; lines < 3; ++lines) pos = text.find('\n', pos) + 1;
    return std::vector<unsigned char>(text.begin() + long(pos), text.end());
}

// Expects one row per segment and joins only the used bytes, so the result can be compared with an
// unpadded raster. The rest of each row must be zero: a grey row of 45 pixels uses 45 of 48 bytes
// and has 3 checked as padding.
std::vector<unsigned char> segmentsJoined(const RecordingConsumer& rec, int32_t rowBytes, int32_t used) {
    std::vector<unsigned char> out;
    for (const RecordedCall* s : rec.segments()) {
        EXPECT_EQ(int32_t(s->bytes.size()), rowBytes);
        out.insert(out.end(), s->bytes.begin(), s->bytes.begin() + used);
        for (int32_t i = used; i < rowBytes; ++i) EXPECT_EQ(s->bytes[size_t(i)], 0);
    }
    return out;
}

// How a JPEG written by the test lays its data out: the first component's
// sampling factors (0: the library's default) and its scans.
struct JpegLayout {
    enum Scans { OneScan, Progressive, ScanPerComponent };
    int hSamp = 0, vSamp = 0;
    Scans scans = OneScan;
};

// A JPEG written with libjpeg itself, for colour spaces, sampling and scans
// cjpeg cannot make.
void writeJpegWithLibrary(const std::string& path, int w, int h, int components, J_COLOR_SPACE in,
                          J_COLOR_SPACE file, const JpegLayout& layout = JpegLayout()) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    FILE* f = std::fopen(path.c_str(), "wb");
    jpeg_stdio_dest(&c, f);
    c.image_width = JDIMENSION(w);
    c.image_height = JDIMENSION(h);
    c.input_components = components;
    c.in_color_space = in;
    jpeg_set_defaults(&c);
    jpeg_set_colorspace(&c, file);
    if (layout.hSamp > 0) {
        for (int i = 0; i < c.num_components; ++i)
            c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
        c.comp_info[0].h_samp_factor = layout.hSamp;
        c.comp_info[0].v_samp_factor = layout.vSamp;
    }
    std::vector<jpeg_scan_info> scans(size_t(c.num_components));
    if (layout.scans == JpegLayout::Progressive) jpeg_simple_progression(&c);
    if (layout.scans == JpegLayout::ScanPerComponent) {
        // Sequential, each component in a scan of its own.
        for (int i = 0; i < c.num_components; ++i)
            scans[size_t(i)] = {1, {i, 0, 0, 0}, 0, DCTSIZE2 - 1, 0, 0};
        c.scan_info = scans.data();
        c.num_scans = c.num_components;
    }
    jpeg_start_compress(&c, TRUE);
    std::vector<unsigned char> row(size_t(w) * components);
    for (int y = 0; y < h; ++y) {
        for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<unsigned char>(i * 5 + y * 3);
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::fclose(f);
}

// The comparison is byte for byte, so it depends on the decoder settings. The reference uses
// djpeg's fast DCT, and a producer with another DCT method could differ by small rounding amounts.
TEST(ZrJPEGProducer, PixelsEqualTheFastDecoderOfTheTools) {
    struct Case {
        const char* name;
        const char* magic;
        int components;
        const char* cjpegOptions;
        int32_t encoding;
    };
    const Case cases[] = {
        {"colour", "P6", 3, "", ZrImageParams::EncodingRGB},
        {"grey", "P5", 1, "-grayscale", ZrImageParams::EncodingGrey},
        {"progressive colour", "P6", 3, "-progressive", ZrImageParams::EncodingRGB},
    };
    TempDir dir;
    const int w = 45, h = 29;
    std::vector<unsigned char> colour = colourPattern(w, h);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string src = dir.file("src.pnm"), jpg = dir.file("img.jpg");
        std::vector<unsigned char> px = colour;
        if (c.components == 1) {
            px.resize(size_t(w) * h);
            // The grey image takes the first sample of each colour pixel, so both forms come from
            // one pattern.
            for (size_t i = 0; i < px.size(); ++i) px[i] = colour[i * 3];
        }
        writeNetpbm(src, c.magic, w, h, px);
        ASSERT_EQ(runTool("cjpeg " + std::string(c.cjpegOptions) + " -outfile " + jpg + " " + src), 0);
        const std::vector<unsigned char> want = netpbmPixels(toolOutput("djpeg -dct fast -pnm " + jpg));

        ZrJPEGProducer producer{ZrString(jpg.c_str())};
        const ZrImageParams& p = producer.getImageParameters();
        EXPECT_EQ(p.Width, w);
        EXPECT_EQ(p.Height, h);
        EXPECT_EQ(p.Encoding, c.encoding);
        EXPECT_EQ(p.SamplesPerPixel, c.components);
        EXPECT_EQ(p.BitsPerSample, 8);
        EXPECT_EQ(p.MinIsBlack, 1);
        EXPECT_EQ(p.Parameters.find("inputFormat")->GetValueAsString(), "JPEG");
        // Only the last part of the path is expected here, without the directory.
        EXPECT_EQ(p.Parameters.find("inputFile")->GetValueAsString(), "img.jpg");
        const int32_t rowBytes = p.BytesPerRow;
        // Rounds up to 32-bit words: 45 colour pixels are 1080 bits, hence 34 words or 136 bytes,
        // of which 135 are used.
        EXPECT_EQ(rowBytes, ((w * c.components * 8 + 31) / 32) * 4);
        RecorderHandle rec = runProducer(producer);
        EXPECT_EQ(segmentsJoined(*rec.rec, rowBytes, w * c.components), want);
        EXPECT_EQ(rec.rec->count(RecordedCall::Complete), 1u);
        // A finished run returns to idle, unlike a failed one, which stays in the error state.
        EXPECT_EQ(producer.getRunState(), ZrFileProducer::RunIdle);

        // The same file through a stream that delivers a few bytes per read.
        VectorIStream in(readBytes(jpg), 7);
        // Short reads split markers and coded data at arbitrary places, so the source has to
        // resume in the middle of them and still give the same pixels.
        ZrJPEGProducer fromStream(&in);
        RecorderHandle rec2 = runProducer(fromStream);
        EXPECT_EQ(segmentsJoined(*rec2.rec, rowBytes, w * c.components), want);
        // A producer on a stream has no file name to report, so the parameter is absent rather
        // than empty.
        EXPECT_EQ(fromStream.getImageParameters().Parameters.find("inputPath"), nullptr);
    }
}

// The encoding must name the ink or colour form the rows are delivered in. YCCK stays distinct
// from CMYK although both have four samples, and RGB stored without a YCbCr transform is still
// reported as RGB.
TEST(ZrJPEGProducer, ColourSpacesOfTheFile) {
    struct Case {
        const char* name;
        int components;
        J_COLOR_SPACE in, file;
        int32_t encoding;
    };
    const Case cases[] = {
        {"cmyk", 4, JCS_CMYK, JCS_CMYK, ZrImageParams::EncodingCMYK},
        {"ycck", 4, JCS_CMYK, JCS_YCCK, ZrImageParams::EncodingYCCK},
        {"rgb stored as rgb", 3, JCS_RGB, JCS_RGB, ZrImageParams::EncodingRGB},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const std::string path = dir.file("cs.jpg");
        writeJpegWithLibrary(path, 10, 6, c.components, c.in, c.file);
        ZrJPEGProducer producer{ZrString(path.c_str())};
        EXPECT_EQ(producer.getImageParameters().Encoding, c.encoding) << c.name;
        EXPECT_EQ(producer.getImageParameters().SamplesPerPixel, c.components) << c.name;
        RecorderHandle rec = runProducer(producer);
        // One segment per row of the 10 x 6 image.
        EXPECT_EQ(rec.rec->segments().size(), 6u) << c.name;
    }
}

// JFIF APP0 right after SOI: units at byte 13, X density 14-15, Y 16-17.
TEST(ZrJPEGProducer, JFIFDensityGivesTheResolution) {
    struct Case {
        const char* name;
        int unit, x, y;
        bool dropJFIF;
        double xres, yres;
    };
    // Dots per centimetre are multiplied by 2.54 and cut to a whole number: 28 gives 71.12 and so
    // 71, 118 gives 299.72 and so 299. Unit 0 passes the two numbers on as a bare ratio. Without
    // the marker both resolutions are 0, even though 300 was patched in before the removal.
    const Case cases[] = {
        {"72 dpi", 1, 72, 72, false, 72.0, 72.0},
        {"28 dots per cm", 2, 28, 28, false, 71.0, 71.0},
        {"118 / 100 dots per cm", 2, 118, 100, false, 299.0, 254.0},
        {"aspect ratio only", 0, 1, 1, false, 1.0, 1.0},
        {"no JFIF marker", 1, 300, 300, true, 0.0, 0.0},
    };
    TempDir dir;
    const std::string src = dir.file("s.ppm"), base = dir.file("base.jpg");
    writeNetpbm(src, "P6", 8, 8, colourPattern(8, 8));
    ASSERT_EQ(runTool("cjpeg -outfile " + base + " " + src), 0);
    const std::vector<unsigned char> original = readBytes(base);
    // The fixed offsets below hold only if the APP0 marker directly follows SOI.
    ASSERT_EQ(original[3], 0xE0);
    for (const Case& c : cases) {
        std::vector<unsigned char> bytes = original;
        bytes[13] = uint8_t(c.unit);
        bytes[14] = uint8_t(c.x >> 8);
        bytes[15] = uint8_t(c.x);
        bytes[16] = uint8_t(c.y >> 8);
        bytes[17] = uint8_t(c.y);
        if (c.dropJFIF) {
            // The big-endian length counts its own two bytes but not the two of the marker, so a
            // length of 16 removes 18 bytes. The density was patched earlier, while its offsets
            // were still valid.
            const size_t length = size_t(bytes[4]) << 8 | bytes[5];
            bytes.erase(bytes.begin() + 2, bytes.begin() + 2 + 2 + long(length));
        }
        const std::string path = dir.file("d.jpg");
        writeBytes(path, bytes);
        ZrJPEGProducer producer{ZrString(path.c_str())};
        EXPECT_DOUBLE_EQ(producer.getImageParameters().XResolution, c.xres) << c.name;
        EXPECT_DOUBLE_EQ(producer.getImageParameters().YResolution, c.yres) << c.name;
    }
}

TEST(ZrJPEGProducer, TruncatedAndEmptyInput) {
    TempDir dir;
    const std::string src = dir.file("s.ppm"), jpg = dir.file("t.jpg");
    // Busy pixels, so that the entropy-coded data dominates the file and
    // the cut falls inside it.
    std::vector<unsigned char> busy(size_t(64) * 64 * 3);
    for (size_t i = 0; i < busy.size(); ++i) busy[i] = uint8_t((i * 2654435761u) >> 13);
    writeNetpbm(src, "P6", 64, 64, busy);
    ASSERT_EQ(runTool("cjpeg -outfile " + jpg + " " + src), 0);
    std::vector<unsigned char> bytes = readBytes(jpg);
    ASSERT_GT(bytes.size(), 2000u);
    bytes.resize(bytes.size() / 2);

    // A stream that ends inside the data ends the run at the row it left
    // short, as a short file's: the rows above it, then the abort.
    VectorIStream in(bytes, 100);
    ZrJPEGProducer producer(&in);
    RecorderHandle rec = runProducer(producer);
    const size_t rowsSent = rec.rec->segments().size();
    EXPECT_GT(rowsSent, 0u);
    EXPECT_LT(rowsSent, 64u);
    EXPECT_EQ(rec.rec->count(RecordedCall::Abort), 1u);
    EXPECT_EQ(rec.rec->count(RecordedCall::Complete), 0u);
    EXPECT_EQ(producer.getRunState(), ZrFileProducer::RunError);
    const ZrSourceReport report = producer.sourceReport();
    EXPECT_EQ(report.earlyEnd, ZrString(("JPEG data end before row " + std::to_string(rowsSent) +
                                         " of 64: Premature end of JPEG file")
                                            .c_str()));
    EXPECT_EQ(report.warningCount, 0);

    // An empty stream fails the open; the producer then refuses to start.
    VectorIStream empty(std::vector<unsigned char>{});
    ZrJPEGProducer none(&empty);
    EXPECT_THROW(none.startProducing(), ZrFileBadFormatErr);
    EXPECT_THROW(none.produce(), ZrFileBadFormatErr);
    ZrJPEGProducer missing{ZrString(dir.file("absent.jpg").c_str())};
    EXPECT_THROW(missing.startProducing(), ZrFileBadFormatErr);
    EXPECT_EQ(missing.getRunState(), ZrFileProducer::RunIdle);
}

TEST(ZrJPEGProducer, CorruptDataEndsTheRunWithAnError) {
    TempDir dir;
    const std::string src = dir.file("s.ppm"), jpg = dir.file("c.jpg");
    writeNetpbm(src, "P6", 64, 64, colourPattern(64, 64));
    ASSERT_EQ(runTool("cjpeg -progressive -outfile " + jpg + " " + src), 0);
    std::vector<unsigned char> bytes = readBytes(jpg);
    // Overwrite a scan header's component selector so the library fails.
    size_t sos = 0;
    for (size_t i = 2; i + 1 < bytes.size(); ++i)
        if (bytes[i] == 0xFF && bytes[i + 1] == 0xDA) {
            sos = i;
        }
    ASSERT_NE(sos, 0u);
    bytes[sos + 5] = 0x77;  // an unknown component id
    writeBytes(jpg, bytes);
    ZrJPEGProducer producer{ZrString(jpg.c_str())};
    RecorderHandle rec = makeRecorder();
    producer.consumers.push_back(ZrConsumerInterfacePtr(rec.ptr));
    EXPECT_THROW(
        {
            producer.startProducing();
            producer.produce();
        },
        ZrFileBadFormatErr);
    EXPECT_EQ(producer.getRunState(), ZrFileProducer::RunError);
    // The decoder reads every scan of a progressive file as it starts: the
    // consumer never heard of the image.
    EXPECT_EQ(rec.rec->sequence(), "");
}

// A file decoded whole holds a share of the budgets for its coefficients
// from the start of the decode to its end: each component's blocks, rounded
// up to its sampling factors. A file of one scan holds none.
TEST(ZrJPEGProducer, WholeImageCoefficientsAreHeldWhileTheFileDecodes) {
    struct Case {
        const char* name;
        int width, height, components;
        J_COLOR_SPACE space;
        JpegLayout layout;
        int64_t bytes;
    };
    const int64_t block = DCTSIZE2 * sizeof(JCOEF);
    const JpegLayout::Scans progressive = JpegLayout::Progressive;
    const Case cases[] = {
        // 13 x 8 blocks.
        {"progressive grey", 100, 60, 1, JCS_GRAYSCALE, {0, 0, progressive}, 13 * 8 * block},
        // Luma 25 x 7 blocks rounded up to 26 x 8; chroma 13 x 4 each.
        {"progressive 4:2:0", 200, 50, 3, JCS_YCbCr, {2, 2, progressive}, (26 * 8 + 2 * 13 * 4) * block},
        // Luma 13 x 4 blocks (4 rows of blocks to an MCU), the others 13 x 1.
        {"progressive 1x4 CMYK", 100, 30, 4, JCS_CMYK, {1, 4, progressive}, (13 * 4 + 3 * 13) * block},
        {"a scan a component", 64, 64, 3, JCS_YCbCr, {1, 1, JpegLayout::ScanPerComponent}, 3 * 8 * 8 * block},
        {"baseline 4:2:0", 200, 50, 3, JCS_YCbCr, {2, 2, JpegLayout::OneScan}, 0},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const std::string path = dir.file("whole.jpg");
        const J_COLOR_SPACE in = c.components == 4 ? JCS_CMYK : c.components == 3 ? JCS_RGB : JCS_GRAYSCALE;
        writeJpegWithLibrary(path, c.width, c.height, c.components, in, c.space, c.layout);
        const int64_t before = ZrBudgetShare::held();
        {
            ZrJPEGProducer producer{ZrString(path.c_str())};
            RecorderHandle rec = makeRecorder();
            producer.consumers.push_back(ZrConsumerInterfacePtr(rec.ptr));
            producer.startProducing();
            EXPECT_EQ(ZrBudgetShare::held() - before, c.bytes) << c.name;
            producer.produce();
            EXPECT_EQ(rec.rec->segments().size(), size_t(c.height)) << c.name;
            EXPECT_EQ(ZrBudgetShare::held(), before) << c.name;
        }
        // A run started and dropped gives the share back with the producer.
        {
            ZrJPEGProducer producer{ZrString(path.c_str())};
            producer.startProducing();
        }
        EXPECT_EQ(ZrBudgetShare::held(), before) << c.name;
    }
}

// libjpeg's limit is the share and a margin for its row buffers: the
// widest file, of four components sampled for the most buffered rows,
// decodes within it. A limit below the coefficients ends the start of the
// decode with the library's message, before the consumers hear of the image.
TEST(ZrJPEGProducer, LibraryLimitFollowsTheShare) {
    TempDir dir;
    const std::string widest = dir.file("widest.jpg");
    writeJpegWithLibrary(widest, int(JPEG_MAX_DIMENSION), 512, 4, JCS_CMYK, JCS_CMYK,
                         {1, 4, JpegLayout::Progressive});
    {
        ZrJPEGProducer producer{ZrString(widest.c_str())};
        EXPECT_NO_THROW(producer.startProducing());
    }

    const std::string small = dir.file("small.jpg");
    writeJpegWithLibrary(small, 512, 512, 1, JCS_GRAYSCALE, JCS_GRAYSCALE, {0, 0, JpegLayout::Progressive});
    const long saved = ZrDecodeLimits::maxDecoderMemory();
    ZrDecodeLimits::setMaxDecoderMemory(64 * 1024);  // an eighth of the coefficients
    const int64_t before = ZrBudgetShare::held();
    {
        ZrJPEGProducer producer{ZrString(small.c_str())};
        RecorderHandle rec = makeRecorder();
        producer.consumers.push_back(ZrConsumerInterfacePtr(rec.ptr));
        try {
            producer.startProducing();
            ADD_FAILURE() << "decoded past the library's limit";
        } catch (const ZrFileBadFormatErr& e) {
            EXPECT_NE(std::string(e.message.c_str()).find("ZrJPEGProducer::startProducing(): "),
                      std::string::npos)
                << e.message.c_str();
        }
        EXPECT_EQ(producer.getRunState(), ZrFileProducer::RunError);
        EXPECT_EQ(rec.rec->sequence(), "");
    }
    ZrDecodeLimits::setMaxDecoderMemory(saved);
    EXPECT_EQ(ZrBudgetShare::held(), before);
}

// A header claiming 65500 x 65500 is refused by the pixel cap at open, and
// with the cap raised its coefficients pass the memory budget.
TEST(ZrJPEGProducer, HostileDimensionsAreRefused) {
    TempDir dir;
    const std::string src = dir.file("s.ppm"), jpg = dir.file("h.jpg");
    writeNetpbm(src, "P6", 16, 16, colourPattern(16, 16));
    ASSERT_EQ(runTool("cjpeg -progressive -outfile " + jpg + " " + src), 0);
    std::vector<unsigned char> bytes = readBytes(jpg);
    ASSERT_TRUE(claimProgressiveJpegSize(bytes, 65500, 65500));
    writeBytes(jpg, bytes);

    ZrJPEGProducer capped{ZrString(jpg.c_str())};
    EXPECT_EQ(capped.getImageParameters().Width, 0);
    EXPECT_THROW(capped.startProducing(), ZrFileBadFormatErr);

    const uint64_t saved = ZrDecodeLimits::maxPixels();
    ZrDecodeLimits::setMaxPixels(uint64_t(1) << 40);
    ZrJPEGProducer uncapped{ZrString(jpg.c_str())};
    EXPECT_EQ(uncapped.getImageParameters().Width, 65500);
    RecorderHandle rec = makeRecorder();
    uncapped.consumers.push_back(ZrConsumerInterfacePtr(rec.ptr));
    EXPECT_THROW(uncapped.startProducing(), ZrMemErr);
    // Not even the description: an encoder behind it would have written
    // its header.
    EXPECT_EQ(rec.rec->sequence(), "");
    ZrDecodeLimits::setMaxPixels(saved);
}

}  // namespace
