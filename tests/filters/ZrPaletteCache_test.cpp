// The palette cache: one rule names the entry of a source for the engine's
// read and the daemon's write; only usable palettes are read, anything but
// a regular file reads as absent; a write makes colormap with the umask
// applied, never goes through a link, and publishes only for the source as
// it was read and only inside the volume.
#include "filters/ZrPaletteCache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/FormatFixtures.h"
#include "zr_base/ZrErr.h"
#include "zr_base/ZrFileHandle.h"

namespace {

TEST(PaletteCache, OneRuleNamesTheEntry) {
    ZrString dir, file;
    EXPECT_TRUE(paletteCachePaths("/vol/a", "p.tif", dir, file));
    EXPECT_STREQ(dir.c_str(), "/vol/a/colormap");
    EXPECT_STREQ(file.c_str(), "/vol/a/colormap/p.tif");
    EXPECT_FALSE(paletteCachePaths("", "", dir, file));
    EXPECT_STREQ(dir.c_str(), "");
    EXPECT_STREQ(file.c_str(), "");

    // The daemon's form, from the parameters a producer recorded: the same
    // entry; none without a file name.
    ZrParameterList recorded;
    recorded.setString("inputDir", "/vol/a");
    recorded.setString("inputFile", "p.tif");
    ZrPaletteCacheEntry entry;
    ASSERT_TRUE(paletteCacheEntry(recorded, entry));
    EXPECT_STREQ(entry.sourceDir.c_str(), "/vol/a");
    EXPECT_STREQ(entry.sourceName.c_str(), "p.tif");
    EXPECT_STREQ(entry.file().c_str(), "/vol/a/colormap/p.tif");
    EXPECT_FALSE(paletteCacheEntry(ZrParameterList(), entry));
}

TEST(PaletteCache, OnlyUsablePalettesAreRead) {
    TempDir tmp;
    const std::string path = tmp.file("palette.ctbl");
    const struct {
        const char* name;
        int entries;
        uint16_t max;
        bool usable;
    } cases[] = {
        {"256 entries", 256, 255, true},  {"one entry", 1, 255, true},         {"no entry", 0, 255, false},
        {"257 entries", 257, 255, false}, {"16-bit maximum", 4, 65535, false}, {"zero maximum", 4, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZrColorTable(c.entries, c.max).WriteTable(path.c_str(), true);
        bool flag = false;
        if (c.usable) {
            ZrColorTablePtr t = readPaletteCache(path.c_str(), flag);
            EXPECT_EQ(int(t->entries.size()), c.entries);
            EXPECT_TRUE(flag);
        } else {
            EXPECT_THROW(readPaletteCache(path.c_str(), flag), ZrFileBadFormatErr);
        }
    }
    std::remove(path.c_str());
    bool flag = false;
    EXPECT_THROW(readPaletteCache(path.c_str(), flag), ZrFileNoReadErr);
    // A FIFO would block the open for ever: it reads as absent at once.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    EXPECT_THROW(readPaletteCache(path.c_str(), flag), ZrFileNoReadErr);
}

class PaletteCacheWrite : public ::testing::Test {
protected:
    void SetUp() override {
        source = tmp.file("src");
        ASSERT_EQ(mkdir(source.c_str(), 0755), 0);
        entry.sourceDir = source.c_str();
        entry.sourceName = "p.tif";
        writeBytes(source + "/p.tif", {'i', 'm', 'g'});
        ASSERT_TRUE(readSource());
        sourceFd.reset(open(source.c_str(), O_RDONLY | O_DIRECTORY));
        ASSERT_TRUE(sourceFd);
        palette.entries[1] = ZrColorEntry{255, 128, 0, 0};
    }
    // The source as the daemon has it once it opened the file.
    bool readSource() {
        struct stat st;
        if (stat((source + "/p.tif").c_str(), &st) != 0) return false;
        read = paletteSourceOf(st);
        return true;
    }
    ZrPaletteCacheWrite writeIn(const std::string& root) {
        return writePaletteCache(sourceFd.get(), entry, palette, root, read);
    }
    bool write() { return writeIn(tmp.path()) == ZrPaletteCacheWrite::written; }
    // The message of the ZrFileNoWriteErr a write throws; empty when none.
    std::string writeFailure() {
        try {
            write();
        } catch (const ZrFileNoWriteErr& e) {
            return e.message.c_str();
        }
        return std::string();
    }
    std::string cached() const { return readFile(source + "/colormap/p.tif"); }
    static std::string readFile(const std::string& path) {
        const std::vector<unsigned char> bytes = readBytes(path);
        return std::string(bytes.begin(), bytes.end());
    }
    // Entries of a directory other than "." and "..".
    static int entriesIn(const std::string& dir) {
        std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
        int n = 0;
        while (d) {
            const struct dirent* e = readdir(d.get());
            if (e == nullptr) break;
            n += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
        }
        return n;
    }

    TempDir tmp;
    std::string source;
    ZrPaletteCacheEntry entry;
    ZrFd sourceFd;
    ZrPaletteSource read{};
    ZrColorTable palette{3, 255};
};

TEST_F(PaletteCacheWrite, MakesTheDirectoryWithTheUmaskApplied) {
    const struct {
        mode_t mask;
        mode_t mode;
    } cases[] = {{022, 0755}, {002, 0775}, {077, 0700}};
    for (const auto& c : cases) {
        unlink((source + "/colormap/p.tif").c_str());
        rmdir((source + "/colormap").c_str());
        const mode_t old = umask(c.mask);
        const bool written = write();
        umask(old);
        ASSERT_TRUE(written) << std::oct << c.mask;
        struct stat st;
        ASSERT_EQ(stat((source + "/colormap").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.mode) << std::oct << c.mask;
        ASSERT_EQ(stat((source + "/colormap/p.tif").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
    }
    // What was written reads back; nothing but the entry is left.
    bool flag = true;
    ZrColorTablePtr back = readPaletteCache(entry.file(), flag);
    EXPECT_FALSE(flag);
    ASSERT_EQ(back->entries.size(), 3u);
    EXPECT_EQ(back->entries[1].green, 128);
    EXPECT_EQ(entriesIn(source + "/colormap"), 1);
}

TEST_F(PaletteCacheWrite, NeverThroughALink) {
    const std::string other = tmp.file("other");
    ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
    writeBytes(other + "/p.tif", {'k', 'e', 'e', 'p'});

    // A colormap that is a link is not written through, wherever it
    // points; nor is a plain file there. Both say why.
    const struct {
        const char* name;
        std::function<void()> make;
    } notDirectories[] = {
        {"link", [&] { ASSERT_EQ(symlink(other.c_str(), (source + "/colormap").c_str()), 0); }},
        {"plain file", [&] { writeBytes(source + "/colormap", {'x'}); }},
    };
    for (const auto& c : notDirectories) {
        SCOPED_TRACE(c.name);
        c.make();
        EXPECT_EQ(writeFailure(), "cachePalette: unable to open " + source + "/colormap: Not a directory");
        EXPECT_EQ(readFile(other + "/p.tif"), "keep");
        EXPECT_EQ(entriesIn(other), 1);
        ASSERT_EQ(unlink((source + "/colormap").c_str()), 0);
    }

    // A link or a FIFO at the entry's name is replaced, not written through.
    ASSERT_EQ(mkdir((source + "/colormap").c_str(), 0755), 0);
    ASSERT_EQ(symlink((other + "/p.tif").c_str(), (source + "/colormap/p.tif").c_str()), 0);
    EXPECT_TRUE(write());
    EXPECT_EQ(readFile(other + "/p.tif"), "keep");
    struct stat st;
    ASSERT_EQ(lstat((source + "/colormap/p.tif").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ASSERT_EQ(unlink((source + "/colormap/p.tif").c_str()), 0);
    ASSERT_EQ(mkfifo((source + "/colormap/p.tif").c_str(), 0600), 0);
    EXPECT_TRUE(write());
    EXPECT_EQ(cached().substr(0, 4), "CTbl");

    // A name that would leave the directory is refused.
    for (const char* name : {"", ".", "..", "a/b"}) {
        entry.sourceName = name;
        EXPECT_FALSE(write()) << name;
    }
    EXPECT_EQ(entriesIn(source + "/colormap"), 1);
}

// The palette is published only for the source as it was read, and only
// while its directory lies inside the volume; otherwise nothing is left.
TEST_F(PaletteCacheWrite, KeptOnlyForTheSourceAsReadAndInsideTheVolume) {
    const std::string elsewhere = tmp.file("elsewhere");
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
    struct Case {
        const char* name;
        std::function<void()> meanwhile;  // what happens after the source was read
        std::string root;
        ZrPaletteCacheWrite outcome;
    };
    const Case cases[] = {
        {"unchanged, inside", [] {}, tmp.path(), ZrPaletteCacheWrite::written},
        {"another file renamed over the source",
         [this] {
             writeBytes(source + "/new.tif", {'n', 'e', 'w'});
             ASSERT_EQ(rename((source + "/new.tif").c_str(), (source + "/p.tif").c_str()), 0);
         },
         tmp.path(), ZrPaletteCacheWrite::sourceChanged},
        {"source changed since it was read", [this] { read.changed.tv_nsec ^= 1; }, tmp.path(),
         ZrPaletteCacheWrite::sourceChanged},
        {"source removed", [this] { ASSERT_EQ(unlink((source + "/p.tif").c_str()), 0); }, tmp.path(),
         ZrPaletteCacheWrite::sourceChanged},
        {"the directory is not inside the root", [] {}, elsewhere, ZrPaletteCacheWrite::leftVolume},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(source + "/p.tif", {'i', 'm', 'g'});
        ASSERT_TRUE(readSource());
        unlink((source + "/colormap/p.tif").c_str());
        c.meanwhile();
        EXPECT_EQ(writeIn(c.root), c.outcome);
        const bool kept = c.outcome == ZrPaletteCacheWrite::written;
        EXPECT_EQ(entriesIn(source + "/colormap"), kept ? 1 : 0);
        if (kept) {
            EXPECT_EQ(cached().substr(0, 4), "CTbl");
        }
    }
}

// The owner of the source's directory moves it out of the volume after the
// caller checked it: a colormap made out there goes again (only while it is
// empty), one that was there stays, and no palette is kept either way.
TEST_F(PaletteCacheWrite, NoColormapIsLeftOutsideTheVolume) {
    TempDir theirs;
    const std::string moved = theirs.file("src");
    for (const bool madeBefore : {false, true}) {
        SCOPED_TRACE(madeBefore ? "colormap made before" : "colormap made by the write");
        if (madeBefore) {
            ASSERT_EQ(mkdir((source + "/colormap").c_str(), 0755), 0);
        }
        ASSERT_EQ(rename(source.c_str(), moved.c_str()), 0);
        EXPECT_EQ(writeIn(tmp.path()), ZrPaletteCacheWrite::leftVolume);
        struct stat st;
        EXPECT_EQ(stat((moved + "/colormap").c_str(), &st) == 0, madeBefore);
        if (madeBefore) {
            EXPECT_EQ(entriesIn(moved + "/colormap"), 0);
        }
        ASSERT_EQ(rename(moved.c_str(), source.c_str()), 0);
    }
    // Back inside, it is written as ever.
    EXPECT_TRUE(write());
}

// What the write makes in a user's directory is the user's: colormap takes
// the owner of the source's directory, the palette that of colormap. In a
// directory of root's both stay root's.
TEST_F(PaletteCacheWrite, MadeFilesTakeTheirDirectorysOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "giving files to another owner needs root";
    const uid_t user = 12345;
    const gid_t group = 12346;
    struct Case {
        const char* name;
        uid_t owner;
        gid_t group;
    };
    const Case cases[] = {{"a user's directory", user, group}, {"root's directory", 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink((source + "/colormap/p.tif").c_str());
        rmdir((source + "/colormap").c_str());
        ASSERT_EQ(chown(source.c_str(), c.owner, c.group), 0);
        ASSERT_TRUE(readSource());
        ASSERT_TRUE(write());
        for (const std::string& made : {source + "/colormap", source + "/colormap/p.tif"}) {
            struct stat st;
            ASSERT_EQ(lstat(made.c_str(), &st), 0) << made;
            EXPECT_EQ(st.st_uid, c.owner) << made;
            EXPECT_EQ(st.st_gid, c.group) << made;
            EXPECT_EQ(st.st_mode & 07000, 0u) << made;
        }
    }
}

TEST_F(PaletteCacheWrite, AFailedWriteLeavesNothing) {
    // An oversized table fails after the new file was made: it goes again.
    palette = ZrColorTable(65536, 255);
    EXPECT_EQ(writeFailure(),
              "ZrColorTable::WriteTable(): Too many entries for file: " + source + "/colormap/p.tif");
    EXPECT_EQ(entriesIn(source + "/colormap"), 0);
}

}  // namespace
