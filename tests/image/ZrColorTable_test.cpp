// Colour tables: ramps, entry copies and the "CTbl" file, byte for byte,
// with the error class and message of every failure.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "image/ZrColorTable.h"
#include "tests/support/FormatFixtures.h"
#include "zr_base/ZrErr.h"

namespace {

// Checks colour tables in memory and as files against literal expected values. The helpers compose
// a file as a byte vector, a nine-byte header joined by operator+ to eight bytes an entry, which a
// test either compares with the output of WriteTable or puts on disk for ReadTable. Tests that
// touch the disk each have a TempDir of their own, so files pass only between steps of one test,
// and there the order of steps matters. The failure tests catch the exception to compare its whole
// message, then look at what the table or the disk was left with.
typedef std::vector<unsigned char> Bytes;

// Writes the bytes to the named file of dir; the file's path.
std::string writeIn(const TempDir& dir, const std::string& name, const Bytes& bytes) {
    const std::string path = dir.file(name);
    writeBytes(path, bytes);
    return path;
}

// The flag sits at offset 4, the maximum at 5 and the count at 7, both low byte first: a count of
// 40000 (0x9C40) becomes 0x40, 0x9C. Entry i therefore starts at byte 9 + 8 * i.
Bytes header(unsigned char flag, uint16_t maxValue, uint16_t count) {
    return {'C',
            'T',
            'b',
            'l',
            flag,
            static_cast<unsigned char>(maxValue & 0xFF),
            static_cast<unsigned char>(maxValue >> 8),
            static_cast<unsigned char>(count & 0xFF),
            static_cast<unsigned char>(count >> 8)};
}

// The left operand is taken by value, so the append works on a copy and the caller's vector keeps
// its bytes.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

// The three rules that bring a component to 8 bits agree on 8-bit and
// 16-bit tables and part on other maximums; TIFF's ColorMap scales every
// table onto 16 bits.
TEST(ZrColorTable, ComponentsToEightBitsByEachRule) {
    struct Case {
        uint16_t c, maxValue;
        uint8_t exact255, above255, rounded;
        uint16_t exact255As16, scaled16;
    };
    // With 15 of 15 the first rule gives 0, since it keeps a component only for a maximum of
    // exactly 255 and otherwise divides by 257; the second keeps 15, as it divides only for
    // maximums above 255. For 32768 of 65535, 32768 / 257 is 127.5, hence 127 truncated and 128
    // rounded. Widening 8 bits multiplies by 257, so 200 gives 51400, while 511 gives 131327
    // (0x200FF), of which 16 bits keep 0x00FF.
    const Case cases[] = {
        {200, 255, 200, 200, 200, 51400, 51400},
        {255, 255, 255, 255, 255, 65535, 65535},
        {0x1FF, 255, 0xFF, 0xFF, 255, 0x00FF, 65535},  // beyond its scale
        {65535, 65535, 255, 255, 255, 65535, 65535},
        {32768, 65535, 127, 127, 128, 32768, 32768},  // truncated, or rounded
        {257, 65535, 1, 1, 1, 257, 257},
        {15, 15, 0, 15, 15, 15, 65535},        // a 4-bit scale
        {500, 1000, 1, 1, 128, 500, 32768},    // 32767.5 rounded up
        {1200, 1000, 4, 4, 255, 1200, 65535},  // above the maximum: clamped when rounded
        {7, 0, 0, 7, 7, 7, 7},                 // no scale stated
    };
    for (const Case& c : cases) {
        EXPECT_EQ(componentTo8Exact255(c.c, c.maxValue), c.exact255) << c.c << "/" << c.maxValue;
        EXPECT_EQ(componentTo16Exact255(c.c, c.maxValue), c.exact255As16) << c.c << "/" << c.maxValue;
        EXPECT_EQ(componentTo8Above255(c.c, c.maxValue), c.above255) << c.c << "/" << c.maxValue;
        EXPECT_EQ(componentTo8Rounded(c.c, c.maxValue), c.rounded) << c.c << "/" << c.maxValue;
        EXPECT_EQ(componentTo16Scaled(c.c, c.maxValue), c.scaled16) << c.c << "/" << c.maxValue;
    }
}

TEST(ZrColorTable, Ramps) {
    struct Case {
        int count;
        uint16_t maximum;
        bool ascending;
        std::vector<uint16_t> levels;
    };
    // Five levels up to 255 are 63.75 apart, and 127.5 rounds up to 128. A descending ramp is the
    // maximum minus the ascending level, so its middle is 127, not 128. A single entry has no step
    // to divide by: it is 0 when ascending and the maximum when descending.
    const Case cases[] = {
        {5, 255, true, {0, 64, 128, 191, 255}},
        {5, 255, false, {255, 191, 127, 64, 0}},
        {1, 65535, true, {0}},
        {1, 65535, false, {65535}},
        {0, 255, true, {}},
        {2, 15, true, {0, 15}},
    };
    for (const Case& c : cases) {
        const ZrColorTable t(c.count, c.maximum, c.ascending);
        EXPECT_EQ(t.maxValue, c.maximum);
        // Fatal on a mismatch, because the loop below indexes the entries by the expected size.
        ASSERT_EQ(t.entries.size(), c.levels.size());
        for (size_t i = 0; i < c.levels.size(); ++i) {
            EXPECT_EQ(t.entries[i].red, c.levels[i]) << c.count << " entry " << i;
            EXPECT_EQ(t.entries[i].green, c.levels[i]);
            EXPECT_EQ(t.entries[i].blue, c.levels[i]);
            // A ramp fills extra with the maximum in both directions, unlike a table made without
            // a direction, whose extra is 0.
            EXPECT_EQ(t.entries[i].extra, c.maximum);
        }
    }
}

TEST(ZrColorTable, ConstructionAndCopies) {
    EXPECT_EQ(ZrColorTable().maxValue, 255);
    EXPECT_TRUE(ZrColorTable().entries.empty());
    const ZrColorTable zeros(3, 65535);
    ASSERT_EQ(zeros.entries.size(), 3u);
    EXPECT_EQ(zeros.entries[2].extra, 0);
    EXPECT_THROW(ZrColorTable(-1, 255), ZrParamRangeErr);
    EXPECT_THROW(ZrColorTable(-1, 255, true), ZrParamRangeErr);
    // A count that fits an int can still be refused, and with the same range error as a negative
    // one.
    EXPECT_THROW(ZrColorTable(0x7FFFFFFF, 255), ZrParamRangeErr);

    const ZrColorTable ramp(4, 255, true);
    ZrColorTable target(6, 255);
    // The arguments after the source are the number of entries, the first target index and the
    // first source index. The ramp holds 0, 85, 170, 255, so its entries 1 to 3 land in 2 to 4 of
    // the target, and the target's other entries keep their zeros.
    target.copyEntries(ramp, 3, 2, 1);
    const uint16_t expected[] = {0, 0, 85, 170, 255, 0};
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(target.entries[i].red, expected[i]) << i;

    ZrNewPtr<ZrColorTable> gamma = ZrColorTable::makeGammaColorTable(true, 0.0, false);
    // The checks below see two runs of 16 entries: red reaches 255 at entry 15, and blue starts
    // again at 150 in entry 16 and reaches 255 at entry 31.
    ASSERT_EQ(gamma->entries.size(), 32u);
    EXPECT_EQ(gamma->entries[0].red, 0);
    EXPECT_EQ(gamma->entries[15].red, 255);
    EXPECT_EQ(gamma->entries[16].blue, 150);
    EXPECT_EQ(gamma->entries[31].blue, 255);
    EXPECT_EQ(gamma->entries[5].extra, 255);
}

TEST(ZrColorTable, WritesExactBytesAndReadsThemBack) {
    TempDir tmp;
    ZrColorTable t(3, 255);
    t.entries[0] = {1, 2, 3, 4};
    // Each component has two different bytes, so a swapped byte order or swapped components would
    // show in the file.
    t.entries[1] = {0x0102, 0x0304, 0x0506, 0x0708};
    // 65535 is far above the table's maximum of 255, yet it is written and read back unchanged:
    // the file code does not clamp components.
    t.entries[2] = {255, 0, 65535, 9};
    const std::string path = tmp.file("three.ctbl");
    t.WriteTable(path.c_str(), false);
    const Bytes expected = header(0x00, 255, 3) + Bytes{1, 0, 2, 0, 3,   0, 4, 0, 2,   1,   4, 3,
                                                        6, 5, 8, 7, 255, 0, 0, 0, 255, 255, 9, 0};
    EXPECT_EQ(readBytes(path), expected);
    EXPECT_EQ(expected.size(), 33u);

    // Starts with another size and maximum, and the flag with the opposite value, so that the
    // checks pass only if ReadTable replaces all three.
    ZrColorTable back(7, 1);
    bool flag = true;
    back.ReadTable(path.c_str(), flag);
    EXPECT_FALSE(flag);
    EXPECT_EQ(back.maxValue, 255);
    ASSERT_EQ(back.entries.size(), 3u);
    EXPECT_EQ(back.entries[1].green, 0x0304);
    EXPECT_EQ(back.entries[2].blue, 65535);

    t.WriteTable(path.c_str(), true);
    // True is written as 0xFF, although the reader takes other nonzero bytes as true as well.
    EXPECT_EQ(readBytes(path)[4], 0xFF);
    const ZrColorTable fromPath(ZrString(path.c_str()));
    EXPECT_EQ(fromPath.entries.size(), 3u);

    // Through descriptors and streams already open: the same bytes, and
    // both stay open for their owner.
    const std::string viaFd = tmp.file("fd.ctbl");
    const int fd = open(viaFd.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    t.WriteTable(fd, "fd.ctbl", false);
    // A write of no bytes fails on a closed descriptor but adds nothing to the file, so the
    // comparison below still holds.
    EXPECT_EQ(write(fd, "", 0), 0) << "the descriptor is still open";
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(readBytes(viaFd), expected);
    FILE* in = fopen(viaFd.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    ZrColorTable fromStream;
    flag = true;
    fromStream.ReadTable(in, "fd.ctbl", flag);
    EXPECT_FALSE(flag);
    EXPECT_EQ(fromStream.entries.size(), 3u);
    EXPECT_EQ(fromStream.entries[1].green, 0x0304);
    EXPECT_EQ(fclose(in), 0);
}

TEST(ZrColorTable, ReadsFiles) {
    TempDir tmp;
    struct Case {
        const char* name;
        Bytes file;
        bool flag;
        uint16_t maxValue;
        size_t entries;
    };
    // 40000 is above 32767, so a count read as a signed 16-bit number would come out negative.
    Bytes big = header(0x00, 255, 40000);
    big.resize(big.size() + 40000 * 8, 0);
    // The low byte of red in the last entry, at 9 + 39999 * 8 = 320001; it proves that reading
    // reached the end.
    big[9 + 39999 * 8] = 7;
    // A count of 0 is valid and empties the table. The "trailing" file has 12 bytes after the
    // header where one entry needs 8, and the 4 left over are ignored.
    const Case cases[] = {
        {"count0", header(0x00, 1000, 0), false, 1000, 0},
        {"flag01", header(0x01, 255, 1) + Bytes(8, 0), true, 255, 1},
        {"flag80", header(0x80, 255, 1) + Bytes(8, 0), true, 255, 1},
        {"trailing", header(0x00, 255, 1) + Bytes(12, 1), false, 255, 1},
        {"count40000", big, false, 255, 40000},
    };
    for (const Case& c : cases) {
        const std::string path = writeIn(tmp, c.name, c.file);
        ZrColorTable t(5, 255, true);
        bool flag = !c.flag;
        t.ReadTable(path.c_str(), flag);
        EXPECT_EQ(flag, c.flag) << c.name;
        EXPECT_EQ(t.maxValue, c.maxValue) << c.name;
        EXPECT_EQ(t.entries.size(), c.entries) << c.name;
    }
    ZrColorTable t;
    bool flag;
    // Reads the file the loop left in the directory, so this has to come after it.
    t.ReadTable(tmp.file("count40000").c_str(), flag);
    EXPECT_EQ(t.entries[39999].red, 7);
}

TEST(ZrColorTable, ReadFailuresKeepWhatWasRead) {
    TempDir tmp;
    enum Kind { NoRead, BadFormat };
    struct Case {
        const char* name;
        Bytes file;  // empty with missing: no file at all
        bool missing;
        Kind kind;
        const char* message;
        bool flag;          // after the failure
        size_t entries;     // after the failure
        uint16_t firstRed;  // entry 0 red after the failure (when entries > 0)
    };
    // The failures show the order of reading. The table keeps its 5 entries until the count has
    // been read whole, and is then resized before the entries are filled: "lastshort" announces 2
    // but has 8 + 7 bytes, so entry 0 holds 9 and entry 1 stays zero. An empty file counts as a
    // wrong magic number, not as a failed read. With nothing after the magic, the flag has already
    // turned true when the error is thrown.
    const Case cases[] = {
        {"missing",
         {},
         true,
         NoRead,
         "ZrColorTable::ReadTable(): Could not open file for reading: ",
         false,
         5,
         0},
        {"empty", {}, false, BadFormat, "ZrColorTable::ReadTable(): Bad Magic number in file: ", false, 5, 0},
        {"badmagic",
         {'C', 'T', 0x42, 'l', 0, 255, 0, 0, 0},
         false,
         BadFormat,
         "ZrColorTable::ReadTable(): Bad Magic number in file: ",
         false,
         5,
         0},
        {"magiconly",
         {'C', 'T', 'b', 'l'},
         false,
         NoRead,
         "ZrColorTable::ReadTable(): Unable to read file: ",
         true,
         5,
         0},
        {"nocount",
         {'C', 'T', 'b', 'l', 0, 255, 0, 2},
         false,
         NoRead,
         "ZrColorTable::ReadTable(): Unable to read file: ",
         false,
         5,
         0},
        {"lastshort", header(0, 255, 2) + Bytes{9, 0, 9, 0, 9, 0, 9, 0, 1, 0, 1, 0, 1, 0, 1}, false, NoRead,
         "ZrColorTable::ReadTable(): Unable to read file: ", false, 2, 9},
        // Opening a FIFO for reading would wait for a writer for ever.
        {"fifo",
         {},
         false,
         NoRead,
         "ZrColorTable::ReadTable(): Could not open file for reading: ",
         false,
         5,
         0},
    };
    for (const Case& c : cases) {
        // The missing file lies below a directory that is not there either.
        std::string path = c.missing ? tmp.path() + "/none/" + c.name : tmp.file(c.name);
        if (std::string(c.name) == "fifo") {
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        } else if (!c.missing) {
            path = writeIn(tmp, c.name, c.file);
        }
        ZrColorTable t(5, 255);
        bool flag = false;
        try {
            t.ReadTable(path.c_str(), flag);
            ADD_FAILURE() << c.name << " read without error";
        } catch (const ZrFileErr& e) {
            EXPECT_EQ(std::string(e.message.c_str()), std::string(c.message) + path) << c.name;
            EXPECT_EQ(e.code, -1);
            if (c.kind == NoRead) {
                EXPECT_NE(dynamic_cast<const ZrFileNoReadErr*>(&e), nullptr) << c.name;
            } else {
                EXPECT_NE(dynamic_cast<const ZrFileBadFormatErr*>(&e), nullptr) << c.name;
            }
        }
        EXPECT_EQ(flag, c.flag) << c.name;
        ASSERT_EQ(t.entries.size(), c.entries) << c.name;
        if (c.entries > 0) {
            EXPECT_EQ(t.entries[0].red, c.firstRed) << c.name;
        }
        if (std::string(c.name) == "lastshort") {
            EXPECT_EQ(t.entries[1].red, 0) << "incomplete entry must not be stored";
        }
    }
}

TEST(ZrColorTable, WriteFailures) {
    TempDir tmp;
    const ZrColorTable small(3, 255, true);
    struct Case {
        const char* name;
        const ZrColorTable* table;
        std::string path;
        const char* message;
    };
    // One entry more than the 16-bit count can state; 65536 would be stored as 0.
    const ZrColorTable huge(65536, 255);
    const std::string missingDir = tmp.path() + "/none/t.ctbl";
    const std::string untouched = tmp.file("huge.ctbl");
    // The cases point to the tables instead of copying them, so both tables must outlive this
    // vector.
    std::vector<Case> cases = {
        {"no directory", &small, missingDir, "ZrColorTable::WriteTable(): Could not open file for writing: "},
        {"too many entries", &huge, untouched, "ZrColorTable::WriteTable(): Too many entries for file: "},
    };
    // A full device: the write or the close must fail, never report success.
    if (access("/dev/full", W_OK) == 0)
        cases.push_back(
            {"full disk", &small, "/dev/full", "ZrColorTable::WriteTable(): Unable to write to file: "});
    for (const Case& c : cases) {
        try {
            c.table->WriteTable(c.path.c_str(), false);
            ADD_FAILURE() << c.name << " written without error";
        } catch (const ZrFileNoWriteErr& e) {
            EXPECT_EQ(std::string(e.message.c_str()), std::string(c.message) + c.path) << c.name;
            EXPECT_EQ(e.code, -1);
        }
    }
    // Through a descriptor: a failed write and an oversized table say so.
    const int full = open("/dev/full", O_WRONLY);
    // Where the device does not exist, open gives -1 and these checks are skipped.
    if (full >= 0) {
        try {
            small.WriteTable(full, "full", false);
            ADD_FAILURE() << "written to a full device without error";
        } catch (const ZrFileNoWriteErr& e) {
            // The descriptor form names the table by the string passed in and appends the system's
            // error text; the path form above ends with the path.
            EXPECT_EQ(std::string(e.message.c_str()),
                      "ZrColorTable::WriteTable(): Unable to write to file: full: No space left on device");
        }
        EXPECT_THROW(huge.WriteTable(full, "full", false), ZrFileNoWriteErr);
        close(full);
    }
    struct stat st;
    EXPECT_NE(stat(untouched.c_str(), &st), 0) << "an oversized table must not create the file";
    // The largest count the header can hold must still be written in full: 9 + 65535 * 8 = 524289
    // bytes.
    const ZrColorTable most(65535, 255);
    const std::string ok = tmp.file("most.ctbl");
    most.WriteTable(ok.c_str(), true);
    EXPECT_EQ(readBytes(ok).size(), 9u + 65535u * 8u);
}
