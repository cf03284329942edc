// Slow clients beside real ones, over loopback against the real daemon:
// more idle connections than there are child slots, a request that trickles
// in, a reply read a few kilobytes at a time and an upload sent a byte at a
// time. The real requests must be answered once a slot frees, within the
// request bound and a second; the idle and trickling requests end at the
// request bound, the slow reply and upload after one rate window. Label
// "load": left out of the default test run.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/pixeldConnection.h"
#include "daemon/pixeldServer.h"
#include "tests/support/DaemonLauncher.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

const double requestBound = requestBoundMilliseconds / 1000.0;
const double rateWindow = rateWindowMilliseconds / 1000.0;
// Room for forks and scheduling on a loaded machine, beyond each bound.
const double slack = 3.0;

// Sleeps in short steps; false when stop was set meanwhile.
bool sleepUnless(std::chrono::milliseconds length, const std::atomic<bool>& stop) {
    const Clock::time_point until = Clock::now() + length;
    while (Clock::now() < until) {
        if (stop) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return !stop;
}

// Waits (up to seconds) until the descriptor reports input, a close or an
// error; true when it did.
bool waitReadable(int fd, double seconds) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, int(seconds * 1000)) == 1;
}

// One slow client in a thread of its own: when its connection ended, how
// many bytes it received, and whether the end came before the test gave up.
struct SlowClient {
    const char* name;
    int fd = -1;
    Clock::time_point started;
    Clock::time_point ended;
    std::atomic<bool> endSeen{false};
    size_t received = 0;
    std::thread thread;
};

