#include "image/ZrTIFFProducer.h"

#include <gtest/gtest.h>

#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "image/ZrDecodeLimits.h"
#include "image/ZrTIFFConsumer.h"
#include "tests/support/FormatFixtures.h"
#include "tests/support/RecordingConsumer.h"
#include "tests/support/VectorStreams.h"
#include "zr_base/ZrErr.h"

namespace {

// Each segment's first scanline bytes against the page's rows, padding 0.
void expectRows(const RecordingConsumer& rec, const TiffPage& page, int32_t bytesPerRow) {
    // The producer is expected to send one segment per row, in order, so the index into segs is
    // also the row number.
    const std::vector<const RecordedCall*> segs = rec.segments();
    ASSERT_EQ(segs.size(), page.height);
    // This is the packed length, while bytesPerRow includes padding. An RGB page 5 pixels wide has
    // 15 bytes here and 16 in the segment, which leaves one padding byte to check.
    const size_t line = tiffRowBytes(page);
    for (uint32_t y = 0; y < page.height; ++y) {
        const std::vector<unsigned char>& got = segs[y]->bytes;
        ASSERT_EQ(got.size(), size_t(bytesPerRow));
        EXPECT_EQ(segs[y]->y, int32_t(y));
        std::vector<unsigned char> want = page.row ? page.row(y, line) : patternRow(page, y);
        // Cuts or zero-fills the generated row to the packed length, so the comparison below never
        // reaches into the padding.
        want.resize(line);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin())) << "row " << y;
        for (size_t i = line; i < got.size(); ++i) EXPECT_EQ(got[i], 0) << "padding of row " << y;
    }
}

// Products are narrowed to 16 bits. The ramps used here stay in range: 255 * 256 is 65280 and 15 *
// 4096 is 61440.
std::vector<uint16_t> ramp(size_t n, uint16_t step) {
    std::vector<uint16_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint16_t(i * step);
    return v;
}

