// Load on the real daemon: N concurrent clients on loopback, each sending
// count_pages and get_mtime requests one after another. Reports requests per
// second, p50 and p99 latency, and the server process's resident memory and
// descriptor count before and after each run. The daemon binary is found
// beside this program's build tree (../daemon/pixeld).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

// Gives an empty string when the file cannot be opened, so the daemon's log can be polled before
// it exists. Reading to the end of the stream also suits /proc files, whose reported size is zero.
std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Callback for nftw. remove handles both files and empty directories, and a nonzero result stops
// the walk.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    return remove(path);
}

// Owns a scratch directory and the child process serving it: the constructor returns early once
// the log shows readiness, and the destructor stops the child and deletes the directory.
class Daemon {
public:
    Daemon() {
        char templ[] = "/tmp/pixeld-load-XXXXXX";
        base = mkdtemp(templ);
        mkdir((base + "/vol").c_str(), 0755);
        mkdir((base + "/vol/docs").c_str(), 0755);
        // Creates page000.tif to page011.tif, the names that the two requests in BM_Load refer to.
        for (int i = 0; i < 12; ++i) {
            char name[64];
            snprintf(name, sizeof name, "/vol/docs/page%03d.tif", i);
            std::ofstream(base + name) << "x";
        }
        char self[4096];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        // readlink does not terminate its result, hence the byte kept free above. On failure the
        // path becomes an empty string.
        self[n > 0 ? n : 0] = '\0';
        std::string dir(self);
        dir = dir.substr(0, dir.rfind('/'));
        std::string binary = dir + "/../daemon/pixeld";
        // Taking the port from the process id makes a clash between simultaneous runs unlikely: id
        // 45123 gives 25123. The range is 20000 to 39999.
        port = 20000 + int(getpid() % 20000);
        std::string log = base + "/daemon.log";
        pid = fork();
        if (pid == 0) {
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // Both output streams go to the log, which the parent searches for the readiness
            // message and prints if none comes.
            dup2(fd, 1);
            dup2(fd, 2);
            if (chdir(base.c_str()) != 0) _exit(126);
            std::string portText = std::to_string(port);
            std::string prefix = base + "/vol/";
            // Without -verbose's echo the log would not show readiness; the
            // echo costs one write per line, as in production with verbose.
            execl(binary.c_str(), binary.c_str(), "-verbose", "-port", portText.c_str(), "-prefix",
                  prefix.c_str(), static_cast<char*>(nullptr));
            // Reached only if execl fails. _exit leaves without running the destructors and buffer
            // flushes that belong to the parent.
            _exit(127);
        }
        // Polls for up to 200 * 50 ms = 10 seconds.
        for (int i = 0; i < 200; ++i) {
            if (readText(log).find("ready to accept") != std::string::npos) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        fprintf(stderr, "pixeld did not start: %s\n", readText(log).c_str());
    }
    ~Daemon() {
        kill(pid, SIGTERM);
        int status;
        // Waiting ensures that the daemon has gone before its working directory and log are
        // deleted.
        waitpid(pid, &status, 0);
        // Depth first, so each directory is empty when its turn comes, and without following
        // symbolic links out of the tree.
        nftw(base.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
    long residentKiB() const {
        std::string status = readText("/proc/" + std::to_string(pid) + "/status");
        size_t at = status.find("VmRSS:");
        // Skips the six characters of the label; atol then passes over the blanks and stops at the
        // unit. Without that line in the status the result is -1.
        return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
    }
    int descriptors() const {
        DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
        if (d == nullptr) return -1;
        int n = 0;
        // Counts the entries apart from the two dot directories, one per open descriptor.
        while (struct dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
        return n;
    }

    std::string base;
    int port = 0;
    pid_t pid = -1;
};

// One daemon serves all client counts, so memory or descriptors kept after one run show up in the
// next run's starting figures.
Daemon& daemonInstance() {
    static Daemon d;
    return d;
}

// One request; false when no reply came.
bool requestOnce(int port, const std::string& bytes) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    bool ok = false;
    // Both steps must succeed, and a partial send counts as failure. MSG_NOSIGNAL turns a closed
    // connection into an error result where SIGPIPE would end the benchmark.
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0 &&
        send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size())) {
        // Signals the end of the request while the reading side stays open. The loop below then
        // reads until the server closes; the reply's content is not checked, only that there was
        // one.
        shutdown(fd, SHUT_WR);
        char buffer[256];
        ssize_t n, total = 0;
        while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) total += n;
        ok = total > 0;
    }
    close(fd);
    return ok;
}

void BM_Load(benchmark::State& state) {
    Daemon& d = daemonInstance();
    const int clients = int(state.range(0));
    const int perClient = 16;
    const std::string requests[] = {"cp 'docs/page###.tif'", "mt 'docs/page001.tif'"};
    std::vector<double> latencies;
    long failures = 0;
    long rssBefore = d.residentKiB();
    int fdsBefore = d.descriptors();
    double seconds = 0;
    for (auto _ : state) {
        // Each client thread appends to its own vector, so recording a latency needs no lock; only
        // the failure count is shared, and it is atomic.
        std::vector<std::vector<double>> perThread(static_cast<size_t>(clients));
        std::atomic<long> failed(0);
        auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c)
            threads.emplace_back([&, c] {
                for (int i = 0; i < perClient; ++i) {
                    auto s = std::chrono::steady_clock::now();
                    // Neighbouring clients start with different requests and then alternate, so
                    // both kinds are in flight together. A failed request still has its time
                    // recorded.
                    if (!requestOnce(d.port, requests[(c + i) % 2])) ++failed;
                    perThread[size_t(c)].push_back(
                        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - s)
                            .count());
                }
            });
        for (std::thread& t : threads) t.join();
        // Wall time from before the first thread starts until the last is joined, so thread
        // creation is included.
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        for (auto& v : perThread) latencies.insert(latencies.end(), v.begin(), v.end());
        failures += failed;
    }
    std::sort(latencies.begin(), latencies.end());
    auto pct = [&](double p) {
        // Picks an existing sample by truncated index, which needs the sort above: with 64
        // latencies p99 is entry int(0.99 * 63) = 62.
        return latencies.empty() ? 0.0 : latencies[size_t(p * double(latencies.size() - 1))];
    };
    // Let the loop reap the last children before measuring.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    state.counters["req_per_s"] = double(latencies.size()) / seconds;
    state.counters["p50_us"] = pct(0.50);
    state.counters["p99_us"] = pct(0.99);
    state.counters["failed"] = double(failures);
    state.counters["rss_kB_before"] = double(rssBefore);
    state.counters["rss_kB_after"] = double(d.residentKiB());
    state.counters["fds_before"] = fdsBefore;
    state.counters["fds_after"] = d.descriptors();
}

// Four iterations of 16 requests per client give 64, 1024 and 4096 samples. Real time is used
// because the work happens in other threads and in the daemon, where this thread's CPU time would
// miss it.
BENCHMARK(BM_Load)->Arg(1)->Arg(16)->Arg(64)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
