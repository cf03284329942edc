#include "daemon/pixeldConnection.h"

#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "daemon/pixeldLog.h"

void beginRequestPhase(ZrSocketStream& conn) {
    // The rate check is switched off here, so a client that pauses while sending its request is
    // bound by the deadline alone.
    conn.setMinimumRate(0, 0);
    conn.setDeadline(ZrSocketStream::monotonicMilliseconds() + requestBoundMilliseconds);
}

void beginTransferPhase(ZrSocketStream& conn) {
    // The request's deadline is lifted, or it would cut off a long but steady transfer.
    conn.setDeadline(0);
    // Bytes per second become bytes per window; the product is formed in 64 bits before the
    // division, so no precision is lost early.
    conn.setMinimumRate(int64_t(minimumRateBytesPerSecond) * rateWindowMilliseconds / 1000,
                        rateWindowMilliseconds);
}

pixeldRequestInput::pixeldRequestInput(ZrSocketStream& c)
    : conn(c),
      start(0),
      end(0),
      total(0),
      closedFlag(false),
      timedOutFlag(false),
      tooLongFlag(false),
      errorFlag(false) {}

int pixeldRequestInput::receive(char* into, int count, int flags) {
    // Peeked bytes stay in the socket and will be received again by a plain read.
    const int n = (flags & MSG_PEEK) != 0 ? conn.peek(into, count) : conn.read(into, count);
    if (n == 0) closedFlag = true;
    if (n >= 0) return n;
    if (conn.pastDeadline())
        timedOutFlag = true;
    else
        errorFlag = true;
    return -1;
}

// Refills the buffer from its beginning, so it may be called only when start == end; unread bytes
// would be overwritten.
bool pixeldRequestInput::fill() {
    if (closedFlag || failed() || !conn.isOpen()) return false;
    if (total >= maxRequestBytes) {
        tooLongFlag = true;
        return false;
    }
    int room = int(sizeof buffer);
    // The last refill is cut to what the request limit still allows, so total never passes
    // maxRequestBytes.
    if (room > maxRequestBytes - total) room = maxRequestBytes - total;
    int peeked = receive(buffer, room, MSG_PEEK);
    if (peeked <= 0) return false;
    const void* eot = memchr(buffer, 4, size_t(peeked));
    // Takes nothing beyond the first byte of value 4. If 10 bytes are peeked and it is at index 6,
    // 7 are taken and 3 stay in the socket for a later reader.
    int take = eot ? int(static_cast<const char*>(eot) - buffer) + 1 : peeked;
    int got = receive(buffer, take, 0);
    if (got <= 0) return false;
    start = 0;
    end = got;
    total += got;
    return true;
}

// Repeats read until count bytes are there. A smaller result means that the input closed or
// failed, which the flags tell apart.
int pixeldRequestInput::readFull(char* into, int count) {
    int done = 0;
    while (done < count) {
        int n = read(into + done, count - done);
        if (n <= 0) break;
        done += n;
    }
    return done;
}

int pixeldRequestInput::getChar(char& c) {
    if (start == end && !fill()) return -1;
    c = buffer[start++];
    return 1;
}

int pixeldRequestInput::read(char* into, int count) {
    if (count <= 0) return 0;
    // An orderly close gives 0; a timeout, an error or an overlong request gives -1.
    if (start == end && !fill()) return closedFlag ? 0 : -1;
    int n = end - start < count ? end - start : count;
    memcpy(into, buffer + start, size_t(n));
    start += n;
    return n;
}

int pixeldRequestInput::read(std::vector<char>& into) {
    return read(into.data(), int(into.size()));
}

int pixeldRequestInput::read(std::vector<char>& into, int offset, int count) {
    return read(into.data() + offset, count);
}

int pixeldRequestInput::close() {
    return 0;
}

int pixeldRequestInput::flush() {
    return 0;
}

long pixeldRequestInput::seek(long, int) {
    return -1;
}

bool pixeldRequestInput::isOpen() {
    return conn.isOpen();
}

bool pixeldRequestInput::waitForInput(unsigned long microseconds) {
    if (start < end) return true;
    if (conn.waitForInput(microseconds)) return true;
    // Cut short by the request's bound: the request did not come in time.
    if (conn.pastDeadline()) timedOutFlag = true;
    return false;
}

bool writeReply(ZrSocketStream* conn, const void* data, size_t count) {
    if (conn->write(static_cast<const char*>(data), int(count)) == int(count)) return true;
    logWriteError(errno);
    return false;
}

