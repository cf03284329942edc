/*
 * Tests a consumer that turns image rows into a TIFF file. A compact image description becomes
 * pipeline parameters, and computed rows are pushed through the consumer as parameters, then
 * segments, then completion. libtiff or its command-line tools read the result back. Because a
 * row's bytes depend on nothing but the parameters and the row number, the reading side recomputes
 * them instead of keeping a copy. Later tests drive the calls by hand or make the stream, the
 * temporary directory or the memory budget fail, and check the exception, the bytes sent and the
 * budget still held.
 */
#include "image/ZrTIFFConsumer.h"

#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "image/ZrColorTable.h"
#include "image/ZrDecodeLimits.h"
#include "tests/support/FormatFixtures.h"
#include "tests/support/OwnProcess.h"
#include "tests/support/RasterFixtures.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/VectorStreams.h"
#include "zr_base/ZrErr.h"
#include "zr_base/ZrStream.h"

namespace {

// The tests fill this by position, as in Image{7, 4, 8, 3, 0, 0, EncodingRGB}, so the order of the
// fields matters: a field added anywhere but at the end shifts the values of the existing
// initialisers.
struct Image {
    int32_t width, height, bits, spp;
    int32_t minIsBlack = 1, minIsWhite = 0;
    int32_t encoding = ZrImageParams::EncodingGrey;
    // With 3 a one-bit image comes out as G4; the tests lower it to 1 or 0 to get an uncompressed
    // file.
    int32_t hints = 3;
    const char* compression = nullptr;  // "Compression" parameter
    size_t tableSize = 0;               // colour-mapped with this many entries
    double xres = 0, yres = 0;
};

// Fills the parameters a producer would send. The row size comes from the library's own checked
// calculation, so rows built from the result carry the padding the consumer expects.
ZrImageParams describe(const Image& im) {
    ZrImageParams p;
    p.Width = im.width;
    p.Height = im.height;
    p.BitsPerSample = im.bits;
    p.SamplesPerPixel = im.spp;
    p.MinIsBlack = im.minIsBlack;
    p.MinIsWhite = im.minIsWhite;
    p.Encoding = im.encoding;
    p.Hints = im.hints;
    p.XResolution = im.xres;
    p.YResolution = im.yres;
    p.BytesPerRow = ZrImageParams::checkedBytesPerRow(im.bits, im.spp, im.width);
    // Left unset when no name is given, so that the consumer has to pick its default compression.
    if (im.compression) p.Parameters.setString("Compression", im.compression);
    // A table takes precedence over the encoding copied above: the image becomes colour-mapped and
    // palette-encoded whatever the description said.
    if (im.tableSize) {
        ZrColorTablePtr table(new ZrColorTable(int(im.tableSize), 65535));
        // Each channel has its own base, so swapped channels or shifted entries show up. Entry 4,
        // for example, is 1004, 2004, 3004, which the palette case looks for in the written colour
        // map.
        for (size_t i = 0; i < im.tableSize; ++i)
            table->entries[i] = ZrColorEntry{uint16_t(1000 + i), uint16_t(2000 + i), uint16_t(3000 + i), 0};
        p.ColorTable = table;
        p.ColorMapped = 1;
        p.Encoding = ZrImageParams::EncodingPalette;
    }
    return p;
}

// Row y of an image as the pipeline sends it (padded to BytesPerRow).
std::vector<unsigned char> imageRow(const ZrImageParams& p, int32_t y) {
    // Starts zeroed, so the padding after the last pixel byte is known to be 0.
    std::vector<unsigned char> row(size_t(p.BytesPerRow), 0);
    // Bytes that hold pixels, rounded up: 50 one-bit pixels give (50 + 7) / 8 = 7. The loop below
    // relies on BytesPerRow being at least this large.
    const size_t line = (size_t(p.Width) * p.BitsPerSample * p.SamplesPerPixel + 7) / 8;
    // The value changes with both the byte position and the row, and wraps at 256, so a row
    // written in its neighbour's place does not compare equal.
    for (size_t i = 0; i < line; ++i) row[i] = static_cast<unsigned char>(i * 13 + y * 7);
    // Keep the unused low bits of the last byte clear, as decoders return them.
    const unsigned extra = unsigned(line * 8 - size_t(p.Width) * p.BitsPerSample * p.SamplesPerPixel);
    // For 50 one-bit pixels, 56 - 50 leaves 6 unused bits, and 0xFF << 6 cut to a byte is 0xC0,
    // which keeps the two real pixels. The test of line keeps a zero-width row from indexing
    // before the start of the vector.
    if (line && extra) row[line - 1] &= uint8_t(0xFF << extra);
    return row;
}

// Runs one image through the consumer from parameters to completion. Exceptions pass straight
// through, so a caller expecting a failure catches it from whichever call raised it, and the later
// calls are then not made.
void feed(ZrTIFFConsumer& consumer, const ZrImageParams& p, int rowsPerSegment = 1) {
    consumer.setImageParameters(p);
    for (int32_t y = 0; y < p.Height; y += rowsPerSegment) {
        std::vector<unsigned char> bytes;
        // The second bound shortens the last segment: 7 rows in threes go out as 3, 3 and 1.
        for (int32_t k = y; k < y + rowsPerSegment && k < p.Height; ++k) {
            std::vector<unsigned char> r = imageRow(p, k);
            bytes.insert(bytes.end(), r.begin(), r.end());
        }
        // A segment is placed by the number of its first row.
        consumer.setPixels(segmentOf(bytes, y));
    }
    consumer.imageComplete(p.ProducerID);
}

// Reads the file back with libtiff: tags and every row.
void expectWritten(const std::string& path, const ZrImageParams& p, uint16_t compression,
                   uint16_t photometric) {
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    // A fatal assertion leaves this helper but not the test that called it, so the calling test
    // goes on after a file that cannot be opened.
    ASSERT_TRUE(tif) << path;
    uint32_t w = 0, h = 0;
    uint16_t comp = 0, photo = 0, bits = 0, spp = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &comp);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photo);
    // These two tags may be absent from a file, in which case the defaulted form supplies the TIFF
    // default of 1.
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    EXPECT_EQ(w, uint32_t(p.Width));
    EXPECT_EQ(h, uint32_t(p.Height));
    EXPECT_EQ(comp, compression);
    EXPECT_EQ(photo, photometric);
    EXPECT_EQ(bits, p.BitsPerSample);
    EXPECT_EQ(spp, p.SamplesPerPixel);
    // libtiff's row has no pipeline padding, so it can be shorter than what imageRow returns.
    std::vector<unsigned char> row(size_t(TIFFScanlineSize(tif)));
    for (int32_t y = 0; y < p.Height; ++y) {
        ASSERT_EQ(TIFFReadScanline(tif, row.data(), uint32_t(y), 0), 1) << y;
        const std::vector<unsigned char> want = imageRow(p, y);
        // Compares as many bytes as the file's row has, leaving out the padding at the end of the
        // expected row.
        EXPECT_TRUE(std::equal(row.begin(), row.end(), want.begin())) << "row " << y;
    }
    TIFFClose(tif);
}

