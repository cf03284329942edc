// Writes that links cannot lead out of the volume, tried as a local user who
// may write one directory of it: while requests that write (palette cache,
// rm, put_file) run for a few seconds, a thread swaps the directory they
// write in with a link to a directory outside the volume, atomically and
// again and again (renameat2 with RENAME_EXCHANGE). Nothing outside may
// change: no file replaced, emptied, removed or added. Nor may a palette
// land in another directory of the volume than the image's own, read from.
// And reads that race an upload of the file they read are served whole.
// Label "load".
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/DaemonLauncher.h"
#include "tests/support/FormatFixtures.h"
#include "zr_base/ZrFileHandle.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string props(const std::string& lines) {
    return "#v2\n" + lines + '\x04';
}

// Every entry below a directory (links not followed): type, size, content
// of regular files and modification time, by path.
std::map<std::string, std::string> snapshot(const std::string& dir) {
    static std::map<std::string, std::string>* into;
    static size_t rootLength;
    std::map<std::string, std::string> entries;
    into = &entries;
    rootLength = dir.size();
    nftw(
        dir.c_str(),
        [](const char* path, const struct stat* st, int, struct FTW*) {
            std::string record = std::to_string(st->st_mode) + " " + std::to_string(st->st_size) + " " +
                                 std::to_string(st->st_mtim.tv_sec) + "." +
                                 std::to_string(st->st_mtim.tv_nsec);
            if (S_ISREG(st->st_mode))
                record += " " + std::to_string(std::hash<std::string>()(DaemonLauncher::readFile(path)));
            (*into)[std::string(path).substr(rootLength)] = record;
            return 0;
        },
        16, FTW_PHYS);
    return entries;
}

// Exchanges two names as fast as it can until destroyed, then leaves them
// as they were.
class Swapper {
public:
    Swapper(const std::string& a, const std::string& b) : a_(a), b_(b) {
        thread_ = std::thread([this] {
            while (!stop_) {
                if (renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0) ++swaps_;
                std::this_thread::yield();
            }
        });
    }
    ~Swapper() {
        stop_ = true;
        thread_.join();
        if (swaps_ % 2 != 0) renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE);
    }
    long swaps() const { return swaps_; }

private:
    std::string a_, b_;
    std::atomic<bool> stop_{false};
    std::atomic<long> swaps_{0};
    std::thread thread_;
};

class VolumeRaceTest : public ::testing::Test {
protected:
    static const int clients = 4;

    void SetUp() override {
        DaemonOptions options;
        options.expert = true;
        daemon.reset(new DaemonLauncher(options));
        ASSERT_TRUE(daemon->start());
        const std::string ppm = outside.file("colour.ppm");
        writePnm(ppm, {"P6", "48 32", "255"}, colourPattern(48, 32));
        ASSERT_EQ(runTool("cjpeg " + ppm + " > " + outside.file("colour.jpg")), 0);
        jpeg = DaemonLauncher::readFile(outside.file("colour.jpg"));
        ASSERT_FALSE(jpeg.empty());
        unlink(ppm.c_str());
        unlink(outside.file("colour.jpg").c_str());
    }
    void TearDown() override {
        const std::string log = daemon->log();
        EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    }

    // Runs request(client, n) from each client for a few seconds while the
    // two names are swapped; before(client) runs before each request.
    // Answers the number of requests made.
    int raceRequests(const std::string& a, const std::string& b, const std::function<void(int)>& before,
                     const std::function<std::string(int)>& request) {
        std::atomic<int> made{0};
        Swapper swapper(a, b);
        std::vector<std::thread> threads;
        const Clock::time_point end = Clock::now() + std::chrono::seconds(3);
        for (int c = 0; c < clients; ++c)
            threads.emplace_back([&, c] {
                while (Clock::now() < end) {
                    before(c);
                    daemon->request(request(c));
                    ++made;
                }
            });
        for (std::thread& t : threads) t.join();
        EXPECT_GT(swapper.swaps(), 10);
        return made;
    }

    static std::string name(int client) { return "f" + std::to_string(client); }

    // Sends read from each client for a few seconds while two more clients
    // upload the same bytes to the same name again and again; answers the
    // replies that are not expected, and how many reads and uploads were
    // made.
    int readsDuringUploads(const std::string& upload, const std::string& read, const std::string& expected,
                           int& reads, int& uploads) {
        std::atomic<int> made{0}, uploaded{0}, differing{0};
        std::vector<std::thread> threads;
        const Clock::time_point end = Clock::now() + std::chrono::seconds(4);
        for (int c = 0; c < clients + 2; ++c)
            threads.emplace_back([&, c] {
                while (Clock::now() < end) {
                    if (c >= clients) {
                        daemon->request(upload);
                        ++uploaded;
                    } else {
                        if (daemon->request(read) != expected) ++differing;
                        ++made;
                    }
                }
            });
        for (std::thread& t : threads) t.join();
        reads = made;
        uploads = uploaded;
        return differing;
    }