TEST(ZrTIFFProducer, DescribesAndDeliversEachKindOfPage) {
    struct Case {
        const char* name;
        TiffPage page;
        int32_t encoding, minIsBlack, minIsWhite, colorMapped;
        size_t tableSize;
        double xres, yres;
        int32_t bytesPerRow;
    };
    TiffPage palette8 = tiffPage(7, 3, 8, 1, PHOTOMETRIC_PALETTE);
    palette8.red = ramp(256, 256);
    palette8.green = ramp(256, 100);
    palette8.blue = ramp(256, 3);
    TiffPage palette4 = tiffPage(9, 2, 4, 1, PHOTOMETRIC_PALETTE);
    palette4.red = palette4.green = palette4.blue = ramp(16, 4096);
    TiffPage cm = tiffPage(10, 3, 8, 1, PHOTOMETRIC_MINISBLACK);
    cm.resolutionUnit = RESUNIT_CENTIMETER;
    cm.xResolution = 100;
    cm.yResolution = 50;
    TiffPage none = tiffPage(10, 3, 8, 1, PHOTOMETRIC_MINISBLACK);
    none.resolutionUnit = RESUNIT_NONE;
    none.xResolution = none.yResolution = 300;
    TiffPage noUnit = tiffPage(10, 3, 8, 1, PHOTOMETRIC_MINISBLACK);
    noUnit.xResolution = 300;
    noUnit.yResolution = 200;
    const Case cases[] = {
        {"bilevel min-is-white", tiffPage(33, 5, 1, 1, PHOTOMETRIC_MINISWHITE), 13, 0, 1, 0, 0, 0, 0, 8},
        {"bilevel min-is-black", tiffPage(33, 5, 1, 1, PHOTOMETRIC_MINISBLACK), 13, 1, 0, 0, 0, 0, 0, 8},
        {"rgb", tiffPage(5, 4, 8, 3, PHOTOMETRIC_RGB), 0, 0, 0, 0, 0, 0, 0, 16},
        {"cmyk", tiffPage(3, 2, 8, 4, PHOTOMETRIC_SEPARATED), 2, 0, 0, 0, 0, 0, 0, 12},
        {"palette 8-bit", palette8, 14, 0, 0, 1, 256, 0, 0, 8},
        {"palette 4-bit", palette4, 14, 0, 0, 1, 16, 0, 0, 8},
        {"centimetres", cm, 13, 1, 0, 0, 0, 254.0, 127.0, 12},
        {"no unit", none, 13, 1, 0, 0, 0, 0, 0, 12},
        {"missing unit reads as inch", noUnit, 13, 1, 0, 0, 0, 300.0, 200.0, 12},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("p.tif");
        ASSERT_TRUE(writeTiff(path, {c.page}));
        ZrTIFFProducer producer{ZrString(path.c_str())};
        const ZrImageParams& p = producer.getImageParameters();
        EXPECT_EQ(p.Width, int32_t(c.page.width));
        EXPECT_EQ(p.Height, int32_t(c.page.height));
        EXPECT_EQ(p.Encoding, c.encoding);
        EXPECT_EQ(p.MinIsBlack, c.minIsBlack);
        EXPECT_EQ(p.MinIsWhite, c.minIsWhite);
        EXPECT_EQ(p.ColorMapped, c.colorMapped);
        EXPECT_DOUBLE_EQ(p.XResolution, c.xres);
        EXPECT_DOUBLE_EQ(p.YResolution, c.yres);
        EXPECT_EQ(p.BytesPerRow, c.bytesPerRow);
        ASSERT_EQ(p.ColorTable.get() != nullptr, c.tableSize != 0);
        if (c.tableSize) {
            EXPECT_EQ(p.ColorTable->entries.size(), c.tableSize);
            EXPECT_EQ(p.ColorTable->maxValue, 65535);
            EXPECT_EQ(p.ColorTable->entries[2].red, c.page.red[2]);
            EXPECT_EQ(p.ColorTable->entries[2].green, c.page.green[2]);
            EXPECT_EQ(p.ColorTable->entries[2].extra, 0);
        }
        const ZrParameter* format = p.Parameters.find("inputFormat");
        ASSERT_TRUE(format);
        EXPECT_EQ(format->GetValueAsString(), "TIFF");
        const ZrParameter* file = p.Parameters.find("inputFile");
        ASSERT_TRUE(file);
        EXPECT_EQ(file->GetValueAsString(), "p.tif");

        RecorderHandle rec = runProducer(producer);
        expectRows(*rec.rec, c.page, c.bytesPerRow);
        EXPECT_EQ(rec.rec->count(RecordedCall::Complete), 1u);
        EXPECT_EQ(producer.getRunState(), ZrFileProducer::RunIdle);
    }
}

TEST(ZrTIFFProducer, SeparatePlanesAreRefusedNamingTheFile) {
    TempDir dir;
    const std::string path = dir.file("planar.tif");
    TiffPage p = tiffPage(4, 2, 8, 3, PHOTOMETRIC_RGB);
    p.planar = PLANARCONFIG_SEPARATE;
    ASSERT_TRUE(writeTiff(path, {p}));
    try {
        ZrTIFFProducer producer{ZrString(path.c_str())};
        FAIL() << "separate planes accepted";
    } catch (const ZrNotImplementedErr& e) {
        EXPECT_EQ(std::string(e.message.c_str()),
                  "ZrTIFFProducer: Separate bit planes not supported in file " + path);
    }
}

