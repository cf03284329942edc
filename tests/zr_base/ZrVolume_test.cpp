// The walk from the volume root and its link rule, on a small tree made as
// root (links given another owner with lchown):
//   vol/page.txt, vol/d/inner.txt
//   vol/inside -> d            another user's link, inside: followed
//   vol/theirs -> ../secret    another user's link to root's directory: refused
//   vol/relay -> theirs        a link inside, onto the refused one
//   vol/kept -> <abs>/secret   root's link out (the keeper's): followed
//   vol/own -> <abs>/owned     a user's link to that user's directory: followed,
//                              and only what is that user's below it
//   owned/mine.txt, owned/further -> mine.txt    the user's
//   owned/rootdir/r.txt, owned/root.txt, owned/rootlink -> ../secret/key.txt,
//   owned/lent -> ../secret/key.txt              root's, but for lent
//   vol/proc -> /proc/version  root's link to a kernel file: no regular file
//   vol/loop -> loop
#include "zr_base/ZrVolume.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const uid_t otherUser = 4242;

class VolumeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "links of another owner need root";
        char tmpl[] = "/tmp/zrvol.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        top = tmpl;
        // Searchable by the other user, as /tmp's directories usually are.
        ASSERT_EQ(chmod(top.c_str(), 0755), 0);
        vol = top + "/vol";
        ASSERT_EQ(mkdir(vol.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((vol + "/d").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((top + "/secret").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((top + "/owned").c_str(), 0755), 0);
        ASSERT_EQ(chown((top + "/owned").c_str(), otherUser, otherUser), 0);
        write(vol + "/page.txt", "page");
        write(vol + "/d/inner.txt", "inner");
        write(top + "/secret/key.txt", "key");
        write(top + "/owned/mine.txt", "mine");
        ASSERT_EQ(chown((top + "/owned/mine.txt").c_str(), otherUser, otherUser), 0);
        ASSERT_EQ(mkdir((top + "/owned/rootdir").c_str(), 0700), 0);
        write(top + "/owned/rootdir/r.txt", "r");
        write(top + "/owned/root.txt", "root");
        linkIn(top + "/owned", "mine.txt", "further", otherUser);
        linkIn(top + "/owned", "../secret/key.txt", "rootlink", 0);
        linkIn(top + "/owned", "../secret/key.txt", "lent", otherUser);
        link("d", "inside", otherUser);
        link("../secret", "theirs", otherUser);
        link("theirs", "relay", otherUser);
        link(top + "/secret", "kept", 0);
        link(top + "/owned", "own", otherUser);
        link("/proc/version", "proc", 0);
        link("loop", "loop", 0);
    }
    void TearDown() override {
        setVolumeRoot("");
        setAfterPublishRename(nullptr);
        if (!top.empty()) std::system(("rm -rf '" + top + "'").c_str());
    }

    static void makeDir(const std::string& path, mode_t mode, uid_t owner, gid_t group) {
        ASSERT_EQ(mkdir(path.c_str(), mode), 0);
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        ASSERT_EQ(chown(path.c_str(), owner, group), 0);
    }
    static void write(const std::string& path, const char* text) {
        FILE* f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text, f);
        fclose(f);
    }
    void link(const std::string& target, const char* name, uid_t owner) { linkIn(vol, target, name, owner); }
    static void linkIn(const std::string& dir, const std::string& target, const char* name, uid_t owner) {
        const std::string path = dir + "/" + name;
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        ASSERT_EQ(lchown(path.c_str(), owner, owner), 0);
    }
    static std::string contents(const ZrFd& fd) {
        char buffer[16] = {};
        return read(fd.get(), buffer, sizeof buffer - 1) > 0 ? buffer : "";
    }

    std::string top, vol;
};

