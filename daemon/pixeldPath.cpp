/*
 * Turns the path text of a request into descriptors that stay under the volume root. The text is
 * checked and joined to the prefix first, and that full path is then walked from the root, which
 * is worked out afresh from volumePrefix on each call. Failures of the open functions travel in
 * errno, where EXDEV stands for leaving the volume and picks the log wording.
 */
#include "daemon/pixeldPath.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "daemon/pixeldLog.h"
#include "daemon/pixeldOptions.h"

// Since the prefix is glued on as text, its last part may be only the start of a name: "/img/vol"
// with "1.tif" gives "/img/vol1.tif", so the root is "/img".
std::string volumeRoot(const std::string& prefix) {
    if (prefix.empty()) return ".";
    if (prefix.back() == '/') return prefix;
    size_t slash = prefix.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : prefix.substr(0, slash);
}

bool volumePathAllowed(const std::string& prefix, const char* requestPath) {
    if (requestPath == nullptr || hasDotDotComponent(requestPath)) return false;
    if (prefix.empty() && requestPath[0] == '/') return false;
    // Strictly less, to leave room for the terminating null.
    return prefix.size() + strlen(requestPath) < size_t(PATH_MAX);
}

std::string directoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

bool volumePath(const char* requestPath, std::string& fullPath) {
    std::string prefix(volumePrefix.c_str());
    if (!volumePathAllowed(prefix, requestPath)) {
        logRequest("refused path '%s'", requestPath);
        return false;
    }
    fullPath = prefix + requestPath;
    return true;
}

std::string currentVolumeRoot() {
    return volumeRoot(std::string(volumePrefix.c_str()));
}

ZrFd openVolumeRead(const std::string& fullPath, ZrVolumeOpen how, uid_t* heldTo) {
    return openInVolume(currentVolumeRoot(), fullPath, how, heldTo);
}

ZrFd openVolumeReadAt(int directoryFd, const std::string& name, ZrVolumeOpen how, uid_t heldTo) {
    return openInVolumeAt(currentVolumeRoot(), directoryFd, name, how, heldTo);
}

void logRefusedRead(const char* requestPath, int error) {
    if (error == EXDEV) logRequest("refused path '%s': outside the volume", requestPath);
}

void logUnopenedDirectory(const char* requestPath, int error) {
    if (error == EXDEV)
        logRefusedRead(requestPath, error);
    else
        logRequest("cannot open the directory of '%s': %s", requestPath, strerror(error));
}

ZrFd openVolumeDirectory(const std::string& directory) {
    ZrFd fd = openVolumeRead(directory, ZrVolumeOpen::directory);
    if (fd && !descriptorInsideRoot(currentVolumeRoot(), fd.get())) {
        fd.reset();
        // Set after the reset, because closing a descriptor may change errno and openVolumeTarget
        // reads it for its log line.
        errno = EXDEV;
    }
    return fd;
}

bool openVolumeTarget(const char* requestPath, VolumeTarget& target) {
    if (!volumePath(requestPath, target.fullPath)) return false;
    const size_t slash = target.fullPath.rfind('/');
    target.name = slash == std::string::npos ? target.fullPath : target.fullPath.substr(slash + 1);
    target.directory = openVolumeDirectory(directoryOf(target.fullPath));
    if (!target.directory) {
        logUnopenedDirectory(requestPath, errno);
        return false;
    }
    if (isDaemonFile(target.directory.get(), target.name.c_str())) {
        logRequest("refused path '%s': a file of the daemon's own", requestPath);
        // On this refusal the caller is left without a descriptor, though fullPath and name stay
        // filled in.
        target.directory.reset();
        return false;
    }
    return true;
}
