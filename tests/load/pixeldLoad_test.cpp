// Load and fault tests of the real daemon over loopback: many concurrent
// clients, idle and trickling clients, clients that vanish mid-reply or
// mid-upload, the process and descriptor limits reached, a full disk, and
// children that end in bursts or by a signal. Label "load": left out of the
// default test run. Every figure (requests per second, latency, server
// memory and descriptors) is printed, never asserted against a clock.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/DaemonLauncher.h"
#include "tests/support/FormatFixtures.h"
#include "tests/support/ScopedEnv.h"

namespace {

using Clock = std::chrono::steady_clock;

// A bilevel page: bands of black blocks on white, as a scanned text page.
TiffPage bilevelPage(uint32_t width, uint32_t height) {
    TiffPage page = scanPage(width, height, 1, 1, 0);  // min-is-white
    page.compression = 4;                              // Group 4
    page.row = [](uint32_t y, size_t rowBytes) {
        std::vector<unsigned char> row(rowBytes, 0);
        if (y % 40 < 24)
            for (size_t x = 0; x < rowBytes; ++x)
                if ((x / 3 + y / 40) % 5 != 0) row[x] = (x + y) % 7 == 0 ? 0xF0 : 0xFF;
        return row;
    };
    return page;
}

// Connects to the daemon, with the long timeouts of a loaded machine; -1
// when it cannot.
int connectTo(int port) {
    return DaemonLauncher::connectLoopback(port, 90);
}

// Closes with a reset instead of an orderly end.
void resetClose(int fd) {
    // Linger switched on with a time of zero makes close discard unsent data and send a reset, so
    // the peer's next read or write fails instead of seeing an end of stream.
    struct linger l = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
}

// Counts the entries of the process's fd directory in /proc, leaving out "." and "..". The
// directory handle opened here belongs to the test process, so it does not add to the count. Gives
// -1 when the directory cannot be opened.
int descriptorCount(pid_t pid) {
    int n = 0;
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr) return -1;
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

// The descriptor number the process would get next.
int lowestFreeDescriptor(pid_t pid) {
    // The kernel hands out the lowest unused number, so the first gap counts, not the highest
    // number plus one. With 0, 1, 2 and 4 open the result is 3.
    std::vector<int> used;
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr) return -1;
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.') used.push_back(atoi(e->d_name));
    closedir(d);
    int n = 0;
    while (std::find(used.begin(), used.end(), n) != used.end()) ++n;
    return n;
}