TEST_F(VolumeTest, LinksAreFollowedUnderTheOwnerRule) {
    struct Case {
        const char* path;
        ZrVolumeOpen how;
        int error;         // 0: opens
        const char* text;  // what a file opened holds
    } cases[] = {
        {"page.txt", ZrVolumeOpen::file, 0, "page"},
        {"inside/inner.txt", ZrVolumeOpen::file, 0, "inner"},
        {"theirs/key.txt", ZrVolumeOpen::file, EXDEV, nullptr},
        {"theirs", ZrVolumeOpen::directory, EXDEV, nullptr},
        {"theirs/key.txt", ZrVolumeOpen::entry, EXDEV, nullptr},
        {"relay/key.txt", ZrVolumeOpen::file, EXDEV, nullptr},
        {"kept/key.txt", ZrVolumeOpen::file, 0, "key"},
        {"own/mine.txt", ZrVolumeOpen::file, 0, "mine"},
        {"own/further", ZrVolumeOpen::file, 0, "mine"},
        {"own", ZrVolumeOpen::directory, 0, nullptr},
        {"own/root.txt", ZrVolumeOpen::file, EXDEV, nullptr},
        {"own/root.txt", ZrVolumeOpen::entry, EXDEV, nullptr},
        {"own/rootdir", ZrVolumeOpen::directory, EXDEV, nullptr},
        {"own/rootdir/r.txt", ZrVolumeOpen::file, EXDEV, nullptr},
        {"own/rootlink", ZrVolumeOpen::file, EXDEV, nullptr},
        {"own/lent", ZrVolumeOpen::file, EXDEV, nullptr},
        {"proc", ZrVolumeOpen::file, EINVAL, nullptr},
        {"loop", ZrVolumeOpen::entry, ELOOP, nullptr},
        {"d", ZrVolumeOpen::directory, 0, nullptr},
        {"page.txt", ZrVolumeOpen::directory, ENOTDIR, nullptr},
        {"d", ZrVolumeOpen::file, EINVAL, nullptr},
        {"missing", ZrVolumeOpen::entry, ENOENT, nullptr},
        {"d/../theirs/key.txt", ZrVolumeOpen::file, EXDEV, nullptr},  // no ".." of its own
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        errno = 0;
        const ZrFd fd = openInVolume(vol + "/", vol + "/" + c.path, c.how);
        EXPECT_EQ(bool(fd), c.error == 0);
        if (c.error != 0) {
            EXPECT_EQ(errno, c.error);
        }
        if (fd && c.text != nullptr) {
            EXPECT_EQ(contents(fd), c.text);
        }
    }
}

TEST_F(VolumeTest, RootFormsAndRelativeWalks) {
    // The root with or without its '/', a name prefix's directory, and a
    // path not below the root.
    EXPECT_EQ(contents(openInVolume(vol, vol + "/page.txt", ZrVolumeOpen::file)), "page");
    EXPECT_EQ(contents(openInVolume(top, top + "/vol/inside/inner.txt", ZrVolumeOpen::file)), "inner");
    EXPECT_TRUE(openInVolume(vol + "/", vol, ZrVolumeOpen::directory));
    EXPECT_TRUE(openInVolume("/", vol + "/page.txt", ZrVolumeOpen::file));
    errno = 0;
    EXPECT_FALSE(openInVolume(vol, vol + "x/page.txt", ZrVolumeOpen::file));
    EXPECT_EQ(errno, EXDEV);
    EXPECT_FALSE(openInVolume(vol + "/", top + "/secret/key.txt", ZrVolumeOpen::file));

    // From a directory reached in the volume, as the engine reads beside
    // an image; the library forms take the root set at start-up.
    const ZrFd d = openInVolume(vol, vol + "/d", ZrVolumeOpen::directory);
    ASSERT_TRUE(d);
    EXPECT_EQ(contents(openInVolumeAt(vol, d.get(), "inner.txt", ZrVolumeOpen::file)), "inner");
    EXPECT_FALSE(openInVolumeAt(vol, d.get(), "../page.txt", ZrVolumeOpen::file));
    EXPECT_TRUE(openVolumeFile(vol + "/theirs/key.txt"));  // no root set: a plain open
    setVolumeRoot(vol + "/");
    EXPECT_FALSE(openVolumeFile(vol + "/theirs/key.txt"));
    EXPECT_EQ(contents(openVolumeFile(vol + "/kept/key.txt")), "key");
    EXPECT_EQ(contents(openVolumeFileAt(d.get(), "inner.txt")), "inner");

    // A directory reached through a user's link holds later walks from it
    // to that user; one reached otherwise holds nobody.
    uid_t held = 0;
    const ZrFd own = openInVolume(vol, vol + "/own", ZrVolumeOpen::directory, &held);
    ASSERT_TRUE(own);
    EXPECT_EQ(held, otherUser);
    EXPECT_EQ(contents(openVolumeFileAt(own.get(), "mine.txt", held)), "mine");
    EXPECT_FALSE(openVolumeFileAt(own.get(), "root.txt", held));
    EXPECT_FALSE(openVolumeFileAt(own.get(), "rootdir/r.txt", held));
    EXPECT_TRUE(openInVolume(vol, vol + "/kept", ZrVolumeOpen::directory, &held));
    EXPECT_EQ(held, ZrVolumeAnyOwner);
}