TEST(ZrTIFFConsumer, HintsAndNamesChooseTheCompression) {
    struct Case {
        const char* name;
        Image image;
        uint16_t compression, photometric;
    };
    Image g4{40, 6, 1, 1};
    Image g4None = g4;
    g4None.compression = "NONE";
    // Differs from g4 in its hints as well as its name: the file is expected uncompressed even
    // though a compression is named.
    Image unordered = g4;
    unordered.hints = 1;
    unordered.compression = "LZW";
    Image lower = g4;
    // Names are matched with their case, so this one counts as unknown and G4 stays.
    lower.compression = "lzw";
    Image grey8{9, 5, 8, 1};
    Image greyG4Name = grey8;
    greyG4Name.compression = "LZW";
    // Polarity is carried by the photometric tag alone; expectWritten still requires the bytes
    // exactly as they were sent, not inverted.
    Image white{40, 6, 1, 1, 0, 1};
    Image rgb{7, 4, 8, 3, 0, 0, ZrImageParams::EncodingRGB};
    Image cmyk{7, 4, 8, 4, 0, 0, ZrImageParams::EncodingCMYK};
    Image cmyk3{7, 4, 8, 3, 0, 0, ZrImageParams::EncodingCMYK};
    // Four bits allow 16 colours but the table has 5, which leaves entries 5 to 15 of the file's
    // map to be filled in.
    Image pal{9, 3, 4, 1, 0, 0, ZrImageParams::EncodingPalette, 3, nullptr, 5};
    const Case cases[] = {
        {"bilevel in order: G4", g4, COMPRESSION_CCITTFAX4, PHOTOMETRIC_MINISBLACK},
        {"bilevel named NONE", g4None, COMPRESSION_NONE, PHOTOMETRIC_MINISBLACK},
        {"rows not promised whole: none", unordered, COMPRESSION_NONE, PHOTOMETRIC_MINISBLACK},
        {"unknown name keeps the default", lower, COMPRESSION_CCITTFAX4, PHOTOMETRIC_MINISBLACK},
        {"grey: LZW", grey8, COMPRESSION_LZW, PHOTOMETRIC_MINISBLACK},
        {"grey named LZW", greyG4Name, COMPRESSION_LZW, PHOTOMETRIC_MINISBLACK},
        {"min-is-white", white, COMPRESSION_CCITTFAX4, PHOTOMETRIC_MINISWHITE},
        {"rgb", rgb, COMPRESSION_LZW, PHOTOMETRIC_RGB},
        {"cmyk", cmyk, COMPRESSION_LZW, PHOTOMETRIC_SEPARATED},
        {"three samples marked cmyk", cmyk3, COMPRESSION_LZW, PHOTOMETRIC_SEPARATED},
        {"palette of 5 entries", pal, COMPRESSION_LZW, PHOTOMETRIC_PALETTE},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one name, so each consumer after the first also has to replace an
        // existing file.
        const std::string path = dir.file("out.tif");
        const ZrImageParams p = describe(c.image);
        {
            // The inner scope destroys the consumer before the file is read back.
            ZrTIFFConsumer consumer;
            ASSERT_EQ(consumer.openFile(ZrString(path.c_str())), 0);
            feed(consumer, p);
        }
        expectWritten(path, p, c.compression, c.photometric);
        if (c.photometric == PHOTOMETRIC_SEPARATED) {
            TIFF* tif = TIFFOpen(path.c_str(), "r");
            uint16_t inks = 0;
            // The plain getter fails on an absent tag, where the defaulted one would report CMYK
            // anyway, so this shows that the tag was really written.
            EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_INKSET, &inks));
            EXPECT_EQ(inks, INKSET_CMYK);
            TIFFClose(tif);
        }
        if (c.image.tableSize) {
            TIFF* tif = TIFFOpen(path.c_str(), "r");
            // libtiff owns these arrays; they must be read before the TIFF is closed.
            uint16_t *r, *g, *b;
            ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b));
            EXPECT_EQ(r[4], 1004);
            EXPECT_EQ(b[4], 3004);
            // The first entry past the table and, below, the last of the 16 are both zero.
            EXPECT_EQ(r[5], 0);
            EXPECT_EQ(g[15], 0);
            TIFFClose(tif);
        }
        // The tools agree the file is sound (they take separated images of
        // four inks only).
        if (c.image.spp != 3 || c.photometric != PHOTOMETRIC_SEPARATED) {
            EXPECT_EQ(runTool("tifftopnm " + path + " > /dev/null 2>&1"), 0);
        }
    }
}