TEST(ZrTIFFProducer, ImageNumberSelectsThePage) {
    TempDir dir;
    const std::string path = dir.file("pages.tif");
    ASSERT_TRUE(
        writeTiff(path, {tiffPage(11, 2, 8, 1, 1), tiffPage(12, 2, 8, 1, 1), tiffPage(13, 2, 8, 1, 1)}));
    struct Case {
        int number;
        int32_t width;  // 0: refused
    };
    // Numbers naming no page were once read as the first page, or cut to
    // 16 bits onto another.
    const Case cases[] = {{0, 11},    {1, 12},    {2, 13},        {3, 0},  {99, 0},
                          {65535, 0}, {65536, 0}, {65536 + 2, 0}, {-1, 0}, {-65536 + 1, 0}};
    for (const Case& c : cases) {
        if (c.width == 0) {
            EXPECT_THROW(ZrTIFFProducer(ZrString(path.c_str()), c.number), ZrParamRangeErr) << c.number;
            continue;
        }
        ZrTIFFProducer producer(ZrString(path.c_str()), c.number);
        EXPECT_EQ(producer.getImageParameters().Width, c.width) << c.number;
        RecorderHandle rec = runProducer(producer);
        EXPECT_EQ(rec.rec->sequence(), "P S0 S1 C") << c.number;
        ASSERT_EQ(rec.rec->segments().size(), 2u);
        std::vector<unsigned char> want = patternRow(tiffPage(uint32_t(c.width), 2, 8, 1, 1), 1);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), rec.rec->segments()[1]->bytes.begin())) << c.number;
    }
}

// The same bilevel page through each compression gives the same rows.
TEST(ZrTIFFProducer, CompressionsDecodeToTheSameRows) {
    TempDir dir;
    TiffPage p = tiffPage(77, 40, 1, 1, PHOTOMETRIC_MINISWHITE);
    p.row = [](uint32_t y, size_t n) {
        std::vector<unsigned char> r(n, 0);
        for (size_t i = 0; i < n; ++i)
            if ((i + y / 4) % 3 == 0) r[i] = 0xF0;
        return r;
    };
    const std::string plain = dir.file("src.tif");
    ASSERT_TRUE(writeTiff(plain, {p}));
    const char* schemes[] = {"none", "lzw", "packbits", "g3", "g4"};
    for (const char* scheme : schemes) {
        SCOPED_TRACE(scheme);
        const std::string out = dir.file(std::string(scheme) + ".tif");
        ASSERT_EQ(runTool("tiffcp -c " + std::string(scheme) + " " + plain + " " + out), 0);
        ZrTIFFProducer producer{ZrString(out.c_str())};
        RecorderHandle rec = runProducer(producer);
        expectRows(*rec.rec, p, 12);
    }
}

// A grey page whose strips are the JPEG data streams given, stored as they
// are (each holds its own tables).
bool writeJpegStripTiff(const std::string& path, uint32_t width, uint32_t height, uint32_t rowsPerStrip,
                        const std::vector<std::vector<unsigned char>>& strips) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif) return false;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(8));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(1));
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_MINISBLACK));
    TIFFSetField(tif, TIFFTAG_COMPRESSION, uint16_t(COMPRESSION_JPEG));
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
    bool ok = true;
    for (size_t i = 0; i < strips.size() && ok; ++i)
        ok = TIFFWriteRawStrip(tif, uint32_t(i), const_cast<unsigned char*>(strips[i].data()),
                               tmsize_t(strips[i].size())) == tmsize_t(strips[i].size());
    TIFFClose(tif);
    return ok;
}

// A JPEG data stream of a grey picture of width x height made by cjpeg;
// djpeg's rows of it are added to decodedRows for the comparison.
std::vector<unsigned char> greyJpeg(const TempDir& dir, uint32_t width, uint32_t height, const char* options,
                                    std::vector<unsigned char>& decodedRows) {
    const std::string pgm = dir.file("strip.pgm"), jpg = dir.file("strip.jpg");
    std::vector<unsigned char> pixels(size_t(width) * height);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<unsigned char>((i % width) * 3 + i / width);
    writePnm(pgm, {"P5", std::to_string(width) + " " + std::to_string(height), "255"}, pixels);
    EXPECT_EQ(runTool("cjpeg -grayscale " + std::string(options) + " -outfile " + jpg + " " + pgm), 0);
    const std::string rows = toolOutput("djpeg -pnm " + jpg + " | tail -c " + std::to_string(pixels.size()));
    decodedRows.insert(decodedRows.end(), rows.begin(), rows.end());
    return readBytes(jpg);
}

