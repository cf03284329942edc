#include "zr_base/ZrVolume.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "zr_base/ZrPathTrust.h"

namespace {

// How often a file is looked for again when its name was given to another
// file between the walk and the open (where the walk's own descriptor
// cannot be reopened), before the read is refused.
const int walksBeforeRefusing = 4;

// The root named at start-up for the library forms; empty: none.
std::string startupVolumeRoot;

// What runs between publishInVolume's rename and its check after it.
std::function<void()> afterPublishRename;

std::string resolved(const std::string& path) {
    char buffer[PATH_MAX];
    if (realpath(path.c_str(), buffer) == nullptr) return std::string();
    return buffer;
}

// The kernel's name for what fd holds: what was opened, whatever the path's
// links point at now. Empty when unknown.
std::string kernelName(int fd) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return std::string();
    return std::string(target, size_t(n));
}

// True when the resolved path lies inside (or is) the resolved root.
bool resolvedInside(const std::string& realRoot, const std::string& realPath) {
    if (realRoot.empty() || realPath.empty()) return false;
    if (realRoot == "/" || realPath == realRoot) return true;
    return realPath.size() > realRoot.size() && realPath.compare(0, realRoot.size(), realRoot) == 0 &&
           realPath[realRoot.size()] == '/';
}

std::string rootDirectory(const std::string& root) {
    return root.empty() ? std::string(".") : root;
}

// The part of path below root, when path is root or lies below it by its
// text: root, '/', the rest.
bool belowRoot(const std::string& root, const std::string& path, std::string& rest) {
    std::string base = rootDirectory(root);
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (base == ".") {
        rest = path;
        return path.empty() || path[0] != '/';
    }
    if (base == "/") {
        rest = path.empty() ? path : path.substr(1);
        return !path.empty() && path[0] == '/';
    }
    if (path == base) {
        rest.clear();
        return true;
    }
    if (path.size() <= base.size() || path.compare(0, base.size(), base) != 0 || path[base.size()] != '/')
        return false;
    rest = path.substr(base.size() + 1);
    return true;
}