// Red, green, blue and a fourth sample (a palette expanded for averaging,
// the fourth 0) would read as a transparent picture: written as RGB, with
// no word from the tools.
TEST(ZrTIFFConsumer, FourSamplesOfRGBAreWrittenAsRGB) {
    TempDir dir;
    const ZrImageParams p = describe(Image{7, 4, 8, 4, 0, 0, ZrImageParams::EncodingRGB});
    const std::string path = dir.file("rgbx.tif");
    VectorOStream out;  // a socket: the file is staged
    {
        ZrTIFFConsumer consumer(&out);
        // Three rows and then one: dropping the fourth sample has to work across row boundaries
        // inside a segment too.
        feed(consumer, p, 3);
    }
    writeBytes(path, out.bytes);
    ZrImageParams rgb = p;
    rgb.SamplesPerPixel = 3;
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    ASSERT_TRUE(tif);
    uint16_t spp = 0, photo = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photo);
    EXPECT_EQ(spp, 3);
    EXPECT_EQ(photo, PHOTOMETRIC_RGB);
    std::string pixels;
    std::vector<unsigned char> row(size_t(TIFFScanlineSize(tif)));
    for (int32_t y = 0; y < p.Height; ++y) {
        ASSERT_EQ(TIFFReadScanline(tif, row.data(), uint32_t(y), 0), 1);
        const std::vector<unsigned char> sent = imageRow(p, y);
        std::vector<unsigned char> want;
        // Keeps the first three of every four bytes: pixel 1 takes bytes 4 to 6 and leaves out
        // byte 7.
        for (int32_t x = 0; x < p.Width; ++x)
            want.insert(want.end(), &sent[size_t(x) * 4], &sent[size_t(x) * 4 + 3]);
        // Comparing whole vectors also checks the length, 7 pixels of 3 bytes being 21.
        EXPECT_EQ(row, want) << "row " << y;
        pixels.append(want.begin(), want.end());
    }
    TIFFClose(tif);
    EXPECT_EQ(toolOutput("tiffinfo " + path + " 2>&1").find("Warning"), std::string::npos);
    EXPECT_EQ(toolOutput("tifftopnm " + path + " 2>/dev/null"), "P6\n7 4\n255\n" + pixels);
}

