// The connection of one request, as the child that serves it sees it: the
// time rules of a connection, reading the request without reading past it,
// writing a reply completely, and closing so that the client gets the whole
// reply. A request that does not arrive within its bound is dropped; a
// request text longer than maxRequestBytes is refused; a reply or upload
// that moves slower than the minimum rate is dropped.
#ifndef PIXELD_DAEMON_CONNECTION_H
#define PIXELD_DAEMON_CONNECTION_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zr_base/ZrStream.h"

// The time rules of a served connection, in one place. A few hundred
// clients that connect and send nothing, or trickle, must not hold the
// child slots for long, nor a client that reads or uploads a byte now and
// then keep its child for ever.
//
// The whole request (header and properties text) must be in within this
// time from accept, however it trickles.
const int requestBoundMilliseconds = 10000;
// After the request, a reply or upload must move at least this many bytes
// per second, taken over windows of the peer's waiting time.
const int minimumRateBytesPerSecond = 1024;
const int rateWindowMilliseconds = 30000;
// A two-letter code followed by this much quiet is the whole header, and
// the argument text read so far is the whole text.
const int bareCommandQuietMilliseconds = 100;

// Longest request text read from a connection (properties text included).
const int maxRequestBytes = 65536;

// The rules while the request is read, from a connection just accepted.
void beginRequestPhase(ZrSocketStream& conn);
// The rules once the request is in and the task moves bytes.
void beginTransferPhase(ZrSocketStream& conn);

// Reads the request bytes of a connection. Properties text is peeked block
// by block and consumed only up to its byte 4, so the bytes of an upload
// that follow it stay on the socket for the task. Every result other than 1
// from getChar ends the input; timedOut and tooLong tell why when the reason
// is not the peer's close. The stream's deadline bounds the whole request,
// not each wait: a client that trickles a byte now and then is dropped as
// one that sends nothing.
class pixeldRequestInput : public ZrIStream {
public:
    explicit pixeldRequestInput(ZrSocketStream& conn);

    // Reads until count bytes arrived, the peer closed, the deadline passed
    // or an error; the number of bytes read.
    int readFull(char* buffer, int count);

    bool timedOut() const { return timedOutFlag; }
    bool tooLong() const { return tooLongFlag; }
    bool failed() const { return timedOutFlag || tooLongFlag || errorFlag; }

    int close() override;
    int flush() override;
    int getChar(char& c) override;
    int read(std::vector<char>& buffer) override;
    int read(std::vector<char>& buffer, int offset, int count) override;
    int read(char* buffer, int count) override;
    long seek(long offset, int whence) override;
    bool isOpen() override;
    bool waitForInput(unsigned long microseconds) override;

private:
    // Refills the buffer; false at the end of the input.
    bool fill();
    // One recv; its result, with the flags set on failure.
    int receive(char* buffer, int count, int flags);

    ZrSocketStream& conn;
    char buffer[4096];
    int start;
    int end;
    int total;
    bool closedFlag;
    bool timedOutFlag;
    bool tooLongFlag;
    bool errorFlag;
};

// Writes a whole reply; false (after logWriteError's line) when the client
// is gone or too slow.
bool writeReply(ZrSocketStream* conn, const void* data, size_t count);

// The log line of a reply that could not be sent, error being the failed
// send's errno: "write error: " and why, "the client closed the connection"
// for a client that reset or closed it.
void logWriteError(int error);

// Writes a whole block to a descriptor, over short writes; false on error.
bool writeAll(int fd, const void* data, size_t count);

// The output side of an image reply: encoders write small blocks (a GIF
// sub-block is 255 bytes), so bytes are gathered into sends of up to 64 KiB
// instead of one send each. Nothing can be sought on a socket. flush()
// sends what is held; its -1 means the client is gone or too slow.
// close() only flushes: the socket stays open for the graceful close.
class pixeldReplyStream : public ZrOStream {
public:
    explicit pixeldReplyStream(ZrSocketStream& conn);
    ~pixeldReplyStream() override;

    int close() override;
    int flush() override;
    int putChar(char c) override;
    int putChar(unsigned char c) override;
    int write(const std::vector<char>& buffer) override;
    int write(const std::vector<char>& buffer, int offset, int count) override;
    int write(const char* buffer, int count) override;
    long seek(long offset, int whence) override;
    bool isOpen() override;

    // True once a send failed; later writes are refused.
    bool failed() const { return failedFlag; }
    // The errno that send left.
    int failureError() const { return failedError; }

private:
    // Sends the held bytes; false when the send failed.
    bool send();
    // Marks the stream failed, keeping errno as the failed send left it.
    void fail();

    ZrSocketStream& conn;
    std::vector<char> held;
    bool failedFlag;
    int failedError;
};

// Ends the connection after the reply: shuts down the sending side, reads
// and drops what the client still sends for a short while, then closes. A
// connection dropped as too slow is reset instead: nothing more is owed to
// it, and its unsent bytes would sit in the kernel.
void closeGracefully(ZrSocketStream& conn);

#endif
