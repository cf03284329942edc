// G4 data: round trips through saveAsG4 and the G4 image reader, the coded
// bytes checked by libtiff's own fax2tiff, truncated data, the whole-file
// reader, and the rectangle handling of the writer.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "image/ZrG4.h"
#include "image/ZrImageRAM.h"
#include "tests/support/FormatFixtures.h"
#include "tests/support/RasterFixtures.h"
#include "zr_base/ZrErr.h"

typedef std::vector<unsigned char> Bytes;

namespace {

// Tells only whether stat finds something at the path. The tests use it to see whether the writer
// made a file, because they get no result back from WriteG4.
bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Pixels of a P4 PBM (1 = black) written by tifftopnm.
bool readPbm(const std::string& path, int& width, int& height, Bytes& rows) {
    Bytes all = readBytes(path);
    std::string text(all.begin(), all.end());
    size_t pos = 0;
    // Skips blanks and "#" comment lines, then takes a run of non-blank characters. It leaves pos
    // on the blank that ended the token, which the step after the height relies on.
    auto token = [&]() {
        while (pos < text.size() && (isspace((unsigned char)text[pos]) || text[pos] == '#')) {
            if (text[pos] == '#')
                while (pos < text.size() && text[pos] != '\n') ++pos;
            else
                ++pos;
        }
        size_t start = pos;
        while (pos < text.size() && !isspace((unsigned char)text[pos])) ++pos;
        return text.substr(start, pos - start);
    };
    if (token() != "P4") return false;
    width = std::stoi(token());
    height = std::stoi(token());
    // Exactly one blank stands between the height and the pixels. Skipping more would eat pixel
    // bytes that happen to equal a blank, such as 0x20 or 0x0A.
    ++pos;
    rows.assign(all.begin() + long(pos), all.end());
    // PBM rows are padded to whole bytes: 203 pixels take 26 bytes, so 61 rows must leave exactly
    // 1586 bytes after the header.
    return rows.size() == size_t((width + 7) / 8) * size_t(height);
}

// Pages to code: blank, dithered (codes worse than its rows), and text-like
// bars.
enum Pattern { Blank, Dither, Bars };

void paint(ZrImage& image, Pattern pattern) {
    for (int y = 0; y < image.Height; ++y)
        for (int x = 0; x < image.Width; ++x) {
            // Bars are 5 columns wide with 10 white columns between them, drawn in rows 0 to 6, 14
            // to 20 and so on. Dither makes pixel (0, 0) white, so the one-pixel page is a white
            // one.
            uint32_t v = 0;
            if (pattern == Dither)
                v = (x + y) & 1;
            else if (pattern == Bars)
                v = ((x / 5) % 3 == 0) && ((y / 7) % 2 == 0);
            setPixel(image, x, y, v);
        }
}

}  // namespace

TEST(ZrG4, PagesRoundTripAndDecodeWithFax2tiff) {
    struct Case {
        const char* name;
        int width, height;
        Pattern pattern;
    };
    const Case cases[] = {
        {"blank page", 1728, 2200, Blank},
        {"dithered page", 1728, 300, Dither},
        {"bars", 203, 61, Bars},
        {"one pixel", 1, 1, Dither},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZrNewPtr<ZrImage> page = makeRamImage(c.width, c.height, 1, 1);
        paint(*page, c.pattern);
        const std::string g4 = dir.file("page.g4");
        static_cast<ZrImageRAM*>(page.get())->WriteG4(g4.c_str(), 0, 0, c.width, c.height);
        ASSERT_TRUE(exists(g4));

        ZrImageRAM reader;
        // The size is passed in because a bare G4 stream has no header to hold it. The smart
        // pointer takes the image that NewImage hands back.
        ZrNewPtr<ZrImage> back(reader.NewImage(ZrString(g4.c_str()), c.width, c.height));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->XResolution, 400.0);
        EXPECT_EQ(back->BitsPerPixel, 1u);
        for (int y = 0; y < c.height; ++y) ASSERT_EQ(rasterRow(*back, y), rasterRow(*page, y)) << "row " << y;

        // libtiff's own tools read the bytes as a Group 4 strip.
        const std::string tif = dir.file("page.tif"), pbm = dir.file("page.pbm");
        // The raw stream has no width, so -X supplies it. No height is given here, which is why
        // the row count is checked as a range further down.
        ASSERT_EQ(runTool("fax2tiff -4 -M -8 -X " + std::to_string(c.width) + " -o " + tif + " " + g4 +
                          " 2>/dev/null"),
                  0);
        // The option keeps tifftopnm to the bit order that the TIFF declares; with the bits of
        // each byte reversed, the rows would not match the page.
        ASSERT_EQ(runTool("tifftopnm -respectfillorder " + tif + " > " + pbm + " 2>/dev/null"), 0);
        int w = 0, h = 0;
        Bytes rows;
        ASSERT_TRUE(readPbm(pbm, w, h, rows));
        ASSERT_EQ(w, c.width);
        // fax2tiff knows no height: it may decode the end-of-block code as
        // one more white row.
        ASSERT_GE(h, c.height);
        ASSERT_LE(h, c.height + 1);
        const size_t stride = size_t((w + 7) / 8);
        // Runs at most once, for the extra row allowed above, and requires it to be white.
        for (int y = c.height; y < h; ++y)
            EXPECT_EQ(Bytes(rows.begin() + long(y * stride), rows.begin() + long((y + 1) * stride)),
                      Bytes(stride, 0));
        for (int y = 0; y < c.height; ++y) {
            Bytes expected = rasterRow(*page, y);
            // Cuts the page row to the PBM stride so that two rows of equal length are compared.
            // At width 203 that is 26 bytes, and the 5 unused low bits of the last byte still take
            // part, so they must be zero on both sides.
            expected.resize(stride);
            ASSERT_EQ(Bytes(rows.begin() + long(y * stride), rows.begin() + long((y + 1) * stride)), expected)
                << "row " << y;
        }
    }
}