TEST(ZrTIFFConsumer, ByteOrderFollowsHowItWasOpened) {
    TempDir dir;
    const ZrImageParams p = describe(Image{16, 2, 8, 1});
    const std::string hostPath = dir.file("host.tif"), bigPath = dir.file("big.tif");
    {
        // Opening through the constructor gives the machine's own byte order, while openFile below
        // gives big-endian on any machine.
        ZrTIFFConsumer consumer{ZrString(hostPath.c_str())};
        feed(consumer, p);
    }
    {
        ZrTIFFConsumer consumer;
        consumer.openFile(ZrString(bigPath.c_str()));
        feed(consumer, p);
    }
    const uint16_t one = 1;
    // On a little-endian machine the low byte of 1 comes first in memory. TIFF marks that order
    // with 'I' and the other with 'M'.
    const char host = *reinterpret_cast<const char*>(&one) == 1 ? 'I' : 'M';
    EXPECT_EQ(readBytes(hostPath)[0], host);
    EXPECT_EQ(readBytes(bigPath)[0], 'M');
    expectWritten(hostPath, p, COMPRESSION_LZW, PHOTOMETRIC_MINISBLACK);
    expectWritten(bigPath, p, COMPRESSION_LZW, PHOTOMETRIC_MINISBLACK);
}

