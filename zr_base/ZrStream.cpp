/*
 * Moves bytes through a C FILE or a socket descriptor and turns trouble into result values. The
 * file half hands its work to stdio, with a null FILE marking a closed stream. In the socket half,
 * reads and peeks go to transfer directly and writes reach it through sendAll; transfer makes the
 * recv or send. While a deadline or a minimum rate is set, transfer first calls awaitPeer, which
 * polls in slices short enough to judge both rules. The window counters link the two: transfer
 * adds the bytes moved, awaitPeer adds the time waited and gives the verdict.
 */
#include "zr_base/ZrStream.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include "zr_base/ZrFileHandle.h"

// ---------------------------------------------------------------- file

namespace {

// A stream opened only for reading takes regular files alone, without
// blocking on a FIFO or device; writing modes open as fopen does.
FILE* openForMode(const char* path, const char* mode) {
    // "rb" counts as read-only; "r+" and "w" do not, the first because of its plus sign.
    const bool readOnly = mode != nullptr && mode[0] == 'r' && std::strchr(mode, '+') == nullptr;
    return readOnly ? openRegularFile(path) : std::fopen(path, mode);
}

}  // namespace

ZrFileStream::ZrFileStream(FILE* f) : file(f), owned(false) {}

ZrFileStream::ZrFileStream(const char* path, const char* mode) : file(openForMode(path, mode)), owned(true) {}

ZrFileStream::ZrFileStream(ZrFd fd, const char* mode)
    : file(fileStreamOf(std::move(fd), mode)), owned(true) {}

ZrFileStream::~ZrFileStream() {
    // Null after close() or a failed open, so the FILE is not closed a second time here.
    if (file == nullptr) return;
    std::fflush(file);
    if (owned) {
        std::fflush(file);
        std::fclose(file);
        file = nullptr;
    }
}

int ZrFileStream::close() {
    if (file == nullptr) return 0;
    std::fflush(file);
    int result = std::fclose(file);
    file = nullptr;
    return result;
}

int ZrFileStream::flush() {
    if (file == nullptr) return 0;
    return std::fflush(file);
}

int ZrFileStream::getChar(char& c) {
    if (file == nullptr) return -1;
    // Kept as an int until the test: byte 0xFF arrives as 255 and stays distinct from EOF, which a
    // char could not guarantee.
    int value = getc(file);
    if (value == EOF) return -1;
    c = static_cast<char>(value);
    return 1;
}

int ZrFileStream::read(std::vector<char>& buffer) {
    if (file == nullptr) return -1;
    // A short count, 0 included, means end of file or a read error; -1 is kept for a closed
    // stream.
    return static_cast<int>(std::fread(buffer.data(), 1, buffer.size(), file));
}

int ZrFileStream::read(std::vector<char>& buffer, int offset, int count) {
    if (file == nullptr || count < 0) return -1;
    return static_cast<int>(std::fread(buffer.data() + offset, 1, count, file));
}

int ZrFileStream::read(char* buffer, int count) {
    if (file == nullptr || count < 0) return -1;
    return static_cast<int>(std::fread(buffer, 1, count, file));
}

long ZrFileStream::seek(long offset, int whence) {
    if (file == nullptr) return -1;
    static const int origins[3] = {SEEK_SET, SEEK_CUR, SEEK_END};
    if (whence < 0 || whence > 2) return -1;
    // Two steps, as fseek answers only success and ftell gives the position: on a 100-byte file,
    // seek(-10, 2) answers 90.
    if (std::fseek(file, offset, origins[whence]) != 0) return -1;
    return std::ftell(file);
}

bool ZrFileStream::isOpen() {
    return file != nullptr;
}

bool ZrFileStream::waitForInput(unsigned long) {
    return file != nullptr;
}

int ZrFileStream::putChar(char c) {
    if (file == nullptr) return -1;
    return std::fputc(static_cast<unsigned char>(c), file) == EOF ? -1 : 1;
}

int ZrFileStream::putChar(unsigned char c) {
    return putChar(static_cast<char>(c));
}

int ZrFileStream::write(const std::vector<char>& buffer) {
    if (file == nullptr) return -1;
    return static_cast<int>(std::fwrite(buffer.data(), 1, buffer.size(), file));
}

int ZrFileStream::write(const std::vector<char>& buffer, int offset, int count) {
    if (file == nullptr || count < 0) return -1;
    return static_cast<int>(std::fwrite(buffer.data() + offset, 1, count, file));
}

int ZrFileStream::write(const char* buffer, int count) {
    if (file == nullptr || count < 0) return -1;
    return static_cast<int>(std::fwrite(buffer, 1, count, file));
}