TEST(ZrG4, TruncatedDataGiveZeroRows) {
    const int width = 64, height = 40;
    Bytes rows(size_t(width / 8 * height), 0);
    // A fixed pattern with no zero byte in its last row (35, 72, 109 and so on), so the zeros
    // expected there after the cut cannot come from the source data.
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = uint8_t(i * 37 + 11);
    int codedSize = 0;
    unsigned char* coded = encodeG4(width, height, rows.data(), int(rows.size()), &codedSize);
    ASSERT_NE(coded, nullptr);
    // Guarantees that the halved run below still gets at least 4 coded bytes.
    ASSERT_GT(codedSize, 8);

    int decodedSize = 0;
    unsigned char* whole = decodeG4(width, height, coded, codedSize, &decodedSize);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(decodedSize, int(rows.size()));
    // The buffers from encodeG4 and decodeG4 belong to the caller, who frees them with delete[].
    EXPECT_EQ(Bytes(whole, whole + decodedSize), rows);
    delete[] whole;

    // Half the data: the rows the data do not reach come back white.
    unsigned char* part = decodeG4(width, height, coded, codedSize / 2, &decodedSize);
    ASSERT_NE(part, nullptr);
    {
        // The reported size is that of the full raster even when the data stop early, so the
        // caller can index every row.
        ASSERT_EQ(decodedSize, int(rows.size()));
        // Decoding runs from the top down: the first row is intact, while the last one lies beyond
        // the data that were given.
        EXPECT_EQ(Bytes(part, part + 8), Bytes(rows.begin(), rows.begin() + 8));
        EXPECT_EQ(Bytes(part + decodedSize - 8, part + decodedSize), Bytes(8, 0));
        delete[] part;
    }
    delete[] coded;
}

TEST(ZrG4, CodecRefusesUnusableArguments) {
    Bytes rows(16, 0);
    struct Case {
        uint32_t width, height;
        int byteCount;
    };
    // Besides zero sizes and counts below 1, neither 17 nor 3 bytes split evenly into 2 rows, and
    // 16 pixels by 2 rows would need 4 bytes. The 200000 square page would take 5,000,000,000
    // bytes, more than an int can count.
    const Case cases[] = {{0, 2, 16}, {8, 0, 16}, {8, 2, 0},           {8, 2, -1},
                          {8, 2, 17}, {16, 2, 3}, {200000, 200000, 16}};
    for (const Case& c : cases) {
        // Starting from 99 shows that a refusal itself sets the size to 0.
        int size = 99;
        EXPECT_EQ(encodeG4(c.width, c.height, rows.data(), c.byteCount, &size), nullptr);
        EXPECT_EQ(size, 0);
        size = 99;
        // For decodeG4 the byte count is the length of the coded data, which need not match the
        // raster. So just the cases with an unusable width or height are tried here, and none of
        // them claims more than the 16 bytes in rows.
        if (c.byteCount > 0 && (c.width == 0 || c.height == 0 || c.width == 200000)) {
            EXPECT_EQ(decodeG4(c.width, c.height, rows.data(), c.byteCount, &size), nullptr);
            EXPECT_EQ(size, 0);
        }
    }
    int size = 5;
    EXPECT_EQ(decodeG4(8, 2, nullptr, 4, &size), nullptr);
    EXPECT_EQ(decodeG4(8, 2, rows.data(), 0, &size), nullptr);
}

