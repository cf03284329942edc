// A lean load client: THREADS threads on loopback, each doing ROUNDS requests
// of connect, send REQUEST, half-close, read to close. Kept small so that the
// client takes as little of the machine's CPU from the daemon's children as
// it can. Prints "requests N seconds S failed F" on one line; a request that
// gets no reply byte counts as failed.
//
//   t1_load PORT THREADS ROUNDS REQUEST
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Bytes of the reply, or -1 when the connection could not be made.
long oneRequest(const sockaddr_in& addr, const std::string& data, char* buf, size_t size) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    long got = 0;
    for (;;) {
        ssize_t n = read(fd, buf, size);
        if (n <= 0) break;
        got += n;
    }
    close(fd);
    return got;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s PORT THREADS ROUNDS REQUEST\n", argv[0]);
        return 2;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int threads = std::atoi(argv[2]);
    const int rounds = std::atoi(argv[3]);
    const std::string data = argv[4];
    if (threads < 1 || rounds < 1) {
        std::fprintf(stderr, "THREADS and ROUNDS must be positive\n");
        return 2;
    }

    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    std::atomic<long> failed{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            std::vector<char> buf(1 << 16);
            {
                std::unique_lock<std::mutex> lock(m);
                cv.wait(lock, [&] { return go; });
            }
            for (int i = 0; i < rounds; ++i)
                if (oneRequest(addr, data, buf.data(), buf.size()) <= 0)
                    failed.fetch_add(1, std::memory_order_relaxed);
        });
    auto t0 = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(m);
        go = true;
    }
    cv.notify_all();
    for (auto& t : pool) t.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("requests %ld seconds %.6f failed %ld\n", static_cast<long>(threads) * rounds, seconds,
                failed.load());
    return failed.load() == 0 ? 0 : 1;
}
