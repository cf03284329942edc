/*
 * Decides whether a request path stays in the volume, first by its text and then, for files to be
 * changed, by the directory that was really opened. openVolumeTarget runs the chain: volumePath
 * checks and joins the text, openVolumeDirectory opens the parent, and descriptorInsideRoot
 * compares it with the resolved root. errno carries the reason for a failure from
 * openVolumeDirectory to the log line.
 */
#include "daemon/pixeldPath.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "daemon/pixeldLog.h"
#include "daemon/pixeldOptions.h"

namespace {

// The closing null ends a component just as a slash does, so "a/.." is caught. Exactly two dots
// count: "a..b" and "..." pass.
bool hasDotDotComponent(const char* path) {
    const char* start = path;
    for (const char* p = path;; ++p) {
        if (*p == '/' || *p == '\\' || *p == '\0') {
            if (p - start == 2 && start[0] == '.' && start[1] == '.') return true;
            if (*p == '\0') return false;
            start = p + 1;
        }
    }
}

// Empty when the path cannot be resolved, which resolvedInside takes as outside.
std::string resolved(const std::string& path) {
    char buffer[PATH_MAX];
    if (realpath(path.c_str(), buffer) == nullptr) return std::string();
    return buffer;
}

}  // namespace

std::string volumeRoot(const std::string& prefix) {
    if (prefix.empty()) return ".";
    if (prefix.back() == '/') return prefix;
    // Text after the last slash is the start of a file name: "/data/img" and "7.tif" join to
    // "/data/img7.tif", so the root is "/data".
    size_t slash = prefix.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : prefix.substr(0, slash);
}

bool volumePathAllowed(const std::string& prefix, const char* requestPath) {
    if (requestPath == nullptr || hasDotDotComponent(requestPath)) return false;
    if (prefix.empty() && requestPath[0] == '/') return false;
    return prefix.size() + strlen(requestPath) < size_t(PATH_MAX);
}

namespace {

// True when the resolved directory lies inside (or is) the resolved root.
bool resolvedInside(const std::string& realRoot, const std::string& realDir) {
    if (realRoot.empty() || realDir.empty()) return false;
    if (realRoot == "/" || realDir == realRoot) return true;
    // "/database" begins with the root "/data", but its next character is "b" and not "/", so it
    // is outside; "/data/x" passes.
    return realDir.size() > realRoot.size() && realDir.compare(0, realRoot.size(), realRoot) == 0 &&
           realDir[realRoot.size()] == '/';
}

}  // namespace

std::string directoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

bool descriptorInsideRoot(const std::string& root, int directoryFd) {
    // The kernel's name for the open directory: what was opened, whatever
    // the path's links point at now.
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", directoryFd);
    char target[PATH_MAX];
    // readlink adds no terminating null, hence the byte kept back for it.
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    return resolvedInside(resolved(root), target);
}

bool volumePath(const char* requestPath, PathUse, std::string& fullPath) {
    std::string prefix(volumePrefix.c_str());
    if (!volumePathAllowed(prefix, requestPath)) {
        logRequest("refused path '%s'", escapeLogText(requestPath).c_str());
        return false;
    }
    fullPath = prefix + requestPath;
    return true;
}

ZrFd openVolumeDirectory(const std::string& directory) {
    ZrFd fd(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd && !descriptorInsideRoot(volumeRoot(std::string(volumePrefix.c_str())), fd.get())) {
        fd.reset();
        // Set after the reset, since closing the descriptor may change errno, which
        // openVolumeTarget reads.
        errno = EXDEV;
    }
    return fd;
}

bool openVolumeTarget(const char* requestPath, VolumeTarget& target) {
    if (!volumePath(requestPath, PathUse::modify, target.fullPath)) return false;
    const size_t slash = target.fullPath.rfind('/');
    target.name = slash == std::string::npos ? target.fullPath : target.fullPath.substr(slash + 1);
    target.directory = openVolumeDirectory(directoryOf(target.fullPath));
    if (!target.directory) {
        if (errno == EXDEV)
            logRequest("refused path '%s': outside the volume", escapeLogText(requestPath).c_str());
        else
            logRequest("cannot open the directory of '%s': %s", escapeLogText(requestPath).c_str(),
                       strerror(errno));
        return false;
    }
    if (isDaemonFile(target.directory.get(), target.name.c_str())) {
        logRequest("refused path '%s': a file of the daemon's own", escapeLogText(requestPath).c_str());
        // The caller is left without a descriptor for the refused file's directory.
        target.directory.reset();
        return false;
    }
    return true;
}