// The groups a user is in, by getgrouplist; none for a uid that has no
// passwd entry.
std::vector<gid_t> groupsOf(uid_t user) {
    std::vector<char> buffer(16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    while (getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    std::vector<gid_t> groups;
    if (found == nullptr) return groups;
    int count = 32;
    groups.resize(size_t(count));
    while (getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0)
        groups.resize(size_t(count) > groups.size() ? size_t(count) : groups.size() * 2);
    groups.resize(size_t(count));
    return groups;
}

// Whether the mode bits of a directory (st) let user search it: the
// owner's bit for its owner, else the group's for a member of its group,
// else the others'.
bool searchableBy(uid_t user, const std::vector<gid_t>& groups, const struct stat& st) {
    if (st.st_uid == user) return (st.st_mode & S_IXUSR) != 0;
    for (const gid_t group : groups)
        if (group == st.st_gid) return (st.st_mode & S_IXGRP) != 0;
    return (st.st_mode & S_IXOTH) != 0;
}

// Where a walk stands: an O_PATH descriptor that is never a link, and the
// directory and name it was reached by (none when reached as the start,
// ".." or "/").
struct Reached {
    ZrFd entry;
    ZrFd directory;
    std::string name;
};

class VolumeWalk {
public:
    VolumeWalk(const std::string& volumeRoot, uid_t heldTo) : root(rootDirectory(volumeRoot)), held(heldTo) {}

    // Walks path from the directory fromFd, links followed under the rule.
    bool walk(int fromFd, const char* path, Reached& at) {
        at = Reached();
        at.entry.reset(fcntl(fromFd, F_DUPFD_CLOEXEC, 0));
        if (!at.entry) return false;
        for (const char* p = path; *p;) {
            const char* end = std::strchr(p, '/');
            if (end == nullptr) end = p + std::strlen(p);
            const std::string component(p, end);
            p = *end ? end + 1 : end;
            if (component.empty() || component == ".") continue;
            if (!step(component, at)) return false;
        }
        return true;
    }

    // Whom the rest of the walk is held to.
    uid_t heldTo() const { return held; }

private:
    bool step(const std::string& component, Reached& at) {
        if (!searchersMaySearch(at.entry.get())) {
            errno = EXDEV;
            return false;
        }
        if (component == "..") {
            Reached up;
            up.entry.reset(openat(at.entry.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!up.entry) return false;
            at = std::move(up);
            return true;
        }
        ZrFd next(openat(at.entry.get(), component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (!next || fstat(next.get(), &st) != 0) return false;
        // A link's target is judged by where it ends, not by each step on
        // the way (the root and /home of an absolute target are not the
        // user's): only the walk's own components are held.
        if (linkDepth == 0 && !mayReach(next.get(), st)) {
            errno = EXDEV;
            return false;
        }
        if (S_ISLNK(st.st_mode)) {
            Reached led;
            if (!followLink(at.entry.get(), next.get(), st.st_uid, led)) return false;
            at = std::move(led);
            return true;
        }
        Reached by;
        by.entry = std::move(next);
        by.directory = std::move(at.entry);
        by.name = component;
        at = std::move(by);
        return true;
    }

    bool followLink(int directoryFd, int linkFd, uid_t linkOwner, Reached& led) {
        if (--linksLeft < 0) {
            errno = ELOOP;
            return false;
        }
        char target[PATH_MAX];
        const ssize_t n = readlinkat(linkFd, "", target, sizeof target);
        if (n < 0) return false;
        if (n == 0 || size_t(n) >= sizeof target) {
            errno = ENAMETOOLONG;
            return false;
        }
        target[n] = '\0';
        const ZrFd top(target[0] == '/' ? open("/", O_PATH | O_DIRECTORY | O_CLOEXEC) : -1);
        if (target[0] == '/' && !top) return false;
        const bool usersLink = !trustedOwner(linkOwner);
        if (usersLink) searchers[searcherCount++] = linkOwner;
        ++linkDepth;
        const bool walked = walk(top ? top.get() : directoryFd, target, led);
        --linkDepth;
        if (usersLink) --searcherCount;
        if (!walked) return false;
        if (mayLead(linkOwner, led.entry.get())) return true;
        errno = EXDEV;
        return false;
    }

    // Once held, what the walk reaches outside the volume must be the
    // user's: a directory of theirs may hold what they cannot read.
    bool mayReach(int fd, const struct stat& st) {
        return held == ZrVolumeAnyOwner || st.st_uid == held || inside(fd);
    }

    // Whether a link may lead where it led. A user's link out of the volume
    // holds the rest of the walk to that user; a held walk's further links,
    // whoever owns them, lead only to what is the user's.
    bool mayLead(uid_t linkOwner, int reachedFd) {
        struct stat st;
        if (held != ZrVolumeAnyOwner) return fstat(reachedFd, &st) == 0 && mayReach(reachedFd, st);
        if (trustedOwner(linkOwner) || inside(reachedFd)) return true;
        if (fstat(reachedFd, &st) != 0 || st.st_uid != linkOwner) return false;
        held = linkOwner;
        return true;
    }

    // While the walk follows the targets of users' links, each of those
    // users must be able to search a directory outside the volume for the
    // walk to look a name up in it: a user's link may not tell which names
    // exist where that user may not look.
    bool searchersMaySearch(int directoryFd) {
        if (searcherCount == 0) return true;
        struct stat st;
        if (fstat(directoryFd, &st) != 0) return false;
        if (inside(directoryFd)) return true;
        for (int i = 0; i < searcherCount; ++i)
            if (!searchableBy(searchers[i], groupsOfSearcher(searchers[i]), st)) return false;
        return true;
    }

    // Looked up once per user in a walk.
    const std::vector<gid_t>& groupsOfSearcher(uid_t user) {
        for (const auto& known : searcherGroups)
            if (known.first == user) return known.second;
        searcherGroups.emplace_back(user, groupsOf(user));
        return searcherGroups.back().second;
    }

    bool inside(int fd) {
        if (!rootKnown) {
            realRoot = resolved(root);
            rootKnown = true;
        }
        return resolvedInside(realRoot, kernelName(fd));
    }

    const std::string root;
    std::string realRoot;
    bool rootKnown = false;
    uid_t held;
    int linkDepth = 0;
    int linksLeft = maxLinksPerPath;
    // The owners of the users' links whose targets are being walked, the
    // innermost last (each link followed takes one of the 40).
    uid_t searchers[maxLinksPerPath];
    int searcherCount = 0;
    std::vector<std::pair<uid_t, std::vector<gid_t>>> searcherGroups;
};

// The regular file the walk checked, opened for reading through the kernel's
// link to its O_PATH descriptor: that very inode, whatever its name was
// given to since. ENOENT: no /proc to reopen it by.
ZrFd reopenChecked(const ZrFd& entry) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", entry.get());
    return ZrFd(openRegularFileAt(AT_FDCWD, link, O_NOCTTY));
}

// What the walk reached, opened as asked. Without /proc, a file is opened by
// its name in the directory it was found in, without following a link; when
// that gives another file than the one checked (renamed over it since),
// renamed is set and nothing opened.
ZrFd openReached(Reached& at, ZrVolumeOpen how, bool& renamed) {
    renamed = false;
    struct stat st;
    if (fstat(at.entry.get(), &st) != 0) return ZrFd();
    switch (how) {
        case ZrVolumeOpen::entry: return std::move(at.entry);
        case ZrVolumeOpen::directory:
            if (!S_ISDIR(st.st_mode)) {
                errno = ENOTDIR;
                return ZrFd();
            }
            return ZrFd(openat(at.entry.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        case ZrVolumeOpen::file: break;
    }
    if (!S_ISREG(st.st_mode) || at.name.empty()) {
        errno = EINVAL;
        return ZrFd();
    }
    ZrFd fd = reopenChecked(at.entry);
    if (fd || errno != ENOENT) return fd;
    fd.reset(openRegularFileAt(at.directory.get(), at.name.c_str(), O_NOFOLLOW | O_NOCTTY));
    struct stat opened;
    if (fd && (fstat(fd.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)) {
        fd.reset();
        renamed = true;
        errno = EXDEV;
    }
    return fd;
}

ZrFd walkAndOpen(const std::string& root, int fromFd, const std::string& path, ZrVolumeOpen how,
                 uid_t heldTo, uid_t* heldAfter) {
    if (hasDotDotComponent(path.c_str()) || (!path.empty() && path[0] == '/')) {
        errno = EXDEV;
        return ZrFd();
    }
    for (int walks = 1;; ++walks) {
        VolumeWalk walk(root, heldTo);
        Reached at;
        if (!walk.walk(fromFd, path.c_str(), at)) return ZrFd();
        bool renamed = false;
        ZrFd fd = openReached(at, how, renamed);
        if (renamed && walks < walksBeforeRefusing) continue;
        if (fd && heldAfter != nullptr) *heldAfter = walk.heldTo();
        return fd;
    }
}

}  // namespace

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

bool descriptorInsideRoot(const std::string& root, int fd) {
    return resolvedInside(resolved(rootDirectory(root)), kernelName(fd));
}

ZrPublished publishInVolume(const std::string& root, int dirFd, const std::string& tempName,
                            const std::string& name) {
    if (!descriptorInsideRoot(root, dirFd)) {
        unlinkat(dirFd, tempName.c_str(), 0);
        return ZrPublished::leftBefore;
    }
    if (renameat(dirFd, tempName.c_str(), dirFd, name.c_str()) != 0) {
        const int error = errno;
        unlinkat(dirFd, tempName.c_str(), 0);
        errno = error;
        return ZrPublished::notRenamed;
    }
    if (afterPublishRename) afterPublishRename();
    // Removing the new name now would leave neither version: the rename
    // has replaced the old file wherever the directory went.
    return descriptorInsideRoot(root, dirFd) ? ZrPublished::inPlace : ZrPublished::leftDuring;
}

void setAfterPublishRename(std::function<void()> hook) {
    afterPublishRename = std::move(hook);
}

ZrFd openInVolume(const std::string& root, const std::string& path, ZrVolumeOpen how, uid_t* heldTo) {
    std::string rest;
    if (!belowRoot(root, path, rest)) {
        errno = EXDEV;
        return ZrFd();
    }
    const ZrFd rootFd(open(rootDirectory(root).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!rootFd) return ZrFd();
    return walkAndOpen(root, rootFd.get(), rest, how, ZrVolumeAnyOwner, heldTo);
}

ZrFd openInVolumeAt(const std::string& root, int dirFd, const std::string& path, ZrVolumeOpen how,
                    uid_t heldTo, uid_t* heldAfter) {
    return walkAndOpen(root, dirFd, path, how, heldTo, heldAfter);
}

void setVolumeRoot(const std::string& root) {
    startupVolumeRoot = root;
}

ZrFd openVolumeFile(const std::string& path) {
    if (startupVolumeRoot.empty()) return ZrFd(openRegularFileAt(AT_FDCWD, path.c_str()));
    return openInVolume(startupVolumeRoot, path, ZrVolumeOpen::file);
}

ZrFd openVolumeFileAt(int dirFd, const std::string& path, uid_t heldTo) {
    if (startupVolumeRoot.empty()) return ZrFd(openRegularFileAt(dirFd, path.c_str()));
    return openInVolumeAt(startupVolumeRoot, dirFd, path, ZrVolumeOpen::file, heldTo);
}