TEST(ZrTIFFConsumer, ParametersBeforeTheHandleAreWrittenOnAttach) {
    TempDir dir;
    const std::string path = dir.file("late.tif");
    const ZrImageParams p = describe(Image{20, 3, 8, 3, 0, 0, ZrImageParams::EncodingRGB});
    ZrTIFFConsumer consumer;
    consumer.setImageParameters(p);
    // With nothing attached there is nowhere to write. The refusal must leave the stored
    // parameters intact, since the same consumer is opened next and is sent row 0 again.
    EXPECT_THROW(consumer.setPixels(segmentOf(imageRow(p, 0), 0)), ZrFileNoWriteErr);
    ASSERT_EQ(consumer.openFile(ZrString(path.c_str())), 0);
    for (int32_t y = 0; y < p.Height; ++y) consumer.setPixels(segmentOf(imageRow(p, y), y));
    consumer.imageComplete(0);
    // The consumer is still alive here, so imageComplete itself must have finished the file.
    expectWritten(path, p, COMPRESSION_LZW, PHOTOMETRIC_RGB);
}

TEST(ZrTIFFConsumer, MultiRowSegmentsWriteEveryRow) {
    TempDir dir;
    const std::string path = dir.file("multi.tif");
    const ZrImageParams p = describe(Image{50, 7, 1, 1});
    {
        ZrTIFFConsumer consumer{ZrString(path.c_str())};
        feed(consumer, p, 3);
    }
    expectWritten(path, p, COMPRESSION_CCITTFAX4, PHOTOMETRIC_MINISBLACK);
}

TEST(ZrTIFFConsumer, StreamThatCannotSeekGetsACompleteFile) {
    TempDir dir;
    const ZrImageParams p = describe(Image{300, 40, 8, 3, 0, 0, ZrImageParams::EncodingRGB});
    VectorOStream out;
    {
        ZrTIFFConsumer consumer(&out);
        feed(consumer, p);
        // Checked before the consumer is destroyed: completion closes the stream, and does so
        // once.
        EXPECT_EQ(out.closes, 1);
    }
    const std::string path = dir.file("sock.tif");
    writeBytes(path, out.bytes);
    EXPECT_EQ(out.bytes[0], 'M');
    expectWritten(path, p, COMPRESSION_LZW, PHOTOMETRIC_RGB);
    EXPECT_EQ(runTool("tiffinfo " + path + " > /dev/null 2>&1"), 0);

    // An aborted image sends nothing.
    VectorOStream dropped;
    // Declared after its stream, so it is destroyed first and its pointer stays valid throughout.
    ZrTIFFConsumer consumer(&dropped);
    consumer.setImageParameters(p);
    consumer.setPixels(segmentOf(imageRow(p, 0), 0));
    consumer.imageAbort(0);
    EXPECT_TRUE(dropped.bytes.empty());
}

