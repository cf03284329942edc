// The steps shared by the walks to the files named at start-up: a
// configuration file (daemon/pixeldConfig.cpp) and the log file
// (daemon/pixeldLog.cpp). Each takes its name one component at a time, each
// opened without following a link, and follows a link met only when a
// trusted user owns it (zr_base/ZrPathTrust.h). Here: how a name becomes
// components, which links are the kernel's links to a descriptor, and the
// step into a link's target. What a walk judges on the way, and how it
// opens the last component, stays with that walk.
#ifndef PIXELD_DAEMON_STARTUPPATH_H
#define PIXELD_DAEMON_STARTUPPATH_H

#include <deque>
#include <string>

#include "zr_base/ZrFileHandle.h"
#include "zr_base/ZrPathTrust.h"

// Puts the components of path, in order, in front of those still to walk.
// Empty ones name nothing ("/" alone puts none); "." and ".." are looked up
// as the kernel looks them up, and a trailing "/" after a name puts a ".",
// which asks for a directory as the kernel does.
void pushComponentsInFront(const std::string& path, std::deque<std::string>& components);

// True when the link open on linkFd is one of the kernel's in /proc
// (/dev/stdout and /dev/fd/N lead to /proc/self/fd/N): it leads to what a
// descriptor holds, a pipe or a file renamed since, not to its text.
bool namesADescriptor(int linkFd);

// Where a start-up walk stands.
struct StartupWalk {
    ZrFd directory;                      // where the next name is looked up
    std::string walked;                  // its name, for the reasons
    std::deque<std::string> components;  // the names still to walk
    int linksLeft = maxLinksPerPath;

    // Opens "/" as the directory, named "/". False with errno set.
    bool restartAtRoot();

    // Puts the target of the link open on linkFd in front of the names
    // still to walk, from "/" when it is absolute. False with errno set
    // (ENOENT for an empty target).
    bool followLink(int linkFd);
};

#endif
