// The watermark filter: tiling of the mark, the marking rules per input
// kind, the factor taken from colour tables, the refusals of marking files
// and paths, and the whole-image marking checked against the row filter.
#include "filters/ZrWaterMarkFilter.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "filters/ZrFilterRows.h"
#include "image/ZrDecodeLimits.h"
#include "image/ZrImageRAM.h"
#include "tests/filters/RowFixtures.h"
#include "tests/support/FormatFixtures.h"
#include "zr_base/ZrErr.h"

namespace {

// A scratch directory holding marking files; removed with its files.
struct MarkDir {
    std::string dir;
    std::vector<std::string> files;
    MarkDir() {
        // The process id keeps test processes running side by side apart. Within one process the
        // name repeats, so a test holds one MarkDir at a time.
        dir = std::string(PIXELD_BINARY_DIR) + "/watermark_" + std::to_string(getpid());
        mkdir(dir.c_str(), 0755);
    }
    ~MarkDir() {
        // The files go first because rmdir() removes nothing but an empty directory. Whatever a
        // test creates in here without write() has to be added to files by hand.
        for (const std::string& f : files) std::remove(f.c_str());
        rmdir(dir.c_str());
    }
    // A raw PBM: rows of bits, 1 = set; each string is one row of '1'/'0'.
    std::string pbm(const std::string& name, const std::vector<std::string>& rows) {
        // The width is taken from the first row, so the rows have to be equally long. No rows at
        // all gives a header of 0 by 0.
        const int width = rows.empty() ? 0 : int(rows[0].size());
        std::string text = "P4\n" + std::to_string(width) + " " + std::to_string(rows.size()) + "\n";
        for (const std::string& r : rows) {
            // Every row starts on a byte boundary: 2 pixels take one byte, 800 pixels take 100.
            // The leftmost pixel is the highest bit, so "10" is stored as 0x80 and pixel 9 of a
            // row is bit 0x40 of its second byte.
            std::string bytes((r.size() + 7) / 8, '\0');
            for (size_t x = 0; x < r.size(); ++x)
                if (r[x] == '1') bytes[x / 8] = char(bytes[x / 8] | (0x80 >> (x % 8)));
            text += bytes;
        }
        return write(name, text);
    }
    // Takes the bytes as they are, so a test can also store text or a header with no pixels behind
    // it. The path is remembered for the destructor.
    std::string write(const std::string& name, const std::string& bytes) {
        const std::string path = dir + "/" + name;
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        files.push_back(path);
        return path;
    }
};

TEST(ZrWaterMarkFilter, TilesTheMarkOverLargerImages) {
    MarkDir d;
    const std::vector<std::string> mark = {"10000001", "01000000", "00000000"};
    const std::string path = d.pbm("tile.pbm", mark);
    // Neither side is a multiple of the 8 by 3 mark, so the last tile is cut off both at the right
    // and at the bottom.
    const int width = 21, height = 7;
    Chain chain(new ZrWaterMarkFilter(path.c_str()));
    std::vector<Bytes> rows(size_t(height), padded(Bytes(size_t(width), 255), 24));
    chain.run(imageParams(width, height, 8, 1), rows);
    const std::vector<Bytes> out = chain.rows();
    ASSERT_EQ(out.size(), size_t(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < 24; ++x) {
            // Padding bytes are marked like pixels; the column keeps wrapping.
            const bool marked = mark[size_t(y % 3)][size_t(x % 8)] == '1';
            // A marked 255 becomes 255 * 14 / 16 = 223, rounded down. The three padding bytes hold
            // 0, which the factor leaves at 0 whether the mark covers them or not.
            const int in = x < width ? 255 : 0;
            EXPECT_EQ(out[size_t(y)][size_t(x)], marked ? in * 14 / 16 : in) << x << "," << y;
        }
}

// The row of the mark is the segment's own y modulo the mark's height: 100 % 30 = 10 is the set
// row, 101 % 30 = 11 is clear. Rows 0 to 99 are never sent, so a filter that counted the segments
// it receives would use row 0 here and leave both rows unmarked.
TEST(ZrWaterMarkFilter, MarkRowFollowsTheSegmentOrigin) {
    MarkDir d;
    std::vector<std::string> mark(30, "0");
    mark[10] = "1";
    const std::string path = d.pbm("rows.pbm", mark);
    Chain chain(new ZrWaterMarkFilter(path.c_str()));
    chain.source.start(imageParams(4, 200, 8, 1));
    chain.source.send(100, {200, 200, 200, 200});
    chain.source.send(101, {200, 200, 200, 200});
    EXPECT_EQ(chain.rows(), (std::vector<Bytes>{{175, 175, 175, 175}, {200, 200, 200, 200}}));
}

// Two ramps of 16 steps, each running from white to dark: entries 0 to 15 go from 255 down to 0 in
// grey, entries 16 to 31 from white to (0, 0, 150). The position in a ramp is the low four bits of
// the index. The other entries stay as the constructor leaves them.
ZrColorTablePtr linkmapPalette() {
    ZrColorTablePtr t(new ZrColorTable(256, 255));
    for (int g = 0; g < 16; ++g) {
        ZrColorEntry& grey = t->entries[size_t(g)];
        grey.red = grey.green = grey.blue = uint16_t(255 - 17 * g);
        ZrColorEntry& blue = t->entries[size_t(16 + g)];
        blue.red = blue.green = uint16_t(255 - 17 * g);
        blue.blue = uint16_t(255 - 7 * g);
    }
    return t;
}

// Entry i is the grey of level i, so scaling an index gives the same result as scaling the grey it
// stands for.
ZrColorTablePtr greyTable(int n) {
    ZrColorTablePtr t(new ZrColorTable(n, 255));
    for (int i = 0; i < n; ++i)
        t->entries[size_t(i)].red = t->entries[size_t(i)].green = t->entries[size_t(i)].blue = uint16_t(i);
    return t;
}

// Every pixel is covered by the mark, so the output shows the arithmetic alone. Where black is
// zero a sample v becomes v * factor / 16; where white is zero the distance from the maximum is
// scaled instead, so 100 becomes 255 - 155 * 14 / 16 = 120. Both darken the pixel. In the link-map
// case an index moves within its own ramp: 16 is step 0, which becomes 15 - 15 * 13 / 16 = 3,
// giving index 19.
TEST(ZrWaterMarkFilter, MarkingRules) {
    MarkDir d;
    const std::string path = d.pbm("all.pbm", {"11111111"});
    const struct {
        const char* name;
        // For 4-bit samples each half of a byte is scaled by itself: 0xF8 holds 15 and 8, which
        // become 13 and 7, so 0xD7.
        int bits, spp, minIsBlack;
        ZrColorTablePtr table;  // colour-mapped when set
        int32_t hints;
        // The factor expected for the image, in sixteenths; a smaller one marks darker.
        int factor;
        Bytes in, out;
    } cases[] = {
        {"grey, black is zero", 8, 1, 1, ZrColorTablePtr(), 3, 14, {255, 100, 0, 16}, {223, 87, 0, 14}},
        {"grey, white is zero", 8, 1, 0, ZrColorTablePtr(), 3, 14, {0, 255, 100, 0}, {32, 255, 120, 32}},
        {"4-bit grey", 4, 1, 1, ZrColorTablePtr(), 3, 14, {0xF8, 0x10, 0, 0}, {0xD7, 0x00, 0, 0}},
        {"4-bit grey, white is zero",
         4,
         1,
         0,
         ZrColorTablePtr(),
         3,
         14,
         {0x0F, 0, 0, 0},
         {0x2F, 0x22, 0x22, 0x22}},
        // One whole pixel in 4 bytes: the byte after it stays 0.
        {"RGB scales each sample", 8, 3, 0, ZrColorTablePtr(), 3, 14, {160, 80, 16, 255}, {140, 70, 14, 0}},
        {"link-map ramps", 8, 1, 0, linkmapPalette(), 3 | 16, 13, {16, 0, 31, 15}, {19, 3, 31, 15}},
        {"indexed grey table", 8, 1, 1, greyTable(256), 3 | 4, 14, {255, 32, 0, 0}, {223, 28, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The width is the number of whole pixels in the input bytes: 4 bytes are 4 grey pixels, 8
        // pixels of 4 bits, or a single RGB pixel with one byte left over.
        ZrImageParams p = imageParams(int(c.in.size() * 8 / (c.bits * c.spp)), 1, c.bits, c.spp);
        p.MinIsBlack = c.minIsBlack;
        if (c.table) {
            p.ColorTable = c.table;
            p.ColorMapped = 1;
            p.Encoding = ZrImageParams::EncodingPalette;
        }
        ZrWaterMarkFilter* f = new ZrWaterMarkFilter(path.c_str());
        Chain chain(f);
        chain.run(p, {c.in}, c.hints);
        // Read after the run because the factor depends on the colour table, which reaches the
        // filter with the image and not with the marking file.
        EXPECT_EQ(f->getMarkFactor(), c.factor);
        EXPECT_EQ(chain.rows(), std::vector<Bytes>{c.out});
        // The consumer has to see the hints just as they were sent, also where they steer the
        // marking.
        EXPECT_EQ(chain.out().Hints, c.hints);
    }
}

// An index cannot be darkened in a general table, so the row is turned into RGB and the samples
// are scaled. The mark is two pixels wide with the left one set: pixels 0 and 2 become (140, 70,
// 14), pixel 1 keeps the table's (160, 80, 16).
TEST(ZrWaterMarkFilter, ColourMappedRowsBecomeRgb) {
    MarkDir d;
    const std::string path = d.pbm("left.pbm", {"10"});
    ZrImageParams p = imageParams(3, 1, 8, 1);
    p.ColorMapped = 1;
    p.Encoding = ZrImageParams::EncodingPalette;
    ZrColorTablePtr t(new ZrColorTable(2, 255));
    t->entries[1] = ZrColorEntry{160, 80, 16, 0};
    p.ColorTable = t;
    Chain chain(new ZrWaterMarkFilter(path.c_str()));
    chain.run(p, {{1, 1, 1, 0}});
    const ZrImageParams& out = chain.out();
    EXPECT_EQ(out.Encoding, ZrImageParams::EncodingRGB);
    EXPECT_EQ(out.ColorMapped, 0);
    EXPECT_EQ(out.BitsPerSample, 8);
    EXPECT_EQ(out.SamplesPerPixel, 3);
    // Three RGB pixels need 9 bytes, rounded up to a multiple of 4. The last three bytes of the
    // row are padding and come out as 0.
    EXPECT_EQ(out.BytesPerRow, 12);
    EXPECT_EQ(chain.rows(), (std::vector<Bytes>{{140, 70, 14, 160, 80, 16, 140, 70, 14, 0, 0, 0}}));
}

// The same filter gets two equal images in turn. The first is marked, 255 to 223; the second comes
// through unchanged, since the mark belongs to the first image alone.
TEST(ZrWaterMarkFilter, LaterImagesPassBy) {
    MarkDir d;
    const std::string path = d.pbm("one.pbm", {"1"});
    Chain chain(new ZrWaterMarkFilter(path.c_str()));
    chain.run(imageParams(2, 1, 8, 1), {{255, 255, 0, 0}});
    chain.run(imageParams(2, 1, 8, 1), {{255, 255, 0, 0}});
    EXPECT_EQ(chain.rows(), (std::vector<Bytes>{{223, 223, 0, 0}, {255, 255, 0, 0}}));
}

// The depths on either side of the accepted 4 and 8 have messages of their own, so both are tried.
TEST(ZrWaterMarkFilter, RefusedInput) {
    MarkDir d;
    const std::string path = d.pbm("m.pbm", {"1"});
    const struct {
        const char* name;
        int bits, spp;
        bool colorMappedWithoutTable;
        const char* message;
    } cases[] = {
        {"2-bit", 2, 1, false, "ZrWaterMarkFilter::setImageParameters(): No sample-depth less than 4"},
        {"16-bit", 16, 1, false, "ZrWaterMarkFilter::setImageParameters(): only sample depths of 4 and 8"},
        {"colour-mapped without a table", 8, 1, true,
         "ZrWaterMarkFilter::setImageParameters(): colour-mapped image without a colour table"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZrImageParams p = imageParams(2, 1, c.bits, c.spp);
        // ColorTable stays null, so the flag promises a table that is not there.
        if (c.colorMappedWithoutTable) p.ColorMapped = 1;
        Chain chain(new ZrWaterMarkFilter(path.c_str()));
        try {
            chain.source.start(p);
            ADD_FAILURE();
        } catch (const ZrParamErr& e) {
            EXPECT_STREQ(e.message.c_str(), c.message);
        }
        // The refusal comes before anything is passed on: the consumer behind the filter has not
        // even received the description.
        EXPECT_EQ(chain.rec.rec->sequence(), "");
    }
}

// The message of the error a filter with that marking file throws; empty
// when none is thrown.
std::string refusalOf(const std::string& path) {
    try {
        // The constructor reads the marking file, so building the filter is enough to get its
        // refusal; no image has to be sent.
        ZrWaterMarkFilter f(path.c_str());
    } catch (const ZrErr& e) {
        // The text is copied into the returned string, since the error object ends with this
        // handler.
        return e.message.c_str();
    }
    return std::string();
}

const char notOneBit[] = "ZrWaterMarkFilter::SetMarkingBitmap(): image does not have a bit-depth of 1";

TEST(ZrWaterMarkFilter, RefusedMarkingFiles) {
    MarkDir d;
    // A complete and valid 2 by 1 grey image, so its depth is what gets it refused and not its
    // format.
    const std::string grey = d.write("grey.pgm", std::string("P5\n2 1\n255\n") + char(1) + char(2));
    const std::string text = d.write("text.txt", "not an image\n");
    const std::string noRows = d.write("norows.pbm", "P4\n8 0\n");
    const std::string fifo = d.dir + "/fifo";
    // Opening a FIFO for reading normally waits until somebody opens it for writing, and nobody
    // does here. A filter that simply opened the path would hang the test instead of failing it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // mkfifo() bypasses write(), so the entry is made here; otherwise the directory could not be
    // removed.
    d.files.push_back(fifo);
    const struct {
        const char* name;
        std::string path;
    } cases[] = {
        {"8-bit image", grey}, {"unknown format", text},
        {"no rows", noRows},   {"missing file", d.dir + "/none.pbm"},
        {"directory", d.dir},  {"FIFO", fifo},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(ZrWaterMarkFilter{c.path.c_str()}, ZrErr);
    }
    EXPECT_EQ(refusalOf(grey), notOneBit);
    // The FIFO must be reported as a file that cannot be opened, with its path in the message, and
    // not as an image of unknown format.
    try {
        ZrWaterMarkFilter f(fifo.c_str());
        ADD_FAILURE();
    } catch (const ZrFileNoOpenErr& e) {
        EXPECT_EQ(std::string(e.message.c_str()),
                  "ZrWaterMarkFilter::SetMarkingBitmap(): unable to open image: " + fifo);
    }
}

// The marking image is judged by its header against the request's budget,
// of which the test leaves a little. A grey progressive JPEG is refused for
// its depth before its decoder starts (whose coefficients would not fit);
// a bitmap larger than what is left is refused, one that fits is counted
// until the image it marks completes.
TEST(ZrWaterMarkFilter, TheMarkIsJudgedByItsHeaderWithinTheBudget) {
    MarkDir d;
    TempDir tmp;
    // A progressive decoder keeps the coefficients of the whole picture in memory. At 512 by 512
    // that is far more than the 5,000 bytes left below, so the depth message can appear only if
    // the header is judged first.
    writePnm(tmp.file("grey.pgm"), {"P5", "512 512", "255"}, Bytes(512 * 512, 128));
    ASSERT_EQ(runTool("cjpeg -progressive -grayscale -outfile " + tmp.file("grey.jpg") + " " +
                      tmp.file("grey.pgm")),
              0);
    const std::string greyJpeg = tmp.file("grey.jpg");
    // 800 pixels of one bit: 100 bytes a row, 10,000 bytes in all.
    const std::string mark = d.pbm("mark.pbm", std::vector<std::string>(100, std::string(800, '1')));
    const int64_t markBytes = 10000;

    ZrBudgetShare most;
    // Half of what the mark needs stays free: 5,000 bytes for a bitmap of 10,000. held() already
    // counts shares taken elsewhere, so they are subtracted as well.
    most.resize(ZrDecodeLimits::requestMemoryBudget - ZrBudgetShare::held() - markBytes / 2,
                "the rest of the budget");
    const int64_t before = ZrBudgetShare::held();
    EXPECT_EQ(refusalOf(greyJpeg), notOneBit);
    EXPECT_THROW(ZrWaterMarkFilter{mark.c_str()}, ZrMemErr);
    // Both constructors threw, and neither may leave a part of the budget taken.
    EXPECT_EQ(ZrBudgetShare::held(), before);

    // Giving back 10,000 bytes leaves 15,000 free, enough for the mark.
    most.resize(most.size() - markBytes, "the rest of the budget");
    const int64_t roomy = ZrBudgetShare::held();
    Chain chain(new ZrWaterMarkFilter(mark.c_str()));
    // The bitmap is counted as soon as the filter is built, before any image arrives.
    EXPECT_EQ(ZrBudgetShare::held(), roomy + markBytes);
    chain.run(imageParams(8, 2, 8, 1), std::vector<Bytes>(2, Bytes(8, 255)));
    EXPECT_EQ(chain.rows(), std::vector<Bytes>(2, Bytes(8, 223)));
    // The chain and its filter still exist here, so the share was given back by the end of the
    // image and not by a destructor.
    EXPECT_EQ(ZrBudgetShare::held(), roomy);
}

TEST(ZrWaterMarkFilter, RequestPathsGoThroughTheVolumeResolver) {
    MarkDir d;
    d.pbm("mark.pbm", {"1"});
    // The resolver below holds a reference to this string, which therefore has to outlive it.
    const std::string prefix = d.dir + "/";
    // A stand-in for the daemon's volume check.
    const ZrPathResolver resolve = [&](const ZrString& request, ZrString& full) {
        const std::string r = request.c_str();
        // The empty check comes first because r[0] has no character to look at in an empty
        // request. A refusal returns false and leaves full as it was.
        if (r.empty() || r[0] == '/' || r.find("..") != std::string::npos) return false;
        full = (prefix + r).c_str();
        return true;
    };
    EXPECT_NO_THROW(ZrWaterMarkFilter("mark.pbm", resolve));
    for (const char* refused : {"../mark.pbm", "/etc/passwd", ""}) {
        SCOPED_TRACE(refused);
        // The error type tells a refused request from a file that could not be opened, which is
        // reported as ZrFileNoOpenErr.
        EXPECT_THROW(ZrWaterMarkFilter(refused, resolve), ZrParamIllegalErr);
    }
    // The name is one that was accepted above. Without a resolver it is refused too, so a request
    // path is never used unresolved.
    EXPECT_THROW(ZrWaterMarkFilter("mark.pbm", ZrPathResolver()), ZrParamIllegalErr);
}

// A "RAM" image whose samples run through the range, with both ends of it
// in every row.
ZrImagePtr patternImage(int width, int height, int bits, int spp, int32_t minIsBlack) {
    ZrImagePtr image(imageRegister.NewImage(width, height, bits * spp, 300.0, "RAM", spp));
    // MinIsBlack belongs to ZrImageRAM and not to the base class. The cast to a reference throws
    // if the register hands out another type.
    dynamic_cast<ZrImageRAM&>(*image).MinIsBlack = minIsBlack;
    const int max = (1 << bits) - 1;
    for (int y = 0; y < height; ++y) {
        unsigned char* row = image->Raster->Pixels + int64_t(y) * image->Raster->RowBytes;
        for (int i = 0; i < width * spp; ++i) {
            const int x = i / spp;
            // Pixels 0, 5, 10 and so on hold the maximum in all samples, the ones after them 0,
            // and the rest vary with column and row. The ends matter because MarkImageInward() can
            // move them.
            const int v = x % 5 == 0 ? max : x % 5 == 1 ? 0 : (i * 37 + y * 11) % (max + 1);
            if (bits == 8)
                row[i] = static_cast<unsigned char>(v);
            else
                row[i / 2] = static_cast<unsigned char>(row[i / 2] | (i % 2 ? v : v << 4));
        }
    }
    return image;
}

// The rows of an image, each with the samples at an end of the range moved
// inward when asked.
std::vector<Bytes> imageRows(const ZrImage& image, int bits, bool inward) {
    // The rows are copies and include the row padding, so moving samples here leaves the image
    // itself alone.
    std::vector<Bytes> rows;
    const int32_t rowBytes = image.Raster->RowBytes;
    const int samples = image.Width * image.SamplesPerPixel;
    for (int y = 0; y < image.Height; ++y) {
        const unsigned char* p = image.Raster->Pixels + int64_t(y) * rowBytes;
        Bytes row(p, p + rowBytes);
        for (int i = 0; inward && i < samples; ++i) {
            if (bits == 8) {
                // For 8 bits, 255 becomes 250 and 0 becomes 5; anything between stays.
                row[size_t(i)] = row[size_t(i)] == 255 ? 250 : row[size_t(i)] == 0 ? 5 : row[size_t(i)];
                continue;
            }
            const int shift = i % 2 ? 0 : 4;
            int v = (row[size_t(i / 2)] >> shift) & 15;
            v = v == 15 ? 14 : v == 0 ? 1 : v;
            // The half byte is cleared before the new value goes in, so its neighbour survives:
            // 0xF0 becomes 0xE0 for the left sample and then 0xE1 for the right one.
            row[size_t(i / 2)] =
                static_cast<unsigned char>((row[size_t(i / 2)] & ~(15 << shift)) | (v << shift));
        }
        rows.push_back(row);
    }
    return rows;
}

// The row filter serves as the reference: the same source rows are sent through it at the same
// factor, and the result of the whole-image call has to match sample by sample.
TEST(ZrWaterMarkFilter, WholeImagesMarkAsTheRowFilterDoes) {
    MarkDir d;
    const std::string path = d.pbm("tile.pbm", {"10000001", "01100000", "00000000"});
    const struct {
        const char* name;
        int width, height, bits, spp;
        int32_t minIsBlack;
    } cases[] = {
        {"8-bit grey, black is zero", 21, 7, 8, 1, 1},
        {"8-bit grey, white is zero", 21, 7, 8, 1, 0},
        {"4-bit grey, black is zero, odd width", 13, 5, 4, 1, 1},
        {"4-bit grey, white is zero", 13, 5, 4, 1, 0},
        {"8-bit RGB", 9, 4, 8, 3, 0},
    };
    const struct {
        const char* name;
        // The factor the operation is expected to use, in sixteenths. An unmoved 255 becomes 239
        // at 15 and 223 at 14; moved inward to 250 first, it becomes 218.
        int factor;
        bool inward;
        // A plain function pointer is enough, since the lambdas capture nothing.
        ZrImagePtr (*mark)(const ZrWaterMarkFilter&, const ZrImage&);
    } operations[] = {
        {"MarkImage", 15, false, [](const ZrWaterMarkFilter& f, const ZrImage& i) { return f.MarkImage(i); }},
        {"MarkImageInward, moving", 14, true,
         [](const ZrWaterMarkFilter& f, const ZrImage& i) { return f.MarkImageInward(i, true); }},
        {"MarkImageInward, not moving", 14, false,
         [](const ZrWaterMarkFilter& f, const ZrImage& i) { return f.MarkImageInward(i, false); }},
    };
    for (const auto& c : cases)
        for (const auto& op : operations) {
            SCOPED_TRACE(std::string(c.name) + ", " + op.name);
            const ZrImagePtr source = patternImage(c.width, c.height, c.bits, c.spp, c.minIsBlack);
            const ZrWaterMarkFilter whole(path.c_str());
            const ZrImagePtr marked = op.mark(whole, *source);
            ASSERT_TRUE(marked);
            EXPECT_EQ(marked->Width, c.width);
            EXPECT_EQ(marked->Height, c.height);
            EXPECT_EQ(marked->BitsPerPixel, uint32_t(c.bits * c.spp));
            EXPECT_EQ(marked->SamplesPerPixel, c.spp);
            EXPECT_EQ(dynamic_cast<ZrImageRAM&>(*marked).MinIsBlack, c.minIsBlack);

            // The row filter on the same rows: its default factor is 14; an
            // indexed image whose table is dark throughout gives it 15.
            ZrImageParams p = imageParams(c.width, c.height, c.bits, c.spp);
            p.MinIsBlack = c.minIsBlack;
            int32_t hints = 3;
            if (op.factor == 15) {
                ZrColorTablePtr dark(new ZrColorTable(c.bits == 4 ? 16 : 256, 255));
                p.ColorTable = dark;
                p.ColorMapped = 1;
                p.Encoding = ZrImageParams::EncodingPalette;
                hints |= ZrImageParams::HintIndexed;
            }
            ZrWaterMarkFilter* rowFilter = new ZrWaterMarkFilter(path.c_str());
            Chain chain(rowFilter);
            // The row filter does not move samples inward, so for the moving operation its input
            // is moved beforehand.
            chain.run(p, imageRows(*source, c.bits, op.inward), hints);
            // Confirms that the reference really ran at the factor under test; otherwise a
            // mismatch below would say nothing about the whole-image code.
            EXPECT_EQ(rowFilter->getMarkFactor(), op.factor);
            const std::vector<Bytes> rows = chain.rows();
            ASSERT_EQ(rows.size(), size_t(c.height));

            int differing = 0, marks = 0;
            for (int y = 0; y < c.height; ++y) {
                const unsigned char* got = marked->Raster->Pixels + int64_t(y) * marked->Raster->RowBytes;
                const unsigned char* original =
                    source->Raster->Pixels + int64_t(y) * source->Raster->RowBytes;
                for (int i = 0; i < c.width * c.spp; ++i) {
                    const unsigned v = zrrows::sampleAt(got, i, c.bits);
                    EXPECT_EQ(v, zrrows::sampleAt(rows[size_t(y)].data(), i, c.bits)) << i << "," << y;
                    // Counts the samples that differ from the source, so that two paths which both
                    // mark nothing cannot pass as equal.
                    differing += v != zrrows::sampleAt(original, i, c.bits);
                }
                // The row padding of the new image stays zero.
                const int32_t used = int32_t(zrrows::bytesFor(int64_t(c.width) * c.spp, c.bits));
                for (int32_t b = used; b < marked->Raster->RowBytes; ++b) marks += got[b];
                // With an odd number of 4-bit samples the last byte is half used: 13 samples take
                // 7 bytes, and the low half of the seventh is padding too.
                if (c.bits == 4 && (c.width * c.spp) % 2) marks += got[used - 1] & 0x0F;
            }
            EXPECT_GT(differing, 0);
            EXPECT_EQ(marks, 0);
        }
}

TEST(ZrWaterMarkFilter, WholeImagesRefused) {
    MarkDir d;
    const std::string path = d.pbm("m.pbm", {"1"});
    ZrImagePtr bilevel(imageRegister.NewImage(8, 2, 1, 300.0, "RAM", 1));
    ZrImagePtr mapped = patternImage(4, 2, 8, 1, 1);
    // The depth of 8 is acceptable, so the table alone is the reason for this refusal.
    mapped->ColorTable = greyTable(256);
    ZrImagePtr sixteen(imageRegister.NewImage(4, 2, 16, 300.0, "RAM", 1));
    const struct {
        const char* name;
        const ZrImage* image;
        const char* message;
    } cases[] = {
        {"1-bit", bilevel.get(), "ZrWaterMarkFilter::MarkImage(): only sample depths of 4 and 8"},
        {"16-bit", sixteen.get(), "ZrWaterMarkFilter::MarkImage(): only sample depths of 4 and 8"},
        {"colour-mapped", mapped.get(), "ZrWaterMarkFilter::MarkImage(): colour-mapped image"},
    };
    const ZrWaterMarkFilter f(path.c_str());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            f.MarkImage(*c.image);
            ADD_FAILURE();
        } catch (const ZrParamErr& e) {
            EXPECT_STREQ(e.message.c_str(), c.message);
        }
    }
    // Once its image is complete the filter holds no marking image.
    ZrWaterMarkFilter* done = new ZrWaterMarkFilter(path.c_str());
    Chain chain(done);
    chain.run(imageParams(2, 1, 8, 1), {{255, 255, 0, 0}});
    EXPECT_THROW(done->MarkImageInward(*patternImage(4, 2, 8, 1, 1), true), ZrParamErr);
}

}  // namespace