// -------------------------------------------------------------- socket

ZrSocketStream::ZrSocketStream(int descriptor)
    : fd(descriptor),
      deadline(0),
      deadlinePassed(false),
      minimumBytes(0),
      windowLength(0),
      windowStarted(false),
      windowWaited(0),
      windowMoved(0),
      windowUnsent(0),
      rateBroken(false) {}

ZrSocketStream::~ZrSocketStream() {
    if (fd != -1) {
        ::close(fd);
        fd = -1;
    }
}

int ZrSocketStream::close() {
    if (fd == -1) return -1;
    int result = ::close(fd);
    // Forgotten even when close fails: the number may soon belong to another descriptor, which a
    // second close would hit.
    fd = -1;
    return result;
}

int ZrSocketStream::flush() {
    return 0;
}

int ZrSocketStream::getChar(char& c) {
    char byte;
    // Received into a local, so c keeps its old value unless a byte came.
    if (transfer(false, &byte, 1, 0) != 1) return -1;  // 0: the peer has closed
    c = byte;
    return 1;
}

int ZrSocketStream::read(std::vector<char>& buffer) {
    return read(buffer, 0, static_cast<int>(buffer.size()));
}

int ZrSocketStream::read(std::vector<char>& buffer, int offset, int count) {
    if (fd == -1 || count < 0) return -1;
    // Answered here, so that an empty request neither waits for the peer nor gives a 0 that recv
    // had to produce.
    if (count == 0) return 0;
    return read(buffer.data() + offset, count);
}

int ZrSocketStream::read(char* buffer, int count) {
    return transfer(false, buffer, count, 0);
}

int ZrSocketStream::peek(char* buffer, int count) {
    return transfer(false, buffer, count, MSG_PEEK);
}

int64_t ZrSocketStream::monotonicMilliseconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Whole milliseconds, rounded down: 12 s and 345678901 ns give 12345. Changes to the wall
    // clock do not move this clock, so deadlines must be computed from it.
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void ZrSocketStream::setDeadline(int64_t monotonicDeadline) {
    deadline = monotonicDeadline;
    // Only the deadline's verdict is cleared; a broken rate stays broken until setMinimumRate. A
    // deadline already behind the clock is found passed again at the next wait.
    deadlinePassed = false;
}

void ZrSocketStream::setMinimumRate(int64_t bytes, int64_t windowMilliseconds) {
    // A window of no length turns the rule off; otherwise awaitPeer would find each window over as
    // soon as it began.
    minimumBytes = windowMilliseconds > 0 ? bytes : 0;
    windowLength = windowMilliseconds;
    windowStarted = false;
    windowWaited = 0;
    windowMoved = 0;
    rateBroken = false;
}

int64_t ZrSocketStream::unsentBytes() const {
    int queued = 0;
    return ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0 ? queued : 0;
}

void ZrSocketStream::startWindow() {
    windowWaited = 0;
    windowMoved = 0;
    // The backlog at the start is the baseline for movedThisWindow, so bytes queued earlier count
    // once the peer takes them.
    windowUnsent = unsentBytes();
}

// With 1000 bytes unsent at the start, 5000 moved since and 4000 unsent now, the peer is credited
// with 5000 - (4000 - 1000) = 2000.
int64_t ZrSocketStream::movedThisWindow() const {
    // Bytes that only went into the send buffer, which the kernel may grow
    // while it waits, have not reached the peer.
    return windowMoved - (unsentBytes() - windowUnsent);
}

bool ZrSocketStream::awaitPeer(short events) {
    for (;;) {
        const int64_t now = monotonicMilliseconds();
        // Both verdicts are sticky: once set, each later wait fails at once, without polling.
        if (deadline != 0 && now >= deadline) deadlinePassed = true;
        if (deadlinePassed || rateBroken) return false;
        // -1 lets poll wait without limit when there is no deadline; a rate window replaces it
        // below.
        int64_t wait = deadline != 0 ? deadline - now : -1;
        if (minimumBytes != 0) {
            if (!windowStarted) {
                // Bytes that moved before the peer first held anything up
                // say nothing about its rate.
                windowStarted = true;
                startWindow();
            }
            // A window is judged only when its full waiting time is used up, and waits from
            // several calls add up to it. Bytes moved after the last wait were already added by
            // transfer, so they still count.
            if (windowWaited >= windowLength) {
                if (movedThisWindow() < minimumBytes) {
                    rateBroken = true;
                    return false;
                }
                startWindow();
            }
            const int64_t windowLeft = windowLength - windowWaited;
            // The nearer limit wins: 300 ms to the deadline and 200 ms left in the window poll for
            // 200 ms, then the loop judges the window.
            if (wait < 0 || windowLeft < wait) wait = windowLeft;
        }
        struct pollfd p;
        p.fd = fd;
        p.events = events;
        p.revents = 0;
        const int ready = ::poll(&p, 1, static_cast<int>(wait));
        // Only time spent around poll is added, so the owner's own work between calls is not held
        // against the peer.
        if (minimumBytes != 0) windowWaited += monotonicMilliseconds() - now;
        // An error or a hang-up is ready too: the call itself reports it.
        if (ready > 0 || (ready < 0 && errno != EINTR)) return true;
    }
}