// The largest strip of a file's first page, in bytes as stored, and the
// number of its strips.
int64_t largestRawStrip(const std::string& path, uint32_t* strips = nullptr) {
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    uint64_t most = 0;
    for (uint32_t s = 0; tif && s < TIFFNumberOfStrips(tif); ++s)
        most = std::max(most, TIFFGetStrileByteCount(tif, s));
    if (strips) *strips = tif ? TIFFNumberOfStrips(tif) : 0;
    if (tif) TIFFClose(tif);
    return int64_t(most);
}

// libtiff's arrays of strip offsets and byte counts: a 64-bit entry each.
int64_t stripArrays(const std::string& path) {
    uint32_t strips = 0;
    largestRawStrip(path, &strips);
    return int64_t(strips) * 2 * 8;
}

// What libtiff and its codecs keep while the page decodes is held as a
// share of the budgets for the run: the strip arrays, the raw strip when
// it is read whole into a buffer (from a stream, or stored in the bit order
// libtiff reverses, unless a fax coding reads it as it lies), the fax
// codings' run arrays, a codec's whole decoded strip, and the coefficients
// of a progressive JPEG strip as its own header gives them, rows past the
// page's included. The JPEG pages still decode to what djpeg makes of their
// strips.
TEST(ZrTIFFProducer, DecoderBuffersAreHeldWhileThePageDecodes) {
    TempDir dir;
    TiffPage grey = tiffPage(300, 200, 8, 1, PHOTOMETRIC_MINISBLACK);
    grey.row = [](uint32_t y, size_t n) {
        std::vector<unsigned char> r(n);
        for (size_t x = 0; x < n; ++x) r[x] = static_cast<unsigned char>((x * 7 + y * 13) ^ (x * y));
        return r;
    };
    TiffPage bilevel = tiffPage(300, 200, 1, 1, PHOTOMETRIC_MINISWHITE);
    const std::string greyPlain = dir.file("grey.tif"), bilevelPlain = dir.file("bilevel.tif");
    ASSERT_TRUE(writeTiff(greyPlain, {grey}));
    ASSERT_TRUE(writeTiff(bilevelPlain, {bilevel}));
    std::vector<unsigned char> decodedRows;
    auto jpegStrip = [&](uint32_t width, uint32_t height, const char* options) {
        return greyJpeg(dir, width, height, options, decodedRows);
    };

    struct Case {
        const char* name;
        std::string path;
        bool fromStream;
        int64_t held;   // for the codec
        bool rawToo;    // and the largest raw strip as stored
        uint32_t rows;  // of the JPEG pages, whose rows are checked; 0 for the others
    };
    std::vector<Case> cases;
    auto copied = [&](const char* name, const std::string& source, const std::string& options, bool stream,
                      int64_t held, bool rawToo) {
        const std::string path = dir.file(std::string(name) + ".tif");
        EXPECT_EQ(runTool("tiffcp " + options + " " + source + " " + path), 0) << name;
        cases.push_back({name, path, stream, held, rawToo, 0});
    };
    copied("lzw-mapped", greyPlain, "-c lzw -r 200", false, 0, false);
    copied("lzw-reversed", greyPlain, "-c lzw -r 200 -f lsb2msb", false, 0, true);
    copied("lzw-stream", greyPlain, "-c lzw -r 200", true, 0, true);
    // Two run arrays of two entries a pixel, 300 rounded up past 32.
    copied("g4-reversed", bilevelPlain, "-c g4 -r 200 -f lsb2msb", false, 2 * 2 * 320 * 4, false);
    copied("g3", bilevelPlain, "-c g3 -r 200", false, 2 * 2 * 320 * 4, false);
    copied("lerc", greyPlain, "-c lerc -r 200", false, 2 * 300 * 200, false);
    copied("lerc-stream", greyPlain, "-c lerc -r 200", true, 2 * 300 * 200, true);
    const int64_t block = 64 * 2;
    decodedRows.clear();
    const std::string one = dir.file("jpeg-progressive.tif");
    EXPECT_TRUE(writeJpegStripTiff(one, 64, 48, 48, {jpegStrip(64, 48, "-progressive")}));
    const std::string oneBaseline = dir.file("jpeg-baseline.tif");
    EXPECT_TRUE(writeJpegStripTiff(oneBaseline, 64, 48, 48, {jpegStrip(64, 48, "")}));
    const std::string two = dir.file("jpeg-two.tif");
    EXPECT_TRUE(writeJpegStripTiff(two, 64, 48, 32,
                                   {jpegStrip(64, 32, "-progressive"), jpegStrip(64, 16, "-progressive")}));
    // libtiff decodes the first 16 rows of a last strip of 512.
    const std::string claims = dir.file("jpeg-claims.tif");
    EXPECT_TRUE(writeJpegStripTiff(claims, 64, 16, 16, {jpegStrip(64, 512, "-progressive")}));
    cases.push_back({"progressive JPEG strip, 8 x 6 blocks", one, false, 8 * 6 * block, false, 48});
    cases.push_back({"baseline JPEG strip", oneBaseline, false, 0, false, 48});
    cases.push_back(
        {"two progressive JPEG strips, the larger 8 x 4 blocks", two, false, 8 * 4 * block, false, 48});
    cases.push_back({"a last JPEG strip of 8 x 64 blocks", claims, false, 8 * 64 * block, false, 16});

    size_t jpegRowsAt = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t expected = stripArrays(c.path) + c.held + (c.rawToo ? largestRawStrip(c.path) : 0);
        const int64_t before = ZrBudgetShare::held();
        ZrFileStream in(c.path.c_str(), "rb");
        std::unique_ptr<ZrTIFFProducer> producer(c.fromStream ? new ZrTIFFProducer(&in)
                                                              : new ZrTIFFProducer(ZrString(c.path.c_str())));
        RecorderHandle rec = makeRecorder();
        producer->consumers.push_back(ZrConsumerInterfacePtr(rec.ptr));
        producer->startProducing();
        EXPECT_EQ(ZrBudgetShare::held() - before, expected);
        producer->produce();
        EXPECT_EQ(ZrBudgetShare::held(), before);
        EXPECT_EQ(rec.rec->count(RecordedCall::Complete), 1u);
        if (c.rows == 0) continue;
        // djpeg's rows of the case's strips, in the order they were made;
        // the last strip's rows past the page are not the page's.
        const std::vector<unsigned char> got = rec.rec->allBytes();
        ASSERT_EQ(got.size(), size_t(c.rows) * 64);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), decodedRows.begin() + long(jpegRowsAt)));
        jpegRowsAt += c.path == claims ? 512 * 64 : got.size();
    }
}

