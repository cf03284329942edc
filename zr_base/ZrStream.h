// Byte streams: the one road by which bytes leave or enter memory. Image
// producers read a ZrIStream, file consumers write a ZrOStream, the
// properties reader and writer use both, and the daemon wraps each accepted
// connection in a ZrSocketStream (and sends test images to a ZrNullOStream).
//
// Streams never throw: failure is a result value (a count, 1, or -1). Any
// getChar result other than 1 means the input has ended. Nothing is locked;
// a stream belongs to one thread.
#ifndef PIXELD_ZR_BASE_ZRSTREAM_H
#define PIXELD_ZR_BASE_ZRSTREAM_H

#include <cstdint>
#include <cstdio>
#include <vector>

#include "zr_base/ZrFileHandle.h"

class ZrIStream {
public:
    ZrIStream() {}
    virtual ~ZrIStream() {}

    virtual int close() = 0;
    virtual int flush() = 0;
    // 1 with the byte in c; -1 when no byte could be read.
    virtual int getChar(char& c) = 0;
    // Fills the whole vector; the count read.
    virtual int read(std::vector<char>& buffer) = 0;
    // count bytes into buffer from offset on; the caller keeps within size.
    virtual int read(std::vector<char>& buffer, int offset, int count) = 0;
    virtual int read(char* buffer, int count) = 0;
    // The new position from the start, or -1.
    virtual long seek(long offset, int whence) = 0;
    virtual bool isOpen() = 0;
    // True when input can be read without blocking.
    virtual bool waitForInput(unsigned long microseconds) = 0;
    virtual bool inputReady() { return waitForInput(0); }
};

class ZrOStream {
public:
    ZrOStream() {}
    virtual ~ZrOStream() {}

    virtual int close() = 0;
    virtual int flush() = 0;
    // 1 when written, -1 when not.
    virtual int putChar(char c) = 0;
    // Writes the vector's whole size (a ZrString's NUL included).
    virtual int write(const std::vector<char>& buffer) = 0;
    virtual int write(const std::vector<char>& buffer, int offset, int count) = 0;
    virtual int write(const char* buffer, int count) = 0;
    virtual int putChar(unsigned char c) = 0;
    virtual long seek(long offset, int whence) = 0;
    virtual bool isOpen() = 0;
};

// Both directions; each operation the two bases share has one body in the
// implementation that answers through either interface.
class ZrIOStream : public ZrIStream, public ZrOStream {
public:
    ZrIOStream() {}
    ~ZrIOStream() override {}

    int close() override = 0;
    int flush() override = 0;
    int getChar(char& c) override = 0;
    int read(std::vector<char>& buffer) override = 0;
    int read(std::vector<char>& buffer, int offset, int count) override = 0;
    int read(char* buffer, int count) override = 0;
    long seek(long offset, int whence) override = 0;
    bool isOpen() override = 0;
    bool waitForInput(unsigned long microseconds) override = 0;

    int putChar(char c) override = 0;
    int write(const std::vector<char>& buffer) override = 0;
    int write(const std::vector<char>& buffer, int offset, int count) override = 0;
    int write(const char* buffer, int count) override = 0;
    int putChar(unsigned char c) override = 0;
};

// Over a buffered C FILE. A stream whose fopen failed exists but is closed
// for good: isOpen is false and every operation fails (close and flush
// answer 0). close() fcloses the FILE even when the stream does not own it.
class ZrFileStream : public ZrIOStream {
public:
    // Adopts an open FILE without owning it.
    explicit ZrFileStream(FILE* file);
    // fopen(path, mode), but a read-only mode opens regular files alone
    // (openRegularFile); the stream owns the FILE.
    ZrFileStream(const char* path, const char* mode);
    // Over an open descriptor, which the stream takes over (fileStreamOf).
    ZrFileStream(ZrFd fd, const char* mode);
    // Flushes; closes the FILE only when owned.
    ~ZrFileStream() override;

    ZrFileStream(const ZrFileStream&) = delete;
    ZrFileStream& operator=(const ZrFileStream&) = delete;

    int close() override;
    int flush() override;
    int getChar(char& c) override;
    int read(std::vector<char>& buffer) override;
    int read(std::vector<char>& buffer, int offset, int count) override;
    int read(char* buffer, int count) override;
    // whence 0 start, 1 current, 2 end; anything else -1.
    long seek(long offset, int whence) override;
    bool isOpen() override;
    // A file never blocks: true at once while open.
    bool waitForInput(unsigned long microseconds) override;

