// Byte streams over a std::vector for the codec tests: an output stream that
// keeps everything written to it (and counts the write calls), seekable or
// not, that can be made to refuse writes part-way, and an input
// stream over fixed bytes that can deliver at most a given number of bytes
// per read, as a socket does.
#ifndef PIXELD_TESTS_SUPPORT_VECTORSTREAMS_H
#define PIXELD_TESTS_SUPPORT_VECTORSTREAMS_H

#include <algorithm>
#include <cstring>
#include <vector>

#include "zr_base/ZrStream.h"

class VectorOStream : public ZrOStream {
public:
    int close() override {
        ++closes;
        return 0;
    }
    int flush() override {
        ++flushes;
        return failFlush ? -1 : 0;
    }
    int putChar(char c) override {
        ++putChars;
        return store(&c, 1) == 1 ? 1 : -1;
    }
    int putChar(unsigned char c) override { return putChar((char)c); }
    int write(const std::vector<char>& buffer) override { return write(buffer.data(), (int)buffer.size()); }
    int write(const std::vector<char>& buffer, int offset, int count) override {
        return write(buffer.data() + offset, count);
    }
    int write(const char* buffer, int count) override {
        ++writes;
        return store(buffer, count);
    }
    long seek(long offset, int whence) override {
        if (!seekable) return -1;
        long base = whence == 0 ? 0 : whence == 1 ? (long)pos : (long)bytes.size();
        if (base + offset < 0) return -1;
        pos = (size_t)(base + offset);
        return (long)pos;
    }
    bool isOpen() override { return true; }

    std::vector<unsigned char> bytes;
    int writes = 0;
    int putChars = 0;
    int flushes = 0;
    int closes = 0;
    // A socket by default; seekable, writes land at the position.
    bool seekable = false;
    // A write that would take the stream past this many bytes is refused
    // (-1) and stores nothing, as a full disk or a gone peer refuses it.
    size_t refuseAfter = (size_t)-1;
    bool failFlush = false;

private:
    int store(const char* buffer, int count) {
        if (pos + (size_t)count > refuseAfter) return -1;
        if (pos + (size_t)count > bytes.size()) bytes.resize(pos + (size_t)count);
        std::memcpy(bytes.data() + pos, buffer, (size_t)count);
        pos += (size_t)count;
        return count;
    }
    size_t pos = 0;
};

class VectorIStream : public ZrIStream {
public:
    // maxChunk should be positive: with 0, read would return 0 and look like the end of the data.
    explicit VectorIStream(std::vector<unsigned char> data, int maxChunk = 1 << 30)
        : bytes(std::move(data)), chunk(maxChunk) {}

    int close() override { return 0; }
    int flush() override { return 0; }
    // The end is -1 here, while read reports it as 0. Calls are not counted in reads.
    int getChar(char& c) override {
        if (pos >= bytes.size()) return -1;
        c = (char)bytes[pos++];
        return 1;
    }
    int read(std::vector<char>& buffer) override { return read(buffer.data(), (int)buffer.size()); }
    int read(std::vector<char>& buffer, int offset, int count) override {
        return read(buffer.data() + offset, count);
    }
    int read(char* buffer, int count) override {
        ++reads;
        // Also keeps the subtraction below from wrapping when seek has moved pos past the end.
        if (pos >= bytes.size()) return 0;
        // With 10 bytes, a chunk of 4 and requests for 8, successive reads give 4, 4, 2 and then
        // 0.
        size_t n = std::min<size_t>({(size_t)count, (size_t)chunk, bytes.size() - pos});
        std::memcpy(buffer, bytes.data() + pos, n);
        pos += n;
        return (int)n;
    }
    long seek(long offset, int whence) override {
        // A whence other than 0 or 1 counts from the end. A target before the start is refused and
        // leaves pos unchanged.
        long base = whence == 0 ? 0 : whence == 1 ? (long)pos : (long)bytes.size();
        if (base + offset < 0) return -1;
        pos = (size_t)(base + offset);
        return (long)pos;
    }
    bool isOpen() override { return true; }
    bool waitForInput(unsigned long) override { return true; }

    std::vector<unsigned char> bytes;
    size_t pos = 0;
    int chunk;
    int reads = 0;
};

#endif