// The JPEG data stream with a comment segment of each size (its bytes after
// the marker and length) put right after its start of image.
std::vector<unsigned char> withCommentsFirst(std::vector<unsigned char> jpeg,
                                             const std::vector<size_t>& sizes) {
    std::vector<unsigned char> comments;
    for (size_t size : sizes) {
        const size_t length = size + 2;
        const unsigned char head[] = {0xFF, 0xFE, uint8_t(length >> 8), uint8_t(length)};
        comments.insert(comments.end(), head, head + 4);
        comments.resize(comments.size() + size, 'c');
    }
    jpeg.insert(jpeg.begin() + 2, comments.begin(), comments.end());
    return jpeg;
}

// A JPEG strip's frame is found by walking its markers, however much lies
// before it: a baseline strip behind 120 KB of comments decodes and holds
// nothing for its coefficients, a progressive one behind 100 KB holds what
// its own frame gives. A strip that is no JPEG data stream, or ends before
// its frame, is refused with why, before the consumers hear of the image.
TEST(ZrTIFFProducer, JPEGStripFramesAreFoundByTheirMarkers) {
    TempDir dir;
    const int64_t block = 64 * 2;
    std::vector<unsigned char> rows, ignored;
    const std::vector<unsigned char> baseline =
        withCommentsFirst(greyJpeg(dir, 64, 48, "", rows), {60000, 60000});
    const std::vector<unsigned char> progressive =
        withCommentsFirst(greyJpeg(dir, 64, 48, "-progressive", rows), {50000, 50000});
    struct Served {
        const char* name;
        std::vector<unsigned char> strip;
        int64_t coefficients;
    } served[] = {{"baseline behind two 60 KB comments", baseline, 0},
                  {"progressive behind 100 KB of comments", progressive, 8 * 6 * block}};
    size_t rowsAt = 0;
    for (const Served& c : served) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("commented.tif");
        ASSERT_TRUE(writeJpegStripTiff(path, 64, 48, 48, {c.strip}));
        const int64_t before = ZrBudgetShare::held();
        ZrTIFFProducer producer{ZrString(path.c_str())};
        RecorderHandle rec = makeRecorder();
        producer.consumers.push_back(ZrConsumerInterfacePtr(rec.ptr));
        producer.startProducing();
        EXPECT_EQ(ZrBudgetShare::held() - before, stripArrays(path) + c.coefficients);
        producer.produce();
        ASSERT_EQ(rec.rec->count(RecordedCall::Complete), 1u);
        const std::vector<unsigned char> got = rec.rec->allBytes();
        ASSERT_EQ(got.size(), size_t(64) * 48);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), rows.begin() + long(rowsAt)));
        rowsAt += got.size();
    }

    const std::vector<unsigned char> plain = greyJpeg(dir, 64, 16, "", ignored);
    std::vector<unsigned char> unknownMarker = plain;  // its frame marker made one libjpeg does not know
    for (size_t i = 2; i + 1 < unknownMarker.size(); ++i)
        if (unknownMarker[i] == 0xFF && unknownMarker[i + 1] == 0xC0) {
            unknownMarker[i + 1] = 0xC8;
            break;
        }
    const std::vector<unsigned char> cutInComment(baseline.begin(), baseline.begin() + 30000);
    const std::vector<unsigned char> endsAtEOI = {0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x03, 'c', 0xFF, 0xD9};
    const char* const ends = "ZrTIFFProducer: JPEG strip 0 ends before its frame and first scan in file ";
    const char* const malformed =
        "ZrTIFFProducer: JPEG strip 0 has malformed markers before its first scan in file ";
    struct Refused {
        const char* name;
        std::vector<unsigned char> strip;
        const char* reason;
    } refused[] = {
        {"ends inside a comment", cutInComment, ends},
        {"end of image before a frame", endsAtEOI, ends},
        {"no start of image", std::vector<unsigned char>(100, 0x55), malformed},
        {"an unknown marker before the frame", unknownMarker, malformed},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("refused.tif");
        ASSERT_TRUE(writeJpegStripTiff(path, 64, 16, 16, {c.strip}));
        ZrTIFFProducer producer{ZrString(path.c_str())};
        RecorderHandle rec = makeRecorder();
        producer.consumers.push_back(ZrConsumerInterfacePtr(rec.ptr));
        try {
            producer.startProducing();
            ADD_FAILURE() << "started";
        } catch (const ZrFileBadFormatErr& e) {
            EXPECT_EQ(e.message, ZrString((c.reason + path).c_str()));
        }
        EXPECT_EQ(rec.rec->sequence(), "");
    }
}

