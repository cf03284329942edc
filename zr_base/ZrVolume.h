// The one way a request's reads reach their files: from the image volume's
// root directory, component by component, each opened without following a
// link, so that what is read is what was checked, and a directory's owner
// cannot steer a read elsewhere by renaming or linking after the check.
//
// The link rule. A link met on the way is read and followed while where it
// leads lies inside the volume, whoever owns it. A link that leads out of
// the volume is followed only when it belongs to root or to the daemon's own
// user (the volume keeper's links to other disks), or when it and what it
// leads to have the same owner. From there on the walk is held to that
// user: whatever it reaches outside the volume (each directory passed, the
// final entry, any further link and where that leads, whoever owns that
// link) must be the user's too, so a user's link cannot open, list or stat
// what the user may not read, not even below a directory of theirs that
// holds what is not. A link's own target is judged by where it ends (an
// absolute target passes / and /home), and, for a link that is neither
// root's nor the daemon's user's, by the directories outside the volume it
// looks names up in (".." included): the link's owner must be able to
// search each (its mode bits, the groups by getgrouplist), so that the
// link tells nothing of where that user may not look. At most 40 links
// are followed in one path. "Inside" is judged on what was reached: the
// kernel's name of the open descriptor (/proc/self/fd) lies below the
// resolved root.
//
// A file is opened as the very inode the walk checked (reopened through
// /proc/self/fd), so a file renamed over its name meanwhile (an upload)
// does not turn the read away; without /proc it is opened by its name, and
// looked for again a few times while that name keeps giving another file.
//
// The daemon names the root once at start-up (setVolumeRoot); the image
// and filter libraries then read the files beside an image (its cached
// palette, its link map) and a marking image through openVolumeFile and
// openVolumeFileAt. Without a root (unit tests, fuzzing, benchmarks) those
// two open as openRegularFileAt does, links followed.
#ifndef PIXELD_ZR_BASE_ZRVOLUME_H
#define PIXELD_ZR_BASE_ZRVOLUME_H

#include <sys/types.h>

#include <functional>
#include <string>

#include "zr_base/ZrFileHandle.h"

// What a walk ends in: a regular file opened for reading (as
// openRegularFileAt opens one), a directory opened for reading (usable with
// the *at calls and fdopendir), or any entry as an O_PATH descriptor (for
// fstat).
enum class ZrVolumeOpen { file, directory, entry };

// Whom a walk is held to: the user whose link out of the volume it passed,
// or this, while it has passed none.
const uid_t ZrVolumeAnyOwner = static_cast<uid_t>(-1);

// A directory reached by a walk (the descriptor not owned; -1: none) and
// whom walks from it are held to.
struct ZrVolumeDir {
    int fd = -1;
    uid_t heldTo = ZrVolumeAnyOwner;
};

// Opens path, which lies below root lexically (prefix + request path: the
// root itself, or root, a '/', and the rest), by walking the rest from root
// under the link rule. An invalid descriptor with errno set: the walk's own
// errno, EXDEV for a path not below root or a step refused by the rule,
// ELOOP past 40 links, EINVAL for a file that is not regular (as
// openRegularFileAt), ENOTDIR for a directory that is none. heldTo, when
// given, receives whom the walk was held to at its end: a walk from what
// it opened must go on held to them.
ZrFd openInVolume(const std::string& root, const std::string& path, ZrVolumeOpen how,
                  uid_t* heldTo = nullptr);

// The same for path relative to dirFd, a directory reached inside the
// volume of root by a walk that was held to heldTo. A ".." component is
// refused (EXDEV) in both forms; the links met may hold them.
ZrFd openInVolumeAt(const std::string& root, int dirFd, const std::string& path, ZrVolumeOpen how,
                    uid_t heldTo = ZrVolumeAnyOwner, uid_t* heldAfter = nullptr);

// The root the library forms below walk from; "" (the default): none.
void setVolumeRoot(const std::string& root);

// A regular file for reading by path (openInVolume with the root set at
// start-up), or relative to a directory reached in the volume by a walk
// held to heldTo.
ZrFd openVolumeFile(const std::string& path);
ZrFd openVolumeFileAt(int dirFd, const std::string& path, uid_t heldTo = ZrVolumeAnyOwner);

// True when the descriptor (of any kind) lies inside the resolved root, or
// is it.
bool descriptorInsideRoot(const std::string& root, int fd);

// What publishInVolume came to.
enum class ZrPublished {
    inPlace,     // renamed, and the directory still lies inside
    leftBefore,  // the directory had left the volume: nothing renamed
    notRenamed,  // the rename failed (errno set)
    leftDuring,  // renamed, but the directory had left by the check after:
                 // the new file stays where the directory went
};

// Publishes a file written in full as tempName in dirFd, a directory of the
// volume of root, by renaming it over name. The directory's owner can move
// it out of the volume at any time, and the rename lands wherever it is:
// it is checked right before the rename, and right after to tell the
// caller. A rename that has replaced the old file is never undone: that
// would leave the name with neither version. tempName is gone afterwards,
// whatever the outcome.
ZrPublished publishInVolume(const std::string& root, int dirFd, const std::string& tempName,
                            const std::string& name);

// For tests: what runs between publishInVolume's rename and its check
// after it (an empty function: nothing, the default), so that a directory
// can be moved out in that window.
void setAfterPublishRename(std::function<void()> hook);

// True when a component of path (split on '/' and '\') is "..".
bool hasDotDotComponent(const char* path);

#endif
