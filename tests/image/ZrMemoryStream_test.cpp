/*
 * Exercises an in-memory byte stream first on its own and then as the storage behind libtiff. The
 * direct cases open, write, seek and read, and compare return values, position, size and raw
 * bytes; the later ones move the content through disk files and a TIFF handle. A stream starts
 * closed and must be opened before use, and its content outlives close, so several tests fill it,
 * close it and reopen it in another mode. Each test builds its own stream, so none depends on
 * another having run.
 */
#include "image/ZrMemoryStream.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The process id in the name keeps test runs that overlap on one machine from sharing files.
std::string tempPath(const char* tag) {
    char buf[256];
    std::snprintf(buf, sizeof buf, "/tmp/memstream_%d_%s", int(getpid()), tag);
    return buf;
}

TEST(MemoryStream, SeekBeyondEndLeavesZeroGap) {
    MemoryStream s;
    s.open(MemoryStream::READWRITE);
    EXPECT_EQ(s.write("abc", 3), 3u);
    // Seeking past the end succeeds without growing the stream; the following write does that,
    // ending at 10 + 2 = 12 and zeroing bytes 3 to 9.
    EXPECT_EQ(s.seek(10, SEEK_SET), 10);
    EXPECT_EQ(s.write("de", 2), 2u);
    ASSERT_EQ(s.getSize(), 12u);
    const unsigned char* d = s.getData();
    for (int i = 3; i < 10; ++i) EXPECT_EQ(d[i], 0) << i;
    EXPECT_EQ(std::memcmp(d + 10, "de", 2), 0);
}

TEST(MemoryStream, AppendAlwaysWritesAtEnd) {
    MemoryStream s;
    s.open(MemoryStream::READWRITE);
    s.write("12345", 5);
    // The close is needed because opening a stream that is already open changes neither its mode
    // nor its position.
    s.close();
    s.open(MemoryStream::APPEND);
    // The seek reports position 1, yet both writes land at the end: "x" at offset 5 and "y" at
    // offset 6, giving 7 bytes.
    EXPECT_EQ(s.seek(1, SEEK_SET), 1);
    s.write("x", 1);
    s.seek(0, SEEK_SET);
    s.write("y", 1);
    ASSERT_EQ(s.getSize(), 7u);
    EXPECT_EQ(std::memcmp(s.getData(), "12345xy", 7), 0);
}

TEST(MemoryStream, ModesRefuseWhatTheyDoNotAllow) {
    struct Case {
        int mode;
        bool canRead;
        bool canWrite;
    };
    const Case cases[] = {
        {MemoryStream::READ, true, false},     {MemoryStream::WRITE, false, true},
        {MemoryStream::READWRITE, true, true}, {MemoryStream::APPEND, false, true},
        {MemoryStream::CLOSED, false, false},
    };
    for (const Case& c : cases) {
        MemoryStream s;
        s.open(MemoryStream::READWRITE);
        s.write("data", 4);
        s.close();
        s.open(c.mode);
        char buf[4];
        // Four bytes were written before the close, so a non-zero read also proves that reopening
        // moved the position back from the end.
        EXPECT_EQ(s.read(buf, 4) != 0, c.canRead) << c.mode;
        EXPECT_EQ(s.write("z", 1) != 0, c.canWrite) << c.mode;
    }
}

TEST(MemoryStream, SeekResults) {
    MemoryStream s;
    EXPECT_EQ(s.seek(0, SEEK_SET), -1);  // closed
    s.open(MemoryStream::READWRITE);
    s.write("0123456789", 10);
    // All rows run on one stream, so posAfter carries into the next row: 4, then 4 + 2 = 6, then
    // 10 - 3 = 7. A refused seek must leave the position as it was.
    struct Case {
        int64_t offset;
        int whence;
        int64_t want;
        uint32_t posAfter;
    };
    const Case cases[] = {
        {4, SEEK_SET, 4, 4},
        {-1, SEEK_SET, -1, 4},
        {2, SEEK_CUR, 6, 6},
        {-7, SEEK_CUR, -1, 6},
        {0, SEEK_END, 10, 10},
        {-3, SEEK_END, 7, 7},
        {0, 7, -1, 7},
        {int64_t(UINT32_MAX) + 1, SEEK_SET, -1, 7},
        {INT64_MAX, SEEK_END, -1, 7},
        {INT64_MIN, SEEK_CUR, -1, 7},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(s.seek(c.offset, c.whence), c.want) << c.offset << " " << c.whence;
        EXPECT_EQ(s.getPosition(), c.posAfter) << c.offset << " " << c.whence;
    }
}

