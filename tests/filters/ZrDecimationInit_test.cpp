// Building the decimation tables with different sizes. Each case runs in a
// child process of its own, since the tables are built once per process.
#include "filters/ZrDecimation.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "filters/ZrVDecimateFilter.h"

namespace {

const ZrDecimationTables& tables = decimationTables();

// Runs body in a forked child; answers its exit status and what it wrote to
// standard error.
int runInChild(const std::function<bool()>& body, std::string* errText) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 2);
        // _exit skips the exit handlers and the flushing of stdio buffers, so output the parent
        // had pending at the fork is not written a second time.
        _exit(body() ? 0 : 1);
    }
    // The parent gives up its write end first; while it stayed open, read would never report the
    // end.
    close(fds[1]);
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) errText->append(buf, (size_t)n);
    close(fds[0]);
    int status = 0;
    // Waiting comes after the pipe is drained, since a child that filled the pipe would block and
    // never exit. A child killed by a signal answers -1, as does a pipe that could not be made.
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs body in a forked child; answers its exit status, what it wrote to
// standard error and the bytes it answered.
int runInChild(const std::function<std::vector<uint8_t>()>& body, std::string* errText,
               std::vector<uint8_t>* out) {
    // The temporary file is opened before the fork, so parent and child share it and its position.
    FILE* result = tmpfile();
    if (!result) return -1;
    const int status = runInChild(
        [&] {
            const std::vector<uint8_t> bytes = body();
            // The flush is needed because the child leaves through _exit, which would lose bytes
            // still in the buffer.
            return fwrite(bytes.data(), 1, bytes.size(), result) == bytes.size() && fflush(result) == 0;
        },
        errText);
    // The child's writes moved the shared position to the end, so reading has to start over from
    // the beginning.
    rewind(result);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, result)) > 0) out->insert(out->end(), buf, buf + n);
    fclose(result);
    return status;
}

// The permissions of the mapping that holds p, as /proc/self/maps shows
// them ("r--s" for shared read-only), or "" when none does.
std::string mappingOf(const void* p) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(p);
    FILE* maps = fopen("/proc/self/maps", "r");
    if (!maps) return "";
    std::string perms;
    unsigned long from = 0, to = 0;
    char mode[8] = {};
    char line[512];
    while (fgets(line, sizeof line, maps))
        if (sscanf(line, "%lx-%lx %7s", &from, &to, mode) == 3 && at >= from && at < to) perms = mode;
    fclose(maps);
    return perms;
}

// Feeds a row of set bits that makes one sample. Factors up to maxLookupFactor give 255 and larger
// ones 254, so the result shows on which side of the limit a factor falls.
bool fullWindowGives(int factor, int expected) {
    const int width = 3 * factor;  // one output sample
    // Bits are rounded up to whole 32-bit words: factor 13 needs 39 bits and so two words.
    std::vector<uint32_t> row((width + 31) / 32, 0xFFFFFFFFu);
    std::vector<uint8_t> out(1);
    decimateBitsRow(row.data(), width, factor, out.data(), 8);
    return out[0] == expected;
}

void append(std::vector<uint8_t>* all, const std::vector<uint8_t>& part) {
    all->insert(all->end(), part.begin(), part.end());
}