TEST(ZrTIFFProducer, ReadsFromAStream) {
    TempDir dir;
    const std::string path = dir.file("s.tif");
    TiffPage p = tiffPage(6, 3, 8, 3, PHOTOMETRIC_RGB);
    ASSERT_TRUE(writeTiff(path, {p}, "wb"));
    ZrFileStream in(path.c_str(), "rb");
    ZrTIFFProducer producer(&in);
    RecorderHandle rec = runProducer(producer);
    expectRows(*rec.rec, p, 20);
}

TEST(ZrTIFFProducer, TruncatedFileEndsInOrder) {
    TempDir dir;
    const std::string path = dir.file("t.tif");
    TiffPage p = tiffPage(64, 64, 8, 1, PHOTOMETRIC_MINISBLACK);
    ASSERT_TRUE(writeTiff(path, {p}));
    const std::string cut = dir.file("cut.tif");
    ASSERT_EQ(runTool("tiffcp -c lzw -r 4 " + path + " " + cut), 0);
    std::vector<unsigned char> bytes = readBytes(cut);
    // tiffcp writes strips first, then the directory at the end; keep the
    // directory and zero the second half of the strip data so decoding
    // fails part-way.
    uint32_t dirOffset;
    std::memcpy(&dirOffset, &bytes[4], 4);
    ASSERT_EQ(bytes[0], 'I');
    for (size_t i = dirOffset / 2; i < dirOffset; ++i) bytes[i] = 0xFF;
    writeBytes(cut, bytes);

    ZrTIFFProducer producer{ZrString(cut.c_str())};
    RecorderHandle rec = makeRecorder();
    producer.consumers.push_back(ZrConsumerInterfacePtr(rec.ptr));
    producer.startProducing();
    producer.produce();
    const RecordingConsumer& r = *rec.rec;
    EXPECT_EQ(r.count(RecordedCall::Complete) + r.count(RecordedCall::Abort), 1u);
    if (r.count(RecordedCall::Abort)) {
        EXPECT_EQ(producer.getRunState(), ZrFileProducer::RunError);
    }

    // A file cut inside its header cannot be opened at all.
    const std::string stub = dir.file("stub.tif");
    writeBytes(stub, std::vector<unsigned char>(bytes.begin(), bytes.begin() + 6));
    EXPECT_THROW(ZrTIFFProducer{ZrString(stub.c_str())}, ZrParamIllegalErr);
}

