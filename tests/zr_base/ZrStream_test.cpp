// Streams: socket streams over a socketpair (peer close, readiness, time-out,
// whole writes despite interruptions, a hung-up peer, the deadline and the
// minimum rate), file streams on real temporary files, and the null stream.
#include "zr_base/ZrStream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "zr_base/ZrString.h"

namespace {

// Closes the ends it still holds when a test leaves, also after a failed ASSERT. The value -1
// marks an end that is no longer its own, so a test that closes an end itself has to store -1
// there.
struct SocketPair {
    int fds[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds)); }
    ~SocketPair() {
        for (int fd : fds)
            if (fd != -1) ::close(fd);
    }
    // Hands one end over to a stream, which then owns it.
    int release(int i) {
        int fd = fds[i];
        // Without this the destructor would close the number a second time, and by then it may
        // belong to another open file.
        fds[i] = -1;
        return fd;
    }
};

TEST(ZrSocketStream, PeerCloseEndsInput) {
    SocketPair pair;
    ZrSocketStream stream(pair.release(0));
    // Bytes sent before the close stay readable, so the stream has to deliver both of them before
    // it reports the end.
    ASSERT_EQ(2, ::write(pair.fds[1], "ab", 2));
    ::close(pair.fds[1]);
    pair.fds[1] = -1;

    char c = 0;
    EXPECT_EQ(1, stream.getChar(c));
    EXPECT_EQ('a', c);
    char block[8];
    // Asked for 8 bytes with one there, read returns that one and does not wait for the rest.
    EXPECT_EQ(1, stream.read(block, 8));
    EXPECT_EQ('b', block[0]);
    // A pending close counts as input that can be read without blocking.
    EXPECT_TRUE(stream.inputReady());
    // The preset value shows that a failing getChar leaves its argument alone. Note the two ways
    // of reporting the same end: getChar gives -1, the block reads give 0.
    c = 'x';
    EXPECT_EQ(-1, stream.getChar(c));
    EXPECT_EQ('x', c);
    EXPECT_EQ(0, stream.read(block, 8));
    std::vector<char> v(4);
    EXPECT_EQ(0, stream.read(v));
}

TEST(ZrSocketStream, ReadinessAndTimeout) {
    SocketPair pair;
    ZrSocketStream stream(pair.release(0));
    EXPECT_FALSE(stream.inputReady());
    EXPECT_FALSE(stream.waitForInput(20000));
    ASSERT_EQ(1, ::write(pair.fds[1], "z", 1));
    EXPECT_TRUE(stream.inputReady());
    // The byte is still unread from the check before, as neither readiness call consumes input.
    EXPECT_TRUE(stream.waitForInput(1000000));
    EXPECT_EQ(-1, stream.seek(0, 2));
}

TEST(ZrSocketStream, ClosedStreamFailsEverything) {
    SocketPair pair;
    ZrSocketStream stream(pair.release(0));
    EXPECT_TRUE(stream.isOpen());
    // From here on the stream must not use its old descriptor number, which the system is free to
    // hand to the next file opened. A second close is therefore a failure and not a repeated close
    // of that number.
    EXPECT_EQ(0, stream.close());
    EXPECT_FALSE(stream.isOpen());
    EXPECT_EQ(-1, stream.close());
    char c;
    char block[4] = {};
    std::vector<char> v(4);
    EXPECT_EQ(-1, stream.getChar(c));
    EXPECT_EQ(-1, stream.read(block, 4));
    EXPECT_EQ(-1, stream.read(v, 0, 4));
    EXPECT_EQ(-1, stream.putChar('a'));
    EXPECT_EQ(-1, stream.write(block, 4));
    EXPECT_EQ(-1, stream.write(v));
    EXPECT_FALSE(stream.waitForInput(1000000));
    EXPECT_FALSE(stream.inputReady());
}

TEST(ZrSocketStream, DescriptorAboveSelectLimit) {
    // select cannot watch descriptors from FD_SETSIZE on; poll can.
    const int high = FD_SETSIZE + 100;
    struct rlimit limit;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
    // Descriptors run from 0 to the limit minus one, so the limit must be above high: with an
    // FD_SETSIZE of 1024, high is 1124 and at least 1125 is needed. The soft limit may be raised
    // up to the hard one without privileges; beyond that the test is skipped.
    if (limit.rlim_cur <= static_cast<rlim_t>(high)) {
        if (limit.rlim_max <= static_cast<rlim_t>(high)) GTEST_SKIP() << "descriptor limit too low";
        limit.rlim_cur = high + 1;
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &limit));
    }
    SocketPair pair;
    // The stream gets a duplicate of its own, so the pair keeps and closes fds[0] and release is
    // not used here.
    ASSERT_EQ(high, ::dup2(pair.fds[0], high));
    ZrSocketStream stream(high);
    EXPECT_FALSE(stream.inputReady());
    ASSERT_EQ(1, ::write(pair.fds[1], "q", 1));
    EXPECT_TRUE(stream.waitForInput(1000000));
}