// Everything the passes give for a fixed spread of inputs: 1-bit rows (random,
// blank and solid) for every factor and depth, the two-dimensional driver in
// every orientation, and the 8-bit pass along rows and down columns.
std::vector<uint8_t> passOutputs() {
    std::vector<uint8_t> all;
    // The fixed seed makes each child draw the same inputs in the same order, which is what lets
    // their outputs be compared byte for byte.
    std::mt19937 rng(17);
    for (int f = 1; f <= 32; ++f)
        for (int width : {2 * f - 1, 2 * f + 3, 97, 640, 2550})
            for (int fill : {-1, 0, 0xFF}) {
                std::vector<uint32_t> row((width + 31) / 32);
                for (uint32_t& w : row) w = fill < 0 ? (uint32_t)rng() : (fill ? 0xFFFFFFFFu : 0u);
                for (int depth : {8, 4, 1}) {
                    // The 0xEE fill makes the whole buffer comparable: bytes a pass does not write
                    // stay 0xEE, and a stray write behind the samples can show up as a difference
                    // between runs.
                    std::vector<uint8_t> out(width + 1, 0xEE);
                    decimateBitsRow(row.data(), width, f, out.data(), depth);
                    append(&all, out);
                }
            }
    struct Image {
        int width, height, xf, yf, depth;
    } images[] = {{200, 100, 4, 4, 4}, {97, 59, 2, 1, 8}, {300, 200, 12, 2, 2}, {640, 300, 16, 16, 4}};
    for (const Image& c : images) {
        const int strideWords = (c.width + 31) / 32;
        std::vector<uint32_t> words((size_t)strideWords * c.height);
        for (uint32_t& w : words) w = (uint32_t)rng();
        const int ow = decimatedLength(c.width, c.xf), oh = decimatedLength(c.height, c.yf);
        // The orientations may turn the image on its side, so both the row length and the row
        // count allow for the longer edge, with bits rounded up to bytes.
        const int stride = (std::max(ow, oh) * c.depth + 7) / 8;
        for (int orientation = 0; orientation < 4; ++orientation) {
            std::vector<uint8_t> out((size_t)std::max(ow, oh) * stride, 0);
            std::vector<uint8_t> scratch(decimate2DScratchSize(c.width, c.height, c.xf, c.yf));
            decimate2D(words.data(), strideWords, c.width, c.height, c.xf, c.yf, out.data(), stride, c.depth,
                       orientation, scratch.data());
            append(&all, out);
        }
    }
    for (int f : {1, 2, 3, 4, 9, 16, 32}) {
        const int w = 700, h = 4 * f + 3;
        std::vector<uint8_t> img((size_t)w * h);
        for (uint8_t& v : img) v = (uint8_t)rng();
        const int mw = decimatedLength(w, f), mh = decimatedLength(h, f);
        for (int depth : {8, 4}) {
            std::vector<uint8_t> down((size_t)mh * w), across((size_t)h * mw), one(w);
            // Swapping the steps turns one routine to both directions: here samples lie w bytes
            // apart and there are w columns, while the next call walks the h rows with samples 1
            // byte apart.
            decimateRow8(img.data(), w, 1, h, w, f, down.data(), w, 1, depth);
            decimateRow8(img.data(), 1, w, w, h, f, across.data(), 1, mw, depth);
            std::vector<const uint8_t*> rows;
            // The column pass takes a list of 2 * f row pointers; as h is 4 * f + 3, the second
            // bound never cuts the list short.
            for (int k = 0; k < 2 * f && k < h; ++k) rows.push_back(img.data() + (size_t)k * w);
            decimateColumnRow8(rows.data(), w, f, one.data(), depth);
            append(&all, down);
            append(&all, across);
            append(&all, one);
        }
        std::vector<uint8_t> both((size_t)mw * mh);
        decimateRows8(img.data(), w, w, h, f, both.data(), mw, 8);
        append(&all, both);
    }
    return all;
}

// Refuses the blocks named in `failing`, a mask of DecimationBlock bits.
unsigned failing = 0;
void* allocateUnlessFailing(DecimationBlock block, size_t bytes) {
    // The mask has one bit per block, and a null result plays the failed allocation. The parent
    // sets failing before the fork, so the child starts with its own copy of it.
    return failing & (1u << block) ? nullptr : allocateDecimationBlock(block, bytes);
}

}  // namespace

