// Reads through links, against the real daemon (which runs as root, as
// deployments do): a local user's link out of the volume to a directory
// only root may list opens nothing of it, to count, stat, serve or mark with,
// while the same link owned by root (the volume keeper's link to another
// disk) is followed; below a user's link to a directory of theirs, only
// what is theirs is read; and a link to one of the kernel's files is
// refused at once, as an image and as a page's link map.
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/DaemonLauncher.h"
#include "tests/support/FormatFixtures.h"

namespace {

const uid_t localUser = 4242;

// A small bilevel page at 300 dpi, libtiff's default pattern.
TiffPage bilevelPage() {
    return scanPage(160, 200, 1);
}

class VolumeLinksTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "links of another owner need root";
        daemon.reset(new DaemonLauncher());
        ASSERT_EQ(chmod(hidden.path().c_str(), 0700), 0);
        writeBytes(hidden.file("topsecret-key"), {'k', 'e', 'y'});
        writePnm(hidden.file("scan.pgm"), {"P5", "16 12", "255"}, std::vector<unsigned char>(16 * 12, 90));
        writePnm(hidden.file("mark.pbm"), {"P4", "8 8"}, std::vector<unsigned char>(8, 0x81));
        writePnm(daemon->volumePath("grey.pgm"), {"P5", "16 12", "255"},
                 std::vector<unsigned char>(16 * 12, 200));
        daemon->writeVolumeFile("w/placeholder", "");
        ASSERT_EQ(chown(daemon->volumePath("w").c_str(), localUser, localUser), 0);
        ASSERT_TRUE(daemon->start()) << daemon->log();
    }
    void TearDown() override {
        if (!daemon) return;
        EXPECT_EQ(daemon->log().find("Sanitizer"), std::string::npos) << daemon->log();
    }

    void link(const std::string& target, const std::string& name, uid_t owner) {
        const std::string path = daemon->volumePath(name);
        unlink(path.c_str());
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        ASSERT_EQ(lchown(path.c_str(), owner, owner), 0);
    }

    TempDir hidden;
    std::unique_ptr<DaemonLauncher> daemon;
};

TEST_F(VolumeLinksTest, AUsersLinkOutOpensNothingAndTheKeepersLinkIsFollowed) {
    struct Read {
        const char* request;
        const char* refusedReply;
        const char* servedReply;  // null: any non-empty reply
    } reads[] = {
        {"cp 'w/p/*'", "0\n", "5\n"},  // ".", "..", the key, the scan and the mark
        {"cp 'w/p/t*'", "0\n", "1\n"},
        {"mt 'w/p/topsecret-key'", "", nullptr},
        {"df w/p/scan.pgm 0 80 0 0 GIF", "", nullptr},
        {"#v2\nmethod=reduce\ninputpath=grey.pgm\nxratio=1\nyratio=1\nbrightness=0\nwatermark=w/p/"
         "mark.pbm\n\x04",
         "", nullptr},
    };
    link(hidden.path(), "w/p", localUser);
    for (const Read& r : reads) EXPECT_EQ(daemon->request(r.request), r.refusedReply) << r.request;
    EXPECT_EQ(daemon->countInLog("refused path 'w/p/topsecret-key': outside the volume"), 1) << daemon->log();
    EXPECT_EQ(daemon->countInLog("refused path 'w/p/scan.pgm': outside the volume"), 1) << daemon->log();

    link(hidden.path(), "w/p", 0);
    for (const Read& r : reads) {
        const std::string reply = daemon->request(r.request);
        if (r.servedReply != nullptr)
            EXPECT_EQ(reply, r.servedReply) << r.request;
        else
            EXPECT_FALSE(reply.empty()) << r.request;
    }
}

