/*
 * Keeps a block of bytes in memory that can be read, written and sought like a file, and lets
 * libtiff work on it through client procedures that forward to the stream. The state field gates
 * everything: loading and saving need the stream closed, while reading, writing and seeking need
 * it open in a fitting mode. Closing changes only that state, so the bytes libtiff wrote are still
 * there to be fetched or saved afterwards.
 */
#include "image/ZrMemoryStream.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "zr_base/ZrFileHandle.h"

namespace {
constexpr uint64_t kMaxSize = UINT32_MAX;
}

MemoryStream::MemoryStream() : state(CLOSED), data(nullptr), size(0), position(0), capacity(0) {}

// The load result is dropped here, so getSize() of 0 is how a caller learns that nothing was
// loaded. The stream stays closed either way and needs open() before reading.
MemoryStream::MemoryStream(FILE* file) : MemoryStream() {
    loadFile(file);
}

MemoryStream::MemoryStream(const char* path) : MemoryStream() {
    loadFile(path);
}

MemoryStream::~MemoryStream() {
    std::free(data);
}

// No mode discards the contents: writing 10 bytes to a 100-byte stream opened with WRITE leaves
// the size at 100. Changing mode takes a close() first.
void MemoryStream::open(int mode) {
    if (state != CLOSED || mode < READ || mode > APPEND) return;
    position = mode == APPEND ? size : 0;
    state = mode;
}

void MemoryStream::close() {
    state = CLOSED;
}

unsigned MemoryStream::read(void* buffer, unsigned count) {
    if (state != READ && state != READWRITE) return 0;
    // A seek may leave the position beyond the end; without this test the unsigned subtraction
    // below would wrap to a huge count.
    if (position >= size) return 0;
    uint32_t n = size - position;
    if (count < n) n = count;
    std::memcpy(buffer, data + position, n);
    position += n;
    return n;
}

// Doubles the block, with 4096 bytes as the least: a capacity of 4096 asked for 5000 becomes 8192,
// asked for 20000 becomes 20000. The caller has already held bytes to kMaxSize, so the cap never
// cuts below the request.
bool MemoryStream::reserve(uint64_t bytes) {
    if (bytes <= capacity) return true;
    uint64_t grown = capacity < 4096 ? 4096 : capacity * 2;
    if (grown < bytes) grown = bytes;
    if (grown > kMaxSize) grown = kMaxSize;
    // The result goes to a separate pointer because a failed realloc leaves the old block valid
    // and still owned by data.
    void* block = std::realloc(data, static_cast<size_t>(grown));
    if (!block) return false;
    data = static_cast<unsigned char*>(block);
    capacity = grown;
    return true;
}

unsigned MemoryStream::write(const void* buffer, unsigned count) {
    if (state != WRITE && state != READWRITE && state != APPEND) return 0;
    // In append mode each write goes to the end, whatever seek was made before it.
    if (state == APPEND) position = size;
    // Summed in 64 bits, since two 32-bit values could wrap and pass the limit test.
    const uint64_t end = uint64_t(position) + count;
    if (end > kMaxSize) return 0;
    if (end > size) {
        if (!reserve(end)) return 0;
        // A seek beyond the end leaves a gap that reads back as zeros.
        if (position > size) std::memset(data + size, 0, position - size);
        size = static_cast<uint32_t>(end);
    }
    // With nothing to copy, data may still be null, which memcpy must not be given.
    if (count) std::memcpy(data + position, buffer, count);
    position = static_cast<uint32_t>(end);
    return count;
}

int64_t MemoryStream::seek(int64_t offset, int whence) {
    if (state == CLOSED) return -1;
    int64_t base;
    switch (whence) {
        case SEEK_SET: base = 0; break;
        case SEEK_CUR: base = position; break;
        case SEEK_END: base = size; break;
        default: return -1;
    }
    // base is below 2^32, so only an offset near the int64 limits can
    // overflow the sum.
    if (offset > INT64_MAX - base) return -1;
    const int64_t target = base + offset;
    if (target < 0 || uint64_t(target) > kMaxSize) return -1;
    position = static_cast<uint32_t>(target);
    return target;
}