TEST(ZrSocketStream, HungUpPeerGivesFailureNotSignal) {
    SocketPair pair;
    ZrSocketStream stream(pair.release(0));
    ::close(pair.fds[1]);
    pair.fds[1] = -1;
    // Without MSG_NOSIGNAL this would end the test process with SIGPIPE.
    std::vector<char> block(65536, 'x');
    EXPECT_EQ(-1, stream.write(block));
    // The single-byte path must suppress the signal just as the block path does.
    EXPECT_EQ(-1, stream.putChar('x'));
}

// An empty handler and not SIG_IGN: an ignored signal would not interrupt a blocked call, and no
// EINTR would ever occur.
void ignoreSignal(int) {}

TEST(ZrSocketStream, WritesWholeBlockDespiteInterruptions) {
    // The writer is interrupted again and again (no SA_RESTART) while the
    // socket buffer is full, so single sends come back short or with EINTR.
    struct sigaction action = {};
    struct sigaction previous = {};
    action.sa_handler = ignoreSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ASSERT_EQ(0, sigaction(SIGUSR1, &action, &previous));

    SocketPair pair;
    // The system may adjust the requested sizes, but they stay far below the 1 MiB block, so the
    // writer has to wait for the reader many times.
    int small = 4096;
    ::setsockopt(pair.fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(pair.fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ZrSocketStream stream(pair.release(0));

    std::vector<char> block(1 << 20);
    // The term i / 251 shifts the pattern against its period of 256, so a lost, repeated or
    // swapped piece shows up: byte 0 is 0, but byte 256 is 1792 + 1, which leaves 1.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + i / 251);

    std::atomic<int> result(0);
    std::atomic<bool> done(false);
    std::thread writer([&] {
        result = stream.write(block);
        done = true;
    });
    std::vector<char> received;
    received.reserve(block.size());
    char chunk[1024];
    while (received.size() < block.size()) {
        // The writer may finish between the test of done and the signal; its handle is still valid
        // then, because the thread is joined only after this loop.
        if (!done) pthread_kill(writer.native_handle(), SIGUSR1);
        ssize_t n = ::read(pair.fds[1], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        ASSERT_GT(n, 0);
        received.insert(received.end(), chunk, chunk + n);
    }
    // The join comes before the old signal action is restored, as a signal arriving under the
    // default action would end the process.
    writer.join();
    sigaction(SIGUSR1, &previous, nullptr);
    // The result has to be the size of the whole block, not that of the last partial send.
    EXPECT_EQ(static_cast<int>(block.size()), result.load());
    EXPECT_TRUE(received == block);
}

TEST(ZrSocketStream, DeadlineEndsEveryWaitUntilCleared) {
    SocketPair pair;
    ZrSocketStream stream(pair.release(0));
    // The deadline is a point on the monotonic clock and not a duration, and it applies to every
    // later call until 0 removes it.
    stream.setDeadline(ZrSocketStream::monotonicMilliseconds() + 200);
    ASSERT_EQ(2, ::write(pair.fds[1], "ab", 2));
    char block[8] = {0};
    EXPECT_EQ(2, stream.peek(block, 8));
    EXPECT_EQ(2, stream.read(block, 8));  // the peek consumed nothing
    EXPECT_EQ(0, std::memcmp(block, "ab", 2));
    EXPECT_FALSE(stream.pastDeadline());
    // Nothing more comes: the wait ends at the deadline, and so does any
    // transfer after it.
    char c;
    EXPECT_EQ(-1, stream.getChar(c));
    EXPECT_EQ(ETIMEDOUT, errno);
    EXPECT_TRUE(stream.pastDeadline());
    // The deadline has passed already, so the wait may not use its own much longer time-out.
    EXPECT_FALSE(stream.waitForInput(60 * 1000000UL));
    // The socket has room for this byte; the write fails because of the deadline alone.
    EXPECT_EQ(-1, stream.write("x", 1));
    stream.setDeadline(0);
    EXPECT_FALSE(stream.pastDeadline());
    // Running into the deadline did not close the stream: with the deadline removed it transfers
    // again in both directions.
    EXPECT_EQ(1, stream.write("x", 1));
    ASSERT_EQ(1, ::write(pair.fds[1], "z", 1));
    EXPECT_EQ(1, stream.getChar(c));
    EXPECT_EQ('z', c);
}

TEST(ZrSocketStream, MinimumRateDropsStalledAndTricklingPeers) {
    struct Case {
        const char* name;
        bool streamWrites;     // else the stream reads
        int peerBytesPerTick;  // what the peer sends or reads every 20 ms
    };
    // A window of 200 ms holds about ten ticks of 20 ms, so the trickling sender brings some 10
    // bytes and the trickling reader takes some 160, both far below the 1000 required. A plain
    // idle time-out would not catch these two, since something moves at each tick.
    const Case cases[] = {
        {"silent sender", false, 0},
        {"trickling sender", false, 1},
        {"reader that reads nothing", true, 0},
        {"trickling reader", true, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        // Small buffers fill up soon, so a write depends on the peer's reading instead of
        // vanishing into the kernel.
        int small = 4096;
        ::setsockopt(pair.fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        ::setsockopt(pair.fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ZrSocketStream stream(pair.release(0));
        // At least 1000 bytes in each 200 ms that the stream waits.
        stream.setMinimumRate(1000, 200);
        std::atomic<bool> done(false);
        const int peer = pair.fds[1];
        std::thread peerThread([&] {
            // The additional byte keeps the buffer non-empty for the cases with 0 bytes per tick.
            std::vector<char> bytes(size_t(c.peerBytesPerTick) + 1, 'p');
            while (!done) {
                if (c.peerBytesPerTick > 0) {
                    // MSG_DONTWAIT keeps this thread from blocking, so it comes back to look at
                    // done and can be joined.
                    const ssize_t n =
                        c.streamWrites ? ::recv(peer, bytes.data(), size_t(c.peerBytesPerTick), MSG_DONTWAIT)
                                       : ::send(peer, bytes.data(), size_t(c.peerBytesPerTick),
                                                MSG_DONTWAIT | MSG_NOSIGNAL);
                    (void)n;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        if (c.streamWrites) {
            std::vector<char> reply(1 << 20, 'r');
            EXPECT_EQ(-1, stream.write(reply));
        } else {
            char block[256];
            int n;
            // Reads from the trickling sender succeed for a while, so the loop goes on until the
            // rate check fails one; the silent sender fails the first.
            while ((n = stream.read(block, int(sizeof block))) > 0) {}
            EXPECT_EQ(-1, n);
        }
        EXPECT_EQ(ETIMEDOUT, errno);
        // A missed deadline sets the same errno, so these two queries are what tells the causes
        // apart.
        EXPECT_TRUE(stream.tooSlow());
        EXPECT_FALSE(stream.pastDeadline());
        // The thread has to be finished before the scope ends, because the pair then closes the
        // descriptor it uses.
        done = true;
        peerThread.join();
    }
}

TEST(ZrSocketStream, MinimumRateCountsOnlyWaitsForThePeer) {
    SocketPair pair;
    ZrSocketStream stream(pair.release(0));
    // A floor no idle owner could meet by the clock: 1 MiB in every 100 ms.
    stream.setMinimumRate(1 << 20, 100);
    const int peer = pair.fds[1];
    std::atomic<long> received(0);
    std::thread reader([&] {
        char block[8192];
        ssize_t n;
        while ((n = ::read(peer, block, sizeof block)) > 0) received += n;
    });
    // The owner is busy between its writes, far longer than a window; the
    // peer takes each block at once, so the stream never waits for it.
    const std::string block(4096, 'b');
    // Four blocks and four pauses send 16384 bytes in at least 600 ms. Measured by the clock this
    // would miss the floor in every window, so it passes only if the pauses do not count.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(int(block.size()), stream.write(block.data(), int(block.size())));
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    EXPECT_FALSE(stream.tooSlow());
    // Closing gives the reader its end of input; joining first would wait forever.
    stream.close();
    reader.join();
    EXPECT_EQ(4 * 4096L, received.load());
}

// The file is closed again on return and the caller has to unlink it.
std::string makeTempFile(const std::string& content) {
    char path[] = "/tmp/zrstream_test_XXXXXX";
    int fd = ::mkstemp(path);
    EXPECT_NE(-1, fd);
    EXPECT_EQ(static_cast<ssize_t>(content.size()), ::write(fd, content.data(), content.size()));
    ::close(fd);
    return path;
}

TEST(ZrFileStream, ReadsEveryByteValueAndSeeks) {
    // The length is given because the text contains a NUL. The byte 0xff is -1 as a signed char,
    // the same as the failure result, so getChar must keep byte and status apart.
    const std::string content("\xff\x00\x04z", 4);
    const std::string path = makeTempFile(content);
    {
        ZrFileStream stream(path.c_str(), "rb");
        ASSERT_TRUE(stream.isOpen());
        EXPECT_TRUE(stream.inputReady());
        for (char expected : content) {
            char c = 'q';
            EXPECT_EQ(1, stream.getChar(c));
            EXPECT_EQ(expected, c);
        }
        char c;
        EXPECT_EQ(-1, stream.getChar(c));
        // seek returns the new position and works again after the end was met: 0 from the end is
        // 4, 1 from the start is 1, and 2 further on is 3. An unknown origin and a target before
        // the start both give -1.
        EXPECT_EQ(4, stream.seek(0, 2));
        EXPECT_EQ(1, stream.seek(1, 0));
        EXPECT_EQ(3, stream.seek(2, 1));
        EXPECT_EQ(-1, stream.seek(0, 3));
        EXPECT_EQ(-1, stream.seek(-10, 0));
        std::vector<char> v(8, 'x');
        EXPECT_EQ(2, stream.seek(2, 0));
        // Two of the six requested bytes are left at position 2, and they are stored from offset 1
        // on.
        EXPECT_EQ(2, stream.read(v, 1, 6));
        EXPECT_EQ('\x04', v[1]);
        EXPECT_EQ('z', v[2]);
    }
    ::unlink(path.c_str());
}

TEST(ZrFileStream, UnopenableFile) {
    ZrFileStream stream("/nonexistent-dir/none", "r");
    EXPECT_FALSE(stream.isOpen());
    char c;
    char block[4] = {};
    std::vector<char> v(4);
    EXPECT_EQ(-1, stream.getChar(c));
    EXPECT_EQ(-1, stream.read(block, 4));
    EXPECT_EQ(-1, stream.read(v));
    EXPECT_EQ(-1, stream.write(block, 4));
    EXPECT_EQ(-1, stream.write(v, 0, 2));
    EXPECT_EQ(-1, stream.putChar('a'));
    EXPECT_EQ(-1, stream.putChar(static_cast<unsigned char>(0xff)));
    EXPECT_EQ(-1, stream.seek(0, 0));
    EXPECT_FALSE(stream.waitForInput(0));
    // With no file behind the stream, flush and close have nothing to do and report success,
    // unlike the transfers above.
    EXPECT_EQ(0, stream.flush());
    EXPECT_EQ(0, stream.close());
}

TEST(ZrFileStream, WritesAndLeavesAdoptedFileOpen) {
    const std::string path = makeTempFile("");
    FILE* file = std::fopen(path.c_str(), "w+b");
    ASSERT_NE(nullptr, file);
    {
        // A stream made from an open FILE does not close it; the stream's end must only leave the
        // written bytes visible to the owner.
        ZrFileStream stream(file);
        EXPECT_EQ(1, stream.putChar('a'));
        EXPECT_EQ(1, stream.putChar(static_cast<unsigned char>(0xff)));
        // A ZrString is written with its closing NUL, so "bc" counts 3. Together with the two
        // single bytes and the first two of "dexx" the file holds 7.
        EXPECT_EQ(3, stream.write(ZrString("bc")));
        EXPECT_EQ(2, stream.write("dexx", 2));
    }
    // Still open and flushed after the stream went.
    EXPECT_EQ(0, std::fseek(file, 0, SEEK_SET));
    char back[16] = {};
    EXPECT_EQ(7u, std::fread(back, 1, sizeof back, file));
    // The literal is split because b and c would be taken as further digits of the hex escape.
    EXPECT_EQ(0, std::memcmp(back,
                             "a\xff"
                             "bc\0de",
                             7));
    std::fclose(file);
    ::unlink(path.c_str());
}

TEST(ZrNullOStream, AcceptsEverything) {
    ZrNullOStream out;
    EXPECT_TRUE(out.isOpen());
    // The counts match those of a real stream, including the NUL of the ZrString.
    EXPECT_EQ(3, out.write(ZrString("ab")));
    EXPECT_EQ(5, out.write("abcdefg", 5));
    EXPECT_EQ(1, out.putChar('a'));
    EXPECT_EQ(0, out.seek(10, 0));
}

}  // namespace
