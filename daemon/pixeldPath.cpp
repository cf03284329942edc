#include "daemon/pixeldPath.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "daemon/pixeldLog.h"
#include "daemon/pixeldOptions.h"

namespace {

bool hasDotDotComponent(const char* path)
{
    const char* start = path;
    for (const char* p = path;; ++p) {
        if (*p == '/' || *p == '\\' || *p == '\0') {
            if (p - start == 2 && start[0] == '.' && start[1] == '.')
                return true;
            if (*p == '\0')
                return false;
            start = p + 1;
        }
    }
}

std::string resolved(const std::string& path)
{
    char buffer[PATH_MAX];
    if (realpath(path.c_str(), buffer) == nullptr)
        return std::string();
    return buffer;
}

}  // namespace

std::string volumeRoot(const std::string& prefix)
{
    if (prefix.empty())
        return ".";
    if (prefix.back() == '/')
        return prefix;
    size_t slash = prefix.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : prefix.substr(0, slash);
}

bool volumePathAllowed(const std::string& prefix, const char* requestPath)
{
    if (requestPath == nullptr || hasDotDotComponent(requestPath))
        return false;
    if (prefix.empty() && requestPath[0] == '/')
        return false;
    return prefix.size() + strlen(requestPath) < size_t(PATH_MAX);
}

namespace {

// True when the resolved directory lies inside (or is) the resolved root.
bool resolvedInside(const std::string& realRoot, const std::string& realDir)
{
    if (realRoot.empty() || realDir.empty())
        return false;
    if (realRoot == "/" || realDir == realRoot)
        return true;
    return realDir.size() > realRoot.size() && realDir.compare(0, realRoot.size(), realRoot) == 0
        && realDir[realRoot.size()] == '/';
}

}  // namespace

bool directoryInsideRoot(const std::string& root, const std::string& fullPath)
{
    size_t slash = fullPath.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : fullPath.substr(0, slash);
    return resolvedInside(resolved(root), resolved(dir));
}

bool descriptorInsideRoot(const std::string& root, int directoryFd)
{
    // The kernel's name for the open directory: what was opened, whatever
    // the path's links point at now.
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", directoryFd);
    char target[PATH_MAX];
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return false;
    target[n] = '\0';
    return resolvedInside(resolved(root), target);
}

bool volumePath(const char* requestPath, PathUse use, std::string& fullPath)
{
    std::string prefix(volumePrefix.c_str());
    if (!volumePathAllowed(prefix, requestPath)) {
        logRequest("refused path '%s'", escapeLogText(requestPath).c_str());
        return false;
    }
    fullPath = prefix + requestPath;
    if (use == PathUse::modify && !directoryInsideRoot(volumeRoot(prefix), fullPath)) {
        logRequest("refused path '%s': outside the volume", escapeLogText(requestPath).c_str());
        return false;
    }
    return true;
}
