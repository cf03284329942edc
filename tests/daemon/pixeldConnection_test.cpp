#include "daemon/pixeldConnection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "zr_base/ZrParameter.h"

namespace {

// A connected pair: the daemon's side in a socket stream, the client's fd.
struct Pair {
    Pair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        server = new ZrSocketStream(fds[0]);
        client = fds[1];
    }
    ~Pair() {
        delete server;
        if (client >= 0) close(client);
    }
    // Called with no reader running, so the bytes must fit the socket's buffer or the write would
    // block.
    void send(const std::string& bytes) {
        ASSERT_EQ(write(client, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    void hangUp() {
        close(client);
        // Marks the descriptor as gone, so the destructor does not close its number a second time.
        client = -1;
    }
    ZrSocketStream* server;
    int client;
};

TEST(RequestInput, PropertiesStopAtTheirEnd) {
    // The upload bytes after the byte 4 stay on the socket for the task.
    Pair p;
    // The literal is split after the byte 4 because B is a hex digit: written as one string, \x04B
    // would be the single character 0x4B and the end mark would be lost.
    p.send(
        "#v2\nmethod=put_file\nfilelength=4\n\x04"
        "BODY");
    pixeldRequestInput in(*p.server);
    char header[3];
    ASSERT_EQ(in.readFull(header, 3), 3);
    ZrParameterList list;
    list.load(in);
    EXPECT_FALSE(in.failed());
    ASSERT_NE(list.find(ZrString("filelength")), nullptr);
    // Zero-filled beyond the four bytes expected, which ends the string for the comparison below.
    char body[8] = {0};
    EXPECT_EQ(p.server->read(body, 8), 4);
    EXPECT_STREQ(body, "BODY");
}

TEST(RequestInput, HeaderReadUntilClose) {
    Pair p;
    p.send("c");
    p.hangUp();
    pixeldRequestInput in(*p.server);
    char header[3] = {0, 0, 0};
    EXPECT_EQ(in.readFull(header, 3), 1);
    EXPECT_FALSE(in.failed());
    EXPECT_EQ(header[0], 'c');
}

TEST(RequestInput, SilentClientTimesOut) {
    Pair p;
    // The client end stays open and silent, so only the deadline can end this read. It is an
    // absolute monotonic time, not a duration.
    p.server->setDeadline(ZrSocketStream::monotonicMilliseconds() + 1000);
    p.send("c");
    pixeldRequestInput in(*p.server);
    char header[3];
    EXPECT_EQ(in.readFull(header, 3), 1);
    EXPECT_TRUE(in.timedOut());
    EXPECT_TRUE(in.failed());
}

TEST(RequestInput, TricklingClientTimesOutAsAWhole) {
    // One byte every 300 ms: the reader gives up part-way, at the deadline
    // of the whole request.
    Pair p;
    p.server->setDeadline(ZrSocketStream::monotonicMilliseconds() + 1000);
    // 21 bytes at 300 ms apart need about six seconds, so only some four of them arrive before the
    // deadline, too few to name the method. A timeout per read would never fire, as each gap is
    // shorter than a second.
    const std::string text = "#method=count_pages\n\x04";
    std::thread writer([&p, &text] {
        for (char c : text) {
            if (write(p.client, &c, 1) != 1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    });
    pixeldRequestInput in(*p.server);
    ZrParameterList list;
    list.load(in);
    EXPECT_TRUE(in.timedOut());
    EXPECT_EQ(list.find(ZrString("method")), nullptr);
    writer.join();
}

TEST(RequestInput, WaitForMoreEndsAtTheBoundAsATimeout) {
    // A moment of quiet ends a wait for more; the request's bound ends the
    // request.
    Pair p;
    p.server->setDeadline(ZrSocketStream::monotonicMilliseconds() + 300);
    pixeldRequestInput in(*p.server);
    EXPECT_FALSE(in.waitForInput(100000));
    EXPECT_FALSE(in.failed());
    EXPECT_FALSE(in.waitForInput(1000000));
    EXPECT_TRUE(in.timedOut());
}

TEST(RequestInput, EndlessTextIsCut) {
    Pair p;
    std::thread writer([&p] {
        // Sixteen chunks make 131072 bytes of lines without the byte 4 that ends the properties,
        // so only the reader's own limit can stop it.
        std::string chunk(8192, 'a');
        chunk[8191] = '\n';
        for (int i = 0; i < 16; ++i)
            if (write(p.client, chunk.data(), chunk.size()) <= 0) break;
        // Ends the client's output, so the draining loop below sees the end of input instead of
        // waiting for more.
        shutdown(p.client, SHUT_WR);
    });
    pixeldRequestInput in(*p.server);
    ZrParameterList list;
    list.load(in);
    EXPECT_TRUE(in.tooLong());
    // Let the writer finish: drop what it still sends.
    char sink[8192];
    while (p.server->read(sink, sizeof sink) > 0) {}
    writer.join();
}

TEST(WriteReply, ClientGoneIsAnErrorNotASignal) {
    Pair p;
    p.hangUp();
    // One mebibyte towards a closed peer. The default action of SIGPIPE would end the whole test
    // process here, so reaching the check is part of the test.
    std::string reply(1 << 20, 'r');
    EXPECT_FALSE(writeReply(p.server, reply.data(), reply.size()));
}

TEST(ReplyStream, SmallWritesArriveWholeAndInOrder) {
    // 255-byte blocks (a GIF sub-block each) and a block larger than the
    // gathering buffer: the client must read every byte in order.
    Pair p;
    std::string expected;
    // The replies add up to 455001 bytes, which the socket may not hold, so the client has to read
    // while the daemon's side writes. It compares only after the end of input, which comes with
    // the close after the last append.
    std::thread reader([&] {
        std::string got;
        char buf[8192];
        ssize_t n;
        while ((n = read(p.client, buf, sizeof buf)) > 0) got.append(buf, size_t(n));
        EXPECT_EQ(got, expected);
    });
    {
        pixeldReplyStream reply(*p.server);
        for (int i = 0; i < 1000; ++i) {
            std::string block(255, char('a' + i % 26));
            expected += block;
            ASSERT_EQ(reply.write(block.data(), int(block.size())), 255);
        }
        std::string large(200000, 'L');
        expected += large;
        ASSERT_EQ(reply.write(large.data(), int(large.size())), int(large.size()));
        ASSERT_EQ(reply.putChar('!'), 1);
        expected += '!';
        EXPECT_EQ(reply.seek(0, SEEK_CUR), -1);
        EXPECT_EQ(reply.flush(), 0);
        EXPECT_EQ(reply.close(), 0);
        EXPECT_TRUE(p.server->isOpen());  // left for the graceful close
    }
    p.server->close();
    reader.join();
}

TEST(ReplyStream, ClientGoneFailsTheFlush) {
    Pair p;
    p.hangUp();
    pixeldReplyStream reply(*p.server);
    std::string block(255, 'x');
    EXPECT_EQ(reply.write(block.data(), int(block.size())), 255);  // only held so far
    // The earlier write was only gathered, so the flush is the first to meet the closed peer. The
    // failure sticks: the next write is refused at once.
    EXPECT_EQ(reply.flush(), -1);
    EXPECT_TRUE(reply.failed());
    EXPECT_EQ(reply.write(block.data(), int(block.size())), -1);
}

TEST(CloseGracefully, ReplySurvivesUnreadInput) {
    Pair p;
    p.send(std::string(10000, 'x'));
    ASSERT_TRUE(writeReply(p.server, "2\n", 2));
    // Closing a socket with unread input can reset the connection and cost the client its reply.
    // The close runs in a thread so that the test can act as the client: take the reply, see the
    // end, then hang up.
    std::thread closer([&p] { closeGracefully(*p.server); });
    char buffer[16];
    EXPECT_EQ(read(p.client, buffer, sizeof buffer), 2);
    EXPECT_EQ(read(p.client, buffer, sizeof buffer), 0);  // the daemon's side is shut down
    p.hangUp();
    closer.join();
    EXPECT_FALSE(p.server->isOpen());
}

}  // namespace