void logWriteError(int error) {
    // A reset, or a close with the reply still coming (the client's kernel
    // answers the next segment with a reset), is the client's doing; errno
    // at the end of the reply says nothing of it.
    const bool clientClosed = error == EPIPE || error == ECONNRESET;
    logRequest("write error: %s", clientClosed ? "the client closed the connection" : strerror(error));
}

bool writeAll(int fd, const void* data, size_t count) {
    const char* p = static_cast<const char*>(data);
    while (count > 0) {
        ssize_t n = write(fd, p, count);
        if (n < 0) {
            // A signal before any byte was written is no failure; after a partial write the loop
            // goes on with the rest.
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        count -= size_t(n);
    }
    return true;
}

namespace {

long millisecondsSince(const struct timespec& t0) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative: from 4.9 s to 5.1 s it is 1000 - 800 = 200.
    return long(now.tv_sec - t0.tv_sec) * 1000 + (now.tv_nsec - t0.tv_nsec) / 1000000;
}

}  // namespace

void closeGracefully(ZrSocketStream& conn) {
    // Closing with unread input would reset the connection and could destroy
    // reply bytes the client has not read yet.
    const long drainMilliseconds = 2000;
    const size_t drainBytes = 1 << 20;
    int fd = conn.getDescriptor();
    if (fd < 0) return;
    if (conn.tooSlow()) {
        logRequest("client too slow, dropped");
        // Lingering for zero seconds makes close drop unsent data and reset the connection, so a
        // slow client cannot hold it any longer.
        const struct linger reset = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    } else if (shutdown(fd, SHUT_WR) == 0) {
        struct timespec t0;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        size_t drained = 0;
        char sink[4096];
        for (;;) {
            // The time limit covers the whole drain, so a client that keeps trickling bytes cannot
            // extend it; each poll gets only what is left.
            long left = drainMilliseconds - millisecondsSince(t0);
            if (left <= 0 || drained > drainBytes) break;
            struct pollfd p = {fd, POLLIN, 0};
            int r = poll(&p, 1, int(left));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            ssize_t n = recv(fd, sink, sizeof sink, 0);
            if (n <= 0) break;
            drained += size_t(n);
        }
    }
    conn.close();
}

namespace {
const size_t replyBlock = 65536;
}

pixeldReplyStream::pixeldReplyStream(ZrSocketStream& c) : conn(c), failedFlag(false), failedError(0) {
    held.reserve(replyBlock);
}

void pixeldReplyStream::fail() {
    failedFlag = true;
    failedError = errno;
}

pixeldReplyStream::~pixeldReplyStream() {
    // The task flushes and reports; this only keeps a forgotten tail.
    if (!held.empty() && !failedFlag) send();
}

bool pixeldReplyStream::send() {
    if (held.empty()) return !failedFlag;
    if (failedFlag) return false;
    const int n = static_cast<int>(held.size());
    const bool sent = conn.write(held.data(), n) == n;
    if (!sent) fail();
    held.clear();
    return sent;
}

int pixeldReplyStream::close() {
    // An encoder closing its output ends the reply, not the connection:
    // the task closes the socket gracefully after it.
    return send() ? 0 : -1;
}

int pixeldReplyStream::flush() {
    return send() ? 0 : -1;
}

int pixeldReplyStream::putChar(char c) {
    return write(&c, 1) == 1 ? 1 : -1;
}

int pixeldReplyStream::putChar(unsigned char c) {
    return putChar(static_cast<char>(c));
}

int pixeldReplyStream::write(const std::vector<char>& buffer) {
    return write(buffer.data(), static_cast<int>(buffer.size()));
}

int pixeldReplyStream::write(const std::vector<char>& buffer, int offset, int count) {
    // The sum is formed in size_t, where two non-negative ints cannot overflow.
    if (offset < 0 || count < 0 || static_cast<size_t>(offset) + static_cast<size_t>(count) > buffer.size())
        return -1;
    return write(buffer.data() + offset, count);
}

int pixeldReplyStream::write(const char* buffer, int count) {
    if (failedFlag || !conn.isOpen() || count < 0) return -1;
    if (held.size() + static_cast<size_t>(count) > replyBlock && !send()) return -1;
    if (static_cast<size_t>(count) >= replyBlock) {
        // A large block goes out as it is.
        if (conn.write(buffer, count) != count) {
            fail();
            return -1;
        }
        return count;
    }
    held.insert(held.end(), buffer, buffer + count);
    return count;
}

long pixeldReplyStream::seek(long, int) {
    return -1;
}

bool pixeldReplyStream::isOpen() {
    return !failedFlag && conn.isOpen();
}
