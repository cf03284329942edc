// Helpers shared by the fuzz targets: a seekable input stream over the
// fuzzer's bytes, a consumer that takes every row and keeps nothing, a
// descriptor-backed file holding the bytes (so the path forms of the
// producers and readers see them without touching the disk), and the
// decode bounds every image target runs under. Header-only: each target is
// one translation unit.
#ifndef PIXELD_FUZZ_FUZZSUPPORT_H
#define PIXELD_FUZZ_FUZZSUPPORT_H

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "image/ZrDecodeLimits.h"
#include "image/ZrFileProducer.h"
#include "image/ZrImageStream.h"
#include "zr_base/ZrErr.h"
#include "zr_base/ZrStream.h"

// Reads the fuzzer's bytes; seekable, as a file is.
class FuzzIStream : public ZrIStream {
public:
    FuzzIStream(const uint8_t* data, size_t size) : bytes(data), length(size), pos(0) {}

    int close() override { return 0; }
    int flush() override { return 0; }
    int getChar(char& c) override {
        if (pos >= length) return -1;
        c = char(bytes[pos++]);
        return 1;
    }
    int read(std::vector<char>& buffer) override { return read(buffer.data(), int(buffer.size())); }
    int read(std::vector<char>& buffer, int offset, int count) override {
        return read(buffer.data() + offset, count);
    }
    int read(char* buffer, int count) override {
        if (count <= 0 || pos >= length) return 0;
        size_t n = std::min(size_t(count), length - pos);
        memcpy(buffer, bytes + pos, n);
        pos += n;
        return int(n);
    }
    long seek(long offset, int whence) override {
        long base = whence == 0 ? 0 : whence == 1 ? long(pos) : whence == 2 ? long(length) : -1;
        if (base < 0 || offset < -base || base + offset > long(length)) return -1;
        pos = size_t(base + offset);
        return long(pos);
    }
    bool isOpen() override { return true; }
    bool waitForInput(unsigned long) override { return pos < length; }

private:
    const uint8_t* bytes;
    size_t length;
    size_t pos;
};

// The decode bounds every image target runs under (setFuzzDecodeLimits):
// small enough that a hostile header cannot make one input run for
// minutes, large enough for every real page the seeds hold.
const uint64_t fuzzMaxPixels = uint64_t(1) << 22;
const int64_t fuzzMaxRowBytes = int64_t(1) << 22;

// What one input may push before the consumer stops it. The two bounds
// above still let a header claim 4 Mi pixels in rows of 4 MiB, gigabytes
// together, which take minutes under AddressSanitizer. The daemon's engine
// refuses such an image from its description (2^30 pixels or 512 MiB
// prescaled) before a row is read; the harness has no engine, so it stops
// where an image at the pixel bound ends when its pixels are four 16-bit
// samples, the deepest any producer serves: 32 MiB, a fifth of a second
// under AddressSanitizer. Each row costs its own passage through the
// decoder and the pipeline too (about a microsecond, so 4 Mi rows of one
// pixel take seconds): rows stop where an image at the pixel bound at
// least 8 pixels wide ends, which keeps that under half a second.
const uint64_t fuzzMaxDecodedBytes = fuzzMaxPixels * 8;
const uint64_t fuzzMaxRows = fuzzMaxPixels / 8;

// Takes every row and reads each byte of it once, so that a segment
// shorter than it claims shows up under AddressSanitizer; stops the
// producer (a ZrErr, as a consumer over its budget does) once the segments
// pass fuzzMaxRows or their bytes fuzzMaxDecodedBytes.
class FuzzNullConsumer : public ZrImageConsumer {
public:
    ZrConsumerInterfacePtr setImageParameters(const ZrImageParams& params) override {
        CParams = params;
        return ZrConsumerInterfacePtr();
    }
    void setPixels(const ZrImageSegmentPtr& segment) override {
        if (!segment) return;
        const unsigned char* p = segment->getData();
        const size_t n = segment->getSize();
        unsigned sum = 0;
        for (size_t i = 0; i < n; ++i) sum += p[i];
        checksum += sum;
        decodedBytes += n;
        if (++segments > fuzzMaxRows || decodedBytes > fuzzMaxDecodedBytes)
            throw ZrErr("FuzzNullConsumer: decoded rows past the cap");
    }
    void imageComplete(int32_t) override {}
    void imageAbort(int32_t) override {}

    unsigned checksum = 0;
    uint64_t segments = 0;
    uint64_t decodedBytes = 0;
};

// The bytes as an anonymous in-memory file, reachable by a path.
class FuzzMemoryFile {
public:
    FuzzMemoryFile(const uint8_t* data, size_t size) : fd(memfd_create("fuzz-input", 0)) {
        size_t done = 0;
        while (fd >= 0 && done < size) {
            ssize_t n = write(fd, data + done, size - done);
            if (n <= 0) break;
            done += size_t(n);
        }
        if (fd >= 0) lseek(fd, 0, SEEK_SET);
        path = "/proc/self/fd/" + std::to_string(fd);
    }
    ~FuzzMemoryFile() {
        if (fd >= 0) ::close(fd);
    }
    FuzzMemoryFile(const FuzzMemoryFile&) = delete;
    FuzzMemoryFile& operator=(const FuzzMemoryFile&) = delete;

    bool ok() const { return fd >= 0; }
    const char* name() const { return path.c_str(); }

private:
    int fd;
    std::string path;
};

inline void setFuzzDecodeLimits() {
    static bool done = false;
    if (done) return;
    ZrDecodeLimits::setMaxPixels(fuzzMaxPixels);
    ZrDecodeLimits::setMaxRowBytes(fuzzMaxRowBytes);
    ZrDecodeLimits::setMaxDecoderMemory(256L * 1024 * 1024);
    done = true;
}

// Drives an opened producer into a null consumer; every ZrErr is an
// accepted outcome of bad input.
inline void runProducer(ZrFileProducer& producer) {
    ZrImageConsumerPtr sink(new FuzzNullConsumer());
    producer.consumers.push_back(ZrConsumerInterfacePtr(sink));
    try {
        producer.startProducing();
        producer.produce();
    } catch (const ZrErr&) {}
}

#endif
