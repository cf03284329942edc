/*
 * Pins down the exact bytes the trace functions write, which lines they let through, and how
 * failed assertions and file removal report. The tracer's file, level, categories and pid switch
 * are process-wide state, so the fixture points them at a temporary file before each test and puts
 * them back afterwards. Tests send messages, then read the file back and compare it with lines
 * built in the same format. The aborting cases run in a child process, so their settings never
 * reach the other tests.
 */
#include "zr_base/ZrTrace.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "zr_base/ZrNewPtr.h"
#include "zr_base/dogtag.h"

namespace {

// Sends trace lines to a temporary file and restores the defaults afterwards.
class TraceCapture : public ::testing::Test {
protected:
    void SetUp() override {
        file = tmpfile();
        ASSERT_NE(file, nullptr);
        setTraceFile(file);
        setTraceUsePid(true);
    }
    // The tracer is pointed back at stdout before the file is closed, so it never holds a closed
    // stream. Only category 0 stays enabled.
    void TearDown() override {
        setTraceFile(stdout);
        setTraceLevel(0);
        for (int c = 0; c < traceCategoryCount; ++c) setTraceCategory(c, c == 0);
        setTraceUsePid(false);
        fclose(file);
    }
    // Returns everything in the file, not just what is new since the last call. Reading to EOF
    // leaves the position at the end, so later trace lines are appended and a second call sees old
    // and new together.
    std::string written() {
        fflush(file);
        std::string text;
        rewind(file);
        for (int ch; (ch = fgetc(file)) != EOF;) text += static_cast<char>(ch);
        return text;
    }
    // The value appears twice, as a signed int and as 32-bit hex: -1 gives "-1 / 0xFFFFFFFF". The
    // message goes in as it is, so callers pass text that is already escaped.
    static std::string line(const char* message, long value, int level, int category) {
        char buf[512];
        snprintf(buf, sizeof buf, "(0x%X/%d/%d)%s - %d / 0x%X\n", static_cast<unsigned>(getpid()), level,
                 category, message, static_cast<int>(value), static_cast<unsigned>(value));
        return buf;
    }
    FILE* file = nullptr;
};

// The expected text is spelled out here instead of coming from line(), so a mistake in that helper
// can't hide a changed format.
TEST_F(TraceCapture, LineIsWrittenByteForByte) {
    setTraceLevel(4);
    traceMessage("Init_Formats", 0, 4, 0);
    traceMessage("negative", -1, 1, 0);
    char pid[32];
    snprintf(pid, sizeof pid, "%X", static_cast<unsigned>(getpid()));
    EXPECT_EQ(written(), std::string("(0x") + pid + "/4/0)Init_Formats - 0 / 0x0\n" + "(0x" + pid +
                             "/1/0)negative - -1 / 0xFFFFFFFF\n");
}

TEST_F(TraceCapture, MessageBytesThatCouldEndTheLineAreEscaped) {
    setTraceLevel(1);
    traceMessage("name a\nFORGED line\r \\", 0, 1, 0);
    EXPECT_EQ(written(), line("name a\\x0AFORGED line\\x0D \\x5C", 0, 1, 0));
}

// Printable ASCII stays; a backslash and every other byte become \xHH, so
// an escape read in a line was made by the escaping.
TEST(EscapeLogText, EveryByteOutsidePrintableAsciiAndTheBackslash) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain text ~!", "plain text ~!"},
        {"a\nb", "a\\x0Ab"},
        {"\r\t\x1b[2J", "\\x0D\\x09\\x1B[2J"},
        {"del\x7f", "del\\x7F"},
        {"%s%n", "%s%n"},
        {"a\\b", "a\\x5Cb"},
        {"literal \\x0A", "literal \\x5Cx0A"},
        {"\xc3\xa9", "\\xC3\\xA9"},                   // U+00E9
        {"\xe2\x80\xae.txt", "\\xE2\\x80\\xAE.txt"},  // U+202E turns the line around
        {"\xc2\x9b[2J", "\\xC2\\x9B[2J"},             // an 8-bit terminal control
        {"\xff", "\\xFF"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(escapeLogText(c.in.c_str()), c.out) << c.out;
    EXPECT_EQ(escapeLogText(nullptr), "");
}

TEST_F(TraceCapture, GateDecidesWhichLinesAreWritten) {
    // A line passes when its level is at most the set level and its category is enabled: level 4
    // is written at setting 4 but not at 3.
    const struct Case {
        const char* name;
        int traceLevelSet;
        int categoryEnabled;  // -1: defaults (category 0 only)
        int level;
        int category;
        bool written;
    } cases[] = {
        {"defaults write nothing", 0, -1, 1, 0, false},
        {"level at the threshold", 4, -1, 4, 0, true},
        {"level above the threshold", 3, -1, 4, 0, false},
        {"category not enabled", 7, -1, 1, 1, false},
        {"category enabled", 7, 1, 7, 1, true},
        {"category of the second word", 7, 63, 2, 63, true},
        {"category 64 never", 7, 63, 2, 64, false},
        {"negative category never", 7, 63, 2, -1, false},
        {"far negative category never", 7, 0, 2, -32, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Truncating doesn't move the stream position; without the rewind the next line would land
        // at the old offset, behind a gap of zero bytes.
        ASSERT_EQ(ftruncate(fileno(file), 0), 0);
        rewind(file);
        setTraceLevel(c.traceLevelSet);
        if (c.categoryEnabled >= 0) setTraceCategory(c.categoryEnabled, true);
        traceMessage("gate", 5, c.level, c.category);
        EXPECT_EQ(written(), c.written ? line("gate", 5, c.level, c.category) : std::string());
        // Back to the default categories, so that one row's enabled category can't let a later
        // row's line through.
        for (int k = 1; k < traceCategoryCount; ++k) setTraceCategory(k, false);
        setTraceCategory(0, true);
    }
}

TEST_F(TraceCapture, ClearedCategoryZeroSilencesEveryLevel) {
    setTraceLevel(7);
    setTraceCategory(0, false);
    for (int level = 1; level <= 7; ++level) traceMessageDefault("x", 0, level);
    EXPECT_EQ(written(), "");
}

TEST_F(TraceCapture, NullFileDisablesTracing) {
    setTraceLevel(7);
    setTraceFile(nullptr);
    traceMessage("nowhere", 0, 1, 0);
    setTraceFile(file);
    EXPECT_EQ(written(), "");
}

TEST_F(TraceCapture, TaggedObjectAndCountedPointerLines) {
    setTraceLevel(7);
    setTraceCategory(1, true);
    setTraceCategory(2, true);
    {
        DogTag tag;
        EXPECT_EQ(written(), line("DogTag::DogTag()", traceAddress(&tag), 7, 1));
    }
    // The tag's destruction at the end of the scope above may have traced too, so the file is
    // emptied before the pointer's lines are compared.
    ASSERT_EQ(ftruncate(fileno(file), 0), 0);
    rewind(file);
    struct Obj {
        virtual ~Obj() {}
    };
    Obj* raw = new Obj;
    ZrNewPtr<Obj>* p = new ZrNewPtr<Obj>(raw);
    // Fetched while p still exists; after the delete only the address is used, to build the
    // expected lines.
    const void* rec = p->master().record();
    std::string expected = line("DogTag::DogTag()", traceAddress(p), 7, 1) +
                           line("DogTag::DogTag()", traceAddress(&p->master()), 7, 1) +
                           line("ZrVoidPtr::Init()", traceAddress(raw), 6, 2) +
                           line("DogTag::DogTag()", traceAddress(rec), 7, 1);
    EXPECT_EQ(written(), expected);
    delete p;
    expected += line("ZrVoidPtr::Decr()", traceAddress(rec), 7, 2) +
                line("ZrVoidPtr::Decr() - delete", traceAddress(rec), 6, 2) +
                line("DogTag::~DogTag()", traceAddress(rec), 7, 1);
    // Only the beginning is compared, so whatever is traced after the record's destruction is left
    // open.
    EXPECT_EQ(written().substr(0, expected.size()), expected);
}

TEST(TraceAssert, AssertFailedPrintsNullFunctionAndAborts) {
    EXPECT_EXIT(
        {
            setTraceFile(stderr);
            setTraceLevel(1);
            assertFailed("x > 0", "engine.cpp", 12, nullptr);
        },
        ::testing::KilledBySignal(SIGABRT), "'x > 0' failed at engine.cpp line 12 \\(null\\)");
}

TEST(TraceAssert, DestroyingAForeignTagAborts) {
    EXPECT_DEATH(
        {
            // A byte copy was never constructed where it lies: its tag
            // still points at the original.
            DogTag original;
            alignas(DogTag) unsigned char store[sizeof(DogTag)];
            std::memcpy(static_cast<void*>(store), static_cast<const void*>(&original), sizeof store);
            DogTag* foreign = std::launder(reinterpret_cast<DogTag*>(store));
            EXPECT_FALSE(foreign->isValid());
            foreign->~DogTag();
        },
        "Assertion `isValid\\(\\)' failed");
}

TEST(TraceFiles, RemoveFileReportsErrno) {
    // A writable array, because mkstemp replaces the X's in place with the name it created.
    char path[] = "/tmp/zrtrace_rmXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(removeFile(path), 0);
    EXPECT_EQ(access(path, F_OK), -1);
    // The result is the errno value itself, not -1: removing the same path again finds no such
    // name.
    EXPECT_EQ(removeFile(path), ENOENT);
}

}  // namespace
