// The one check of the paths that requests name. A request path is joined to
// the volume prefix exactly as given (no separator added), then refused when
// it could leave the image volume: a ".." component (split on '/' and '\'),
// an absolute path while the prefix is empty (an operator who wants the whole
// file system sets the prefix "/"), or a full path longer than PATH_MAX.
// Paths of files that a task creates, replaces or removes must moreover have
// their directory resolve (symbolic links followed) inside the volume root.
// A refused path is one log line; the task then ends without a reply.
#ifndef PIXELD_DAEMON_PATH_H
#define PIXELD_DAEMON_PATH_H

#include <string>

enum class PathUse {
    read,    // stat, list, open for reading
    modify   // create, replace or remove
};

// Builds the full path of a request path; false (after one log line) when
// the path is refused.
bool volumePath(const char* requestPath, PathUse use, std::string& fullPath);

// The directory every volume path lies in: the prefix itself when it ends in
// '/', else the directory part of the prefix, else ".".
std::string volumeRoot(const std::string& prefix);

// The lexical part of the check, without logging (false: refused).
bool volumePathAllowed(const std::string& prefix, const char* requestPath);

// True when the directory of fullPath, resolved, lies inside the resolved root.
bool directoryInsideRoot(const std::string& root, const std::string& fullPath);

// True when the directory open on directoryFd lies inside the resolved root:
// files made with openat on it cannot be steered out by a link swapped in
// after the check.
bool descriptorInsideRoot(const std::string& root, int directoryFd);

#endif