// The outputs with all tables in place are the reference; with either block or both refused, the
// passes must still give the same bytes and report the loss on standard error.
TEST(DecimationTableSizes, WithoutTablesEveryPassGivesTheSameSamples) {
    std::string normalErr;
    std::vector<uint8_t> normal;
    ASSERT_EQ(0, runInChild(
                     [] {
                         initDecimationTables(11);
                         return passOutputs();
                     },
                     &normalErr, &normal));
    ASSERT_EQ("", normalErr);
    ASSERT_GT(normal.size(), 100000u);
    struct Case {
        const char* name;
        unsigned failing;
        const char* stderrText;
    } cases[] = {
        {"no tables at all", 1u << lookupBlock | 1u << coefficientBlock,
         "Unable to allocate decimation lookup table.\nUnable to allocate decimation coefficient table.\n"},
        {"no lookup tables", 1u << lookupBlock, "Unable to allocate decimation lookup table.\n"},
        {"no coefficient tables", 1u << coefficientBlock,
         "Unable to allocate decimation coefficient table.\n"},
    };
    for (const Case& c : cases) {
        std::string err;
        std::vector<uint8_t> out;
        failing = c.failing;
        EXPECT_EQ(0, runInChild(
                         [] {
                             initDecimationTablesWith(11, allocateUnlessFailing);
                             return passOutputs();
                         },
                         &err, &out))
            << c.name;
        EXPECT_EQ(c.stderrText, err) << c.name;
        // The sizes must match first, because the loop below bounds the index by out alone.
        ASSERT_EQ(normal.size(), out.size()) << c.name;
        size_t differ = 0;
        while (differ < out.size() && out[differ] == normal[differ]) ++differ;
        EXPECT_EQ(normal.size(), differ) << c.name << ": first difference at byte " << differ;
    }
}

// The parent never calls init in these tests, so each child starts without tables and the cases do
// not affect one another.
TEST(DecimationTableSizes, BuiltOncePerProcess) {
    struct Case {
        const char* name;
        std::function<bool()> body;
        const char* stderrText;
    } cases[] = {
        {"zero means 8",
         [] {
             initDecimationTables(0);
             // The table for factor 8 must start at 87376 - 65536 = 21840.
             return tables.maxLookupFactor == 8 && tables.lookupIndex[8] + 65536 == 87376;
         },
         ""},
        {"negative means 8, a second call changes nothing",
         [] {
             initDecimationTables(-3);
             const uint8_t* t = tables.lookupTable;
             // Had this call rebuilt the tables, the limit would be 11 and factor 9 would give
             // 255.
             initDecimationTables(11);
             return tables.maxLookupFactor == 8 && tables.lookupTable == t && fullWindowGives(8, 255) &&
                    fullWindowGives(9, 254);
         },
         ""},
        {"size 1: no lookup tables, factor 2 through expansion",
         [] {
             initDecimationTables(1);
             return tables.maxLookupFactor == 1 && fullWindowGives(2, 254);
         },
         ""},
        {"size 2: one table",
         [] {
             initDecimationTables(2);
             return tables.maxLookupFactor == 2 && tables.lookupIndex[2] == 0 && fullWindowGives(2, 255) &&
                    fullWindowGives(3, 254);
         },
         ""},
        {"above 13 is capped",
         [] {
             initDecimationTables(20);
             return tables.maxLookupFactor == 13 && fullWindowGives(13, 255) && fullWindowGives(14, 254);
         },
         "initDecimationTables(): tablesize 20 is above 13, using 13\n"},
        {"the tables are shared and read-only, so a fork copies no page tables for them",
         [] {
             initDecimationTables(11);
             return mappingOf(tables.lookupTable) == "r--s" && mappingOf(tables.tapTable) == "r--s" &&
                    mappingOf(tables.bitChunkTable) == "r--s" && mappingOf(tables.pairTable) == "r--s";
         },
         ""},
        {"a decimation filter builds the default tables",
         [] {
             // Constructing the filter is enough: no init call comes before it, and the limit
             // comes out at 8, as it does for size 0.
             ZrVDecimateFilter f(4, 4);
             return tables.maxLookupFactor == 8 && tables.tapTable != nullptr;
         },
         ""},
    };
    for (const Case& c : cases) {
        std::string err;
        EXPECT_EQ(0, runInChild(c.body, &err)) << c.name;
        EXPECT_EQ(c.stderrText, err) << c.name;
    }
}