// While the walk follows a user's link, every directory outside the volume
// that it looks a name up in must be searchable by that user, so the link
// tells nothing of names where the user may not look. Another user's home
// (0700) on the way refuses the link whether the name behind it exists or
// not; root's links are not held to this.
TEST_F(VolumeTest, AUsersLinkTargetPassesOnlyWhereItsOwnerMaySearch) {
    const struct passwd* member = getpwnam("daemon");  // a user with a passwd entry
    if (member == nullptr) GTEST_SKIP() << "no user 'daemon' to judge by its groups";
    const uid_t bob = otherUser + 1;
    const std::string home = top + "/home";
    makeDir(home, 0755, 0, 0);
    makeDir(home + "/bob", 0700, bob, bob);
    makeDir(home + "/bob/projectX", 0755, bob, bob);
    makeDir(home + "/alice", 0755, otherUser, otherUser);
    write(home + "/alice/mine.txt", "mine");
    ASSERT_EQ(chown((home + "/alice/mine.txt").c_str(), otherUser, otherUser), 0);
    linkIn(home + "/alice", "../bob/projectX/../../alice/mine.txt", "rootsway", 0);
    // By the groups of a user with a passwd entry; by the owner's and the
    // others' bits alone for a uid without one.
    struct Dir {
        const char* name;
        mode_t mode;
        gid_t group;
        uid_t fileOwner;
    } dirs[] = {
        {"group", 0750, member->pw_gid, member->pw_uid},
        {"groupBitUnset", 0705, member->pw_gid, member->pw_uid},
        {"groupOfNoUser", 0750, otherUser, otherUser},
        {"others", 0701, 0, otherUser},
    };
    for (const Dir& d : dirs) {
        makeDir(home + "/" + d.name, d.mode, 0, d.group);
        write(home + "/" + d.name + "/f.txt", "f");
        ASSERT_EQ(chown((home + "/" + d.name + "/f.txt").c_str(), d.fileOwner, d.fileOwner), 0);
    }

    struct Case {
        const char* link;
        std::string target;
        uid_t owner;
        const char* text;  // nullptr: refused
    } cases[] = {
        {"o4", home + "/bob/projectX/../../alice/mine.txt", otherUser, nullptr},
        {"o5", home + "/bob/projectY/../../alice/mine.txt", otherUser, nullptr},
        {"dotdot", home + "/bob/../alice/mine.txt", otherUser, nullptr},
        {"viaHome", home + "/alice/mine.txt", otherUser, "mine"},
        {"relative", "../home/alice/mine.txt", otherUser, "mine"},
        {"keepers", home + "/bob/projectX/../../alice/mine.txt", 0, "mine"},
        // Root's link inside a user's target walks as that user's.
        {"throughRoots", home + "/alice/rootsway", otherUser, nullptr},
        {"group", home + "/group/f.txt", member->pw_uid, "f"},
        {"groupBitUnset", home + "/groupBitUnset/f.txt", member->pw_uid, nullptr},
        {"groupOfNoUser", home + "/groupOfNoUser/f.txt", otherUser, nullptr},
        {"others", home + "/others/f.txt", otherUser, "f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        link(c.target, c.link, c.owner);
        errno = 0;
        const ZrFd fd = openInVolume(vol, vol + "/" + c.link, ZrVolumeOpen::file);
        const int error = errno;
        EXPECT_EQ(bool(fd), c.text != nullptr);
        if (c.text == nullptr) {
            EXPECT_EQ(error, EXDEV);
        } else if (fd) {
            EXPECT_EQ(contents(fd), c.text);
        }
    }
}

// A file is published by rename only while its directory lies inside the
// volume; otherwise its temporary name goes and nothing is renamed. A
// directory moved out during the rename keeps the new file where it went:
// the old one is gone by then, and removing the new would leave neither.
TEST_F(VolumeTest, PublishesOnlyInsideTheVolume) {
    const std::string dir = vol + "/pub", moved = top + "/moved";
    struct Case {
        const char* name;
        std::string root;
        bool movedDuringRename;
        ZrPublished outcome;
        const char* left;  // what the name holds afterwards
    } cases[] = {
        {"inside", vol, false, ZrPublished::inPlace, "new"},
        {"left before", vol + "/d", false, ZrPublished::leftBefore, "old"},
        {"left during the rename", vol, true, ZrPublished::leftDuring, "new"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        write(dir + "/name.txt", "old");
        write(dir + "/.tmp", "new");
        const ZrFd dirFd = openInVolume(vol, dir, ZrVolumeOpen::directory);
        ASSERT_TRUE(dirFd);
        if (c.movedDuringRename)
            setAfterPublishRename([&] { ASSERT_EQ(rename(dir.c_str(), moved.c_str()), 0); });
        EXPECT_EQ(publishInVolume(c.root, dirFd.get(), ".tmp", "name.txt"), c.outcome);
        setAfterPublishRename(nullptr);
        const std::string now = c.movedDuringRename ? moved : dir;
        EXPECT_NE(access((now + "/.tmp").c_str(), F_OK), 0);
        EXPECT_EQ(contents(ZrFd(open((now + "/name.txt").c_str(), O_RDONLY))), c.left);
        std::system(("rm -rf '" + dir + "' '" + moved + "'").c_str());
    }
}

}  // namespace
