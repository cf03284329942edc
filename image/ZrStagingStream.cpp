#include "image/ZrStagingStream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

// Blocks of the copy to the real output: what the reply stream sends as
// they come, without gathering.
const size_t copyBlockBytes = size_t(1) << 16;

// The whole block at offset, over short writes; false with errno set.
bool writeAt(int fd, const char* data, size_t count, int64_t offset) {
    while (count > 0) {
        const ssize_t n = pwrite(fd, data, count, off_t(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        data += n;
        count -= size_t(n);
        offset += n;
    }
    return true;
}

// A new file in the directory with no name: O_TMPFILE where the file
// system has it (O_EXCL: it can never be linked in), else a file of its
// own made there and unlinked at once. Invalid when neither works.
ZrFd newUnlinkedFile(const std::string& directory) {
    const ZrFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return ZrFd();
    ZrFd fd(::openat(dir.get(), ".", O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600));
    if (fd) return fd;
    std::string name;
    fd = createTemporaryFileAt(dir.get(), ".pixeld-stage.", name, O_RDWR);
    if (fd && ::unlinkat(dir.get(), name.c_str(), 0) != 0) return ZrFd();
    return fd;
}

// The whole block to out, a copy block at a time, over short writes.
bool writeAll(ZrOStream& out, const char* data, size_t count) {
    while (count > 0) {
        const int n = out.write(data, int(std::min(count, copyBlockBytes)));
        if (n <= 0) return false;
        data += n;
        count -= size_t(n);
    }
    return true;
}

}  // namespace

ZrStagingStream::ZrStagingStream()
    : memory(new MemoryStream()),
      fileRefused(false),
      closed(false),
      failedErrno(0),
      position(0),
      fileSize(0) {
    memory->open(MemoryStream::READWRITE);
}

ZrStagingStream::~ZrStagingStream() = default;

std::string ZrStagingStream::temporaryDirectory() {
    const char* dir = std::getenv("TMPDIR");
    return dir && dir[0] != '\0' ? std::string(dir) : std::string("/var/tmp");
}

int ZrStagingStream::fail(int error) {
    failedErrno = error != 0 ? error : EIO;
    return -1;
}

bool ZrStagingStream::moveToFile() {
    ZrFd fd = newUnlinkedFile(temporaryDirectory());
    if (!fd) return false;
    // The file is made: from here on a write it cannot take fails the
    // stream, as a full disk does later.
    const int64_t held = memory->getSize();
    if (held > 0 && !writeAt(fd.get(), reinterpret_cast<const char*>(memory->getData()), size_t(held), 0)) {
        fail(errno);
        return true;
    }
    position = memory->getPosition();
    fileSize = held;
    file = std::move(fd);
    memory.reset();
    return true;
}

int ZrStagingStream::write(const char* buffer, int count) {
    if (closed || failedErrno != 0 || count < 0 || (count > 0 && !buffer)) return -1;
    if (!file && !fileRefused) {
        const int64_t end = int64_t(memory->getPosition()) + count;
        if (end > spillBytes) fileRefused = !moveToFile();
        if (failedErrno != 0) return -1;
    }
    if (!file) {
        if (count > 0 && memory->write(buffer, unsigned(count)) != unsigned(count))
            return fail(ENOMEM);  // the block could not grow
        return count;
    }
    if (!writeAt(file.get(), buffer, size_t(count), position)) return fail(errno);
    position += count;
    if (position > fileSize) fileSize = position;
    return count;
}

int ZrStagingStream::write(const std::vector<char>& buffer) {
    return write(buffer.data(), static_cast<int>(buffer.size()));
}

int ZrStagingStream::write(const std::vector<char>& buffer, int offset, int count) {
    if (offset < 0 || count < 0 || size_t(offset) + size_t(count) > buffer.size()) return -1;
    return write(buffer.data() + offset, count);
}

int ZrStagingStream::putChar(char c) {
    return write(&c, 1) == 1 ? 1 : -1;
}

int ZrStagingStream::putChar(unsigned char c) {
    return putChar(static_cast<char>(c));
}

long ZrStagingStream::seek(long offset, int whence) {
    if (closed || failedErrno != 0) return -1;
    if (!file) {
        static const int origins[3] = {SEEK_SET, SEEK_CUR, SEEK_END};
        if (whence < 0 || whence > 2) return -1;
        return long(memory->seek(offset, origins[whence]));
    }
    int64_t base;
    switch (whence) {
        case 0: base = 0; break;
        case 1: base = position; break;
        case 2: base = fileSize; break;
        default: return -1;
    }
    if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) return -1;
    position = base + offset;
    return long(position);
}

int ZrStagingStream::close() {
    closed = true;
    return 0;
}

int ZrStagingStream::flush() {
    return failedErrno == 0 ? 0 : -1;
}

bool ZrStagingStream::isOpen() {
    return !closed && failedErrno == 0;
}

int64_t ZrStagingStream::size() const {
    return file ? fileSize : int64_t(memory->getSize());
}

int64_t ZrStagingStream::memoryBytes() const {
    return memory ? int64_t(memory->getSize()) : 0;
}

bool ZrStagingStream::copyTo(ZrOStream& out) const {
    if (failedErrno != 0) return false;
    if (!file)
        return writeAll(out, reinterpret_cast<const char*>(memory->getData()), memory->getSize()) &&
               out.flush() == 0;
    std::vector<char> block(copyBlockBytes);
    for (int64_t offset = 0; offset < fileSize;) {
        const size_t want = size_t(std::min<int64_t>(fileSize - offset, int64_t(block.size())));
        const ssize_t got = pread(file.get(), block.data(), want, off_t(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || !writeAll(out, block.data(), size_t(got))) return false;
        offset += got;
    }
    return out.flush() == 0;
}
