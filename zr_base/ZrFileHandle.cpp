/*
 * Opens and creates files under ZrFd, so a check that fails on the way closes the descriptor by
 * itself. openRegularFileAt() examines the open descriptor, not the path, so a name swapped after
 * the open changes nothing. openRegularFile() passes the result to fileStreamOf(), which hands
 * ownership to the stream.
 */
#include "zr_base/ZrFileHandle.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

namespace {

// The kernel's own files (process tables, its log, device and control
// nodes) call themselves regular but block, consume or reveal on a read.
bool onPseudoFileSystem(int fd) {
    struct statfs fs;
    // A file system that cannot be identified counts as pseudo, so the open is refused.
    if (::fstatfs(fd, &fs) != 0) return true;
    switch (fs.f_type) {
        case PROC_SUPER_MAGIC:
        case SYSFS_MAGIC:
        case DEBUGFS_MAGIC:
        case TRACEFS_MAGIC:
        case SECURITYFS_MAGIC:
        case CGROUP_SUPER_MAGIC:
        case CGROUP2_SUPER_MAGIC:
        case DEVPTS_SUPER_MAGIC: return true;
        default: return false;
    }
}

}  // namespace

void ZrFd::reset(int fd) {
    // Resetting to the descriptor already held must not close it, or fd_ would name a closed one.
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

int openRegularFileAt(int dirFd, const char* path, int extraFlags) {
    ZrFd fd(::openat(dirFd, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | extraFlags));
    if (!fd) return -1;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return -1;
    if (!S_ISREG(st.st_mode) || onPseudoFileSystem(fd.get())) {
        errno = EINVAL;
        return -1;
    }
    return fd.release();
}

FILE* openRegularFile(const char* path) {
    ZrFd fd(openRegularFileAt(AT_FDCWD, path));
    if (!fd) return nullptr;
    return fileStreamOf(std::move(fd), "rb");
}

FILE* fileStreamOf(ZrFd fd, const char* mode) {
    if (!fd) return nullptr;
    FILE* file = ::fdopen(fd.get(), mode);
    // The stream closes the descriptor from here on; keeping it in ZrFd too would close it twice.
    if (file) fd.release();
    return file;
}

ZrFd createTemporaryFileAt(int dirFd, const char* prefix, std::string& name, int access) {
    // Not rand(): its sequence belongs to the unique-name task.
    static unsigned long serial = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        name = prefix;
        // Prefix "t.", pid 42, serial 3 and 500 ns give "t.42.3.500"; the serial grows on each
        // attempt, so a retry gets a new name.
        name += std::to_string(static_cast<long>(getpid())) + "." + std::to_string(++serial) + "." +
                std::to_string(static_cast<long>(now.tv_nsec));
        ZrFd fd(::openat(dirFd, name.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        // Only a name already taken is worth another try; other errors return at once.
        if (fd || errno != EEXIST) return fd;
    }
    return ZrFd();
}

void takeDirectoryOwner(int fd, int dirFd) {
    const uid_t self = ::geteuid();
    struct stat dir;
    struct stat made;
    // A failed fstat on either descriptor leaves the owner unchanged.
    if (self != 0 || ::fstat(dirFd, &dir) != 0 || dir.st_uid == 0 || ::fstat(fd, &made) != 0 ||
        made.st_uid != self)
        return;
    if (::fchown(fd, dir.st_uid, dir.st_gid) != 0) {
        // The file stays root's, as it would be without the directory's owner.
    }
}
