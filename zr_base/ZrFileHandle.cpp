#include "zr_base/ZrFileHandle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

void ZrFd::reset(int fd) {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

int openRegularFileAt(int dirFd, const char* path, int extraFlags) {
    ZrFd fd(::openat(dirFd, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | extraFlags));
    if (!fd) return -1;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return -1;
    return fd.release();
}

FILE* openRegularFile(const char* path) {
    ZrFd fd(openRegularFileAt(AT_FDCWD, path));
    if (!fd) return nullptr;
    FILE* file = ::fdopen(fd.get(), "rb");
    if (file) fd.release();
    return file;
}