int ZrSocketStream::transfer(bool sending, char* data, int count, int flags) {
    if (fd == -1 || count < 0) return -1;
    for (;;) {
        const bool ruled = rulesHold();
        if (ruled && !awaitPeer(sending ? POLLOUT : POLLIN)) {
            errno = ETIMEDOUT;
            return -1;
        }
        // Readiness can vanish between poll and the call. Without MSG_DONTWAIT the call could then
        // block where no rule can end it; with it, EAGAIN leads back to awaitPeer.
        const int callFlags = flags | (ruled ? MSG_DONTWAIT : 0);
        const ssize_t n = sending ? ::send(fd, data, static_cast<size_t>(count), callFlags | MSG_NOSIGNAL)
                                  : ::recv(fd, data, static_cast<size_t>(count), callFlags);
        if (n < 0 && (errno == EINTR || (ruled && (errno == EAGAIN || errno == EWOULDBLOCK)))) continue;
        // Peeked bytes are left out, because the read that later consumes them counts them.
        if (n > 0 && (flags & MSG_PEEK) == 0) windowMoved += n;
        return static_cast<int>(n);
    }
}

long ZrSocketStream::seek(long, int) {
    return -1;
}

bool ZrSocketStream::isOpen() {
    return fd != -1;
}

bool ZrSocketStream::waitForInput(unsigned long microseconds) {
    if (fd == -1) return false;
    // poll rather than select: any descriptor number works.
    struct pollfd p;
    p.fd = fd;
    p.events = POLLIN;
    p.revents = 0;
    if (deadline != 0) {
        // A wait for input ends at the deadline like every other wait.
        const int64_t left = deadline - monotonicMilliseconds();
        // The test for a positive rest matters: a negative one cast to unsigned would become a
        // huge wait.
        const unsigned long leftMicroseconds = left > 0 ? static_cast<unsigned long>(left) * 1000UL : 0;
        if (leftMicroseconds < microseconds) microseconds = leftMicroseconds;
    }
    struct timespec limit;
    limit.tv_sec = static_cast<time_t>(microseconds / 1000000UL);
    // The rest below a second, in nanoseconds: 1500000 microseconds become 1 s and 500000000 ns.
    limit.tv_nsec = static_cast<long>(microseconds % 1000000UL) * 1000L;
    // A signal that interrupts ppoll also answers false, possibly before the time is up.
    const bool ready = ::ppoll(&p, 1, &limit, nullptr) == 1;
    if (!ready && deadline != 0 && monotonicMilliseconds() >= deadline) deadlinePassed = true;
    return ready;
}

// The whole block or -1: a reply must not be cut short silently, and a
// client that hangs up must not kill the process with SIGPIPE.
int ZrSocketStream::sendAll(const char* data, int count) {
    if (fd == -1 || count < 0) return -1;
    int sent = 0;
    while (sent < count) {
        // If 6 of 10 bytes go out, the next round sends 4 from offset 6. A failure then still
        // answers -1, so the caller cannot tell how much was sent. The cast is sound because the
        // sending branch only reads data.
        const int n = transfer(true, const_cast<char*>(data) + sent, count - sent, 0);
        if (n < 0) return -1;
        sent += n;
    }
    return sent;
}

int ZrSocketStream::putChar(char c) {
    return sendAll(&c, 1);
}

int ZrSocketStream::putChar(unsigned char c) {
    return putChar(static_cast<char>(c));
}

int ZrSocketStream::write(const std::vector<char>& buffer) {
    return sendAll(buffer.data(), static_cast<int>(buffer.size()));
}

int ZrSocketStream::write(const std::vector<char>& buffer, int offset, int count) {
    // An empty block is settled before the pointer is formed, yet a closed stream still answers
    // -1.
    if (count == 0) return fd == -1 ? -1 : 0;
    return sendAll(buffer.data() + offset, count);
}

int ZrSocketStream::write(const char* buffer, int count) {
    return sendAll(buffer, count);
}