// A reply staged for a stream that cannot seek goes through a bounded strip
// buffer; the bytes are those libtiff writes onto a stream that seeks.
TEST(ZrTIFFConsumer, StagedReplyIsTheFileByteForByte) {
    struct Case {
        const char* name;
        Image image;
    } cases[] = {
        {"grey, one strip of 1.5 MB", Image{1500, 1000, 8, 1}},
        {"bilevel G4, one strip of 1.5 MB", Image{4000, 3000, 1, 1}},
        {"grey uncompressed", Image{1500, 1000, 8, 1, 1, 0, ZrImageParams::EncodingGrey, 0}},
        {"colour in strips", Image{700, 600, 8, 3, 0, 0, ZrImageParams::EncodingRGB}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const ZrImageParams p = describe(c.image);
        VectorOStream staged;
        {
            ZrTIFFConsumer consumer(&staged);
            feed(consumer, p);
        }
        const std::string path = dir.file("seekable.tif");
        {
            ZrFileStream file(path.c_str(), "w+b");
            ZrTIFFConsumer consumer(&file);
            feed(consumer, p);
        }
        EXPECT_TRUE(staged.bytes == readBytes(path)) << c.name;
        // The total covers the whole process, so a share left behind by either consumer would show
        // here.
        EXPECT_EQ(ZrBudgetShare::held(), 0) << c.name;
    }
}

// A reply staged in memory (no temporary file can be made) is checked
// against the memory budget before each row: past it the image is refused
// and nothing reaches the stream. Staged on disk the same reply holds only
// a bufferful of the budget, and none while it is sent; its bytes are the
// same.
TEST(ZrTIFFConsumer, StagedReplyHoldsTheBudgetOnlyInMemory) {
    // 4 MB uncompressed, with only 2 MiB of the budget left.
    const ZrImageParams p = describe(Image{2000, 2000, 8, 1, 1, 0, ZrImageParams::EncodingGrey, 0});
    TempDir tmp;
    ZrBudgetShare elsewhere;
    // Leaves 2,097,152 bytes, about half of the 4,000,000 the pixels need.
    elsewhere.resize(ZrDecodeLimits::requestMemoryBudget - (int64_t(2) << 20), "held elsewhere");
    VectorOStream inMemory, onDisk;
    {
        // A directory that does not exist makes creating the temporary file fail, which forces
        // staging in memory.
        const ScopedEnv tmpdir("TMPDIR", tmp.file("missing"));
        ZrTIFFConsumer consumer(&inMemory);
        EXPECT_THROW(feed(consumer, p), ZrMemErr);
    }
    EXPECT_TRUE(inMemory.bytes.empty());
    // The refused image has given back whatever it took, leaving just the share held by this test.
    EXPECT_EQ(ZrBudgetShare::held(), elsewhere.size());
    {
        const ScopedEnv tmpdir("TMPDIR", tmp.path());
        ZrTIFFConsumer consumer(&onDisk);
        // Succeeds under the same tight budget that refused the image in memory.
        feed(consumer, p);
    }
    EXPECT_EQ(ZrBudgetShare::held(), elsewhere.size());
    // Has to come before the next run, which needs room for the whole reply in memory.
    elsewhere.release();

    // Within the budget the reply staged in memory is delivered whole, and
    // is the one staged on disk.
    {
        const ScopedEnv tmpdir("TMPDIR", tmp.file("missing"));
        // The stream can be used again because the refused attempt sent nothing to it, so it ends
        // up with exactly one file.
        ZrTIFFConsumer consumer(&inMemory);
        feed(consumer, p);
    }
    EXPECT_GT(inMemory.bytes.size(), size_t(4000000));
    EXPECT_TRUE(onDisk.bytes == inMemory.bytes);
}

// Every write of the file is checked: a row, the directory written at the
// end, or the staging that fails part-way throws, and nothing of a staged
// file is sent.
TEST(ZrTIFFConsumer, AWriteThatFailsPartWayIsThrown) {
    // Uncompressed RGB in strips, 1.26 MB: the rows pass the staging's
    // first MiB.
    const ZrImageParams p = describe(Image{700, 600, 8, 3, 0, 0, ZrImageParams::EncodingRGB, 0});
    // A first run without failures measures the complete file, so that a case below can place its
    // failure relative to the end.
    size_t whole = 0;
    {
        VectorOStream out;
        ZrTIFFConsumer consumer(&out);
        feed(consumer, p);
        whole = out.bytes.size();
    }
    ASSERT_GT(whole, size_t(1260000));
    struct Case {
        const char* name;
        bool seekable;       // written straight to the stream, else staged
        size_t refuseAfter;  // the stream refuses writes past this
        const char* message;
    } cases[] = {
        {"seekable, in the rows", true, 600000, "TIFFWriteScanline failed"},
        {"seekable, in the directory", true, whole - 40, "TIFFFlush failed"},
        {"staged, copied out to a stream that fails", false, 600000,
         "unable to write the image to its stream"},
    };
    for (const Case& c : cases) {
        VectorOStream out;
        out.seekable = c.seekable;
        out.refuseAfter = c.refuseAfter;
        ZrTIFFConsumer consumer(&out);
        try {
            feed(consumer, p);
            ADD_FAILURE() << c.name << ": no failure";
        } catch (const ZrFileNoWriteErr& e) {
            EXPECT_NE(std::string(e.message.c_str()).find(c.message), std::string::npos)
                << c.name << ": " << e.message.c_str();
        }
        // The consumer still exists at this point, so the budget must be released by the failure
        // and not by the destructor.
        EXPECT_EQ(ZrBudgetShare::held(), 0) << c.name;
    }

    // The staging's file fills (here at the file size limit, as at a full
    // disk): the reason is given, and the stream gets nothing.
    TempDir tmp;
    // The signal setting and the file size limit apply to a whole process, so a separate one keeps
    // them away from the other tests.
    EXPECT_TRUE(passesInOwnProcess([&] {
        const ScopedEnv tmpdir("TMPDIR", tmp.path());
        // By default this signal ends the process. Once it is ignored, a write past the limit
        // fails with EFBIG instead, which the message is expected to name.
        signal(SIGXFSZ, SIG_IGN);
        // Lies between the first MiB (1,048,576 bytes) and the 1,260,000 bytes of pixels, so
        // staging starts well and fails among the rows.
        const struct rlimit limit = {1100000, 1100000};
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        VectorOStream out;
        ZrTIFFConsumer consumer(&out);
        try {
            feed(consumer, p);
            ADD_FAILURE() << "no failure";
        } catch (const ZrFileNoWriteErr& e) {
            EXPECT_NE(std::string(e.message.c_str())
                          .find("staged reply not written: " + std::string(strerror(EFBIG))),
                      std::string::npos)
                << e.message.c_str();
        }
        EXPECT_TRUE(out.bytes.empty());
    }));
}

TEST(ZrTIFFConsumer, AbortRemovesThePartlyWrittenFile) {
    TempDir dir;
    const std::string path = dir.file("gone.tif");
    const ZrImageParams p = describe(Image{30, 10, 8, 1});
    ZrTIFFConsumer consumer{ZrString(path.c_str())};
    consumer.setImageParameters(p);
    consumer.setPixels(segmentOf(imageRow(p, 0), 0));
    consumer.imageAbort(0);
    // The consumer has not been destroyed yet, so the abort is what removed the file.
    EXPECT_EQ(std::fopen(path.c_str(), "rb"), nullptr);
}

TEST(ZrTIFFConsumer, RefusesWhatItCannotWrite) {
    TempDir dir;
    struct Case {
        const char* name;
        ZrImageParams params;
    };
    ZrImageParams noTable = describe(Image{8, 2, 8, 1});
    // Claims a colour map while the table pointer stays empty.
    noTable.ColorMapped = 1;
    Image deep{8, 2, 17, 1};
    // Having a table makes describe mark the image as colour-mapped, so the depth of 17 is what
    // gets refused.
    deep.tableSize = 4;
    const Case cases[] = {{"colour-mapped without a table", noTable},
                          {"palette deeper than 16 bits", describe(deep)},
                          {"no rows", describe(Image{8, 0, 8, 1})},
                          {"no columns", describe(Image{0, 2, 8, 1})}};
    for (const Case& c : cases) {
        // The file opens normally; the refusal comes when the parameters arrive.
        ZrTIFFConsumer consumer{ZrString(dir.file("bad.tif").c_str())};
        EXPECT_THROW(consumer.setImageParameters(c.params), ZrParamIllegalErr) << c.name;
    }
    const ZrImageParams p = describe(Image{64, 2, 8, 1});
    ZrTIFFConsumer consumer{ZrString(dir.file("short.tif").c_str())};
    consumer.setImageParameters(p);
    // Ten bytes cannot hold a row of 64 one-byte pixels.
    EXPECT_THROW(consumer.setPixels(segmentOf(std::vector<unsigned char>(10), 0)), ZrParamIllegalErr);
    EXPECT_THROW(consumer.setPixels(ZrImageSegmentPtr()), ZrBadNULLMemErr);
    // A constructor has no result to report a failed open with, so it throws.
    EXPECT_THROW(ZrTIFFConsumer(ZrString("/nonexistent/dir/x.tif")), ZrParamErr);
}

}  // namespace
