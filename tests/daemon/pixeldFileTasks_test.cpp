#include "daemon/pixeldFileTasks.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/pixeldOptions.h"
#include "daemon/pixeldPath.h"
#include "tests/support/DaemonLauncher.h"
#include "tests/support/FormatFixtures.h"
#include "zr_base/ZrFileHandle.h"

namespace {

TEST(MatchWildcard, Cases) {
    struct Case {
        const char* name;
        const char* pattern;
        bool match;
    };
    // In a pattern '?' takes one character, '#' a digit or a '#' itself, and '*' a run that may be
    // empty. A '*' in the name is the exception: for a*b against a*? the two stars pair off and
    // '?' takes the b, while against a* the b is left over and the match fails.
    const Case cases[] = {
        {"page001.tif", "page###.tif", true},
        {"page123.tif", "page###.tif", true},
        {"page12.tif", "page###.tif", false},
        {"page01a.tif", "page###.tif", false},
        {".", "*", true},
        {"..", "*", true},
        {"", "*", true},
        {"a.tif", "*.tif", true},
        {".tif", "*.tif", true},
        {"a.tiff", "*.tif", false},
        {"tif", "*.tif", false},
        {"a*b", "a*", false},  // the '*' meets the name's '*' as that character
        {"a*b", "a*?", true},
        {"a*b", "a?b", true},
        {"axbyc", "a*b*c", true},
        {"abc", "a*b*c", true},
        {"axbyd", "a*b*c", false},
        {"a#", "a#", true},
        {"a7", "a#", true},
        {"ax", "a#", false},
        {"A.TIF", "*.tif", false},
        {"abc", "abc", true},
        {"abc", "ab", false},
        {"ab", "abc", false},
        {"", "", true},
        {"x", "", false},
        {"abc", "?*?", true},
        {"ab", "*??*", true},
        {"a", "*??*", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(matchWildcard(c.name, c.pattern), c.match) << c.name << " ~ " << c.pattern;
}

TEST(MatchWildcard, ManyStarsStayPolynomial) {
    // Without memoising, this pair takes exponential time.
    std::string name(200, 'a');
    // Thirty times "*a" and then "*b" against 200 letters a: plain backtracking would try the ways
    // of placing thirty letters among 200 before finding that there is no b.
    std::string pattern;
    for (int i = 0; i < 30; ++i) pattern += "*a";
    pattern += "*b";
    EXPECT_FALSE(matchWildcard(name.c_str(), pattern.c_str()));
    EXPECT_TRUE(matchWildcard((name + "b").c_str(), pattern.c_str()));
    // A pattern as long as a path can be, nearly all stars: quick, and the
    // same answers.
    const std::string stars = std::string(4000, '*') + "x";
    EXPECT_FALSE(matchWildcard(name.c_str(), stars.c_str()));
    EXPECT_TRUE(matchWildcard((name + "x").c_str(), stars.c_str()));
}

// The matcher's rule solved the plain way, one cell of the name x pattern
// table at a time: what the bit-parallel matcher must agree with.
bool referenceMatch(const std::string& name, const std::string& pattern) {
    const size_t n = name.size();
    const size_t m = pattern.size();
    // next[i]: the pattern from j + 1 matches name[i..]; nextAny[i]: it
    // matches some name[k..], k >= i.
    std::vector<char> next(n + 2, 0), nextAny(n + 2, 0), cur(n + 2, 0), curAny(n + 2, 0);
    next[n] = 1;
    for (size_t i = n + 1; i-- > 0;) nextAny[i] = char(next[i] || nextAny[i + 1]);
    for (size_t j = m; j-- > 0;) {
        const char c = pattern[j];
        for (size_t i = n + 1; i-- > 0;) {
            bool ok;
            if (i < n &&
                (name[i] == c || c == '?' || (c == '#' && isdigit(static_cast<unsigned char>(name[i])))))
                ok = next[i + 1] != 0;
            else if (c != '*')
                ok = false;
            else
                ok = j == m - 1 || nextAny[i] != 0;
            cur[i] = char(ok);
        }
        curAny[n + 1] = 0;
        for (size_t i = n + 1; i-- > 0;) curAny[i] = char(cur[i] || curAny[i + 1]);
        next.swap(cur);
        nextAny.swap(curAny);
    }
    return next[0] != 0;
}

// A pattern made from the name by random edits (characters kept, turned
// into '?' or '#', runs turned into '*', stars added, a character changed),
// so that matches and near misses both come up often.
std::string patternFrom(const std::string& name, const std::string& alphabet, std::mt19937& rng) {
    std::string pattern;
    for (size_t i = 0; i < name.size(); ++i) {
        const unsigned roll = rng() % 100;
        if (roll < 55) {
            pattern += name[i];
        } else if (roll < 65) {
            pattern += '?';
        } else if (roll < 75) {
            pattern += isdigit(static_cast<unsigned char>(name[i])) ? '#' : name[i];
        } else if (roll < 90) {
            pattern += '*';
            i += rng() % 4;  // the run the star stands for, perhaps none
        } else {
            pattern += std::string(1 + rng() % 3, '*');
            pattern += name[i];
        }
    }
    if (rng() % 4 == 0 && !pattern.empty())
        pattern[rng() % pattern.size()] = alphabet[rng() % alphabet.size()];
    return pattern;
}

TEST(MatchWildcard, AgreesWithTheCellByCellTable) {
    // Names hold the wildcard characters too, so the rule that a character
    // matching as itself is tried alone comes up; the lengths cover every
    // column width and its edges, and names too long for a directory entry.
    const std::string alphabet = "ab1*?#";
    const int lengths[] = {0, 1, 2, 3, 5, 8, 13, 62, 63, 64, 65, 127, 128, 129, 191, 192, 254, 255, 256, 300};
    std::mt19937 rng(2255);
    int matches = 0;
    int misses = 0;
    for (int length : lengths) {
        const int rounds = length <= 13 ? 3000 : 150;
        for (int round = 0; round < rounds; ++round) {
            std::string name;
            for (int i = 0; i < length; ++i) name += alphabet[rng() % alphabet.size()];
            std::string pattern;
            if (round % 3 == 0) {
                const size_t patternLength = rng() % (size_t(length) + 4);
                for (size_t i = 0; i < patternLength; ++i) pattern += alphabet[rng() % alphabet.size()];
            } else {
                pattern = patternFrom(name, alphabet, rng);
            }
            const bool expected = referenceMatch(name, pattern);
            ASSERT_EQ(matchWildcard(name.c_str(), pattern.c_str()), expected) << name << " ~ " << pattern;
            ++(expected ? matches : misses);
        }
    }
    // Both answers came up often, or the comparison would prove little.
    EXPECT_GT(matches, 2000);
    EXPECT_GT(misses, 2000);
}

// Patterns as long as a path can be over names as long as an entry can be.
TEST(MatchWildcard, PathLongPatternsOverEntryLongNames) {
    std::string starsAndA;
    for (int i = 0; i < 2000; ++i) starsAndA += "*a";
    std::string starRuns;  // 255 runs of 15 stars, each closed by a '?'
    for (int i = 0; i < 255; ++i) starRuns += std::string(15, '*') + "?";
    std::string mixed;
    for (int i = 0; i < 255; ++i) mixed += "*a"[i % 3 == 0];
    struct Case {
        std::string name;
        std::string pattern;
        bool match;
    };
    const Case cases[] = {
        {std::string(200, 'a'), starsAndA, false},  // more letters than the name holds
        {std::string(255, '*'), std::string(4095, '*'), true},
        {std::string(255, '*'), std::string(4094, '*') + "a", false},
        {std::string(255, 'a'), starRuns, true},
        {std::string(254, 'a'), starRuns, false},
        {mixed, starRuns, false},  // the name's stars take the pattern's as themselves
        {mixed, std::string(3840, '*') + mixed, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(matchWildcard(c.name.c_str(), c.pattern.c_str()), c.match) << c.name;
        EXPECT_EQ(referenceMatch(c.name, c.pattern), c.match) << c.name;
    }
}

TEST(ListDirectory, NamesIncludeDotEntries) {
    TempDir tmp;
    const std::string& dir = tmp.path();
    std::string file = tmp.file("f.tif");
    fclose(fopen(file.c_str(), "w"));
    const ZrFd opened(open(dir.c_str(), O_PATH | O_DIRECTORY));
    std::vector<std::string> names = listDirectory(opened.get());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "f.tif"}));
    EXPECT_TRUE(listDirectory(-1).empty());
}

TEST(VolumePath, LexicalChecks) {
    struct Case {
        const char* prefix;
        const char* path;
        bool allowed;
    };
    std::string longPath(5000, 'x');
    // The check works on the text alone; none of these paths needs to exist. Only a whole
    // component ".." is refused, so "a..b" and "..." pass, and a backslash separates components
    // just as a slash does. A leading slash is harmless after "/vol/", but with an empty prefix it
    // would lead out of the working directory.
    const Case cases[] = {
        {"/vol/", "docs/a.tif", true},      {"/vol/", "/docs/a.tif", true},  // stays under the prefix
        {"/vol/", "../etc/passwd", false},  {"/vol/", "docs/../../x", false},
        {"/vol/", "docs\\..\\x", false},    {"/vol/", "..", false},
        {"/vol/", "a..b/c", true},          {"/vol/", "...", true},
        {"", "docs/a.tif", true},           {"", "/etc/passwd", false},
        {"/", "/etc/passwd", true},  // the operator chose the whole file system
        {"/vol/", longPath.c_str(), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(volumePathAllowed(c.prefix, c.path), c.allowed) << c.prefix << " + " << c.path;
}

TEST(VolumePath, Roots) {
    struct Case {
        const char* prefix;
        const char* root;
    };
    // The prefix is put before the path as plain text, so the root is its directory part. With
    // "/vol" the path a.tif becomes /vola.tif, which lies in "/"; a prefix without a slash leaves
    // the working directory.
    const Case cases[] = {
        {"", "."}, {"/vol/", "/vol/"}, {"/vol", "/"}, {"/a/vol", "/a"}, {"vol", "."}, {"v/", "v/"},
    };
    for (const Case& c : cases) EXPECT_EQ(volumeRoot(c.prefix), c.root) << c.prefix;
}

// Same directory: device and inode of the descriptor and of the path.
bool sameDirectory(int fd, const std::string& path) {
    struct stat a, b;
    // An inode number is unique only within its device, so both have to agree.
    return fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

TEST(VolumePath, TargetsAreReachedThroughTheirCheckedDirectory) {
    TempDir base;
    const std::string vol = base.file("vol");
    const std::string outside = base.file("outside");
    mkdir(vol.c_str(), 0755);
    mkdir((vol + "/docs").c_str(), 0755);
    mkdir(outside.c_str(), 0755);
    ASSERT_EQ(symlink(outside.c_str(), (vol + "/escape").c_str()), 0);
    ASSERT_EQ(symlink((vol + "/docs").c_str(), (vol + "/inner").c_str()), 0);
    volumePrefix = ZrString((vol + "/").c_str());

    struct Case {
        const char* path;
        const char* directory;
    };  // directory: nullptr when refused
    const Case cases[] = {
        {"a.tif", ""},
        {"docs/a.tif", "/docs"},
        {"inner/a.tif", "/docs"},  // a link inside the volume is followed
        {"escape/a.tif", nullptr},
        {"missing/a.tif", nullptr},
        {"docs/../../x", nullptr},
    };
    for (const Case& c : cases) {
        VolumeTarget target;
        const bool opened = openVolumeTarget(c.path, target);
        ASSERT_EQ(opened, c.directory != nullptr) << c.path;
        if (!opened) continue;
        EXPECT_EQ(target.fullPath, vol + "/" + c.path);
        EXPECT_EQ(target.name, "a.tif");
        EXPECT_TRUE(sameDirectory(target.directory.get(), vol + c.directory)) << c.path;
    }

    // An open directory is judged by what was opened, and stays what it is:
    // a link swapped in under its name afterwards changes nothing.
    const struct {
        const char* dir;
        bool inside;
    } opened[] = {
        {"", true},
        {"/docs", true},
        {"/inner", true},
        {"/escape", false},
    };
    for (const auto& o : opened) {
        const ZrFd fd(open((vol + o.dir).c_str(), O_RDONLY | O_DIRECTORY));
        ASSERT_TRUE(fd) << o.dir;
        EXPECT_EQ(descriptorInsideRoot(vol + "/", fd.get()), o.inside) << o.dir;
        EXPECT_EQ(bool(openVolumeDirectory(vol + o.dir)), o.inside) << o.dir;
    }
    VolumeTarget target;
    ASSERT_TRUE(openVolumeTarget("docs/new.tif", target));
    ASSERT_EQ(rename((vol + "/docs").c_str(), (vol + "/docs.old").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (vol + "/docs").c_str()), 0);
    EXPECT_TRUE(descriptorInsideRoot(vol + "/", target.directory.get()));
    const ZrFd made(openat(target.directory.get(), target.name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
    EXPECT_TRUE(made);
    struct stat st;
    EXPECT_EQ(stat((vol + "/docs.old/new.tif").c_str(), &st), 0);
    EXPECT_NE(stat((outside + "/new.tif").c_str(), &st), 0);
    VolumeTarget swapped;
    EXPECT_FALSE(openVolumeTarget("docs/new.tif", swapped));

    std::string full;
    EXPECT_TRUE(volumePath("escape/x", full));
    EXPECT_EQ(full, vol + "/escape/x");
    EXPECT_FALSE(volumePath("../x", full));
    volumePrefix = ZrString("");
}

TEST(VolumePath, TheDaemonsOwnFilesAreNoTargets) {
    TempDir base;
    const std::string vol = base.file("vol");
    mkdir(vol.c_str(), 0755);
    mkdir((vol + "/conf").c_str(), 0755);
    writeBytes(vol + "/conf/real.conf", {'x'});
    ASSERT_EQ(symlink((vol + "/conf/real.conf").c_str(), (vol + "/alias.conf").c_str()), 0);
    ASSERT_EQ(symlink((vol + "/conf").c_str(), (vol + "/conflink").c_str()), 0);
    // Clears what earlier tests recorded, so it has to come before the recordDaemonFile calls.
    setDefaultSettings();
    recordDaemonFile((vol + "/alias.conf").c_str());      // a link: itself and where it leads
    recordDaemonFile((vol + "/conf/later.log").c_str());  // not there yet
    volumePrefix = ZrString((vol + "/").c_str());

    struct Case {
        const char* path;
        bool own;
    };
    // A file is known by its directory and its name together. So conflink/real.conf is the
    // daemon's own, while real.conf directly in the volume is not, although the name is the same.
    const Case cases[] = {
        {"alias.conf", true},         {"conf/real.conf", true},
        {"conflink/real.conf", true},  // the same directory by another way
        {"conf/later.log", true},     {"conf/other.conf", false},
        {"real.conf", false},         {"conf/real.conf.bak", false},
    };
    for (const Case& c : cases) {
        VolumeTarget target;
        EXPECT_EQ(openVolumeTarget(c.path, target), !c.own) << c.path;
    }
    // After the reset the recorded files no longer count, so conf/real.conf, refused above, now
    // opens. This shows that the refusals came from the records and not from the path.
    setDefaultSettings();
    volumePrefix = ZrString((vol + "/").c_str());
    VolumeTarget target;
    EXPECT_TRUE(openVolumeTarget("conf/real.conf", target));
    volumePrefix = ZrString("");
}

}  // namespace

// The file tasks through the real daemon.
namespace {

// The byte 4 ends the properties; whatever a caller appends after it is the upload's content.
std::string props(const std::string& lines) {
    return "#v2\n" + lines + '\x04';
}

// The length is passed as text, so a case can send one that is malformed or does not agree with
// the bytes.
std::string upload(const std::string& path, const std::string& length, const std::string& bytes) {
    return props("method=put_file\ninputpath=" + path + "\nfilelength=" + length + "\n") + bytes;
}

// Gives 0 for a file that is not there. lstat looks at the entry itself, so a link put in a file's
// place would show as a change.
ino_t inodeOf(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// With the default empty prefix the volume is the working directory, where
// the daemon's configuration and log files lie.
TEST(FileTasksDaemon, RequestsNeverTouchTheDaemonsOwnFiles) {
    DaemonOptions options;
    options.expert = true;
    options.withPrefix = false;
    options.extraArgs = {"-configfile", "extra.conf", "-logfile", "own.log"};
    DaemonLauncher daemon(options);
    const std::string work = daemon.workDir();
    const std::string config = "<mirelith><pixeld loglevel=\"1\"/></mirelith>\n";
    // Has to be written before the start, because the daemon is given it as its configuration
    // file.
    writeBytes(work + "/extra.conf", std::vector<unsigned char>(config.begin(), config.end()));
    ASSERT_TRUE(daemon.start());
    // Taken after the start, when the log exists. The inode shows whether a file was replaced,
    // even by one with the same content, and for the log it is the only usable check, as its text
    // keeps growing.
    const ino_t configInode = inodeOf(work + "/extra.conf");
    const ino_t logInode = inodeOf(work + "/own.log");
    ASSERT_NE(logInode, 0u);

    const std::string requests[] = {
        upload("pixeld.conf", "22", "<mirelith></mirelith>\n"),  // not there yet
        upload("./pixeld.conf", "3", "new"),
        upload("extra.conf", "3", "new"),
        upload("own.log", "3", "new"),
        "rm 'extra.conf'",
        props("method=delete_file\ninputpath=own.log\n"),
    };
    int refusals = 0;
    for (const std::string& r : requests) {
        SCOPED_TRACE(r);
        EXPECT_EQ(daemon.request(r), "");
        // Refused and successful file requests alike get an empty reply, so the log has to tell
        // them apart. It keeps the earlier lines, so the expected count rises with each request:
        // the sixth waits for the sixth refusal.
        EXPECT_TRUE(daemon.waitForLog("a file of the daemon's own", ++refusals)) << daemon.log();
    }
    EXPECT_EQ(DaemonLauncher::readFile(work + "/extra.conf"), config);
    EXPECT_EQ(inodeOf(work + "/extra.conf"), configInode);
    EXPECT_EQ(inodeOf(work + "/own.log"), logInode);
    EXPECT_EQ(inodeOf(work + "/pixeld.conf"), 0u);
    // Checked before the upload below, which logs such a line itself.
    EXPECT_EQ(daemon.countInLog("put file: "), 0);
    EXPECT_EQ(daemon.countInLog("delete file: "), 0);

    // Other files of the same directory are the volume's.
    EXPECT_EQ(daemon.request(upload("pixeld.conf.txt", "3", "new")), "");
    EXPECT_TRUE(daemon.waitForLog("put file: "));
    EXPECT_EQ(DaemonLauncher::readFile(work + "/pixeld.conf.txt"), "new");
}

TEST(FileTasksDaemon, UploadsAndTheirLogLines) {
    DaemonOptions options;
    options.expert = true;
    DaemonLauncher daemon(options);
    ASSERT_TRUE(daemon.start());
    struct Case {
        const char* name;
        std::string request;
        const char* after;   // the target's content afterwards
        std::string logged;  // a line the request logs
        const char* reply = "";
    };
    const Case cases[] = {
        // Only a whole decimal number is a length: no file is written.
        {"exponent", upload("t.bin", "1e3", std::string(1000, 'n')), "old",
         "put file: filelength is not a whole number: '1e3'"},
        {"trailing text", upload("t.bin", "3abc", "new"), "old", "not a whole number: '3abc'"},
        {"hexadecimal", upload("t.bin", "0x3", "new"), "old", "not a whole number: '0x3'"},
        {"empty", upload("t.bin", "", "new"), "old", "not a whole number: ''"},
        {"too large", upload("t.bin", "99999999999999999999", "new"), "old", "not a whole number: '9999"},
        {"whole number", upload("t.bin", "3", "new"), "new", "put file: " + daemon.volume() + "/t.bin"},
        // Blanks after the number, as the properties reader keeps them, and
        // nothing else after it.
        {"trailing blanks", upload("t.bin", "3 \t ", "new"), "new",
         "put file: " + daemon.volume() + "/t.bin"},
        {"text after a blank", upload("t.bin", "3 x", "new"), "old", "not a whole number: '3 x'"},
        {"carriage return", upload("t.bin", "3\\r", "new"), "old", "not a whole number: '3\\x0D'"},
        // A sign is no part of a length: the old file stays.
        {"negative", upload("t.bin", "-5", ""), "old", "not a whole number: '-5'"},
        {"minus zero", upload("t.bin", "-0", ""), "old", "not a whole number: '-0'"},
        {"plus", upload("t.bin", "+5", "new"), "old", "not a whole number: '+5'"},
        {"zero empties", upload("t.bin", "0", ""), "", "put file: " + daemon.volume() + "/t.bin"},
        // A directory that is not there is said so, not taken for one
        // outside the volume.
        {"no such directory", upload("none/t.bin", "3", "new"), "old",
         "cannot open the directory of 'none/t.bin': No such file or directory"},
        {"rm in no such directory", "rm 'none/t.bin'", "old",
         "cannot open the directory of 'none/t.bin': No such file or directory"},
        // A delete that fails says why, after the line every delete logs.
        {"rm of no such file", "rm 'missing.bin'", "old",
         "cannot delete '" + daemon.volume() + "/missing.bin': No such file or directory"},
        {"rm of a directory", "rm 'adir'", "old",
         "cannot delete '" + daemon.volume() + "/adir': Is a directory"},
        {"rm", "rm 't.bin'", "", "delete file: " + daemon.volume() + "/t.bin"},
        // Reads that fail say why too; a directory that cannot be listed
        // still counts no pages.
        {"mt of no such file", "mt 'missing.bin'", "old",
         "cannot stat '" + daemon.volume() + "/missing.bin': No such file or directory"},
        {"cp in no such directory", "cp 'none/*'", "old",
         "cannot open the directory of 'none/*': No such file or directory", "0\n"},
        {"cp in a file", "cp 't.bin/*'", "old", "cannot open the directory of 't.bin/*': Not a directory",
         "0\n"},
    };
    ASSERT_EQ(mkdir(daemon.volumePath("adir").c_str(), 0755), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        daemon.writeVolumeFile("t.bin", "old");
        const int before = daemon.countInLog(c.logged);
        EXPECT_EQ(daemon.request(c.request), c.reply);
        EXPECT_TRUE(daemon.waitForLog(c.logged, before + 1)) << daemon.log();
        EXPECT_EQ(daemon.readVolumeFile("t.bin"), c.after);
    }
    EXPECT_EQ(daemon.countInLog("outside the volume"), 0);
    EXPECT_EQ(daemon.countInLog("cannot delete"), 2);
    EXPECT_FALSE(daemon.volumeFileExists("none"));
    EXPECT_TRUE(daemon.volumeFileExists("adir"));
}

// A directory the daemon cannot create in, even as root: a read-only file
// system. The upload says why, and leaves nothing.
TEST(FileTasksDaemon, AnUploadThatCannotBeCreatedSaysWhy) {
    DaemonOptions options;
    options.expert = true;
    DaemonLauncher daemon(options);
    ASSERT_TRUE(daemon.start());
    struct ReadOnlyMount {
        explicit ReadOnlyMount(const std::string& at) : dir(at) {
            mkdir(dir.c_str(), 0755);
            mounted = mount("tmpfs", dir.c_str(), "tmpfs", MS_RDONLY, "size=16k") == 0;
        }
        ~ReadOnlyMount() {
            if (mounted) umount2(dir.c_str(), MNT_DETACH);
        }
        std::string dir;
        bool mounted;
    };
    const ReadOnlyMount readOnly(daemon.volumePath("ro"));
    if (!readOnly.mounted) GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    EXPECT_EQ(daemon.request(upload("ro/t.bin", "3", "new")), "");
    EXPECT_TRUE(
        daemon.waitForLog("put file: cannot create '" + readOnly.dir + "/t.bin': Read-only file system\n"))
        << daemon.log();
    EXPECT_FALSE(daemon.volumeFileExists("ro/t.bin"));
}

// The entries of a directory but "." and "..", sorted.
std::vector<std::string> entriesOf(const std::string& dir) {
    const ZrFd opened(open(dir.c_str(), O_RDONLY | O_DIRECTORY));
    std::vector<std::string> names;
    for (const std::string& name : listDirectory(opened.get()))
        if (name != "." && name != "..") names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
}

// The owner of a directory of the volume moves it out, to a directory of
// theirs, between the two halves of an upload into it: the upload lands
// nowhere, and nothing of it (the temporary file neither) is left out there.
// Left where it is, the same upload lands.
TEST(FileTasksDaemon, UploadsIntoADirectoryMovedOutOfTheVolume) {
    DaemonOptions options;
    options.expert = true;
    DaemonLauncher daemon(options);
    ASSERT_TRUE(daemon.start());
    TempDir theirs;
    const std::string sub = daemon.volumePath("w/sub");
    const std::string logged = "put file: " + sub + "/planted.txt";
    // The first half is in once the daemon has opened the directory.
    const auto uploadInHalves = [&](const std::function<void()>& between) {
        const int before = daemon.countInLog(logged);
        const int fd = DaemonLauncher::connectLoopback(daemon.port(), 30);
        EXPECT_GE(fd, 0);
        DaemonLauncher::sendAll(
            fd, props("method=put_file\ninputpath=w/sub/planted.txt\nfilelength=10\n") + "01234");
        EXPECT_TRUE(daemon.waitForLog(logged, before + 1)) << daemon.log();
        between();
        DaemonLauncher::sendAll(fd, "56789");
        shutdown(fd, SHUT_WR);
        const std::string reply = DaemonLauncher::readToClose(fd);
        close(fd);
        return reply;
    };
    ASSERT_EQ(mkdir(daemon.volumePath("w").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);

    EXPECT_EQ(uploadInHalves([] {}), "");
    EXPECT_EQ(DaemonLauncher::readFile(sub + "/planted.txt"), "0123456789");
    EXPECT_EQ(entriesOf(sub), std::vector<std::string>{"planted.txt"});
    ASSERT_EQ(unlink((sub + "/planted.txt").c_str()), 0);

    const std::string moved = theirs.file("sub");
    EXPECT_EQ(uploadInHalves([&] { ASSERT_EQ(rename(sub.c_str(), moved.c_str()), 0); }), "");
    EXPECT_EQ(entriesOf(moved), std::vector<std::string>{});
    EXPECT_FALSE(daemon.volumeFileExists("w/sub"));
    EXPECT_EQ(daemon.countInLog("put file: cannot replace '" + sub +
                                "/planted.txt': its directory has left the volume"),
              1)
        << daemon.log();
}

// An upload whose bytes cannot be put on disk ends as a failed write does:
// the old file stays, the temporary one goes.
TEST(FileTasksDaemon, AnUploadThatCannotBeSyncedKeepsTheOldFile) {
    DaemonOptions options;
    options.expert = true;
    options.failingCalls = {SYS_fsync};
    DaemonLauncher daemon(options);
    ASSERT_TRUE(daemon.start());
    daemon.writeVolumeFile("t.bin", "old");
    EXPECT_EQ(daemon.request(upload("t.bin", "3", "new")), "");
    EXPECT_TRUE(daemon.waitForLog("put file: write error")) << daemon.log();
    EXPECT_EQ(daemon.readVolumeFile("t.bin"), "old");
    EXPECT_EQ(entriesOf(daemon.volume()), std::vector<std::string>{"t.bin"});
}

// Patterns as long as a path leaves room for, over a directory of names as
// long as an entry can be: the right count, in one request each.
TEST(FileTasksDaemon, CountPagesWithPathLongPatterns) {
    DaemonLauncher daemon;
    ASSERT_TRUE(daemon.start());
    const std::string dir = daemon.volumePath("big");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    // Runs of stars each closed by a '?', as many as the path has room for:
    // a name matches when it has at least that many characters, and more
    // than that when it holds a '*' (which takes a pattern star as itself).
    const size_t room = size_t(PATH_MAX) - 1 - (daemon.volume().size() + 1) - std::string("big/").size();
    const std::string run = std::string(15, '*') + "?";
    const int runs = int(room / run.size());
    std::string starRuns;
    for (int i = 0; i < runs; ++i) starRuns += run;
    std::string starsAndA;  // the reported request's pattern, over 4 KB
    for (int i = 0; i < 2000; ++i) starsAndA += "*a";

    struct Kind {
        int length;
        bool withStar;
        bool matchesStarRuns;
    };
    const Kind kinds[] = {
        {200, false, false},     {runs - 1, false, false}, {runs, false, true},
        {NAME_MAX, false, true}, {runs, true, false},      {NAME_MAX, true, true},
    };
    std::mt19937 rng(4096);
    int expected = 0;
    for (const Kind& k : kinds) {
        for (int i = 0; i < 200; ++i) {
            std::string name;
            for (int c = 0; c < k.length; ++c) name += char('a' + rng() % 10);
            if (k.withStar) name[rng() % name.size()] = '*';
            const ZrFd made(open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
            ASSERT_TRUE(made) << name;
            expected += k.matchesStarRuns;
        }
    }
    EXPECT_EQ(daemon.request(props("method=count_pages\ninputpath=big/" + starsAndA + "\n")), "0\n")
        << daemon.log();
    EXPECT_EQ(daemon.request(props("method=count_pages\ninputpath=big/" + starRuns + "\n")),
              std::to_string(expected) + "\n")
        << daemon.log();
}

// What the daemon, as root, makes in a user's directory of the volume is the
// user's: a new upload, and the empty file of uf (made in the prefix's
// directory), with no set-ID bit. In a directory of root's they stay root's.
TEST(FileTasksDaemon, NewFilesTakeTheirDirectorysOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "giving files to another owner needs root";
    DaemonOptions options;
    options.expert = true;
    DaemonLauncher daemon(options);
    ASSERT_TRUE(daemon.start());
    ASSERT_EQ(mkdir(daemon.volumePath("w").c_str(), 0775), 0);
    struct Case {
        const char* name;
        const char* uploaded;
        uid_t owner;
        gid_t group;
    };
    const Case cases[] = {{"a user's directories", "w/users.bin", 12345, 12346},
                          {"root's directories", "w/roots.bin", 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& dir : {daemon.volume(), daemon.volumePath("w")})
            ASSERT_EQ(chown(dir.c_str(), c.owner, c.group), 0);
        const std::string uploaded = c.uploaded;
        const int before = daemon.countInLog("put file: ");
        EXPECT_EQ(daemon.request(upload(uploaded, "3", "new")), "");
        ASSERT_TRUE(daemon.waitForLog("put file: ", before + 1)) << daemon.log();
        const std::string unique = daemon.request("uf");
        ASSERT_GT(unique.size(), 2u) << daemon.log();
        for (const std::string& made : {uploaded, unique.substr(0, unique.size() - 2)}) {
            struct stat st;
            ASSERT_EQ(lstat(daemon.volumePath(made).c_str(), &st), 0) << made;
            EXPECT_EQ(st.st_uid, c.owner) << made;
            EXPECT_EQ(st.st_gid, c.group) << made;
            EXPECT_EQ(st.st_mode & 07000, 0u) << made;
        }
    }
}

// An upload over a user's file leaves it that user's, with its permission
// bits and never a set-user-ID, set-group-ID or sticky bit: the daemon runs
// as root, and the new file starts as its own.
TEST(FileTasksDaemon, UploadsKeepTheReplacedOwnerButNoSpecialBits) {
    if (geteuid() != 0) GTEST_SKIP() << "giving files to another owner needs root";
    const uid_t user = 12345;
    const gid_t group = 12346;
    DaemonOptions options;
    options.expert = true;
    DaemonLauncher daemon(options);
    ASSERT_TRUE(daemon.start());
    const mode_t mask = umask(0);
    umask(mask);

    struct Case {
        const char* name;
        mode_t before;
        mode_t after;
    };
    const Case cases[] = {
        {"suid", 04755, 0755}, {"sgid", 02755, 0755}, {"sticky", 01644, 0644},
        {"all", 07777, 0777},  {"plain", 0640, 0640},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = daemon.volumePath(c.name);
        daemon.writeVolumeFile(c.name, "old");
        ASSERT_EQ(chown(path.c_str(), user, group), 0);
        ASSERT_EQ(chmod(path.c_str(), c.before), 0);  // after chown, which clears the upper bits
        const int before = daemon.countInLog("put file: ");
        EXPECT_EQ(daemon.request(upload(c.name, "3", "new")), "");
        ASSERT_TRUE(daemon.waitForLog("put file: ", before + 1)) << daemon.log();
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_EQ(daemon.readVolumeFile(c.name), "new");
        EXPECT_EQ(st.st_mode & 07777, c.after);
        EXPECT_EQ(st.st_uid, user);
        EXPECT_EQ(st.st_gid, group);
    }

    // A link in the target's place is replaced, not followed for the owner
    // or the mode.
    const std::string linked = daemon.volumePath("linked");
    daemon.writeVolumeFile("linked", "kept");
    ASSERT_EQ(chown(linked.c_str(), user, group), 0);
    ASSERT_EQ(chmod(linked.c_str(), 04700), 0);
    const std::string link = daemon.volumePath("link");
    ASSERT_EQ(symlink(linked.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), user, group), 0);
    const int before = daemon.countInLog("put file: ");
    EXPECT_EQ(daemon.request(upload("link", "3", "new")), "");
    ASSERT_TRUE(daemon.waitForLog("put file: ", before + 1)) << daemon.log();
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(daemon.readVolumeFile("linked"), "kept");
}

}  // namespace