// Waits (up to the given seconds) until the daemon has no children left.
bool waitForNoChildren(const DaemonLauncher& d, int seconds) {
    // Twenty polls of 50 ms make one second, so the wait lasts at least the given seconds before
    // it gives up.
    for (int i = 0; i < seconds * 20; ++i) {
        if (d.liveChildren() == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Takes the values by copy, so sorting leaves the caller's order alone. The index is rounded down
// and nothing is interpolated: for 200 values and p 0.99 it is int(0.99 * 199) = 197. An empty
// list gives 0.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t i = size_t(p * double(values.size() - 1));
    return values[i];
}

// Each test calls startDaemon itself, because the options differ between tests. The launcher
// belongs to the fixture, so it outlives the local variables of a test body.
class LoadTest : public ::testing::Test {
protected:
    void startDaemon(const DaemonOptions& options = DaemonOptions()) {
        daemon.reset(new DaemonLauncher(options));
        // The page goes into the volume before the daemon starts. The reply "1\n" that the tests
        // expect for "cp 'page*'" rests on this one single-page file, so other test files must not
        // have names beginning with "page".
        ASSERT_TRUE(writeTiff(daemon->volumePath("page.tif"), {bilevelPage(1700, 2200)}));
        ASSERT_TRUE(daemon->start()) << daemon->log();
    }
    std::unique_ptr<DaemonLauncher> daemon;
};

TEST_F(LoadTest, ConcurrentMixOfRequestsAllAnsweredAndNothingGrows) {
    startDaemon();
    struct Kind {
        const char* name;
        std::string request;
        std::string reference;
    };
    // The reference replies are filled in below by one request of each kind, made one after
    // another. Under load every reply must equal its reference byte for byte.
    std::vector<Kind> kinds = {
        {"cp", "cp 'page*'", ""},
        {"mt", "mt page.tif", ""},
        {"ds", "ds page.tif 4 80", ""},
        {"df", "df page.tif 4 80", ""},
    };
    for (Kind& k : kinds) {
        k.reference = daemon->request(k.request);
        ASSERT_FALSE(k.reference.empty()) << k.name << "\n" << daemon->log();
    }
    // Checks the references themselves, since a daemon that gave the same wrong answer each time
    // would pass the comparison under load.
    EXPECT_EQ(kinds[0].reference, "1\n");
    EXPECT_EQ(kinds[3].reference.compare(0, 6, "GIF89a"), 0);
    {
        TempDir tmp;
        writeBytes(tmp.file("r.gif"),
                   std::vector<unsigned char>(kinds[3].reference.begin(), kinds[3].reference.end()));
        // The second line of a PNM header is the width and height, so this prints the real size of
        // the GIF, to be held against the size that the "ds" request reported for the same
        // arguments.
        const std::string size = toolOutput("giftopnm " + tmp.file("r.gif") + " | head -c 40 | sed -n 2p");
        std::string dsLine = kinds[2].reference;
        // Swaps the last byte of the reply for a newline, which is how the line printed by sed
        // ends.
        dsLine.pop_back();
        EXPECT_EQ(size, dsLine + "\n");
    }
    // The baseline is taken only after the reference requests have run and their children are
    // gone, so memory and descriptors of the first requests do not count as growth.
    ASSERT_TRUE(waitForNoChildren(*daemon, 20));
    const long rssBefore = DaemonLauncher::statusField(daemon->pid(), "VmRSS:");
    const int fdsBefore = descriptorCount(daemon->pid());

    const int clients = 64;
    const int total = 2000;
    // The shared counter gives each request number to exactly one thread. Numbers modulo 4 pick
    // the kind, so 2000 requests make 500 of each.
    std::atomic<int> next(0), wrong(0), empty(0);
    // One vector per thread, all created before the threads start, so no lock is needed: a thread
    // appends only to its own and the outer vector never moves.
    std::vector<std::vector<double>> latencies(clients);
    const Clock::time_point begin = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c]() {
            // The increment happens before the bound is tested, so each of the 64 clients takes
            // one number past the end and the counter finishes at 2064.
            for (int i = next++; i < total; i = next++) {
                const Kind& k = kinds[size_t(i) % kinds.size()];
                const Clock::time_point t0 = Clock::now();
                const std::string reply = daemon->request(k.request);
                latencies[size_t(c)].push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                // A connection that ended without a reply is counted apart from a reply with
                // different bytes, as the two point to different causes.
                if (reply.empty())
                    ++empty;
                else if (reply != k.reference)
                    ++wrong;
            }
        });
    for (std::thread& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    std::vector<double> all;
    for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());

    EXPECT_EQ(empty.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    // The second measurement must also be taken with no children left, or it could not be compared
    // with the baseline.
    EXPECT_TRUE(waitForNoChildren(*daemon, 30));
    EXPECT_EQ(daemon->zombieChildren(), 0);
    const long rssAfter = DaemonLauncher::statusField(daemon->pid(), "VmRSS:");
    const int fdsAfter = descriptorCount(daemon->pid());
    EXPECT_EQ(fdsAfter, fdsBefore);
    // The server keeps nothing per connection: a few pages of slack only.
    EXPECT_LE(rssAfter - rssBefore, 512) << "kB";
    printf(
        "load: %d requests, %d clients: %.0f requests/s, p50 %.1f ms, p99 %.1f ms; "
        "server RSS %ld -> %ld kB, descriptors %d -> %d\n",
        total, clients, double(total) / seconds, percentile(all, 0.5), percentile(all, 0.99), rssBefore,
        rssAfter, fdsBefore, fdsAfter);
}

TEST_F(LoadTest, IdleAndTricklingClientsDoNotStarveOthersAndAreDropped) {
    startDaemon();
    const std::string reference = daemon->request("ds page.tif 4 80");
    ASSERT_FALSE(reference.empty());
    const int idleCount = 100, trickleCount = 100;
    std::vector<int> idle, trickle;
    for (int i = 0; i < idleCount; ++i) idle.push_back(connectTo(daemon->port()));
    for (int i = 0; i < trickleCount; ++i) trickle.push_back(connectTo(daemon->port()));
    for (int fd : idle) ASSERT_GE(fd, 0);
    for (int fd : trickle) ASSERT_GE(fd, 0);
    const Clock::time_point opened = Clock::now();

    // One byte a second on each trickling connection, a request that never
    // ends, until the daemon drops it.
    std::atomic<bool> stop(false);
    std::thread trickler([&]() {
        // The text is 39 bytes of header and 200 filler bytes, so at one byte a second it lasts
        // about 239 seconds, longer than the 120 seconds allowed below. It holds no 0x04 byte,
        // which ends the header in the complete requests of this kind.
        const std::string text = "#v2\nmethod=count_pages\ninputpath=page*\n" + std::string(200, '#');
        for (size_t i = 0; !stop && i < text.size(); ++i) {
            // Once the daemon has dropped a connection, a plain send could raise SIGPIPE and end
            // the whole test program. The result is ignored because such failures are expected
            // here.
            for (int fd : trickle) send(fd, &text[i], 1, MSG_NOSIGNAL);
            // The second is slept in ten slices so that the thread notices the stop flag within
            // about 100 ms.
            for (int t = 0; t < 10 && !stop; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    // Meanwhile others are served as usual.
    std::atomic<int> wrong(0);
    std::vector<double> latency;
    std::mutex latencyLock;
    std::vector<std::thread> served;
    for (int c = 0; c < 8; ++c)
        served.emplace_back([&]() {
            for (int i = 0; i < 25; ++i) {
                const Clock::time_point t0 = Clock::now();
                if (daemon->request("ds page.tif 4 80") != reference) ++wrong;
                std::lock_guard<std::mutex> g(latencyLock);
                latency.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            }
        });
    for (std::thread& t : served) t.join();
    EXPECT_EQ(wrong.load(), 0);
    printf("idle: 200 requests beside %d idle and %d trickling connections: p50 %.1f ms, p99 %.1f ms\n",
           idleCount, trickleCount, percentile(latency, 0.5), percentile(latency, 0.99));

    // Every idle and trickling connection ends without a reply at the
    // request time-out.
    int replied = 0, open = 0;
    std::vector<int> all = idle;
    all.insert(all.end(), trickle.begin(), trickle.end());
    // Runs parallel to the list of connections: entry i tells whether connection i has ended.
    std::vector<bool> ended(all.size(), false);
    size_t left = all.size();
    const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(120);
    // The poll list is rebuilt each round from the connections still open, since an ended one
    // would be reported as ready again and again. The index list leads from a slot in the
    // shortened poll list back to the connection's place in the full list.
    while (left > 0 && Clock::now() < giveUp) {
        std::vector<struct pollfd> p;
        std::vector<size_t> index;
        for (size_t i = 0; i < all.size(); ++i)
            if (!ended[i]) {
                p.push_back({all[i], POLLIN, 0});
                index.push_back(i);
            }
        // A round in which nothing happened, or a failed poll, goes back to the loop condition, so
        // the deadline is checked about once a second.
        if (poll(p.data(), p.size(), 1000) <= 0) continue;
        for (size_t k = 0; k < p.size(); ++k) {
            if (p[k].revents == 0) continue;
            char c;
            // A received byte means that the daemon replied, which the test forbids. Zero or an
            // error means that it closed the connection. Either way the connection is done with
            // and is not polled again.
            if (recv(p[k].fd, &c, 1, MSG_DONTWAIT) > 0) ++replied;
            ended[index[k]] = true;
            --left;
        }
    }
    open = int(left);
    const double dropAfter = std::chrono::duration<double>(Clock::now() - opened).count();
    // The trickling thread must be joined before the descriptors are closed, since it still sends
    // on them and a closed number could be reused for something else.
    stop = true;
    trickler.join();
    for (int fd : all) close(fd);
    EXPECT_EQ(replied, 0);
    EXPECT_EQ(open, 0);
    // Expects the message 200 times, once for each idle and each trickling connection.
    EXPECT_TRUE(daemon->waitForLog("request not received in time, dropped", idleCount + trickleCount));
    EXPECT_TRUE(waitForNoChildren(*daemon, 20));
    EXPECT_EQ(daemon->zombieChildren(), 0);
    printf("idle: all %d dropped after %.0f s\n", idleCount + trickleCount, dropAfter);
}

TEST_F(LoadTest, ClientsThatVanishMidReplyOrMidUpload) {
    DaemonOptions options;
    options.expert = true;
    startDaemon(options);
    // A grey page whose uncompressed TIFF reply is megabytes long.
    {
        std::string pgm = "P5\n2000 2000\n255\n";
        for (int y = 0; y < 2000; ++y)
            for (int x = 0; x < 2000; ++x) pgm += char((x * 31 + y * 17 + (x * y) % 13) & 0xFF);
        daemon->writeVolumeFile("big.pgm", pgm);
    }
    const std::string old = "old contents\n";
    daemon->writeVolumeFile("up.bin", old);
    const std::string upload = "#v2\nmethod=put_file\ninputpath=up.bin\nfilelength=1000000\n\x04";

    struct Case {
        const char* name;
        std::string request;
        size_t sendExtra;  // upload bytes sent before vanishing
        size_t readFirst;  // reply bytes read before vanishing
        bool reset;
    };
    const Case cases[] = {
        {"close during a large reply", "df big.pgm 1 80 0 0 TIFF", 0, 4096, false},
        {"reset during a large reply", "df big.pgm 1 80 0 0 TIFF", 0, 4096, true},
        {"close during an upload", upload, 300000, 0, false},
        {"reset during an upload", upload, 300000, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = connectTo(daemon->port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(DaemonLauncher::sendAll(fd, c.request));
        if (c.sendExtra > 0)
            ASSERT_TRUE(DaemonLauncher::sendAll(fd, std::string(c.sendExtra, 'u')));
        else
            shutdown(fd, SHUT_WR);
        size_t got = 0;
        char buffer[4096];
        while (got < c.readFirst) {
            ssize_t n = recv(fd, buffer, std::min(sizeof buffer, c.readFirst - got), 0);
            if (n <= 0) break;
            got += size_t(n);
        }
        EXPECT_EQ(got, c.readFirst);
        if (c.reset)
            resetClose(fd);
        else
            close(fd);
        EXPECT_TRUE(waitForNoChildren(*daemon, 60)) << daemon->log();
        EXPECT_EQ(daemon->zombieChildren(), 0);
        // The old file stands, no half-written file is left, the daemon goes on.
        EXPECT_EQ(daemon->readVolumeFile("up.bin"), old);
        for (const std::string& name : directoryNames(daemon->volume()))
            EXPECT_EQ(name.find(".zrput"), std::string::npos) << name;
        EXPECT_EQ(daemon->request("cp 'page*'"), "1\n");
    }
}

// Starts the daemon binary under the given limits and, since root is exempt
// from the process limit, as the unprivileged user nobody.
struct LimitedDaemon {
    LimitedDaemon(const std::string& volume, const std::string& logPath, int port, rlim_t nproc) {
        pid = fork();
        // The order matters: the log is opened and the directory entered while the process is
        // still root, and the group is changed before the user, because after setuid it would no
        // longer have the right to do so. The exit codes tell the steps apart: 126 for chdir, 125
        // for the ids, 127 for exec.
        if (pid == 0) {
            int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
            if (chdir(volume.c_str()) != 0) _exit(126);
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(125);
            // Soft and hard limit are the same, so the unprivileged daemon cannot raise it again.
            // The children it forks inherit it.
            struct rlimit r = {nproc, nproc};
            setrlimit(RLIMIT_NPROC, &r);
            const std::string binary = PIXELD_TEST_DAEMON;
            const std::string portText = std::to_string(port);
            const std::string prefix = volume + "/";
            execl(binary.c_str(), binary.c_str(), "-verbose", "-port", portText.c_str(), "-prefix",
                  prefix.c_str(), static_cast<char*>(nullptr));
            // Uses _exit so that the forked copy of the test program neither runs its exit
            // handlers nor writes out buffered output a second time.
            _exit(127);
        }
    }
    ~LimitedDaemon() {
        // A failed fork leaves -1 here, and kill with -1 would signal every process the caller may
        // signal. The wait keeps the ended daemon from staying behind as a zombie.
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status;
            waitpid(pid, &status, 0);
        }
    }
    pid_t pid;
};

int processesOfUser(uid_t uid) {
    int n = 0;
    DIR* proc = opendir("/proc");
    while (proc != nullptr && (errno = 0, true)) {
        struct dirent* e = readdir(proc);
        if (e == nullptr) break;
        struct stat st;
        // Only names that start with a digit are processes. One that ends between readdir and stat
        // makes stat fail and is not counted.
        if (e->d_name[0] >= '0' && e->d_name[0] <= '9' &&
            stat((std::string("/proc/") + e->d_name).c_str(), &st) == 0 && st.st_uid == uid)
            ++n;
    }
    if (proc != nullptr) closedir(proc);
    return n;
}

TEST(LoadFaults, ProcessLimitReachedForkFailsAndTheServerGoesOn) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start the daemon as an unprivileged user";
    TempDir dir;
    // The daemon runs as another user, so the directory and the page must be readable by all.
    chmod(dir.path().c_str(), 0755);
    writeBytes(dir.file("page.pbm"), {'P', '4', '\n', '8', ' ', '1', '\n', 0x55});
    chmod(dir.file("page.pbm").c_str(), 0644);
    // The log lies beside the directory, not in it, so it is not part of the served volume. It has
    // to be removed separately at the end.
    const std::string logPath = dir.path() + "-log";
    const int port = DaemonLauncher::freePort();
    // The daemon itself and two children.
    const rlim_t limit = rlim_t(processesOfUser(65534) + 3);
    LimitedDaemon d(dir.path(), logPath, port, limit);
    auto log = [&]() { return DaemonLauncher::readFile(logPath); };
    for (int i = 0; i < 200 && log().find("ready to accept connections") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NE(log().find("ready to accept connections"), std::string::npos) << log();

    // Two silent connections hold the two children; the third cannot fork.
    int held[2] = {connectTo(port), connectTo(port)};
    // A successful connect only means that the kernel has queued the connection. Without waiting
    // for both children, the third connection could not be relied on to meet the limit.
    for (int i = 0; i < 100 && DaemonLauncher::childrenOf(d.pid).size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(DaemonLauncher::childrenOf(d.pid).size(), 2u);
    int refused = connectTo(port);
    ASSERT_GE(refused, 0);
    DaemonLauncher::sendAll(refused, "cp 'page*'");
    shutdown(refused, SHUT_WR);
    const std::string none = DaemonLauncher::readToClose(refused);
    close(refused);
    EXPECT_EQ(none, "");
    EXPECT_NE(log().find("fork failed"), std::string::npos) << log();

    // Once the held children end, the daemon serves again.
    for (int fd : held) {
        DaemonLauncher::sendAll(fd, "cp 'page*'");
        shutdown(fd, SHUT_WR);
        EXPECT_EQ(DaemonLauncher::readToClose(fd), "1\n");
        close(fd);
    }
    std::string again;
    // A finished child counts against the limit until the daemon has reaped it, so the first
    // attempts may still be refused. Up to 50 attempts with pauses of 200 ms allow about ten
    // seconds.
    for (int attempt = 0; attempt < 50 && again.empty(); ++attempt) {
        int fd = connectTo(port);
        DaemonLauncher::sendAll(fd, "cp 'page*'");
        shutdown(fd, SHUT_WR);
        again = DaemonLauncher::readToClose(fd);
        close(fd);
        if (again.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(again, "1\n");
    EXPECT_EQ(kill(d.pid, 0), 0);
    unlink(logPath.c_str());
}

TEST_F(LoadTest, DescriptorLimitReachedAcceptWaitsAndServesLater) {
    startDaemon();
    ASSERT_TRUE(waitForNoChildren(*daemon, 20));
    // Needs the daemon idle, since a descriptor closed later would open a gap below the limit.
    const int held = lowestFreeDescriptor(daemon->pid());
    // No descriptor left for accept (the soft limit only, so that it can
    // be raised again).
    struct rlimit old;
    ASSERT_EQ(prlimit(daemon->pid(), RLIMIT_NOFILE, nullptr, &old), 0);
    // The limit is one more than the highest number that may be handed out. If 0 to 3 are open,
    // the lowest free number is 4, and a limit of 4 leaves no number to give.
    struct rlimit tight = {rlim_t(held), old.rlim_max};
    ASSERT_EQ(prlimit(daemon->pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
    // The connect succeeds although the daemon cannot accept, because the kernel completes the
    // handshake and keeps both the connection and the bytes sent on it in its queue.
    int fd = connectTo(daemon->port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(DaemonLauncher::sendAll(fd, "cp 'page*'"));
    shutdown(fd, SHUT_WR);
    EXPECT_TRUE(daemon->waitForLog("accept failed"));
    EXPECT_TRUE(daemon->running());
    EXPECT_EQ(kill(daemon->pid(), 0), 0);
    // A server spinning on the failing accept would burn a core meanwhile.
    const long before = DaemonLauncher::statusField(daemon->pid(), "voluntary_ctxt_switches:");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long after = DaemonLauncher::statusField(daemon->pid(), "voluntary_ctxt_switches:");
    printf("descriptor limit: %ld voluntary switches of the server in 2 s\n", after - before);
    // With room again, the waiting connection is served.
    ASSERT_EQ(prlimit(daemon->pid(), RLIMIT_NOFILE, &old, nullptr), 0);
    EXPECT_EQ(DaemonLauncher::readToClose(fd), "1\n");
    close(fd);
    EXPECT_EQ(daemon->request("cp 'page*'"), "1\n");
}

// A small tmpfs at path (inside the volume, say); skipped where mounting is
// not allowed.
struct SmallDisk {
    explicit SmallDisk(const std::string& path, const std::string& size = "256k") : dir(path) {
        mkdir(dir.c_str(), 0755);
        mounted = mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted) umount2(dir.c_str(), MNT_DETACH);
        rmdir(dir.c_str());
    }
    std::string dir;
    bool mounted;
};

TEST_F(LoadTest, DiskFullForUploadAndPaletteCache) {
    DaemonOptions options;
    options.expert = true;
    startDaemon(options);
    SmallDisk disk(daemon->volumePath("full"));
    if (!disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs here: disk-full cases not run";
    // A colour page (its GIF reply computes a palette), then filler up to the
    // last few kilobytes.
    {
        std::string ppm = "P6\n64 64\n255\n";
        for (int i = 0; i < 64 * 64; ++i) ppm += std::string{char(i * 7), char(i * 13), char(i * 29)};
        daemon->writeVolumeFile("colour.ppm", ppm);
        ASSERT_EQ(std::system(("cjpeg " + daemon->volumePath("colour.ppm") + " > " +
                               daemon->volumePath("full/colour.jpg"))
                                  .c_str()),
                  0);
        daemon->writeVolumeFile("full/up.bin", "old\n");
        std::string filler(1 << 20, 'f');
        FILE* f = fopen((disk.dir + "/filler").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(filler.data(), 1, filler.size(), f);  // stops where the disk is full
        fclose(f);
    }
    // Upload larger than what is left.
    const std::string upload = "#v2\nmethod=put_file\ninputpath=full/up.bin\nfilelength=65536\n\x04";
    EXPECT_EQ(daemon->request(upload + std::string(65536, 'n')), "");
    EXPECT_TRUE(daemon->waitForLog("put file: write error")) << daemon->log();
    EXPECT_EQ(daemon->readVolumeFile("full/up.bin"), "old\n");
    // The reply is served; the cached palette is not written, and nothing
    // half-written is left.
    const std::string gif = daemon->request(
        "#v2\nmethod=reduce\ninputpath=full/colour.jpg\nxratio=2\nyratio=2\nbrightness=0\n"
        "cachecolormap=true\n\x04");
    EXPECT_EQ(gif.compare(0, 6, "GIF89a"), 0) << daemon->log();
    EXPECT_TRUE(waitForNoChildren(*daemon, 20));
    EXPECT_FALSE(std::ifstream(disk.dir + "/colormap/colour.jpg").good());
    EXPECT_NE(daemon->log().find("WriteTable(): Unable to write to file"), std::string::npos)
        << daemon->log();
    for (const std::string& d : {disk.dir, disk.dir + "/colormap"})
        for (const std::string& name : directoryNames(d)) {
            EXPECT_EQ(name.find(".zrput"), std::string::npos) << name;
            EXPECT_EQ(name.find(".palette"), std::string::npos) << name;
        }
    EXPECT_EQ(daemon->request("cp 'page*'"), "1\n");
}

// A TIFF reply is staged whole before any byte of it is sent, past 1 MiB
// in an unlinked file in $TMPDIR. A disk that fills while a reply is staged
// refuses that reply with one log line and sends nothing of it; the disk is
// free again once the child is gone, and a reply that fits is served.
TEST_F(LoadTest, DiskFullWhileATiffReplyIsStaged) {
    TempDir tmp;
    SmallDisk disk(tmp.file("staging"), "2m");
    if (!disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs here: disk-full cases not run";
    {
        const ScopedEnv tmpdir("TMPDIR", disk.dir);
        startDaemon();
    }
    ASSERT_TRUE(writeTiff(daemon->volumePath("noise.tif"), {movedNoisePage(2048, 2048, 64)}));
    const std::string large =
        "#v2\nmethod=decimate\ninputpath=noise.tif\nrsize=1\ndpi=0\nbrightness=0\noutputtype=TIFF\n\x04";
    EXPECT_EQ(daemon->request(large), "");
    const std::string refusal = "staged reply not written: " + std::string(strerror(ENOSPC));
    EXPECT_TRUE(daemon->waitForLog(refusal)) << daemon->log();
    EXPECT_TRUE(waitForNoChildren(*daemon, 20));
    EXPECT_EQ(daemon->countInLog(refusal), 1);
    EXPECT_EQ(daemon->countInLog("complete 2048x2048"), 0);
    struct statvfs space;
    ASSERT_EQ(statvfs(disk.dir.c_str(), &space), 0);
    EXPECT_EQ(space.f_bfree, space.f_blocks);
    EXPECT_TRUE(directoryNames(disk.dir).empty());

    // A reply within the staging's first MiB never reaches the disk.
    const std::string small = daemon->request("df page.tif 0 80 0 0 TIFF");
    EXPECT_EQ(small.compare(0, 4, std::string("MM\0*", 4)), 0) << daemon->log();
}

TEST_F(LoadTest, BurstOfEndedChildrenAndAKilledChildAreReaped) {
    startDaemon();
    // A burst: many children end at nearly the same moment.
    std::vector<int> fds;
    for (int i = 0; i < 60; ++i) {
        int fd = connectTo(daemon->port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(DaemonLauncher::sendAll(fd, "cp 'page*'"));
        fds.push_back(fd);
    }
    // The requests sent above are ended only by the half-close, so the children wait until this
    // loop releases them one right after another.
    for (int fd : fds) shutdown(fd, SHUT_WR);
    int answered = 0;
    for (int fd : fds) {
        answered += DaemonLauncher::readToClose(fd) == "1\n";
        close(fd);
    }
    EXPECT_EQ(answered, 60);
    EXPECT_TRUE(waitForNoChildren(*daemon, 20));
    EXPECT_EQ(daemon->zombieChildren(), 0);

    // A child killed by a signal while it waits for its request.
    int fd = connectTo(daemon->port());
    ASSERT_GE(fd, 0);
    std::vector<pid_t> kids;
    for (int i = 0; i < 100 && kids.empty(); ++i) {
        kids = DaemonLauncher::childrenOf(daemon->pid());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Exactly one is expected because the burst's children were all waited for, so this pid must
    // belong to the connection just opened.
    ASSERT_EQ(kids.size(), 1u);
    // The count is taken before the kill and one more line is awaited after it, since a reused pid
    // may already have such a line from an earlier child.
    const int cleanups = daemon->countInLog("pid=" + std::to_string(kids[0]) + " cleanup");
    ASSERT_EQ(kill(kids[0], SIGKILL), 0);
    // SIGKILL cannot be caught, so the child sends nothing more, and the kernel closes its socket
    // for it.
    EXPECT_EQ(DaemonLauncher::readToClose(fd), "");
    close(fd);
    EXPECT_TRUE(daemon->waitForLog("pid=" + std::to_string(kids[0]) + " cleanup", cleanups + 1));
    EXPECT_TRUE(waitForNoChildren(*daemon, 20));
    EXPECT_EQ(daemon->zombieChildren(), 0);
    EXPECT_EQ(daemon->request("cp 'page*'"), "1\n");
}

}  // namespace