TEST(MemoryStream, WritePastFourGigabytesIsRefused) {
    MemoryStream s;
    s.open(MemoryStream::READWRITE);
    // The position is valid, but four more bytes would end at 4294967298, which wraps to 2 in 32
    // bits. The write is refused whole, not cut short.
    ASSERT_EQ(s.seek(UINT32_MAX - 1, SEEK_SET), int64_t(UINT32_MAX) - 1);
    EXPECT_EQ(s.write("abcd", 4), 0u);
    EXPECT_EQ(s.getSize(), 0u);
}

TEST(MemoryStream, OpenWhileOpenKeepsPosition) {
    MemoryStream s;
    s.open(MemoryStream::READWRITE);
    s.write("abcdef", 6);
    s.open(MemoryStream::READ);
    EXPECT_EQ(s.getPosition(), 6u);
    EXPECT_EQ(s.getState(), MemoryStream::READWRITE);
}

TEST(MemoryStream, ReadStopsAtEnd) {
    MemoryStream s;
    s.open(MemoryStream::READWRITE);
    s.write("abc", 3);
    s.seek(1, SEEK_SET);
    char buf[8] = {};
    EXPECT_EQ(s.read(buf, 8), 2u);
    EXPECT_EQ(std::string(buf), "bc");
    EXPECT_EQ(s.read(buf, 8), 0u);
    // With 3 bytes stored and the position at 20, an unsigned "size minus position" would wrap to
    // a huge count, so this case needs its own check.
    s.seek(20, SEEK_SET);
    EXPECT_EQ(s.read(buf, 8), 0u);
}

TEST(MemoryStream, FileLoadAndSave) {
    const std::string empty = tempPath("empty");
    const std::string full = tempPath("full");
    std::FILE* f = std::fopen(empty.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fclose(f);

    MemoryStream s;
    EXPECT_EQ(s.loadFile(empty.c_str()), 0u);
    EXPECT_EQ(s.getSize(), 0u);
    EXPECT_EQ(s.saveFile(full.c_str()), 0u);  // empty stream writes nothing

    s.open(MemoryStream::READWRITE);
    s.write("hello", 5);
    EXPECT_EQ(s.saveFile(full.c_str()), 0u);  // only while closed
    s.close();
    EXPECT_EQ(s.saveFile(full.c_str()), 5u);

    MemoryStream back(full.c_str());
    EXPECT_EQ(back.getSize(), 5u);
    EXPECT_EQ(std::memcmp(back.getData(), "hello", 5), 0);
    EXPECT_EQ(back.loadFile("/nonexistent/dir/file"), 0u);

    std::remove(empty.c_str());
    std::remove(full.c_str());
}

// libtiff writes a complete file through the client procedures (seeking
// back to patch offsets) and reads it back after close.
TEST(MemoryStream, TiffRoundTripThroughClientProcedures) {
    const uint32_t w = 37, h = 11;
    MemoryStream s;
    s.open(MemoryStream::READWRITE);
    TIFF* tif = TIFFOpenMemory(&s, "", "w");
    ASSERT_TRUE(tif);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(8));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(1));
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_MINISBLACK));
    TIFFSetField(tif, TIFFTAG_COMPRESSION, uint16_t(COMPRESSION_LZW));
    // Eleven rows at four per strip give strips of 4, 4 and 3 rows, so a short last strip is
    // covered too.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(4));
    std::vector<unsigned char> row(w);
    for (uint32_t y = 0; y < h; ++y) {
        // Values wrap modulo 256: the last pixel is 36 * 7 + 10 = 262, stored as 6. The read loop
        // applies the same cast.
        for (uint32_t x = 0; x < w; ++x) row[x] = uint8_t(x * 7 + y);
        ASSERT_EQ(TIFFWriteScanline(tif, row.data(), y, 0), 1);
    }
    // Closing the handle also closes the stream, so it has to be opened again before reading.
    TIFFClose(tif);
    EXPECT_EQ(s.getState(), MemoryStream::CLOSED);

    s.open(MemoryStream::READ);
    tif = TIFFOpenMemory(&s, "", "r");
    ASSERT_TRUE(tif);
    uint32_t rw = 0, rh = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &rw);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &rh);
    EXPECT_EQ(rw, w);
    EXPECT_EQ(rh, h);
    for (uint32_t y = 0; y < h; ++y) {
        ASSERT_EQ(TIFFReadScanline(tif, row.data(), y, 0), 1);
        for (uint32_t x = 0; x < w; ++x) ASSERT_EQ(row[x], uint8_t(x * 7 + y));
    }
    TIFFClose(tif);
}

TEST(MemoryStream, OpenMemoryFileRefusesBadModeAndMissingFile) {
    MemoryStream s;
    EXPECT_EQ(TIFFOpenMemoryFile(&s, "/tmp", "q"), nullptr);
    EXPECT_EQ(TIFFOpenMemoryFile(&s, "/nonexistent/x.tif", "r"), nullptr);
}

}  // namespace