// A tiny file claiming rows of gigabytes (the row size overflows 32 bits).
TEST(ZrTIFFProducer, HostileRowSizesAreRefused) {
    struct Case {
        uint32_t width;
        uint16_t bits, spp;
    };
    // Computed in 32 bits, the row size would wrap to something harmless-looking: 0x20000001
    // pixels of 32 bits are 0x400000020 bits, of which only 0x20 remain, or 4 bytes. In the last
    // case the bit count still fits an unsigned 32-bit value, but the width as a signed one is -1.
    const Case cases[] = {
        {0x20000001u, 8, 4}, {0x20000001u, 8, 3}, {0x7fffffffu, 16, 1}, {0xffffffffu, 1, 1}};
    TempDir dir;
    for (const Case& c : cases) {
        const std::string path = dir.file("wide.tif");
        TIFF* tif = TIFFOpen(path.c_str(), "w");
        ASSERT_TRUE(tif);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, c.width);
        // TIFFSetField takes variable arguments and cannot convert them, so constants are cast to
        // the type the tag expects.
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(1));
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, c.bits);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, c.spp);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                     uint16_t(c.spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK));
        TIFFSetField(tif, TIFFTAG_COMPRESSION, uint16_t(COMPRESSION_PACKBITS));
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(1));
        // PackBits reads 0x81 as the count -127, which means 128 copies of the next byte, so the
        // two runs alone stand for 256 zero bytes.
        unsigned char strip[16] = {0x81, 0x00, 0x81, 0x00};  // runs of zeros
        // Writing the strip raw bypasses the encoder, so the test itself never has to supply a row
        // of the claimed size.
        TIFFWriteRawStrip(tif, 0, strip, sizeof strip);
        TIFFClose(tif);
        // Confirms that the size lies only in the tags, so the refusal below cannot come from the
        // amount of data.
        ASSERT_LT(readBytes(path).size(), 400u);
        EXPECT_THROW(ZrTIFFProducer{ZrString(path.c_str())}, ZrFileBadFormatErr) << c.width;
    }
}

