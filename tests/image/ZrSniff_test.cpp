// Format sniffing: one table of first bytes and the names they give.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "image/ZrSniff.h"

namespace {

// A row with NUL bytes must give string an explicit length, because conversion from a plain
// literal stops at the first NUL. The GIF87a row relies on none of its zeros: it ends up as 7
// bytes, the six letters and \x10.
struct Case {
    const char* name;
    std::string bytes;
    const char* format;
};

// Makes the sample longer than the 20 bytes that are read: "GIF89a" becomes 36 bytes, so the
// position check expects 20.
std::string withPadding(std::string s) {
    return s + std::string(30, '\0');
}

}  // namespace

TEST(ZrSniff, NamesFormatsByTheirFirstBytes) {
    using std::string;
    // The Exif literal is split in two because E is a hex digit and would otherwise be taken into
    // the \x10 escape before it.
    const Case cases[] = {
        {"TIFF little-endian", string("II*\0\x08\0\0\0", 8), "TIFF"},
        {"TIFF big-endian", string("MM\0*\0\0\0\x08", 8), "TIFF"},
        {"TIFF swapped BE", string("*\0MM", 4), "TIFF"},
        {"TIFF swapped LE", string("\0*II\0\0", 6), "TIFF"},
        {"JFIF", string("\xFF\xD8\xFF\xE0\0\x10JFIF", 10), "JPEG"},
        {"JFIF swapped", string("\xE0\xFF\xD8\xFF", 4), "JPEG"},
        {"JPEG comment first", string("\xFF\xD8\xFF\xFE\0\x05", 6), "JPEG"},
        {"JPEG comment swapped", string("\xFE\xFF\xD8\xFF", 4), "JPEG"},
        {"Exif JPEG",
         string("\xFF\xD8\xFF\xE1\0\x10"
                "Exif",
                10),
         "unknown"},
        {"GIF87a", "GIF87a\x10\0\x10\0", "GIF"},
        {"GIF89a", withPadding("GIF89a"), "GIF"},
        {"GIF after white space", " \n\t\r\v\fGIF89a", "GIF"},
        {"GIF8 only", "GIF8", "unknown"},
        {"P1", "P1\n3 3\n", "PNM"},
        {"P2", "P2 3 3 255", "PNM"},
        {"P3", "P3\n", "PNM"},
        {"P4", "P4\n8 1\n\xFF", "PNM"},
        {"P5", "P5\n4 4\n255\n", "PNM"},
        {"P6", "P6 1 1 255 abc", "PNM"},
        {"P5 in three bytes", "P5\n", "PNM"},
        {"P7", "P7\nWIDTH 4\n", "unknown"},
        {"p5 lower case", "p5\n", "unknown"},
        {"ASCII DXF", "0 SECTION\n2 HEADER", "ASCII DXF"},
        {"ASCII DXF after blank", " 0 SECTION\n", "unknown"},
        {"Binary DXF", string("AutoCAD Binary DXF\r\n\x1a\0", 22), "BINARY DXF"},
        {"DXB", string("AutoCAD DXB 1.0\r\n\x1a\0", 19), "DXB"},
        {"NIST 288", "288 xyz", "NIST"},
        {"NIST 0288", "0288\n", "NIST"},
        {"NIST +288", "+288 ", "NIST"},
        {"NIST after new line", "\n288", "NIST"},
        {"NIST 288 glued", "288abc", "NIST"},
        {"2880", "2880 ", "unknown"},
        {"-288", "-288", "unknown"},
        {"empty", "", "unknown"},
        {"two bytes", "P1", "PNM"},
        {"text", "hello world", "unknown"},
        {"no white space in 20 bytes", "GIF89aGIF89aGIF89aGIF89a", "GIF"},
        {"NUL ends the text", string("\0GIF89a", 7), "unknown"},
        {"word of 19 bytes", string(19, '1') + "288", "unknown"},
    };
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char dir[] = "/tmp/zrsniff_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/sample";
    for (const Case& c : cases) {
        // Opening with "wb" truncates the shared sample file, so a short row keeps no tail of a
        // longer one before it.
        FILE* w = fopen(path.c_str(), "wb");
        ASSERT_NE(w, nullptr);
        fwrite(c.bytes.data(), 1, c.bytes.size(), w);
        fclose(w);
        FILE* f = fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        // The holder stays in scope until the end of the pass, since ftell still uses f after the
        // sniffing.
        ZrFilePtr holder(f, ZrString(path.c_str()));
        EXPECT_STREQ(sniffFileFormat(holder).c_str(), c.format) << c.name;
        // The read position moves on by what was read, without seeking back.
        const long expected = c.bytes.size() < 20 ? static_cast<long>(c.bytes.size()) : 20L;
        // For "P1" the position is 2; for the GIF row of 24 bytes it is 20.
        EXPECT_EQ(ftell(f), expected) << c.name;
    }
    // The file goes first, as rmdir removes only an empty directory.
    unlink(path.c_str());
    rmdir(dir);

    // An empty pointer gives the fallback name instead of failing.
    EXPECT_STREQ(sniffFileFormat(ZrFilePtr()).c_str(), "unknown");
}