unsigned MemoryStream::loadFile(FILE* file) {
    if (state != CLOSED || !file) return 0;
    struct stat st;
    if (fstat(fileno(file), &st) != 0) return 0;
    const uint64_t length = st.st_size > 0 ? uint64_t(st.st_size) : 0;
    std::free(data);
    data = nullptr;
    size = 0;
    position = 0;
    capacity = 0;
    if (length == 0 || length > kMaxSize) return 0;
    data = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(length)));
    if (!data) return 0;
    // Reading starts at the file's current offset, yet the full length from fstat is demanded, so
    // a file already read partway fails.
    if (std::fread(data, 1, static_cast<size_t>(length), file) != length) {
        std::free(data);
        data = nullptr;
        return 0;
    }
    capacity = length;
    size = static_cast<uint32_t>(length);
    return size;
}

unsigned MemoryStream::loadFile(const char* path) {
    if (state != CLOSED) return 0;
    FILE* file = openRegularFile(path);
    if (!file) return 0;
    const unsigned n = loadFile(file);
    std::fclose(file);
    return n;
}

unsigned MemoryStream::saveFile(FILE* file) {
    if (state != CLOSED || !file || size == 0) return 0;
    return std::fwrite(data, 1, size, file) == size ? size : 0;
}

unsigned MemoryStream::saveFile(const char* path) {
    if (state != CLOSED) return 0;
    FILE* file = std::fopen(path, "wb");
    if (!file) return 0;
    const unsigned n = saveFile(file);
    std::fclose(file);
    return n;
}

// libtiff client procedures; the client handle is the MemoryStream.
namespace {

MemoryStream* streamOf(thandle_t handle) {
    return static_cast<MemoryStream*>(handle);
}

tmsize_t memRead(thandle_t handle, void* buffer, tmsize_t size) {
    if (size <= 0) return 0;
    // A shorter read is a valid answer, so an oversized request is capped, whereas memWrite
    // refuses one.
    const unsigned count = uint64_t(size) > UINT32_MAX ? UINT32_MAX : unsigned(size);
    return streamOf(handle)->read(buffer, count);
}

tmsize_t memWrite(thandle_t handle, void* buffer, tmsize_t size) {
    if (size <= 0) return 0;
    if (uint64_t(size) > UINT32_MAX) return -1;
    const unsigned n = streamOf(handle)->write(buffer, unsigned(size));
    return n == 0 ? -1 : tmsize_t(n);
}

toff_t memSeek(thandle_t handle, toff_t offset, int whence) {
    // Relative seeks arrive as two's-complement offsets in the unsigned type.
    const int64_t r = streamOf(handle)->seek(static_cast<int64_t>(offset), whence);
    return r < 0 ? static_cast<toff_t>(-1) : static_cast<toff_t>(r);
}

// Ends libtiff's use only; the stream object and its bytes remain the caller's.
int memClose(thandle_t handle) {
    streamOf(handle)->close();
    return 0;
}

toff_t memSize(thandle_t handle) {
    return streamOf(handle)->getSize();
}

// Answering 0 declines mapping, so libtiff fetches data through memRead.
int memMap(thandle_t, void**, toff_t*) {
    return 0;
}

void memUnmap(thandle_t, void*, toff_t) {}

bool validMode(const char* mode) {
    return mode && (mode[0] == 'r' || mode[0] == 'w' || mode[0] == 'a');
}

}  // namespace

TIFF* TIFFOpenMemory(MemoryStream* stream, const char* name, const char* mode) {
    if (!stream) return nullptr;
    return TIFFClientOpen(name ? name : "", mode, static_cast<thandle_t>(stream), memRead, memWrite, memSeek,
                          memClose, memSize, memMap, memUnmap);
}

TIFF* TIFFOpenMemoryFile(MemoryStream* stream, const char* path, const char* mode) {
    if (!stream || !path) return nullptr;
    if (!validMode(mode)) {
        TIFFError("TIFFOpen", "\"%s\": Bad mode", mode ? mode : "");
        return nullptr;
    }
    if (stream->loadFile(path) == 0) {
        TIFFError("TIFFOpen", "%s: Cannot open", path);
        return nullptr;
    }
    // Writing maps to READWRITE because read() returns nothing in plain WRITE, and libtiff may
    // read back what it wrote.
    stream->open(mode[0] == 'r'   ? MemoryStream::READ
                 : mode[0] == 'w' ? MemoryStream::READWRITE
                                  : MemoryStream::APPEND);
    return TIFFClientOpen(path, mode, static_cast<thandle_t>(stream), memRead, memWrite, memSeek, memClose,
                          memSize, memMap, memUnmap);
}
