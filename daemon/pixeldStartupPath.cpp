/*
 * Splits path names into a queue of components and steps through links by putting each target back
 * at the front of that queue, so nested links unwind in order.
 */
#include "daemon/pixeldStartupPath.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

void pushComponentsInFront(const std::string& path, std::deque<std::string>& components) {
    std::deque<std::string> parts;
    for (size_t start = 0; start < path.size();) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        if (slash > start) parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    // "a/b/" gives "a", "b" and "."; "/" gives nothing.
    if (!parts.empty() && path.back() == '/') parts.push_back(".");
    components.insert(components.begin(), parts.begin(), parts.end());
}

bool namesADescriptor(int linkFd) {
    struct statfs fs;
    return fstatfs(linkFd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

bool StartupWalk::restartAtRoot() {
    directory.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!directory) return false;
    walked = "/";
    return true;
}

bool StartupWalk::followLink(int linkFd) {
    char target[PATH_MAX];
    // The empty name makes readlinkat read the link held by linkFd itself.
    const ssize_t length = readlinkat(linkFd, "", target, sizeof target - 1);
    if (length <= 0) {
        // A zero length sets no errno, so one is supplied here.
        if (length == 0) errno = ENOENT;
        return false;
    }
    target[length] = '\0';
    // A relative target keeps the current directory.
    if (target[0] == '/' && !restartAtRoot()) return false;
    pushComponentsInFront(target, components);
    return true;
}
