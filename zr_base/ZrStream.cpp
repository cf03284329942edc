#include "zr_base/ZrStream.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include "zr_base/ZrFileHandle.h"

// ---------------------------------------------------------------- file

namespace {

// A stream opened only for reading takes regular files alone, without
// blocking on a FIFO or device; writing modes open as fopen does.
FILE* openForMode(const char* path, const char* mode)
{
    const bool readOnly = mode != nullptr && mode[0] == 'r' && std::strchr(mode, '+') == nullptr;
    return readOnly ? openRegularFile(path) : std::fopen(path, mode);
}

}  // namespace

ZrFileStream::ZrFileStream(FILE* f) : file(f), owned(false) {}

ZrFileStream::ZrFileStream(const char* path, const char* mode)
    : file(openForMode(path, mode)), owned(true) {}

ZrFileStream::~ZrFileStream()
{
    if (file == nullptr)
        return;
    std::fflush(file);
    if (owned) {
        std::fflush(file);
        std::fclose(file);
        file = nullptr;
    }
}

int ZrFileStream::close()
{
    if (file == nullptr)
        return 0;
    std::fflush(file);
    int result = std::fclose(file);
    file = nullptr;
    return result;
}

int ZrFileStream::flush()
{
    if (file == nullptr)
        return 0;
    return std::fflush(file);
}

int ZrFileStream::getChar(char& c)
{
    if (file == nullptr)
        return -1;
    int value = getc(file);
    if (value == EOF)
        return -1;
    c = static_cast<char>(value);
    return 1;
}

int ZrFileStream::read(std::vector<char>& buffer)
{
    if (file == nullptr)
        return -1;
    return static_cast<int>(std::fread(buffer.data(), 1, buffer.size(), file));
}

int ZrFileStream::read(std::vector<char>& buffer, int offset, int count)
{
    if (file == nullptr || count < 0)
        return -1;
    return static_cast<int>(std::fread(buffer.data() + offset, 1, count, file));
}

int ZrFileStream::read(char* buffer, int count)
{
    if (file == nullptr || count < 0)
        return -1;
    return static_cast<int>(std::fread(buffer, 1, count, file));
}

long ZrFileStream::seek(long offset, int whence)
{
    if (file == nullptr)
        return -1;
    static const int origins[3] = {SEEK_SET, SEEK_CUR, SEEK_END};
    if (whence < 0 || whence > 2)
        return -1;
    if (std::fseek(file, offset, origins[whence]) != 0)
        return -1;
    return std::ftell(file);
}

bool ZrFileStream::isOpen()
{
    return file != nullptr;
}

bool ZrFileStream::waitForInput(unsigned long)
{
    return file != nullptr;
}

int ZrFileStream::putChar(char c)
{
    if (file == nullptr)
        return -1;
    return std::fputc(static_cast<unsigned char>(c), file) == EOF ? -1 : 1;
}

int ZrFileStream::putChar(unsigned char c)
{
    return putChar(static_cast<char>(c));
}

int ZrFileStream::write(const std::vector<char>& buffer)
{
    if (file == nullptr)
        return -1;
    return static_cast<int>(std::fwrite(buffer.data(), 1, buffer.size(), file));
}

int ZrFileStream::write(const std::vector<char>& buffer, int offset, int count)
{
    if (file == nullptr || count < 0)
        return -1;
    return static_cast<int>(std::fwrite(buffer.data() + offset, 1, count, file));
}

int ZrFileStream::write(const char* buffer, int count)
{
    if (file == nullptr || count < 0)
        return -1;
    return static_cast<int>(std::fwrite(buffer, 1, count, file));
}

// -------------------------------------------------------------- socket

ZrSocketStream::ZrSocketStream(int descriptor) : fd(descriptor) {}

ZrSocketStream::~ZrSocketStream()
{
    if (fd != -1) {
        ::close(fd);
        fd = -1;
    }
}

int ZrSocketStream::close()
{
    if (fd == -1)
        return -1;
    int result = ::close(fd);
    fd = -1;
    return result;
}

int ZrSocketStream::flush()
{
    return 0;
}

int ZrSocketStream::getChar(char& c)
{
    if (fd == -1)
        return -1;
    char byte;
    ssize_t got;
    do {
        got = ::recv(fd, &byte, 1, 0);
    } while (got < 0 && errno == EINTR);
    if (got != 1)
        return -1;  // 0: the peer has closed
    c = byte;
    return 1;
}

int ZrSocketStream::read(std::vector<char>& buffer)
{
    return read(buffer, 0, static_cast<int>(buffer.size()));
}

int ZrSocketStream::read(std::vector<char>& buffer, int offset, int count)
{
    if (fd == -1 || count < 0)
        return -1;
    if (count == 0)
        return 0;
    return read(buffer.data() + offset, count);
}

int ZrSocketStream::read(char* buffer, int count)
{
    if (fd == -1 || count < 0)
        return -1;
    ssize_t got;
    do {
        got = ::recv(fd, buffer, static_cast<size_t>(count), 0);
    } while (got < 0 && errno == EINTR);
    return static_cast<int>(got);
}

long ZrSocketStream::seek(long, int)
{
    return -1;
}

bool ZrSocketStream::isOpen()
{
    return fd != -1;
}

bool ZrSocketStream::waitForInput(unsigned long microseconds)
{
    if (fd == -1)
        return false;
    // poll rather than select: any descriptor number works.
    struct pollfd p;
    p.fd = fd;
    p.events = POLLIN;
    p.revents = 0;
    struct timespec limit;
    limit.tv_sec = static_cast<time_t>(microseconds / 1000000UL);
    limit.tv_nsec = static_cast<long>(microseconds % 1000000UL) * 1000L;
    return ::ppoll(&p, 1, &limit, nullptr) == 1;
}

// The whole block or -1: a reply must not be cut short silently, and a
// client that hangs up must not kill the process with SIGPIPE.
int ZrSocketStream::sendAll(const char* data, int count)
{
    if (fd == -1 || count < 0)
        return -1;
    int sent = 0;
    while (sent < count) {
        ssize_t n = ::send(fd, data + sent, static_cast<size_t>(count - sent), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        sent += static_cast<int>(n);
    }
    return sent;
}

int ZrSocketStream::putChar(char c)
{
    return sendAll(&c, 1);
}

int ZrSocketStream::putChar(unsigned char c)
{
    return putChar(static_cast<char>(c));
}

int ZrSocketStream::write(const std::vector<char>& buffer)
{
    return sendAll(buffer.data(), static_cast<int>(buffer.size()));
}

int ZrSocketStream::write(const std::vector<char>& buffer, int offset, int count)
{
    if (count == 0)
        return fd == -1 ? -1 : 0;
    return sendAll(buffer.data() + offset, count);
}

int ZrSocketStream::write(const char* buffer, int count)
{
    return sendAll(buffer, count);
}