TEST(ZrG4, ReadWholeFile) {
    TempDir dir;
    writeBytes(dir.file("empty"), {});
    writeBytes(dir.file("three"), {1, 2, 3});
    // Starting from -5 shows that a failed read leaves the size alone, unlike the codec calls
    // above, which set it to 0. An empty file counts as a failure in the same way as a missing
    // one.
    int size = -5;
    EXPECT_EQ(readWholeFile(dir.file("empty").c_str(), &size), nullptr);
    EXPECT_EQ(readWholeFile(dir.file("missing").c_str(), &size), nullptr);
    EXPECT_EQ(size, -5);
    unsigned char* data = readWholeFile(dir.file("three").c_str(), &size);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(size, 3);
    EXPECT_EQ(data[2], 3);
    delete[] data;
}

TEST(ZrG4, SaveRectangles) {
    // 40 x 6 page with a pattern that differs in every column.
    ZrNewPtr<ZrImage> page = makeRamImage(40, 6, 1, 1);
    // Row 0 starts 1, 0, 0, 1, 0 and row 1 starts 0, 1, 0, 0, 1, so a rectangle copied one column
    // or one row off does not match.
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 40; ++x) setPixel(*page, x, y, ((x * 7 + y * 3) % 5) < 2);
    struct Case {
        const char* name;
        int x, y, width, height;
        bool written;
        int left, top, w, h;  // the part of the page expected back
    };
    // The writer clips the rectangle to the page. From x = -5, 12 columns leave columns 0 to 6,
    // and from y = -2, 4 rows leave rows 0 and 1, which gives 7 x 2. From (30, 4) a 100 x 100
    // request leaves 10 x 2.
    const Case cases[] = {
        {"aligned", 8, 1, 16, 3, true, 8, 1, 16, 3},
        {"unaligned", 3, 0, 21, 6, true, 3, 0, 21, 6},
        {"unaligned at the edge", 37, 2, 3, 2, true, 37, 2, 3, 2},
        {"past the right and bottom", 30, 4, 100, 100, true, 30, 4, 10, 2},
        {"negative corner", -5, -2, 12, 4, true, 0, 0, 7, 2},
        {"outside", 50, 0, 4, 4, false, 0, 0, 0, 0},
        {"empty", 4, 4, 0, 3, false, 0, 0, 0, 0},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string(c.name) + ".g4");
        static_cast<ZrImageRAM*>(page.get())->WriteG4(path.c_str(), c.x, c.y, c.width, c.height);
        // A rectangle with nothing on the page must not leave even an empty file behind.
        ASSERT_EQ(exists(path), c.written);
        if (!c.written) continue;
        ZrImageRAM reader;
        // Read with the clipped size, because that is what the file holds.
        ZrNewPtr<ZrImage> back(reader.NewImage(ZrString(path.c_str()), c.w, c.h));
        ASSERT_TRUE(back);
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x)
                ASSERT_EQ(pixelAt(*back, x, y), pixelAt(*page, c.left + x, c.top + y)) << x << "," << y;
    }
}

TEST(ZrG4, WriterSkipsImagesThatAreNotBilevel) {
    TempDir dir;
    ZrNewPtr<ZrImage> grey = makeRamImage(8, 8, 8, 1);
    const std::string path = dir.file("grey.g4");
    static_cast<ZrImageRAM*>(grey.get())->WriteG4(path.c_str(), ZrParameterList());
    EXPECT_FALSE(exists(path));
    // No keys: the whole page.
    ZrNewPtr<ZrImage> page = makeRamImage(16, 4, 1, 1);
    paint(*page, Bars);
    // Writes to the path that the grey page left unused, so the file read back can only come from
    // this call.
    saveAsG4(path.c_str(), ZrParameterList(), page.get());
    ZrImageRAM reader;
    ZrNewPtr<ZrImage> back(reader.NewImage(ZrString(path.c_str()), 16, 4));
    ASSERT_TRUE(back);
    EXPECT_EQ(rasterRow(*back, 0), rasterRow(*page, 0));
}

TEST(ZrG4, ReaderFailures) {
    TempDir dir;
    ZrImageRAM reader;
    const std::string missing = dir.file("missing.g4");
    try {
        // The delete frees the image should the call return one instead of throwing.
        delete reader.NewImage(ZrString(missing.c_str()), 8, 8);
        ADD_FAILURE() << "no throw";
    } catch (const ZrFileNoReadErr& e) {
        EXPECT_EQ(std::string(e.message.c_str()), "ZrImageRAM::NewImage: can't read G4 " + missing);
        EXPECT_EQ(e.code, -1);
    }
    // Through the by-path form with the size.
    EXPECT_THROW(delete reader.NewImage(ZrString(missing.c_str()), "G4", 8, 8), ZrFileNoReadErr);
    // Data that do not decode at a size of no pixels give null.
    writeBytes(dir.file("junk.g4"), {0x00, 0x01, 0x02});
    // An unreadable file throws, but a file that can be read and not decoded gives a null pointer,
    // so callers have two outcomes to handle.
    EXPECT_EQ(reader.NewImage(ZrString(dir.file("junk.g4").c_str()), 0, 0), nullptr);
}