// The user owns a directory outside the volume in which root keeps a
// private directory, a private image and a link of root's to another
// private image: through the user's link to that directory, none of them
// is counted, stat'ed or served; the user's own image is.
TEST_F(VolumeLinksTest, BelowAUsersLinkOnlyTheirOwnIsRead) {
    TempDir home;
    ASSERT_EQ(chown(home.path().c_str(), localUser, localUser), 0);
    ASSERT_EQ(mkdir(home.file("rootdir").c_str(), 0700), 0);
    const std::vector<unsigned char> grey(16 * 12, 90);
    writePnm(home.file("rootdir/r.pgm"), {"P5", "16 12", "255"}, grey);
    writePnm(home.file("secret.pgm"), {"P5", "16 12", "255"}, grey);
    ASSERT_EQ(chmod(home.file("secret.pgm").c_str(), 0600), 0);
    writePnm(home.file("mine.pgm"), {"P5", "16 12", "255"}, grey);
    ASSERT_EQ(chown(home.file("mine.pgm").c_str(), localUser, localUser), 0);
    ASSERT_EQ(symlink(hidden.file("scan.pgm").c_str(), home.file("rootlink.pgm").c_str()), 0);
    link(home.path(), "w/L", localUser);

    struct Read {
        const char* request;
        const char* reply;  // null: an image
        const char* refused;  // the path of the log line, null when served
    } reads[] = {
        {"cp 'w/L/rootdir/*'", "0\n", "w/L/rootdir/*"},
        {"mt 'w/L/rootdir/r.pgm'", "", "w/L/rootdir/r.pgm"},
        {"ds w/L/rootdir/r.pgm 0 80 0 0", "", "w/L/rootdir/r.pgm"},
        {"df w/L/secret.pgm 0 80 0 0 TIFF", "", "w/L/secret.pgm"},
        {"df w/L/rootlink.pgm 0 80 0 0 TIFF", "", "w/L/rootlink.pgm"},
        {"df w/L/mine.pgm 0 80 0 0 TIFF", nullptr, nullptr},
        {"ds w/L/mine.pgm 0 80 0 0", "32 24\n", nullptr},
    };
    for (const Read& r : reads) {
        SCOPED_TRACE(r.request);
        const std::string reply = daemon->request(r.request);
        if (r.reply != nullptr) {
            EXPECT_EQ(reply, r.reply);
        } else {
            EXPECT_GT(reply.size(), 8u);
        }
        if (r.refused != nullptr) {
            EXPECT_TRUE(daemon->waitForLog(std::string("refused path '") + r.refused + "': outside the volume"))
                << daemon->log();
        }
    }
}

// Files beside an image read below a user's link are held to the same
// rule: a link map of root's in the user's map directory is not drawn,
// the user's own is.
TEST_F(VolumeLinksTest, BelowAUsersLinkOnlyTheirLinkMapIsDrawn) {
    TempDir home;
    ASSERT_EQ(chown(home.path().c_str(), localUser, localUser), 0);
    ASSERT_TRUE(writeTiff(home.file("page.tif"), {bilevelPage()}));
    ASSERT_EQ(chown(home.file("page.tif").c_str(), localUser, localUser), 0);
    ASSERT_EQ(mkdir(home.file("map").c_str(), 0755), 0);
    ASSERT_EQ(chown(home.file("map").c_str(), localUser, localUser), 0);
    writeBytes(home.file("map/page.txt"), std::vector<unsigned char>{});
    ASSERT_TRUE(writeTiff(daemon->volumePath("plain.tif"), {bilevelPage()}));
    link(home.path(), "w/L", localUser);
    const std::string plain = daemon->request("df plain.tif 0 80 0 0 TIFF");
    ASSERT_GT(plain.size(), 8u);

    const std::string map = "rect link 8,8 120,150\n";
    writeBytes(home.file("map/page.txt"), std::vector<unsigned char>(map.begin(), map.end()));
    ASSERT_EQ(chmod(home.file("map/page.txt").c_str(), 0600), 0);
    EXPECT_EQ(daemon->request("df w/L/page.tif 0 80 0 0 TIFF"), plain);
    ASSERT_EQ(chown(home.file("map/page.txt").c_str(), localUser, localUser), 0);
    const std::string mapped = daemon->request("df w/L/page.tif 0 80 0 0 TIFF");
    EXPECT_GT(mapped.size(), 8u);
    EXPECT_NE(mapped, plain);
}

TEST_F(VolumeLinksTest, KernelFilesAreNeitherImagesNorLinkMaps) {
    link("/proc/version", "w/k.tif", 0);
    EXPECT_EQ(daemon->request("df w/k.tif 0 80 0 0"), "");
    EXPECT_TRUE(daemon->waitForLog("file '" + daemon->volume() + "/w/k.tif' could not be opened"))
        << daemon->log();

    // The same page, once without a map and once with a link to a kernel
    // file as its map: the same reply.
    ASSERT_TRUE(writeTiff(daemon->volumePath("plain.tif"), {bilevelPage()}));
    ASSERT_TRUE(writeTiff(daemon->volumePath("mapped.tif"), {bilevelPage()}));
    daemon->writeVolumeFile("map/other.txt", "");
    link("/proc/version", "map/mapped.txt", 0);
    const std::string plain = daemon->request("df plain.tif 0 80 0 0 TIFF");
    ASSERT_GT(plain.size(), 8u);
    EXPECT_EQ(daemon->request("df mapped.tif 0 80 0 0 TIFF"), plain);
}

}  // namespace