    int putChar(char c) override;
    int write(const std::vector<char>& buffer) override;
    int write(const std::vector<char>& buffer, int offset, int count) override;
    int write(const char* buffer, int count) override;
    int putChar(unsigned char c) override;

private:
    FILE* file;
    bool owned;
};

// Over a connected socket, which the stream owns and closes once. Nothing
// is buffered. A read is one recv (it may deliver fewer bytes than asked;
// 0 when the peer has closed); getChar gives -1 when the peer has closed.
// Writes send the whole block, looping over short sends and interruptions,
// and never raise SIGPIPE; they answer the full count or -1.
//
// Two time rules bound what a peer can hold: a deadline, and a floor on the
// rate at which the peer moves bytes. Both are off when the stream is made;
// while either holds, every read and write waits in poll rather than in the
// call, so that the rule can end the wait, and the waiting calls answer -1
// (errno ETIMEDOUT) once a rule is broken.
class ZrSocketStream : public ZrIOStream {
public:
    explicit ZrSocketStream(int fd);
    ~ZrSocketStream() override;

    ZrSocketStream(const ZrSocketStream&) = delete;
    ZrSocketStream& operator=(const ZrSocketStream&) = delete;

    // close(fd) once; -1 when already closed.
    int close() override;
    int flush() override;
    int getChar(char& c) override;
    int read(std::vector<char>& buffer) override;
    int read(std::vector<char>& buffer, int offset, int count) override;
    int read(char* buffer, int count) override;
    // Not seekable: -1.
    long seek(long offset, int whence) override;
    bool isOpen() override;
    // Readable (data, a pending close or an error) within the time; false
    // at once on a closed stream.
    bool waitForInput(unsigned long microseconds) override;

    int putChar(char c) override;
    int write(const std::vector<char>& buffer) override;
    int write(const std::vector<char>& buffer, int offset, int count) override;
    int write(const char* buffer, int count) override;
    int putChar(unsigned char c) override;

    int getDescriptor() const { return fd; }

    // Reads without consuming: one recv with MSG_PEEK, results as read.
    int peek(char* buffer, int count);

    // A point on the monotonic clock (monotonicMilliseconds), 0 for none:
    // no wait lasts beyond it, and once it has passed reads, writes and
    // peeks fail. A wait for input that runs into it finds it passed too.
    // Setting it clears pastDeadline.
    void setDeadline(int64_t monotonicDeadline);
    // A floor on the peer's rate; minimumBytes 0 turns it off. Time counts
    // only while the stream waits for the peer, never while its owner is
    // busy: from the first wait on, each windowMilliseconds of waiting must
    // see minimumBytes move in either direction, counting bytes written
    // only once the peer has taken them off the send buffer.
    void setMinimumRate(int64_t minimumBytes, int64_t windowMilliseconds);
    bool pastDeadline() const { return deadlinePassed; }
    bool tooSlow() const { return rateBroken; }

    static int64_t monotonicMilliseconds();

private:
    int sendAll(const char* data, int count);
    // One recv or send (sending tells which) under the time rules: waits in
    // poll while a rule holds, repeats after interruptions; the call's
    // result, or -1 when a rule ended the wait.
    int transfer(bool sending, char* data, int count, int flags);
    // Waits until the descriptor is ready for the events; false when a rule
    // was broken before it became ready.
    bool awaitPeer(short events);
    bool rulesHold() const { return deadline != 0 || minimumBytes != 0; }
    // Bytes written and not yet taken by the peer (0 when unknown).
    int64_t unsentBytes() const;
    void startWindow();
    // What the peer sent or took since the window started.
    int64_t movedThisWindow() const;

    int32_t fd;
    int64_t deadline;
    bool deadlinePassed;
    int64_t minimumBytes;
    int64_t windowLength;
    // The window under way: started by the first wait, then one after another.
    bool windowStarted;
    int64_t windowWaited;
    int64_t windowMoved;
    int64_t windowUnsent;
    bool rateBroken;
};

// Accepts everything and keeps nothing; always open.
class ZrNullOStream : public ZrOStream {
public:
    ZrNullOStream() {}
    ~ZrNullOStream() override {}

    int close() override { return 0; }
    int flush() override { return 0; }
    int putChar(char) override { return 1; }
    int write(const std::vector<char>& buffer) override { return static_cast<int>(buffer.size()); }
    int write(const std::vector<char>&, int, int count) override { return count; }
    int write(const char*, int count) override { return count; }
    int putChar(unsigned char) override { return 1; }
    long seek(long, int) override { return 0; }
    bool isOpen() override { return true; }
};

#endif
