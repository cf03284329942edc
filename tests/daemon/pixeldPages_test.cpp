// Pages of a multi-page TIFF source end to end: the real daemon on a
// loopback port serves the page an image number names, and answers a
// number naming no page (past the last, beyond 16 bits) with its log line
// and no reply, for image and size requests alike.
#include <string>

#include <gtest/gtest.h>

#include "tests/support/DaemonLauncher.h"
#include "tests/support/FormatFixtures.h"

namespace {

// A grey page at 300 dpi, its width telling the pages apart.
TiffPage greyPage(uint32_t width) {
    return scanPage(width, 60);
}

std::string props(const std::string& lines) {
    return "#v2\n" + lines + std::string(1, '\x04');
}

TEST(Pages, ImageNumberNamingNoPageGetsNoReply) {
    DaemonLauncher daemon;
    ASSERT_TRUE(writeTiff(daemon.volumePath("pages.tif"), {greyPage(60), greyPage(120), greyPage(240)}));
    ASSERT_TRUE(daemon.start());
    const std::string decimate = "method=decimate\ninputpath=pages.tif\ndpi=150\nrsize=0\nbrightness=0\n";
    const std::string size = "method=decimate_size\ninputpath=pages.tif\ndpi=150\nrsize=0\nbrightness=0\n";
    struct Case {
        const char* name;
        std::string request;
        std::string sizeReply;  // empty: no reply
    };
    const Case cases[] = {
        {"last page, size", props(size + "imagenum=2\n"), "120 30\n"},
        {"one past the last, size", props(size + "imagenum=3\n"), ""},
        {"one past the last, image", props(decimate + "imagenum=3\n"), ""},
        {"one past the last, short key", props("fp=pages.tif\nin=3\n"), ""},
        {"beyond 16 bits, size", props(size + "imagenum=65536\n"), ""},
        {"beyond 16 bits, image", props(decimate + "imagenum=65537\n"), ""},
        {"beyond 32 bits, image", props(decimate + "imagenum=4294967298\n"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(daemon.request(c.request), c.sizeReply);
    }
    // The image request of the last page is served.
    EXPECT_FALSE(daemon.request(props(decimate + "imagenum=2\n")).empty());
    EXPECT_EQ(daemon.countInLog("Image number 3 past the last image in file"), 3);
    EXPECT_EQ(daemon.countInLog("out of range in file"), 3);
}

}  // namespace
