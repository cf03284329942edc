/*
 * Checks that the open helpers accept regular files only, without ever waiting on a pipe, and that
 * ZrFd closes its descriptor exactly once. The fixture gives each test a temporary directory of
 * its own and removes it afterwards.
 */
#include "zr_base/ZrFileHandle.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

class FileHandleTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zrfh.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string dir;
};

TEST_F(FileHandleTest, OnlyRegularFilesOpenAndNothingBlocks) {
    const std::string file = dir + "/plain", fifo = dir + "/fifo", link = dir + "/link";
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("abc", f);
    fclose(f);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A relative target is resolved from the link's own directory, so this leads to dir/plain.
    ASSERT_EQ(symlink("plain", link.c_str()), 0);

    struct Case {
        std::string path;
        int extra;
        bool opens;
        int err;
    } cases[] = {
        {file, 0, true, 0},
        {link, 0, true, 0},  // links are followed when reading
        {link, O_NOFOLLOW, false, ELOOP},
        {fifo, 0, false, EINVAL},  // no writer: a blocking open would hang here
        {dir, 0, false, EINVAL},
        {dir + "/missing", 0, false, ENOENT},
        {"/proc/version", 0, false, EINVAL},  // regular to stat, but the kernel's
    };
    for (const Case& c : cases) {
        // Cleared so that a value left by an earlier case cannot pass for this one's error.
        errno = 0;
        ZrFd fd(openRegularFileAt(AT_FDCWD, c.path.c_str(), c.extra));
        EXPECT_EQ(bool(fd), c.opens) << c.path;
        if (!c.opens) {
            EXPECT_EQ(errno, c.err) << c.path;
            continue;
        }
        // The non-blocking flag remains set on the descriptor that is handed back.
        EXPECT_NE(fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0) << c.path;
        char buf[4] = {};
        EXPECT_EQ(read(fd.get(), buf, 3), 3);
        EXPECT_STREQ(buf, "abc");
    }
    FILE* stream = openRegularFile(file.c_str());
    ASSERT_NE(stream, nullptr);
    fclose(stream);
    EXPECT_EQ(openRegularFile(fifo.c_str()), nullptr);
}

TEST_F(FileHandleTest, OwnerClosesOnceAndHandsOver) {
    int raw = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(raw, 0);
    {
        ZrFd a(raw);
        ZrFd b(std::move(a));
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), raw);
        const int given = b.release();
        EXPECT_EQ(given, raw);
        // release gave up ownership without closing; reset takes it back, so the descriptor is
        // closed when b leaves the scope.
        b.reset(given);
    }
    // F_GETFD fails with EBADF only on a descriptor that is not open, so this shows the close
    // without risking a second one.
    EXPECT_EQ(fcntl(raw, F_GETFD), -1);  // closed by b
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
