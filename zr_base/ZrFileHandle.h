// Descriptors that close themselves, and the one way the system opens a file
// that it reads for a request or at start-up.
//
// A path named by a client or an operator may name a FIFO, a device or a
// socket: opening one for reading can block for ever, outside every socket
// time-out. Every read open therefore goes non-blocking (and stays so: a
// regular file never blocks), checks that what was opened is a regular file
// on a disk, not one of the kernel's pseudo files (procfs, sysfs and their
// kind, whose reads can block for ever or consume), and only then hands the
// descriptor on. Directory descriptors opened once and checked are held by
// ZrFd too, so every *at() call made relative to one closes it on every
// exit path.
#ifndef PIXELD_ZR_BASE_ZRFILEHANDLE_H
#define PIXELD_ZR_BASE_ZRFILEHANDLE_H

#include <fcntl.h>

#include <cstdio>
#include <string>

// Sole owner of one file descriptor (-1: none).
class ZrFd {
public:
    ZrFd() = default;
    explicit ZrFd(int fd) : fd_(fd) {}
    ~ZrFd() { reset(); }
    ZrFd(ZrFd&& other) noexcept : fd_(other.release()) {}
    ZrFd& operator=(ZrFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ZrFd(const ZrFd&) = delete;
    ZrFd& operator=(const ZrFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the held descriptor (if any) and holds fd instead.
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Opens path for reading, relative to dirFd (AT_FDCWD: the working
// directory), following links. Answers the descriptor (O_NONBLOCK set), or
// -1 with errno set: the open's own errno, or EINVAL when what was reached
// is not a regular file or lies on a pseudo file system. extraFlags are
// added to O_RDONLY | O_CLOEXEC (O_NOFOLLOW, say).
int openRegularFileAt(int dirFd, const char* path, int extraFlags = 0);

// The same as a stdio stream opened "rb"; nullptr with errno set.
FILE* openRegularFile(const char* path);

// A stdio stream that takes the descriptor over (fdopen); nullptr, with the
// descriptor closed, when none can be made.
FILE* fileStreamOf(ZrFd fd, const char* mode);

// A new file of the writer's own in the directory open on dirFd, mode 0600,
// made exclusively and never through a link, under the name prefix + pid,
// serial and nanoseconds (so no other writer shares it), which lands in
// name, opened for writing (access O_WRONLY) or as access says (O_RDWR).
// An invalid ZrFd (errno set) when none could be made.
ZrFd createTemporaryFileAt(int dirFd, const char* prefix, std::string& name, int access = O_WRONLY);

// Gives what fd holds, a file or directory the caller has just made in the
// directory open on dirFd, that directory's owner and group, so that what a
// root daemon makes in a user's directory is the user's, as if the user had
// made it: the user cannot move a root-owned file of their choosing to
// where root's files are trusted.
// Nothing changes in a directory of root's, for a process that is not root
// (it cannot give files away and keeps them), or when fd no longer holds
// one of the process's own (a directory swapped in by name). Set the mode
// after it: the change of owner may clear the set-ID bits.
void takeDirectoryOwner(int fd, int dirFd);

#endif
