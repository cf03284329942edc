// Memory bombs against the real daemon: tiny files whose headers claim
// images of a gigabyte and more, turned, reduced and prescaled. Each request
// is refused with one log line and no reply, and the serving child's peak
// resident memory stays within the memory budget of a request: the
// refusals come before the buffers are allocated. The child is measured
// while it waits for the client's end after its own, so the figure is its
// whole life's. Times are printed, never asserted.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/ZrDecodeLimits.h"
#include "tests/support/DaemonLauncher.h"
#include "tests/support/FormatFixtures.h"

namespace {

typedef std::vector<unsigned char> Bytes;

void put16(Bytes& b, unsigned v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}

void put32(Bytes& b, uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

// A little-endian TIFF of a few hundred bytes whose one strip claims width
// x height pixels of samples of the given bits (uncompressed unless told)
// and holds 8 bytes.
Bytes tinyTiffClaiming(uint32_t width, uint32_t height, uint16_t samples, uint16_t bits = 8,
                       uint16_t compression = 1) {
    struct Tag {
        uint16_t tag, type;
        uint32_t count, value;
    };
    const bool colour = samples == 3;
    const uint16_t tagCount = 9;
    const uint32_t ifdEnd = 8 + 2 + 12 * tagCount + 4;
    const uint32_t bitsAt = ifdEnd;  // three SHORTs for colour
    const uint32_t dataAt = ifdEnd + (colour ? 6 : 0);
    const Tag tags[tagCount] = {
        {256, 4, 1, width},       {257, 4, 1, height},           {258, 3, samples, colour ? bitsAt : bits},
        {259, 3, 1, compression}, {262, 3, 1, colour ? 2u : 1u}, {273, 4, 1, dataAt},
        {277, 3, 1, samples},     {278, 4, 1, height},           {279, 4, 1, 8},
    };
    Bytes b = {'I', 'I', 42, 0};
    put32(b, 8);
    put16(b, tagCount);
    for (const Tag& t : tags) {
        put16(b, t.tag);
        put16(b, t.type);
        put32(b, t.count);
        if (t.type == 3 && t.count == 1) {
            put16(b, t.value);
            put16(b, 0);
        } else {
            put32(b, t.value);
        }
    }
    put32(b, 0);
    if (colour)
        for (int i = 0; i < 3; ++i) put16(b, bits);
    b.resize(b.size() + 8, 0);
    return b;
}

// A GIF of 35 bytes: one interlaced 32768 x 32768 image of two colours
// whose data is a clear and an end code.
Bytes interlacedGifBomb() {
    return {'G',  'I',  'F',  '8',  '9',  'a',  0x00, 0x80, 0x00, 0x80, 0x80, 0,
            0,    0,    0,    0,    255,  255,  255,  0x2C, 0,    0,    0,    0,
            0x00, 0x80, 0x00, 0x80, 0x40, 0x02, 0x02, 0x4C, 0x01, 0x00, 0x3B};
}

// A 2560 x 3200 colour JPEG written by cjpeg, its JFIF density set to 300
// dots per inch so that no prescale is doubled.
Bytes scannedPageJpeg(const TempDir& dir) {
    const std::string ppm = dir.file("page.ppm"), jpeg = dir.file("page.jpg");
    writePnm(ppm, {"P6", "2560 3200", "255"}, colourPattern(2560, 3200));
    if (runTool("cjpeg -outfile " + jpeg + " " + ppm) != 0) return Bytes();
    Bytes bytes = readBytes(jpeg);
    // JFIF APP0 right after SOI: units at byte 13, X density 14-15, Y 16-17.
    if (bytes.size() < 18 || bytes[3] != 0xE0) return Bytes();
    const uint8_t density[5] = {1, 300 >> 8, 300 & 255, 300 >> 8, 300 & 255};
    std::memcpy(&bytes[13], density, sizeof density);
    return bytes;
}

struct Outcome {
    std::string reply;
    long peakKilobytes = -1;  // VmHWM of the serving child
    double seconds = 0;
};

// Sends the request, reads the reply up to the daemon's end and, while the
// child still waits for the client's end, reads its peak memory.
Outcome measuredRequest(const DaemonLauncher& daemon, const std::string& request) {
    Outcome outcome;
    const auto start = std::chrono::steady_clock::now();
    const int fd = DaemonLauncher::connectLoopback(daemon.port(), 90);
    if (fd < 0) return outcome;
    DaemonLauncher::sendAll(fd, request);
    outcome.reply = DaemonLauncher::readToClose(fd);
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (pid_t child : DaemonLauncher::childrenOf(daemon.pid(), DaemonLauncher::ChildState::notZombie))
        outcome.peakKilobytes = std::max(outcome.peakKilobytes, DaemonLauncher::statusField(child, "VmHWM:"));
    close(fd);
    return outcome;
}

class MemoryBudget : public ::testing::Test {
protected:
    void SetUp() override {
        daemon.reset(new DaemonLauncher());
        ASSERT_TRUE(daemon->start());
        const Bytes gif = interlacedGifBomb();
        daemon->writeVolumeFile("bomb.gif", std::string(gif.begin(), gif.end()));
        const Bytes rgb = tinyTiffClaiming(26700, 26700, 3);
        const Bytes grey = tinyTiffClaiming(32768, 32768, 1);
        daemon->writeVolumeFile("rgb.tif", std::string(rgb.begin(), rgb.end()));
        daemon->writeVolumeFile("grey.tif", std::string(grey.begin(), grey.end()));
        // Its rows are within the row limit; the fax decoder's run arrays
        // for them are 16 bytes a pixel, 1 GB.
        const Bytes wideFax = tinyTiffClaiming(64000000, 2, 1, 1, 4);
        daemon->writeVolumeFile("wide.tif", std::string(wideFax.begin(), wideFax.end()));
        const Bytes page = scannedPageJpeg(tmp);
        ASSERT_FALSE(page.empty());
        daemon->writeVolumeFile("page.jpg", std::string(page.begin(), page.end()));
    }

    TempDir tmp;
    std::unique_ptr<DaemonLauncher> daemon;
};

std::string props(const std::string& lines) {
    return "#v2\n" + lines + "\x04";
}

TEST_F(MemoryBudget, BombsAreRefusedBeforeTheirBuffers) {
    struct Case {
        const char* name;
        std::string request;
    } cases[] = {
        {"interlaced GIF turned", std::string("df bomb.gif 0 80 0 1 GIF") + '\0'},
        {"interlaced GIF to a thumbnail", std::string("tn bomb.gif 100 100 0 0 GIF") + '\0'},
        {"colour TIFF turned", std::string("df rgb.tif 0 80 0 1 GIF") + '\0'},
        {"colour TIFF", std::string("df rgb.tif 0 80 0 0 GIF") + '\0'},
        {"colour TIFF turned to a thumbnail", std::string("tn rgb.tif 100 100 0 1 GIF") + '\0'},
        {"grey TIFF turned", std::string("df grey.tif 0 80 0 1 GIF") + '\0'},
        {"grey TIFF", std::string("df grey.tif 0 80 0 0 GIF") + '\0'},
        {"grey TIFF turned to a thumbnail", std::string("tn grey.tif 100 100 0 3 TIFF") + '\0'},
        {"Group 4 TIFF 64 million pixels wide",
         props("method=reduce\ninputpath=wide.tif\nxratio=32\nyratio=2\nxprescale=1\nyprescale=1\nbrightness="
               "0\noutputtype=TIFF\n")},
        {"JPEG prescaled 23.5 times to TIFF",
         props("method=reduce\ninputpath=page.jpg\nxratio=1\nyratio=1\nxprescale=23.5\nbrightness=0\n"
               "outputtype=TIFF\n")},
    };
    const long budgetKilobytes = long(ZrDecodeLimits::requestMemoryBudget / 1024);
    for (const Case& c : cases) {
        const int refusalsBefore = daemon->countInLog("exception '");
        const Outcome outcome = measuredRequest(*daemon, c.request);
        EXPECT_TRUE(daemon->waitForLog("exception '", refusalsBefore + 1)) << c.name;
        printf("%-36s refused in %.3f s, child peak %ld kB\n", c.name, outcome.seconds,
               outcome.peakKilobytes);
        EXPECT_TRUE(outcome.reply.empty()) << c.name << ": " << outcome.reply.size() << " bytes";
        EXPECT_GT(outcome.peakKilobytes, 0) << c.name;
        EXPECT_LT(outcome.peakKilobytes, budgetKilobytes) << c.name;
        EXPECT_EQ(daemon->countInLog("exception '"), refusalsBefore + 1) << c.name;
    }
    EXPECT_TRUE(daemon->running());
}

// What the budget leaves: a page turned, and the same JPEG prescaled twice to
// TIFF, staged whole in memory and read back by libtiff.
TEST_F(MemoryBudget, RequestsWithinTheBudgetAreServed) {
    const Outcome turned = measuredRequest(*daemon, std::string("df page.jpg 0 80 0 1 JPEG") + '\0');
    EXPECT_LT(turned.peakKilobytes, long(ZrDecodeLimits::requestMemoryBudget / 1024));
    const std::string jpeg = tmp.file("turned.jpg");
    writeBytes(jpeg, Bytes(turned.reply.begin(), turned.reply.end()));
    EXPECT_EQ(toolOutput("djpeg -pnm " + jpeg + " | head -c 2"), "P6");

    const Outcome prescaled = measuredRequest(
        *daemon, props("method=reduce\ninputpath=page.jpg\nxratio=1\nyratio=1\nxprescale=2\nbrightness=0\n"
                       "outputtype=TIFF\n"));
    const std::string tiff = tmp.file("prescaled.tif");
    writeBytes(tiff, Bytes(prescaled.reply.begin(), prescaled.reply.end()));
    EXPECT_NE(toolOutput("tiffinfo " + tiff + " 2>&1").find("Image Width: 5120 Image Length: 3200"),
              std::string::npos);
    printf("turned page: child peak %ld kB; prescaled TIFF of %zu bytes: child peak %ld kB\n",
           turned.peakKilobytes, prescaled.reply.size(), prescaled.peakKilobytes);
}

}  // namespace
