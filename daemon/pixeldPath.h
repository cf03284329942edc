// The one check of the paths that requests name. A request path is joined to
// the volume prefix exactly as given (no separator added), then refused when
// it could leave the image volume: a ".." component (split on '/' and '\'),
// an absolute path while the prefix is empty (an operator who wants the whole
// file system sets the prefix "/"), or a full path longer than PATH_MAX.
// What a request reads is then reached from the volume root under the link
// rule of zr_base/ZrVolume.h, once, and read through that descriptor alone.
// A file that a task creates, replaces or removes is moreover reached only
// through its directory, opened once and found inside the volume root
// (links followed on the way there: a directory of the volume may be reached
// through one), and never by its path again: a link swapped into the path
// after the check cannot steer the change out of the volume. Nor may the
// file be one of the daemon's own (recordDaemonFile).
// A refused path is one log line; the task then ends without a reply.
#ifndef PIXELD_DAEMON_PATH_H
#define PIXELD_DAEMON_PATH_H

#include <string>

#include "zr_base/ZrFileHandle.h"
#include "zr_base/ZrVolume.h"

// Builds the full path of a request path; false (after one log line) when
// the path is refused. Reads and changes get the same check of the text
// here; the directory of a file to be changed is checked on the descriptor
// that reaches it (openVolumeTarget), never by name.
bool volumePath(const char* requestPath, std::string& fullPath);

// The root of the volume of the prefix in force.
std::string currentVolumeRoot();

// What a request reads (a full path from volumePath, or a name relative to
// a directory opened by these), reached from the volume root under the link
// rule: openInVolume and openInVolumeAt of zr_base/ZrVolume.h. A walk from
// a directory goes on held to whom the walk that opened it was held to.
ZrFd openVolumeRead(const std::string& fullPath, ZrVolumeOpen how, uid_t* heldTo = nullptr);
ZrFd openVolumeReadAt(int directoryFd, const std::string& name, ZrVolumeOpen how,
                      uid_t heldTo = ZrVolumeAnyOwner);

// The log line of a read refused for leaving the volume (error EXDEV):
// "refused path '%s': outside the volume". Nothing for other errors.
void logRefusedRead(const char* requestPath, int error);

// The log line of a request path whose directory could not be opened:
// logRefusedRead's for EXDEV, else "cannot open the directory of '%s': "
// and the reason.
void logUnopenedDirectory(const char* requestPath, int error);

// A file that a request creates, replaces or removes.
struct VolumeTarget {
    std::string fullPath;  // prefix + request path, for log lines
    ZrFd directory;        // its directory, opened once and checked
    std::string name;      // its name in that directory
};

// Checks the request path as volumePath does, opens its directory with
// openVolumeDirectory and refuses a name that is one of the daemon's own
// files. False after one log line: "refused path '%s'" (with ": outside
// the volume" or ": a file of the daemon's own" when that is why), or
// "cannot open the directory of '%s': " and the reason.
bool openVolumeTarget(const char* requestPath, VolumeTarget& target);

// Opens the directory once, links followed under the link rule, and checks
// that what was opened lies inside the volume root. An invalid descriptor
// when it cannot be opened (errno as the open left it) or lies outside
// (errno EXDEV).
ZrFd openVolumeDirectory(const std::string& directory);

// The directory every volume path lies in: the prefix itself when it ends in
// '/', else the directory part of the prefix, else ".".
std::string volumeRoot(const std::string& prefix);

// The lexical part of the check, without logging (false: refused).
bool volumePathAllowed(const std::string& prefix, const char* requestPath);

// The directory part of a path: the text before its last '/' ("/" when
// that is the first character, "." when there is none).
std::string directoryOf(const std::string& path);

#endif