// A pixel holds its colour samples and one more (an alpha, a pad); a header
// claiming more is refused before a row is read, even when its
// ExtraSamples tag (which libtiff widens to cover them) names some.
TEST(ZrTIFFProducer, SamplesNoReadingAccountsForAreRefused) {
    TiffPage greyAlpha = tiffPage(5, 3, 8, 2, PHOTOMETRIC_MINISBLACK);
    greyAlpha.extraSamples = {EXTRASAMPLE_UNASSALPHA};
    TiffPage faxMany = tiffPage(16, 3, 1, 3363, PHOTOMETRIC_MINISWHITE);
    faxMany.compression = COMPRESSION_CCITTFAX4;
    TiffPage faxManyStated = faxMany;
    faxManyStated.extraSamples = {EXTRASAMPLE_UNSPECIFIED};
    struct Case {
        const char* name;
        TiffPage page;
        int32_t bytesPerRow;  // 0: refused
    };
    const Case cases[] = {
        {"grey with alpha", greyAlpha, 12},
        {"rgb with an unstated fourth sample", tiffPage(5, 2, 8, 4, PHOTOMETRIC_RGB), 20},
        {"cmyk with alpha", tiffPage(3, 2, 8, 5, PHOTOMETRIC_SEPARATED), 16},
        {"group 4 with thousands of samples", faxMany, 0},
        {"the same with one extra sample stated", faxManyStated, 0},
        {"grey with two samples past the first", tiffPage(5, 2, 8, 3, PHOTOMETRIC_MINISBLACK), 0},
        {"rgb with two samples past the colours", tiffPage(5, 2, 8, 5, PHOTOMETRIC_RGB), 0},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("s.tif");
        ASSERT_TRUE(writeTiff(path, {c.page}));
        if (c.bytesPerRow == 0) {
            EXPECT_THROW(ZrTIFFProducer{ZrString(path.c_str())}, ZrFileBadFormatErr);
            continue;
        }
        ZrTIFFProducer producer{ZrString(path.c_str())};
        EXPECT_EQ(producer.getImageParameters().SamplesPerPixel, c.page.samplesPerPixel);
        RecorderHandle rec = runProducer(producer);
        expectRows(*rec.rec, c.page, c.bytesPerRow);
    }
}

TEST(ZrTIFFProducer, UnopenedProducerRefusesToStart) {
    // With nothing opened, both calls must throw, including produce without a successful
    // startProducing before it.
    ZrTIFFProducer producer;
    EXPECT_THROW(producer.startProducing(), ZrFileBadFormatErr);
    EXPECT_THROW(producer.produce(), ZrFileBadFormatErr);
    VectorIStream notTiff(std::vector<unsigned char>(64, 'x'));
    // openStream reports a stream that is not TIFF by returning -1, whereas the constructors given
    // a bad file throw.
    EXPECT_EQ(producer.openStream(&notTiff), -1);
    EXPECT_THROW(ZrTIFFProducer(ZrString("")), ZrParamIllegalErr);
}

// A page decoded by the producer and encoded by the consumer reads back
// through the tools as the original does.
TEST(ZrTIFFConsumer, RoundTripMatchesTheTools) {
    TempDir dir;
    const std::string src = dir.file("src.tif"), dst = dir.file("dst.tif");
    TiffPage p = tiffPage(123, 45, 8, 3, PHOTOMETRIC_RGB);
    ASSERT_TRUE(writeTiff(src, {p}));
    ZrTIFFProducer producer{ZrString(src.c_str())};
    ZrFileConsumerPtr consumer(new ZrTIFFConsumer(ZrString(dst.c_str())));
    producer.consumers.push_back(ZrConsumerInterfacePtr(consumer));
    producer.startProducing();
    producer.produce();
    consumer = ZrFileConsumerPtr();
    producer.consumers.clear();
    EXPECT_EQ(toolOutput("tifftopnm " + src + " 2>/dev/null"),
              toolOutput("tifftopnm " + dst + " 2>/dev/null"));
    EXPECT_NE(toolOutput("tiffinfo " + dst).find("LZW"), std::string::npos);
}

}  // namespace
