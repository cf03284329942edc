// Files that are no regular files, against the real daemon: a FIFO without a
// writer (where a blocking open never returns) named as the image, as the
// page's link map and as a configuration file. The image is refused with a
// log line and no reply, the map is served as absent, the configuration
// file skipped; every request ends at once, and hundreds of them leave the
// daemon serving. Waits are bounded; nothing is timed.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/DaemonLauncher.h"
#include "tests/support/FormatFixtures.h"

namespace {

// Long enough for a loaded machine, short beside a child that never ends.
const int closeBoundSeconds = 15;

// A small bilevel page with a few black bars.
TiffPage bilevelPage() {
    TiffPage page = scanPage(320, 400, 1, 1, 0);  // min-is-white
    page.compression = 4;
    page.row = [](uint32_t y, size_t rowBytes) {
        std::vector<unsigned char> r(rowBytes, 0);
        if ((y / 20) % 3 == 0)
            for (size_t x = 2; x + 2 < rowBytes; ++x) r[x] = 0xFF;
        return r;
    };
    return page;
}

// Sends the request and reads until the daemon closes the connection; false
// when it did not close within the bound (a child stuck somewhere).
bool answeredAndClosed(int port, const std::string& request, std::string* reply) {
    const int fd = DaemonLauncher::connectLoopback(port, closeBoundSeconds);
    if (fd < 0) return false;
    bool closed = false;
    if (DaemonLauncher::sendAll(fd, request) && shutdown(fd, SHUT_WR) == 0) {
        char buffer[65536];
        for (;;) {
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                closed = n == 0;
                break;
            }
            reply->append(buffer, size_t(n));
        }
    }
    close(fd);
    return closed;
}

// Ends the daemon's children, which a regressed build leaves blocked in an
// open for ever, where stopping the daemon alone would orphan them.
void endChildren(const DaemonLauncher& d) {
    if (!d.running()) return;
    for (pid_t child : DaemonLauncher::childrenOf(d.pid())) kill(child, SIGKILL);
}

bool waitForNoChildren(const DaemonLauncher& d) {
    for (int i = 0; i < closeBoundSeconds * 20; ++i) {
        if (d.liveChildren() == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

const char plainRequest[] = "df page.tif 0 80 0 0 TIFF";
const char mappedRequest[] = "df mapped.tif 0 80 0 0 TIFF";
const char fifoImageRequest[] = "df fifo.tif 0 80 0 0";

class NonRegularTest : public ::testing::Test {
protected:
    void SetUp() override {
        daemon.reset(new DaemonLauncher());
        ASSERT_TRUE(writeTiff(daemon->volumePath("page.tif"), {bilevelPage()}));
        ASSERT_TRUE(writeTiff(daemon->volumePath("mapped.tif"), {bilevelPage()}));
        ASSERT_EQ(mkfifo(daemon->volumePath("fifo.tif").c_str(), 0600), 0);
        daemon->writeVolumeFile("map/other.txt", "");
        ASSERT_EQ(mkfifo(daemon->volumePath("map/mapped.txt").c_str(), 0600), 0);
        ASSERT_TRUE(daemon->start()) << daemon->log();
        ASSERT_TRUE(answeredAndClosed(daemon->port(), plainRequest, &withoutMap));
        ASSERT_GT(withoutMap.size(), 8u);
    }
    void TearDown() override {
        const std::string log = daemon->log();
        EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
        EXPECT_EQ(log.find("runtime error:"), std::string::npos) << log;
        endChildren(*daemon);
    }

    std::unique_ptr<DaemonLauncher> daemon;
    std::string withoutMap;  // the reply for page.tif, which has no map
};

TEST_F(NonRegularTest, FifoImageIsRefusedAndFifoMapIsNoMap) {
    const std::string refused = "file '" + daemon->volume() + "/fifo.tif' could not be opened";
    std::string reply;
    ASSERT_TRUE(answeredAndClosed(daemon->port(), fifoImageRequest, &reply));
    EXPECT_EQ(reply, "");
    EXPECT_TRUE(daemon->waitForLog(refused, 1)) << daemon->log();
    EXPECT_EQ(daemon->countInLog("could not be opened"), 1) << daemon->log();

    // The same page as page.tif: with the map a FIFO, the same reply.
    reply.clear();
    ASSERT_TRUE(answeredAndClosed(daemon->port(), mappedRequest, &reply));
    EXPECT_EQ(reply, withoutMap);
    EXPECT_TRUE(waitForNoChildren(*daemon));
}

TEST_F(NonRegularTest, HundredsOfFifoRequestsLeaveTheDaemonServing) {
    // More than the daemon has child slots, eight at a time; a thread stops
    // at its first request that does not end.
    const int requests = 600, threads = 8;
    std::atomic<int> ended(0), mapReplies(0);
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t)
        clients.emplace_back([&, t] {
            for (int i = t; i < requests; i += threads) {
                const bool image = i % 2 == 0;
                std::string reply;
                if (!answeredAndClosed(daemon->port(), image ? fifoImageRequest : mappedRequest, &reply))
                    return;
                ++ended;
                if (!image && reply == withoutMap) ++mapReplies;
            }
        });
    for (std::thread& c : clients) c.join();
    EXPECT_EQ(ended.load(), requests);
    EXPECT_EQ(mapReplies.load(), requests / 2);
    EXPECT_TRUE(waitForNoChildren(*daemon)) << daemon->liveChildren() << " children left";

    std::string reply;
    ASSERT_TRUE(answeredAndClosed(daemon->port(), plainRequest, &reply));
    EXPECT_EQ(reply, withoutMap);
}

TEST(NonRegularConfig, FifoConfigurationFilesAreSkippedAtStartUp) {
    TempDir tmp;
    const std::string named = tmp.file("named.conf");
    DaemonOptions options;
    options.extraArgs = {"-configfile", named};
    DaemonLauncher daemon(options);
    ASSERT_EQ(mkfifo(named.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((daemon.workDir() + "/pixeld.conf").c_str(), 0600), 0);
    ASSERT_TRUE(writeTiff(daemon.volumePath("page.tif"), {bilevelPage()}));

    ASSERT_TRUE(daemon.start()) << daemon.log();
    EXPECT_TRUE(daemon.waitForLog("configfile: '" + named + "' is not a regular file, skipped"))
        << daemon.log();
    EXPECT_TRUE(daemon.waitForLog("configfile: 'pixeld.conf' is not a regular file, skipped"))
        << daemon.log();
    std::string reply;
    EXPECT_TRUE(answeredAndClosed(daemon.port(), plainRequest, &reply));
    EXPECT_GT(reply.size(), 8u);
    endChildren(daemon);
}

}  // namespace