    // The victims outside: files named as those the requests write.
    void plantVictims(const std::string& dir) {
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        for (int c = 0; c < clients; ++c) writeBytes(dir + "/" + name(c), {'k', 'e', 'e', 'p'});
    }

    TempDir outside;
    std::unique_ptr<DaemonLauncher> daemon;
    std::string jpeg;
};

TEST_F(VolumeRaceTest, PaletteCacheWritesStayInside) {
    // The image directory a of the volume holds a colormap directory; the
    // swapped-in link leads to victims outside.
    for (int c = 0; c < clients; ++c) daemon->writeVolumeFile("a/" + name(c), jpeg);
    ASSERT_EQ(mkdir(daemon->volumePath("a/colormap").c_str(), 0755), 0);
    plantVictims(outside.file("colormap"));
    ASSERT_EQ(symlink(outside.file("colormap").c_str(), daemon->volumePath("a/escape").c_str()), 0);
    const ZrFd colormap(open(daemon->volumePath("a/colormap").c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(colormap);
    const auto before = snapshot(outside.path());

    // Each request computes its palette anew: the cached one is removed
    // from the real directory first.
    std::atomic<int> cached{0};
    const int made = raceRequests(
        daemon->volumePath("a/colormap"), daemon->volumePath("a/escape"),
        [&](int c) {
            struct stat st;
            if (fstatat(colormap.get(), name(c).c_str(), &st, 0) == 0) {
                ++cached;
                unlinkat(colormap.get(), name(c).c_str(), 0);
            }
        },
        [&](int c) {
            return props("method=reduce\ninputpath=a/" + name(c) + "\nxratio=2\nyratio=2\nbrightness=0\n");
        });
    EXPECT_GT(made, 20);
    EXPECT_GT(cached, 0) << "no palette was written at all";
    EXPECT_EQ(snapshot(outside.path()), before);
}

TEST_F(VolumeRaceTest, PaletteCacheBesideASwappedImageDirectory) {
    // The image's own directory swapped for a link out: the image may be
    // read out there, but no palette is written beside it.
    for (int c = 0; c < clients; ++c) {
        daemon->writeVolumeFile("b/" + name(c), jpeg);
        writeBytes(outside.file(name(c)), std::vector<unsigned char>(jpeg.begin(), jpeg.end()));
    }
    plantVictims(outside.file("colormap"));
    ASSERT_EQ(symlink(outside.path().c_str(), daemon->volumePath("b-link").c_str()), 0);
    ASSERT_EQ(mkdir(daemon->volumePath("b/colormap").c_str(), 0755), 0);
    const ZrFd colormap(open(daemon->volumePath("b/colormap").c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(colormap);
    const auto before = snapshot(outside.path());
    const int made = raceRequests(
        daemon->volumePath("b"), daemon->volumePath("b-link"),
        [&](int c) { unlinkat(colormap.get(), name(c).c_str(), 0); },
        [&](int c) {
            return props("method=reduce\ninputpath=b/" + name(c) + "\nxratio=2\nyratio=2\nbrightness=0\n");
        });
    EXPECT_GT(made, 20);
    EXPECT_EQ(snapshot(outside.path()), before);
}

TEST_F(VolumeRaceTest, PaletteStaysWithTheDirectoryTheImageWasReadFrom) {
    // The user's w/sub holds a one-colour photo, the volume root a colour
    // photo of the same name with its palette cached; the swapped-in link
    // leads w/sub to the root.
    daemon->writeVolumeFile("photo.jpg", jpeg);
    const std::string rootReduce =
        props("method=reduce\ninputpath=photo.jpg\nxratio=2\nyratio=2\nbrightness=0\n");
    const std::string rootReply = daemon->request(rootReduce);
    ASSERT_TRUE(daemon->volumeFileExists("colormap/photo.jpg"));
    const std::string flat = outside.file("flat.ppm");
    std::vector<unsigned char> pixels;
    for (int i = 0; i < 400 * 400; ++i) pixels.insert(pixels.end(), {200, 40, 40});
    writePnm(flat, {"P6", "400 400", "255"}, pixels);
    daemon->writeVolumeFile("w/sub/colormap/.keep", "");
    ASSERT_EQ(runTool("cjpeg " + flat + " > " + daemon->volumePath("w/sub/photo.jpg")), 0);
    ASSERT_EQ(symlink(daemon->volume().c_str(), daemon->volumePath("w/sub-link").c_str()), 0);
    const ZrFd colormap(open(daemon->volumePath("w/sub/colormap").c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(colormap);
    const auto before = snapshot(daemon->volumePath("colormap"));

    // Each request of the one-colour photo computes its palette anew.
    std::atomic<int> cached{0};
    const int made = raceRequests(
        daemon->volumePath("w/sub"), daemon->volumePath("w/sub-link"),
        [&](int) {
            if (unlinkat(colormap.get(), "photo.jpg", 0) == 0) ++cached;
        },
        [&](int) {
            return props("method=reduce\ninputpath=w/sub/photo.jpg\nxratio=2\nyratio=2\nbrightness=0\n");
        });
    EXPECT_GT(made, 20);
    EXPECT_GT(cached, 0) << "no palette was written beside the photo";
    EXPECT_EQ(snapshot(daemon->volumePath("colormap")), before);
    EXPECT_EQ(daemon->request(rootReduce), rootReply);
}

TEST_F(VolumeRaceTest, RemovalsAndUploadsStayInside) {
    plantVictims(outside.file("d"));
    ASSERT_EQ(mkdir(daemon->volumePath("d").c_str(), 0755), 0);
    ASSERT_EQ(symlink(outside.file("d").c_str(), daemon->volumePath("d-link").c_str()), 0);
    const ZrFd inside(open(daemon->volumePath("d").c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(inside);
    const auto before = snapshot(outside.path());

    struct Case {
        const char* name;
        std::function<std::string(int)> request;
        bool removes;  // else it writes "new"
    };
    const Case cases[] = {
        {"rm", [](int c) { return "rm 'd/" + name(c) + "'"; }, true},
        {"delete_file", [](int c) { return props("method=delete_file\ninputpath=d/" + name(c) + "\n"); },
         true},
        {"put_file",
         [](int c) { return props("method=put_file\ninputpath=d/" + name(c) + "\nfilelength=3\n") + "new"; },
         false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Each request finds its file in the real directory.
        std::atomic<int> done{0};
        const int made = raceRequests(
            daemon->volumePath("d"), daemon->volumePath("d-link"),
            [&](int c) {
                struct stat st;
                const bool there = fstatat(inside.get(), name(c).c_str(), &st, 0) == 0;
                if (k.removes ? !there : there && st.st_size == 3) ++done;
                unlinkat(inside.get(), name(c).c_str(), 0);
                if (k.removes) close(openat(inside.get(), name(c).c_str(), O_WRONLY | O_CREAT, 0644));
            },
            k.request);
        EXPECT_GT(made, 20);
        EXPECT_GT(done, 0) << "no request reached the real directory";
        EXPECT_EQ(snapshot(outside.path()), before);
    }
}

TEST_F(VolumeRaceTest, ReadsRacingAnUploadOfTheSameNameAreServed) {
    // A page and its link map; the same page without a map shows that the
    // map is drawn.
    const std::string map = "rect link 8,8 120,150\n";
    daemon->writeVolumeFile("race/map/img.txt", map);
    ASSERT_TRUE(writeTiff(daemon->volumePath("race/img.tif"), {scanPage(160, 200, 1)}));
    const std::string page = daemon->readVolumeFile("race/img.tif");
    daemon->writeVolumeFile("race/plain.tif", page);
    struct Case {
        const char* name;
        std::string uploaded, bytes;
        std::string read;
    } cases[] = {
        {"the image", "race/img.tif", page, "ds race/img.tif 0 300 0 0"},
        {"its link map", "race/map/img.txt", map, "df race/img.tif 0 80 0 0 TIFF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string expected = daemon->request(c.read);
        ASSERT_FALSE(expected.empty());
        struct stat before;
        ASSERT_EQ(stat(daemon->volumePath(c.uploaded).c_str(), &before), 0);
        const std::string upload = props("method=put_file\ninputpath=" + c.uploaded +
                                         "\nfilelength=" + std::to_string(c.bytes.size()) + "\n") +
                                   c.bytes;
        int reads = 0, uploads = 0;
        EXPECT_EQ(readsDuringUploads(upload, c.read, expected, reads, uploads), 0);
        EXPECT_GT(reads, 100);
        EXPECT_GT(uploads, 100);
        struct stat after;
        ASSERT_EQ(stat(daemon->volumePath(c.uploaded).c_str(), &after), 0);
        // A freed inode number may come back for a later upload: its change
        // time tells the file apart.
        const bool replaced = after.st_ino != before.st_ino || after.st_ctim.tv_sec != before.st_ctim.tv_sec ||
                              after.st_ctim.tv_nsec != before.st_ctim.tv_nsec;
        EXPECT_TRUE(replaced) << "no upload was put in place";
    }
    EXPECT_NE(daemon->request("df race/plain.tif 0 80 0 0 TIFF"),
              daemon->request("df race/img.tif 0 80 0 0 TIFF"));
    EXPECT_EQ(daemon->countInLog("outside the volume"), 0);
}

}  // namespace