TEST(SlowClients, RealRequestsServedWhileIdleAndSlowClientsAreDropped) {
    DaemonOptions options;
    options.expert = true;  // put_file
    DaemonLauncher daemon(options);
    daemon.writeVolumeFile("page.tif", "x");
    // A grey page whose uncompressed TIFF reply is far larger than what the
    // socket buffers hold.
    {
        std::string pgm = "P5\n2000 2000\n255\n";
        pgm.reserve(pgm.size() + 2000 * 2000);
        for (int y = 0; y < 2000; ++y)
            for (int x = 0; x < 2000; ++x) pgm += char((x * 31 + y * 17 + (x * y) % 13) & 0xFF);
        daemon.writeVolumeFile("big.pgm", pgm);
    }
    const std::string old = "old contents\n";
    for (const char* name : {"up0.bin", "up1.bin"}) daemon.writeVolumeFile(name, old);
    ASSERT_TRUE(daemon.start()) << daemon.log();
    const std::string reference = daemon.request("cp 'page*'");
    ASSERT_EQ(reference, "1\n") << daemon.log();
    const size_t fullReply = daemon.request("df big.pgm 1 80 0 0 TIFF").size();
    ASSERT_GT(fullReply, size_t(2000 * 2000));

    std::atomic<bool> stop(false);
    std::vector<std::unique_ptr<SlowClient>> slow;
    auto connectSlow = [&](const char* name, int receiveBuffer) {
        std::unique_ptr<SlowClient> c(new SlowClient);
        c->name = name;
        c->fd = socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0) setsockopt(c->fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(daemon.port()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(c->fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0) << name;
        c->started = Clock::now();
        slow.push_back(std::move(c));
        return slow.back().get();
    };
    auto markEnd = [](SlowClient* c) {
        c->ended = Clock::now();
        c->endSeen = true;
    };

    // A request text that trickles in, a byte every half second.
    for (int i = 0; i < 2; ++i) {
        SlowClient* c = connectSlow("trickled request", 0);
        c->thread = std::thread([c, &stop, markEnd]() {
            const std::string text = "#v2\nmethod=count_pages\ninputpath=page*\n" + std::string(100, '#');
            for (char byte : text) {
                if (send(c->fd, &byte, 1, MSG_NOSIGNAL) != 1 || waitReadable(c->fd, 0.5)) {
                    char sink[64];
                    ssize_t n = recv(c->fd, sink, sizeof sink, MSG_DONTWAIT);
                    if (n > 0) c->received += size_t(n);
                    markEnd(c);
                    return;
                }
                if (stop) return;
            }
        });
    }
    // A large reply read 4 KiB every 8 s through a small receive buffer:
    // half a kilobyte a second.
    for (int i = 0; i < 2; ++i) {
        SlowClient* c = connectSlow("slow reader", 4096);
        c->thread = std::thread([c, &stop, markEnd]() {
            DaemonLauncher::sendAll(c->fd, "df big.pgm 1 80 0 0 TIFF");
            shutdown(c->fd, SHUT_WR);
            char block[4096];
            while (sleepUnless(std::chrono::milliseconds(8000), stop)) {
                ssize_t n = recv(c->fd, block, sizeof block, MSG_DONTWAIT);
                if (n > 0) {
                    c->received += size_t(n);
                } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                    markEnd(c);
                    return;
                }
            }
        });
    }
    // An upload of 100,000 bytes sent a byte every 2 s.
    for (int i = 0; i < 2; ++i) {
        SlowClient* c = connectSlow("slow upload", 0);
        c->thread = std::thread([c, i, &stop, markEnd]() {
            const std::string header =
                "#v2\nmethod=put_file\ninputpath=up" + std::to_string(i) + ".bin\nfilelength=100000\n\x04";
            DaemonLauncher::sendAll(c->fd, header);
            while (!stop) {
                if (send(c->fd, "u", 1, MSG_NOSIGNAL) != 1 || waitReadable(c->fd, 2.0)) {
                    markEnd(c);
                    return;
                }
            }
        });
    }
    for (int i = 0; i < 200 && daemon.liveChildren() < int(slow.size()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

    // More idle connections than the daemon has child slots: the last of
    // them wait in the backlog.
    const int idleCount = maxChildren + 8;
    std::vector<int> idle;
    std::vector<Clock::time_point> idleOpened;
    for (int i = 0; i < idleCount; ++i) {
        idle.push_back(DaemonLauncher::connectLoopback(daemon.port(), 90));
        idleOpened.push_back(Clock::now());
        ASSERT_GE(idle.back(), 0);
    }
    for (int i = 0; i < 400 && daemon.liveChildren() < maxChildren; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(daemon.liveChildren(), maxChildren);

    // Real requests, a burst into the full server and then one every half
    // second, until the slow clients are gone.
    std::vector<double> latency;
    std::mutex latencyLock;
    std::atomic<int> wrong(0);
    auto realRequest = [&]() {
        const Clock::time_point t0 = Clock::now();
        const std::string reply = daemon.request("cp 'page*'");
        const double took = secondsBetween(t0, Clock::now());
        if (reply != reference) ++wrong;
        std::lock_guard<std::mutex> g(latencyLock);
        latency.push_back(took);
    };
    std::vector<std::thread> burst;
    for (int i = 0; i < 4; ++i) burst.emplace_back(realRequest);
    std::thread steady([&]() {
        while (sleepUnless(std::chrono::milliseconds(500), stop)) realRequest();
    });

    // Every idle connection ends without a byte of reply.
    std::vector<double> idleLasted(idle.size(), -1);
    int idleReplied = 0;
    size_t idleLeft = idle.size();
    const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(int(2 * requestBound + 20));
    while (idleLeft > 0 && Clock::now() < giveUp) {
        std::vector<struct pollfd> p;
        std::vector<size_t> index;
        for (size_t i = 0; i < idle.size(); ++i)
            if (idleLasted[i] < 0) {
                p.push_back({idle[i], POLLIN, 0});
                index.push_back(i);
            }
        if (poll(p.data(), p.size(), 500) <= 0) continue;
        const Clock::time_point now = Clock::now();
        for (size_t k = 0; k < p.size(); ++k) {
            if (p[k].revents == 0) continue;
            char c;
            if (recv(p[k].fd, &c, 1, MSG_DONTWAIT) > 0) ++idleReplied;
            idleLasted[index[k]] = secondsBetween(idleOpened[index[k]], now);
            --idleLeft;
        }
    }

    // The slow reply and upload end after one rate window of waiting.
    const Clock::time_point slowGiveUp = Clock::now() + std::chrono::seconds(int(rateWindow + 20));
    // A slow reader learns of the drop only when it has read what its
    // buffer still holds; the daemon's log line marks the drop for it.
    auto othersLeft = [&]() {
        return std::any_of(slow.begin(), slow.end(), [](const std::unique_ptr<SlowClient>& c) {
            return std::string(c->name) != "slow reader" && !c->endSeen;
        });
    };
    while (Clock::now() < slowGiveUp && (daemon.countInLog("client too slow, dropped") < 4 || othersLeft()))
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const Clock::time_point slowDropped = Clock::now();
    stop = true;
    for (std::thread& t : burst) t.join();
    steady.join();
    for (auto& c : slow) c->thread.join();

    // What a slow reader still holds is the rest of a cut reply.
    for (auto& c : slow) {
        if (std::string(c->name) != "slow reader" || c->endSeen) continue;
        char block[65536];
        ssize_t n;
        while (waitReadable(c->fd, 10) && (n = recv(c->fd, block, sizeof block, 0)) > 0)
            c->received += size_t(n);
        c->ended = slowDropped;
        c->endSeen = true;
    }

    EXPECT_EQ(wrong.load(), 0);
    ASSERT_FALSE(latency.empty());
    const double slowest = *std::max_element(latency.begin(), latency.end());
    EXPECT_LE(slowest, requestBound + 1.0) << "s for a real request";

    EXPECT_EQ(idleReplied, 0);
    EXPECT_EQ(idleLeft, 0u);
    int droppedAtOnce = 0;
    double idleLongest = 0;
    for (double lasted : idleLasted) {
        idleLongest = std::max(idleLongest, lasted);
        droppedAtOnce += lasted >= 0 && lasted <= requestBound + slack;
    }
    // The ones that waited in the backlog get their own bound once a slot
    // frees; the others end at the bound.
    EXPECT_LE(idleLongest, 2 * requestBound + slack);
    EXPECT_GE(droppedAtOnce, maxChildren - int(slow.size()));

    for (auto& c : slow) {
        SCOPED_TRACE(c->name);
        EXPECT_TRUE(c->endSeen);
        const std::string name = c->name;
        const double lasted = secondsBetween(c->started, c->ended);
        if (name == "trickled request") {
            EXPECT_EQ(c->received, 0u);
            EXPECT_LE(lasted, requestBound + slack);
        } else if (name == "slow reader") {
            EXPECT_LT(c->received, fullReply);
            EXPECT_LE(lasted, rateWindow + slack);
        } else {
            EXPECT_LE(lasted, rateWindow + slack);
        }
        printf("slow clients: %s ended after %.1f s, %zu bytes received\n", c->name, lasted, c->received);
        close(c->fd);
    }
    for (int fd : idle) close(fd);
    EXPECT_GE(daemon.countInLog("request not received in time, dropped"), idleCount + 2);
    EXPECT_EQ(daemon.countInLog("client too slow, dropped"), 4);
    for (const char* name : {"up0.bin", "up1.bin"}) EXPECT_EQ(daemon.readVolumeFile(name), old) << name;
    printf(
        "slow clients: %zu real requests, slowest %.2f s; %d idle, %d ended within %.0f s, "
        "last after %.1f s\n",
        latency.size(), slowest, idleCount, droppedAtOnce, requestBound + slack, idleLongest);
}

}  // namespace
