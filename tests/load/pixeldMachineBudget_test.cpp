// The machine memory budget against the real daemon, built with a budget of
// a few requests (pixeld_testbudget). Several clients ask at once for a small
// deflate TIFF that decodes to a large grey image, turned: each request is
// well within its own budget, together they pass the machine's. The clients
// do not read, so the first requests hold their turned images while the
// later ones arrive: those are refused with one log line and no reply. The
// daemon's ledger, read from its memory, never holds more than the budget;
// each serving child's peak stays within what the ledger holds for it plus
// a margin; once the held requests are read or killed and end, the whole
// budget is free again and the same request is served. Progressive JPEGs
// are held in the same way by libjpeg's coefficients, which the ledger
// counts too. It counts the filters' buffers that grow with a request as
// well: a request whose block of rows, watermark or link map would pass the
// budget is refused before it starts.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <jpeglib.h>

#include "image/ZrDecodeLimits.h"
#include "tests/support/DaemonLauncher.h"
#include "tests/support/FormatFixtures.h"
#include "tests/support/ScopedEnv.h"

namespace {

const int64_t machineBudget = PIXELD_TEST_MACHINE_BUDGET;
const uint32_t bombWidth = 4096, bombHeight = 8192;
// The turned image, the one buffer the request holds whole.
const int64_t bombBytes = ZrDecodeLimits::imageBytes(bombWidth, bombHeight, 8);
// The block average's two rows of the turned image, prescaled twice over
// (the bomb states no resolution).
const int64_t bombRows = ZrDecodeLimits::imageBytes(2 * bombHeight, 2, 8);
// Beyond a child's share: the program, its libraries, row buffers.
const long marginKilobytes = 48 * 1024;

// A plain copy of the daemon's ledger.
struct SlotCopy {
    int64_t pid, bytes;
};
struct LedgerCopy {
    int64_t total, budget, ownerPid;
    SlotCopy slots[ZrMachineBudget::slotCount];
};
static_assert(sizeof(LedgerCopy) == sizeof(ZrMachineBudget::Ledger), "the ledger's layout");

// The daemon's ledger, read through /proc/<pid>/mem from the one shared
// anonymous mapping of its size.
class LedgerReader {
public:
    explicit LedgerReader(pid_t daemon) : mem(-1), address(0) {
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        const size_t mapped = (sizeof(LedgerCopy) + page - 1) / page * page;
        std::ifstream maps("/proc/" + std::to_string(daemon) + "/maps");
        std::string line;
        int found = 0;
        while (std::getline(maps, line)) {
            unsigned long start = 0, end = 0;
            char perms[8] = "";
            if (sscanf(line.c_str(), "%lx-%lx %7s", &start, &end, perms) != 3) continue;
            if (std::string(perms) == "rw-s" && line.find("/dev/zero") != std::string::npos &&
                end - start == mapped) {
                address = start;
                ++found;
            }
        }
        if (found == 1) mem = open(("/proc/" + std::to_string(daemon) + "/mem").c_str(), O_RDONLY);
    }
    ~LedgerReader() {
        if (mem >= 0) close(mem);
    }
    bool found() const { return mem >= 0; }
    bool read(LedgerCopy& copy) const {
        return pread(mem, &copy, sizeof copy, off_t(address)) == ssize_t(sizeof copy);
    }

private:
    int mem;
    unsigned long address;
};

// Reads the ledger's total until stopped; the most it saw.
class TotalWatch {
public:
    explicit TotalWatch(const LedgerReader& reader) : most(-1), stopping(false) {
        watcher = std::thread([this, &reader] {
            LedgerCopy copy;
            while (!stopping.load()) {
                if (reader.read(copy)) most.store(std::max(most.load(), copy.total));
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    ~TotalWatch() { stop(); }
    int64_t stop() {
        stopping.store(true);
        if (watcher.joinable()) watcher.join();
        return most.load();
    }

private:
    std::atomic<int64_t> most;
    std::atomic<bool> stopping;
    std::thread watcher;
};

bool writeBomb(const std::string& path) {
    return writeTiff(path, {movedNoisePage(bombWidth, bombHeight, 256)});
}

const std::string bombRequest =
    "#v2\nmethod=reduce\ninputpath=bomb.tif\nxratio=2\nyratio=2\nrotation=1\nbrightness=0\noutputtype="
    "GIF\n\x04";

// A connection that sends the request and reads nothing yet: a reply of
// many times the socket buffers stops the child while it holds its image.
int sendWithoutReading(int port, const std::string& request = bombRequest) {
    const int conn = DaemonLauncher::connectLoopback(port, 60);
    if (conn >= 0) DaemonLauncher::sendAll(conn, request);
    return conn;
}

// Waits (up to 20 s) until the ledger is read and pred holds for it.
template <typename Pred>
bool waitForLedger(const LedgerReader& reader, LedgerCopy& copy, Pred pred) {
    for (int i = 0; i < 400; ++i) {
        if (reader.read(copy) && pred(copy)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Waits until every slot is free and the total 0, as once every child that
// held a share is reaped.
bool waitForEmptyLedger(const LedgerReader& reader, LedgerCopy& copy) {
    return waitForLedger(reader, copy, [](const LedgerCopy& l) {
        return l.total == 0 && std::all_of(std::begin(l.slots), std::end(l.slots),
                                           [](const SlotCopy& s) { return s.pid == 0 && s.bytes == 0; });
    });
}

// Stops the watch; the most the ledger held, printed with the refusals.
int64_t mostHeld(TotalWatch& watch, const DaemonLauncher& daemon, const char* refusal, int clients) {
    const int64_t most = watch.stop();
    printf("most the ledger held: %lld of %lld bytes; %d of %d requests refused\n",
           static_cast<long long>(most), static_cast<long long>(machineBudget), daemon.countInLog(refusal),
           clients);
    return most;
}

// Whether the ledger holds the whole-image buffer of each admitted request
// and at most its block average's rows besides: a request blocked in its
// reply holds them until its last rows have passed.
bool holdsAdmitted(const LedgerCopy& ledger, int admitted, int64_t wholeImage, int64_t blockRows) {
    return ledger.total >= admitted * wholeImage && ledger.total <= admitted * (wholeImage + blockRows);
}

int64_t heldFor(const LedgerCopy& ledger, pid_t pid) {
    for (const SlotCopy& slot : ledger.slots)
        if (slot.pid == pid) return slot.bytes;
    return 0;
}

// A GIF whose logical screen is width x height.
bool isGifOf(const std::string& reply, unsigned width, unsigned height) {
    if (reply.size() < 10 || reply.compare(0, 6, "GIF89a") != 0) return false;
    const unsigned char* b = reinterpret_cast<const unsigned char*>(reply.data());
    return (b[6] | b[7] << 8) == int(width) && (b[8] | b[9] << 8) == int(height);
}

// The test daemon with the machine budget of a few requests.
DaemonOptions budgetDaemon() {
    DaemonOptions options;
    options.program = PIXELD_BUDGET_TEST_DAEMON;
    return options;
}

// A fixture made by write in a file of its own, then put in the daemon's
// volume under name; its size, 0 when it could not be written.
size_t putInVolume(const DaemonLauncher& daemon, const std::string& name,
                   const std::function<bool(const std::string&)>& write) {
    TempDir tmp;
    if (!write(tmp.file(name))) return 0;
    const std::vector<unsigned char> bytes = readBytes(tmp.file(name));
    daemon.writeVolumeFile(name, std::string(bytes.begin(), bytes.end()));
    return bytes.size();
}

// The held children are blocked in their replies, the refused ones wait a
// moment for the client's end. Each one's peak is what the ledger holds for
// it and a margin. The children that hold a share.
std::vector<pid_t> holdersWithinTheirShares(const DaemonLauncher& daemon, const LedgerCopy& ledger) {
    std::vector<pid_t> holders;
    for (pid_t child : DaemonLauncher::childrenOf(daemon.pid(), DaemonLauncher::ChildState::notZombie)) {
        const int64_t held = heldFor(ledger, child);
        const long peak = DaemonLauncher::statusField(child, "VmHWM:");
        printf("child %d: holds %lld bytes, peak %ld kB\n", int(child), static_cast<long long>(held), peak);
        EXPECT_GT(peak, 0);
        EXPECT_LE(peak, long(held / 1024) + marginKilobytes) << child;
        if (held > 0) holders.push_back(child);
    }
    return holders;
}

TEST(MachineBudget, LaterRequestsAreRefusedAndTheBudgetComesBack) {
    const int admitted = int(machineBudget / (bombBytes + bombRows));
    ASSERT_GE(admitted, 1) << "one request fits the budget";
    const int clients = admitted + 3;

    DaemonLauncher daemon(budgetDaemon());
    ASSERT_TRUE(daemon.start());
    const size_t bombSize = putInVolume(daemon, "bomb.tif", writeBomb);
    ASSERT_GT(bombSize, 0u);
    printf("bomb: %zu bytes of deflate TIFF, %lld bytes turned; machine budget %lld bytes\n", bombSize,
           static_cast<long long>(bombBytes), static_cast<long long>(machineBudget));

    const LedgerReader reader(daemon.pid());
    ASSERT_TRUE(reader.found());
    LedgerCopy ledger;
    ASSERT_TRUE(reader.read(ledger));
    EXPECT_EQ(ledger.budget, machineBudget);

    const char refusal[] = "exceeds the machine memory budget";
    TotalWatch watch(reader);
    std::vector<int> conns;
    for (int i = 0; i < clients; ++i) conns.push_back(sendWithoutReading(daemon.port()));
    for (int fd : conns) ASSERT_GE(fd, 0);
    EXPECT_TRUE(daemon.waitForLog(refusal, clients - admitted));
    EXPECT_TRUE(waitForLedger(reader, ledger, [&](const LedgerCopy& l) {
        return holdsAdmitted(l, admitted, bombBytes, bombRows);
    })) << ledger.total;

    const std::vector<pid_t> holders = holdersWithinTheirShares(daemon, ledger);
    ASSERT_EQ(int(holders.size()), admitted);
    // One holder dies as at a limit: only the reaper can give its bytes back.
    kill(holders.front(), SIGKILL);

    // The refused get nothing; the other held ones get their whole turned
    // image.
    int served = 0, refused = 0;
    for (int fd : conns) {
        shutdown(fd, SHUT_WR);
        const std::string reply = DaemonLauncher::readToClose(fd);
        close(fd);
        if (reply.empty())
            ++refused;
        else if (isGifOf(reply, bombHeight, bombWidth) && reply.size() > size_t(bombBytes))
            ++served;
    }
    EXPECT_EQ(served, admitted - 1);
    EXPECT_EQ(daemon.countInLog(refusal), clients - admitted);
    EXPECT_GE(refused, clients - admitted);  // the killed one's may be empty too

    // Reaped, the children leave the whole budget free.
    EXPECT_TRUE(waitForEmptyLedger(reader, ledger)) << ledger.total;
    const int64_t most = mostHeld(watch, daemon, refusal, clients);
    EXPECT_LE(most, machineBudget);
    EXPECT_GE(most, admitted * bombBytes);

    std::vector<std::string> replies(static_cast<size_t>(admitted));
    std::vector<std::thread> again;
    for (size_t i = 0; i < replies.size(); ++i)
        again.emplace_back([&daemon, &replies, i] { replies[i] = daemon.request(bombRequest); });
    for (std::thread& t : again) t.join();
    for (const std::string& reply : replies)
        EXPECT_TRUE(isGifOf(reply, bombHeight, bombWidth)) << reply.size();
    EXPECT_EQ(daemon.countInLog(refusal), clients - admitted);
}

// A progressive grey JPEG of 8 x 8 blocks of noise at 300 dots per inch,
// written with libjpeg: a few hundred kilobytes that libjpeg decodes whole
// into two bytes a pixel, and a GIF of it many times the socket buffers.
bool writeProgressiveNoise(const std::string& path, int width, int height) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    jpeg_compress_struct c;
    jpeg_error_mgr errors;
    c.err = jpeg_std_error(&errors);
    jpeg_create_compress(&c);
    jpeg_stdio_dest(&c, file);
    c.image_width = JDIMENSION(width);
    c.image_height = JDIMENSION(height);
    c.input_components = 1;
    c.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&c);
    jpeg_simple_progression(&c);
    c.density_unit = 1;
    c.X_density = c.Y_density = 300;
    jpeg_start_compress(&c, TRUE);
    std::vector<unsigned char> row(static_cast<size_t>(width));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint32_t block = uint32_t(y / 8) * 65537u + uint32_t(x / 8);
            block = block * 2654435761u;
            row[size_t(x)] = static_cast<unsigned char>(block >> 24);
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&c, rows, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    return std::fclose(file) == 0;
}

// Progressive JPEGs asked for at their own resolution by clients that read
// nothing: libjpeg holds each one's coefficients while its child waits to
// send the GIF, and the ledger counts them. The later requests are refused,
// the ledger never holds more than the budget, and all of it is free once
// the clients go.
TEST(MachineBudget, ProgressiveJpegsAreCountedWhileTheyDecode) {
    // Two fit the budget; the GIF of each is half again the most the socket
    // buffers hold.
    const int width = 4096, height = 4608;
    // Two bytes a coefficient, one coefficient a pixel.
    const int64_t coefficients = int64_t(width) * height * int64_t(sizeof(JCOEF));
    // Asked at its own resolution: a block of one row.
    const int64_t blockRow = ZrDecodeLimits::imageBytes(width, 1, 8);
    const int admitted = int(machineBudget / (coefficients + blockRow));
    ASSERT_GE(admitted, 1) << "one decode fits the budget";
    const int clients = admitted + 2;

    DaemonLauncher daemon(budgetDaemon());
    ASSERT_TRUE(daemon.start());
    const size_t jpegSize = putInVolume(daemon, "noise.jpg", [&](const std::string& path) {
        return writeProgressiveNoise(path, width, height);
    });
    ASSERT_GT(jpegSize, 0u);
    printf("progressive JPEG: %zu bytes, %lld bytes of coefficients; machine budget %lld bytes\n", jpegSize,
           static_cast<long long>(coefficients), static_cast<long long>(machineBudget));

    const LedgerReader reader(daemon.pid());
    ASSERT_TRUE(reader.found());
    const char refusal[] = "exceeds the machine memory budget";
    const std::string request = std::string("df noise.jpg 0 300 0 0 GIF") + '\0';
    TotalWatch watch(reader);
    std::vector<int> conns;
    for (int i = 0; i < clients; ++i) conns.push_back(sendWithoutReading(daemon.port(), request));
    for (int fd : conns) ASSERT_GE(fd, 0);
    EXPECT_TRUE(daemon.waitForLog(refusal, clients - admitted));
    LedgerCopy ledger;
    EXPECT_TRUE(waitForLedger(reader, ledger, [&](const LedgerCopy& l) {
        return holdsAdmitted(l, admitted, coefficients, blockRow);
    })) << ledger.total;
    EXPECT_EQ(int(holdersWithinTheirShares(daemon, ledger).size()), admitted);

    // Gone without reading: the held children fail their replies and end.
    for (int fd : conns) close(fd);
    EXPECT_TRUE(waitForEmptyLedger(reader, ledger)) << ledger.total;
    const int64_t most = mostHeld(watch, daemon, refusal, clients);
    EXPECT_LE(most, machineBudget);
    EXPECT_EQ(daemon.countInLog(refusal), clients - admitted);

    // Alone, the request is served.
    const std::string reply = daemon.request(request);
    printf("the GIF alone: %zu bytes\n", reply.size());
    EXPECT_TRUE(isGifOf(reply, width, height)) << reply.size();
}

// A deflate TIFF of a few hundred kilobytes: rows of zeros, at 300 dots per
// inch.
bool writeBlankTiff(const std::string& path, uint32_t width, uint32_t height, uint16_t bits, uint16_t samples,
                    uint16_t photometric) {
    TiffPage page = scanPage(width, height, bits, samples, photometric);
    page.compression = 8;  // COMPRESSION_ADOBE_DEFLATE
    page.rowsPerStrip = 64;
    page.row = [](uint32_t, size_t rowBytes) { return std::vector<unsigned char>(rowBytes, 0); };
    return writeTiff(path, {page});
}

// A link map of that many rectangles, each "rect a 1,1 2,2".
std::string linkMapOf(size_t rectangles) {
    const std::string line = "rect a 1,1 2,2\n";
    std::string text;
    text.reserve(line.size() * rectangles);
    for (size_t i = 0; i < rectangles; ++i) text += line;
    return text;
}

// Each of the filters' growing buffers past the machine budget, alone: the
// block average's rows (7200 rows of 12,000 bytes), a watermark's bitmap
// (21,000 rows of 4096 bytes), a link map's rectangles (450,000). Each is
// refused before it starts, with one log line and no reply, and leaves the
// ledger empty; the same request at a size within the budget is served.
TEST(MachineBudget, GrowingBuffersOfTheFiltersAreRefusedBeforeTheyStart) {
    DaemonLauncher daemon(budgetDaemon());
    ASSERT_TRUE(daemon.start());
    using std::placeholders::_1;
    ASSERT_GT(putInVolume(daemon, "rgb.tif", std::bind(writeBlankTiff, _1, 4000, 7200, 8, 3, 2)), 0u);
    ASSERT_GT(putInVolume(daemon, "page.tif", std::bind(writeBlankTiff, _1, 400, 300, 8, 1, 1)), 0u);
    ASSERT_GT(putInVolume(daemon, "mark.tif", std::bind(writeBlankTiff, _1, 32768, 21000, 1, 1, 0)), 0u);
    ASSERT_GT(putInVolume(daemon, "smallmark.tif", std::bind(writeBlankTiff, _1, 32768, 8000, 1, 1, 0)), 0u);
    for (const char* page : {"mapped.tif", "fewlinks.tif"})
        ASSERT_GT(putInVolume(daemon, page, std::bind(writeBlankTiff, _1, 800, 600, 1, 1, 0)), 0u);
    daemon.writeVolumeFile("map/mapped.txt", linkMapOf(450000));
    daemon.writeVolumeFile("map/fewlinks.txt", linkMapOf(1000));

    const LedgerReader reader(daemon.pid());
    ASSERT_TRUE(reader.found());
    const auto reduce = [](const std::string& keys) {
        return "#v2\nmethod=reduce\nbrightness=0\n" + keys + "\x04";
    };
    const struct {
        const char* name;
        std::string request;
        bool refused;
    } cases[] = {
        {"rows of a block", reduce("inputpath=rgb.tif\nxratio=1\nyratio=7200\noutputtype=TIFF\n"), true},
        {"half the rows", reduce("inputpath=rgb.tif\nxratio=1\nyratio=3600\noutputtype=TIFF\n"), false},
        {"watermark", reduce("inputpath=page.tif\nxratio=2\nyratio=2\nwatermark=mark.tif\noutputtype=GIF\n"),
         true},
        {"smaller watermark",
         reduce("inputpath=page.tif\nxratio=2\nyratio=2\nwatermark=smallmark.tif\noutputtype=GIF\n"), false},
        {"link map", std::string("df mapped.tif 0 80 0 0 GIF") + '\0', true},
        {"smaller link map", std::string("df fewlinks.tif 0 80 0 0 GIF") + '\0', false},
    };
    const char refusal[] = "exceeds the machine memory budget";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int refusals = daemon.countInLog(refusal), exceptions = daemon.countInLog("exception '");
        const int completes = daemon.countInLog("complete ");
        const std::string reply = daemon.request(c.request);
        if (c.refused) {
            EXPECT_TRUE(reply.empty()) << reply.size() << " bytes";
            EXPECT_TRUE(daemon.waitForLog(refusal, refusals + 1));
            EXPECT_EQ(daemon.countInLog("exception '"), exceptions + 1);
        } else {
            EXPECT_FALSE(reply.empty());
            EXPECT_TRUE(daemon.waitForLog("complete ", completes + 1));
            EXPECT_EQ(daemon.countInLog("exception '"), exceptions);
        }
        LedgerCopy ledger;
        EXPECT_TRUE(waitForEmptyLedger(reader, ledger)) << ledger.total;
    }
    EXPECT_TRUE(daemon.running());
}

bool isTiff(const std::string& reply) {
    return reply.size() > 8 && reply.compare(0, 4, std::string("MM\0*", 4)) == 0;
}

// The moved noise of a TIFF page as a binary PGM, and that made into a file
// by a netpbm or libjpeg tool reading it on its standard input (the tool's
// command ends with "<"); false when one of them failed.
bool writeMovedNoiseBy(const std::string& path, uint32_t width, uint32_t height, const std::string& tool) {
    const TiffPage page = movedNoisePage(width, height, height);
    std::vector<unsigned char> pixels;
    pixels.reserve(size_t(width) * height);
    for (uint32_t y = 0; y < height; ++y) {
        const std::vector<unsigned char> row = page.row(y, width);
        pixels.insert(pixels.end(), row.begin(), row.end());
    }
    const std::string pgm = path + ".pgm";
    writePnm(pgm, {"P5", std::to_string(width) + " " + std::to_string(height), "255"}, pixels);
    const bool made = runTool(tool + " " + pgm + " > " + path + " 2>/dev/null") == 0;
    unlink(pgm.c_str());
    return made;
}

// TIFF replies are staged whole before they are sent; past 1 MiB in an
// unlinked file in $TMPDIR. Four clients that do not read hold their
// children in the sending of such replies, most of which would pass the
// machine budget together in memory: on disk they hold none of it, and
// neither do the buffers their requests held before the last row (a turned
// image, a progressive JPEG's coefficients, an interlaced GIF's raster,
// libtiff's strip arrays, a link map's rectangles), so the ledger is empty
// while they send, and a fifth client is served meanwhile. The four start
// one after another, each once the one before sends: four progressive
// JPEGs' coefficients held together would pass the budget. Each staged file
// has no name and goes with its child, whether its client reads the whole
// reply or leaves half-way.
TEST(MachineBudget, SlowReadersOfLargeTiffRepliesHoldNoBudget) {
    TempDir staging;
    DaemonLauncher daemon(budgetDaemon());
    {
        const ScopedEnv tmpdir("TMPDIR", staging.path());
        ASSERT_TRUE(daemon.start());
    }
    const uint32_t width = 4096, rows = 4096;
    ASSERT_GT(putInVolume(daemon, "noise.tif",
                          [&](const std::string& path) {
                              return writeTiff(path, {movedNoisePage(width, rows, 64)});
                          }),
              0u);
    using std::placeholders::_1;
    ASSERT_GT(putInVolume(daemon, "noise.jpg",
                          std::bind(writeMovedNoiseBy, _1, width, rows, "cjpeg -grayscale -progressive <")),
              0u);
    ASSERT_GT(putInVolume(daemon, "noise.gif",
                          std::bind(writeMovedNoiseBy, _1, width, rows, "pamtogif -interlace <")),
              0u);
    // A bilevel page of the noise, with a link map of many rectangles.
    ASSERT_GT(putInVolume(daemon, "linked.tif",
                          [&](const std::string& path) {
                              TiffPage page = movedNoisePage(2 * width, 2 * rows, 64);
                              page.bitsPerSample = 1;
                              page.photometric = 0;  // PHOTOMETRIC_MINISWHITE
                              return writeTiff(path, {page});
                          }),
              0u);
    daemon.writeVolumeFile("map/linked.txt", linkMapOf(100000));
    const auto asTiff = [](const std::string& keys) {
        return "#v2\nmethod=decimate\nrsize=1\ndpi=0\nbrightness=0\noutputtype=TIFF\n" + keys + "\x04";
    };
    const struct {
        const char* name;
        std::string request;
    } cases[] = {
        {"a TIFF page", asTiff("inputpath=noise.tif\n")},
        {"a TIFF page turned", asTiff("inputpath=noise.tif\nrotation=1\n")},
        {"a progressive JPEG", asTiff("inputpath=noise.jpg\n")},
        {"an interlaced GIF", asTiff("inputpath=noise.gif\n")},
        {"a link-mapped page", asTiff("inputpath=linked.tif\n")},
    };
    const LedgerReader reader(daemon.pid());
    ASSERT_TRUE(reader.found());
    // Each child that sends from its staged file.
    auto stagedChildren = [&] {
        int n = 0;
        for (pid_t child : DaemonLauncher::childrenOf(daemon.pid(), DaemonLauncher::ChildState::notZombie))
            n += DaemonLauncher::unlinkedFilesOpen(child, staging.path());
        return n;
    };
    const int slowReaders = 4;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TotalWatch watch(reader);
        std::vector<int> conns;
        LedgerCopy ledger;
        for (int i = 0; i < slowReaders; ++i) {
            conns.push_back(sendWithoutReading(daemon.port(), c.request));
            ASSERT_GE(conns.back(), 0);
            EXPECT_TRUE(
                waitForLedger(reader, ledger,
                              [&](const LedgerCopy& l) { return stagedChildren() == i + 1 && l.total == 0; }))
                << stagedChildren() << " staged, the ledger holds " << ledger.total << "\n"
                << daemon.log();
        }
        EXPECT_TRUE(directoryNames(staging.path()).empty());

        const std::string served = daemon.request(c.request);
        printf("%s: TIFF reply of %zu bytes; the ledger held at most %lld of %lld bytes\n", c.name,
               served.size(), static_cast<long long>(watch.stop()), static_cast<long long>(machineBudget));
        ASSERT_TRUE(isTiff(served)) << daemon.log();
        EXPECT_EQ(daemon.countInLog("exceeds the machine memory budget"), 0);

        // Two read their whole replies, two leave after a part of theirs.
        for (size_t i = 0; i < conns.size(); ++i) {
            shutdown(conns[i], SHUT_WR);
            if (i < 2) {
                EXPECT_EQ(DaemonLauncher::readToClose(conns[i]), served) << i;
            } else {
                char part[65536];
                EXPECT_GT(recv(conns[i], part, sizeof part, MSG_WAITALL), 0) << i;
            }
            close(conns[i]);
        }
        for (int i = 0; i < 400 && daemon.liveChildren() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(daemon.liveChildren(), 0);
        EXPECT_EQ(DaemonLauncher::unlinkedFilesOpen(daemon.pid(), staging.path()), 0);
        EXPECT_TRUE(directoryNames(staging.path()).empty());
        EXPECT_TRUE(waitForEmptyLedger(reader, ledger)) << ledger.total;
    }
}

// A grey TIFF whose one page of 8 x rows pixels claims a strip a row: its
// strip offsets and byte counts, a LONG each a strip, are holes of a sparse
// file, which takes a few kilobytes of disk.
bool writeSparseStripTiff(const std::string& path, uint32_t rows) {
    struct Tag {
        uint16_t tag, type;
        uint32_t count, value;
    };
    const uint32_t offsetsAt = 4096, countsAt = offsetsAt + 4 * rows;
    const Tag tags[] = {{256, 4, 1, 8}, {257, 4, 1, rows}, {258, 3, 1, 8},
                        {259, 3, 1, 1}, {262, 3, 1, 1},    {273, 4, rows, offsetsAt},
                        {277, 3, 1, 1}, {278, 4, 1, 1},    {279, 4, rows, countsAt}};
    std::vector<unsigned char> head = {'I', 'I', 42, 0, 8, 0, 0, 0, uint8_t(sizeof tags / sizeof tags[0]), 0};
    for (const Tag& t : tags) {
        const uint32_t words[] = {uint32_t(t.tag) | uint32_t(t.type) << 16, t.count, t.value};
        for (uint32_t word : words)
            for (int shift = 0; shift < 32; shift += 8) head.push_back(uint8_t(word >> shift));
    }
    head.resize(head.size() + 4, 0);  // no next directory
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    const bool written = write(fd, head.data(), head.size()) == ssize_t(head.size()) &&
                         ftruncate(fd, off_t(countsAt) + 4 * off_t(rows)) == 0;
    return close(fd) == 0 && written;
}

// A page claiming 50 million one-row strips: libtiff's two arrays of them,
// 800 MB, are counted from the directory before libtiff loads any, and the
// request is refused with one line and no reply; the child never takes
// them, and the budget is free again. A page of ten thousand strips is
// served as the same pixels in one strip are.
TEST(MachineBudget, StripArraysAreCountedBeforeLibtiffLoadsThem) {
    DaemonLauncher daemon(budgetDaemon());
    ASSERT_TRUE(daemon.start());
    const uint32_t claimed = 50000000;
    ASSERT_TRUE(writeSparseStripTiff(daemon.volumePath("strips.tif"), claimed));
    const LedgerReader reader(daemon.pid());
    ASSERT_TRUE(reader.found());

    const int conn = DaemonLauncher::connectLoopback(daemon.port(), 60);
    ASSERT_GE(conn, 0);
    DaemonLauncher::sendAll(conn, std::string("df strips.tif 1000 0 0 0 GIF") + '\0');
    const std::string reply = DaemonLauncher::readToClose(conn);
    long peak = -1;  // read while the child waits for the client's end
    for (pid_t child : DaemonLauncher::childrenOf(daemon.pid(), DaemonLauncher::ChildState::notZombie))
        peak = std::max(peak, DaemonLauncher::statusField(child, "VmHWM:"));
    close(conn);
    EXPECT_TRUE(reply.empty()) << reply.size();
    const std::string refusal = "exception 'ZrTIFFProducer::startProducing(): strip arrays of " +
                                std::to_string(int64_t(claimed) * 16) + " bytes exceeds the memory budget";
    EXPECT_TRUE(daemon.waitForLog(refusal)) << daemon.log();
    EXPECT_EQ(daemon.countInLog("exception '"), 1);
    printf("child peak %ld kB\n", peak);
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 64 * 1024) << "kB";
    LedgerCopy ledger;
    EXPECT_TRUE(waitForEmptyLedger(reader, ledger)) << ledger.total;

    TiffPage page = tiffPage(64, 10000, 8, 1, 1);
    page.rowsPerStrip = 1;
    ASSERT_TRUE(writeTiff(daemon.volumePath("rows.tif"), {page}));
    page.rowsPerStrip = page.height;
    ASSERT_TRUE(writeTiff(daemon.volumePath("whole.tif"), {page}));
    const std::string served = daemon.request(std::string("df rows.tif 0 80 0 0 GIF") + '\0');
    EXPECT_EQ(served.substr(0, 6), "GIF89a");
    EXPECT_EQ(served, daemon.request(std::string("df whole.tif 0 80 0 0 GIF") + '\0'));
    EXPECT_EQ(daemon.countInLog("exception '"), 1);
    EXPECT_TRUE(waitForEmptyLedger(reader, ledger)) << ledger.total;
}

// Launched to detach, the daemon's ledger is owned by the detached server,
// not by the launching process that made it: a child that came to have the
// launcher's pid would count nowhere.
TEST(MachineBudget, TheDetachedServerOwnsTheLedger) {
    TempDir tmp;
    const std::string port = std::to_string(DaemonLauncher::freePort());
    const pid_t launcher =
        DaemonLauncher::spawn({PIXELD_BUDGET_TEST_DAEMON, "-port", port, "-prefix", tmp.path() + "/"},
                              tmp.path(), tmp.file("out.txt"), tmp.file("err.txt"));
    ASSERT_GT(launcher, 0);
    int status = -1;
    ASSERT_TRUE(DaemonLauncher::waitForExit(launcher, status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << DaemonLauncher::readFile(tmp.file("err.txt"));
    const std::vector<pid_t> servers = DaemonLauncher::processesWith({"-port " + port, tmp.path()});
    ASSERT_EQ(servers.size(), 1u);
    const pid_t server = servers.front();
    {
        const LedgerReader reader(server);
        LedgerCopy ledger;
        EXPECT_TRUE(reader.found() && reader.read(ledger));
        EXPECT_EQ(ledger.ownerPid, server);
        EXPECT_NE(ledger.ownerPid, launcher);
        EXPECT_EQ(ledger.budget, machineBudget);
        EXPECT_EQ(ledger.total, 0);
    }
    kill(server, SIGTERM);
    for (int i = 0; i < 100 && !DaemonLauncher::processesWith({"-port " + port, tmp.path()}).empty(); ++i)
        usleep(50000);
}

}  // namespace
