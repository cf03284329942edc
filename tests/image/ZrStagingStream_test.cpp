// The staging stream: its first MiB in memory, past it an unlinked file in
// $TMPDIR (else /var/tmp), the bytes the same either way and the same as a
// seekable stream gets; in memory when no file can be made; failed for
// good by a write its file cannot take, and then never copied out.
#include "image/ZrStagingStream.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/DaemonLauncher.h"
#include "tests/support/FormatFixtures.h"
#include "tests/support/OwnProcess.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/VectorStreams.h"

namespace {

std::vector<char> block(size_t bytes, int seed) {
    std::vector<char> b(bytes);
    for (size_t i = 0; i < bytes; ++i) b[i] = char(i * 31 + size_t(seed) * 7);
    return b;
}

// What libtiff does to its file: a header, blocks of data, a patch of the
// header at the end and a gap past the end; the same to each stream.
void writeAsALibraryDoes(size_t total, std::initializer_list<ZrOStream*> outs) {
    for (ZrOStream* out : outs) {
        ASSERT_EQ(out->write(block(8, 0)), 8);
        int seed = 1;
        for (size_t written = 8; written < total; written += 65549)
            ASSERT_EQ(out->write(block(65549, seed++)), 65549);
        ASSERT_GE(out->seek(40, 2), 0);
        ASSERT_EQ(out->write(block(10, 99)), 10);
        ASSERT_EQ(out->seek(4, 0), 4);
        ASSERT_EQ(out->write(block(4, 98)), 4);
        ASSERT_GE(out->seek(0, 2), 0);
        out->close();
    }
}

TEST(ZrStagingStream, SmallInMemoryLargeInAnUnlinkedFile) {
    TempDir tmp;
    struct Case {
        const char* name;
        size_t bytes;
        std::string tmpdir;
        bool inFile;
    } cases[] = {
        {"small: memory", 200000, tmp.path(), false},
        {"large: a file", 3 << 20, tmp.path(), true},
        {"large, no file can be made: memory", 3 << 20, tmp.file("missing"), false},
    };
    for (const Case& c : cases) {
        const ScopedEnv tmpdir("TMPDIR", c.tmpdir);
        {
            ZrStagingStream stage;
            VectorOStream seekable;
            seekable.seekable = true;
            writeAsALibraryDoes(c.bytes, {&stage, &seekable});
            EXPECT_EQ(stage.inFile(), c.inFile) << c.name;
            EXPECT_EQ(stage.size(), int64_t(seekable.bytes.size())) << c.name;
            EXPECT_EQ(stage.memoryBytes(), c.inFile ? 0 : stage.size()) << c.name;
            EXPECT_EQ(stage.failure(), 0) << c.name;
            // The file is there for the stream alone: no name in the directory.
            EXPECT_EQ(DaemonLauncher::unlinkedFilesOpen(getpid(), tmp.path()), c.inFile ? 1 : 0) << c.name;
            EXPECT_TRUE(directoryNames(tmp.path()).empty()) << c.name;

            VectorOStream out;
            EXPECT_TRUE(stage.copyTo(out)) << c.name;
            EXPECT_TRUE(out.bytes == seekable.bytes) << c.name;
            EXPECT_EQ(out.flushes, 1) << c.name;
            VectorOStream refusing;
            refusing.refuseAfter = 100000;
            EXPECT_FALSE(stage.copyTo(refusing)) << c.name;
        }
        EXPECT_EQ(DaemonLauncher::unlinkedFilesOpen(getpid(), tmp.path()), 0) << c.name;
    }
}

TEST(ZrStagingStream, TemporaryDirectoryIsTmpdirElseVarTmp) {
    const struct {
        const char* tmpdir;
        const char* directory;
    } cases[] = {{"/srv/spool", "/srv/spool"}, {"", "/var/tmp"}};
    for (const auto& c : cases) {
        const ScopedEnv tmpdir("TMPDIR", c.tmpdir);
        EXPECT_EQ(ZrStagingStream::temporaryDirectory(), c.directory);
    }
    const ScopedEnv set("TMPDIR", "x");
    unsetenv("TMPDIR");
    EXPECT_EQ(ZrStagingStream::temporaryDirectory(), "/var/tmp");
}

// A file that cannot grow (here past the process's file size limit, as a
// full disk refuses it): the write fails, and so does everything after.
TEST(ZrStagingStream, AWriteItsFileCannotTakeFailsItForGood) {
    TempDir tmp;
    EXPECT_TRUE(passesInOwnProcess([&] {
        const ScopedEnv tmpdir("TMPDIR", tmp.path());
        signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit = {2 << 20, 2 << 20};
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        ZrStagingStream stage;
        const std::vector<char> bytes = block(1 << 19, 3);
        int written = 0;
        while (written < 8 && stage.write(bytes) == int(bytes.size())) ++written;
        EXPECT_EQ(written, 4);
        EXPECT_TRUE(stage.inFile());
        EXPECT_EQ(stage.failure(), EFBIG);
        EXPECT_FALSE(stage.isOpen());
        EXPECT_EQ(stage.write(bytes.data(), 1), -1);
        EXPECT_EQ(stage.seek(0, 0), -1);
        VectorOStream out;
        EXPECT_FALSE(stage.copyTo(out));
        EXPECT_TRUE(out.bytes.empty());
    }));
}

}  // namespace
