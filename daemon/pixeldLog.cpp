#include "daemon/pixeldLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

#include "daemon/pixeldOptions.h"
#include "daemon/pixeldStartupPath.h"
#include "zr_base/ZrFileHandle.h"
#include "zr_base/ZrMutex.h"
#include "zr_base/ZrTrace.h"

namespace {

const int logCategory = 10;

bool traceWanted(int level) {
    return traceEnabled(level, logCategory);
}

// A log text as long as a line may hold; longer texts are cut.
std::string cutToLogText(const char* text) {
    return text == nullptr ? std::string() : std::string(text, strnlen(text, maxLogText));
}

}  // namespace

bool logWanted(int level) {
    return verboseFlag || traceWanted(level);
}

void logMessage(const char* text, const char* tag, int value, int traceValue, int level) {
    if (!logWanted(level)) return;
    const std::string cut = cutToLogText(text);
    // The trace line escapes its message as it writes it; the echo here.
    if (traceWanted(level)) traceMessageLocked(cut.c_str(), traceValue, level, logCategory);
    if (verboseFlag) {
        const std::string line = escapeLogText(cut.c_str());
        if (tag != nullptr && value >= 0)
            printf("%s=%d %s\n", tag, value, line.c_str());
        else
            printf("%s\n", line.c_str());
        fflush(stdout);
    }
}

void logStartupWarning(const char* text, int level) {
    logMessage(text, nullptr, -1, 0, level);
    fprintf(stderr, "%s\n", escapeLogText(cutToLogText(text).c_str()).c_str());
    fflush(stderr);
}

void logTimestamp(const char* tag) {
    if (!logWanted(1)) return;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    double now = double(tv.tv_sec) + double(tv.tv_usec) / 1e6;
    char text[64];
    // At 5 s and 250000 us under the tag "start", the echo reads "start=250000 systime =
    // 5.250000".
    snprintf(text, sizeof text, "systime = %f", now);
    logMessage(text, tag, int(tv.tv_usec), int(tv.tv_usec), 1);
}

namespace {

// One formatted line of at most maxLogText characters, logged at level 1.
__attribute__((format(printf, 4, 0))) void logFormatted(const char* tag, int value, int traceValue,
                                                        const char* format, va_list ap) {
    char text[maxLogText + 1];
    vsnprintf(text, sizeof text, format, ap);
    logMessage(text, tag, value, traceValue, 1);
}

}  // namespace

void logLine(const char* format, ...) {
    if (!logWanted(1)) return;
    va_list ap;
    va_start(ap, format);
    logFormatted(nullptr, -1, 0, format, ap);
    va_end(ap);
}

void logRequest(const char* format, ...) {
    if (!logWanted(1)) return;
    int pid = int(getpid());
    va_list ap;
    va_start(ap, format);
    logFormatted("pid", pid, pid, format, ap);
    va_end(ap);
}

namespace {

// Appended to, never emptied: a restart keeps the lines that say why the
// last run ended, and a file truncated under the daemon (copytruncate) is
// written from its new end. Never waiting for a FIFO's reader, and never
// taking a terminal as the controlling one.
const int logFileFlags = O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
const mode_t logFileMode = 0666;  // less the umask

std::string openFailure(int directoryFd, const std::string& name, int error) {
    struct stat st;
    if (error == ENXIO && fstatat(directoryFd, name.c_str(), &st, 0) == 0 && S_ISFIFO(st.st_mode))
        return "a FIFO with no reader";
    return strerror(error);
}

// The last component opened in the directory it was checked in: made anew
// (a file the daemon makes is its own), else taken when it is root's or the
// daemon's user's, a FIFO as a file: another user's would be written with
// the daemon's lines, or hold the daemon once its pipe fills. A link there
// sets isLink, for the walk to follow or refuse; else null with why in
// reason.
ZrFd openLastComponent(int directoryFd, const std::string& name, bool& isLink, std::string& reason) {
    isLink = false;
    ZrFd file(openat(directoryFd, name.c_str(), logFileFlags | O_CREAT | O_EXCL | O_NOFOLLOW, logFileMode));
    if (!file && errno == EEXIST) file.reset(openat(directoryFd, name.c_str(), logFileFlags | O_NOFOLLOW));
    struct stat st;
    if (!file || fstat(file.get(), &st) != 0) {
        isLink = errno == ELOOP;
        if (!isLink) reason = openFailure(directoryFd, name, errno);
        return ZrFd();
    }
    if (trustedOwner(st.st_uid)) return file;
    reason = "owned by uid " + std::to_string(st.st_uid) + ", not by root or the daemon's user";
    return ZrFd();
}

// The log file's name walked one component at a time from "/" or the
// working directory, each opened without following a link: a link met is
// read and its target walked in its place only when a trusted user owns
// it, and the last component is opened in the directory it was checked in.
// A link of the kernel's descriptors (/proc/self/fd/N, reached through
// /dev/stdout or /dev/fd/N) is the caller's own descriptor, taken as it is.
ZrFd openLogDescriptor(const std::string& path, std::string& reason) {
    const auto failed = [&reason](int error) {
        reason = strerror(error);
        return ZrFd();
    };
    if (path.empty()) return failed(ENOENT);
    StartupWalk at;
    pushComponentsInFront(path, at.components);
    if (path[0] == '/') {
        if (!at.restartAtRoot()) return failed(errno);
    } else {
        at.directory.reset(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));  // named "" in the reason
        if (!at.directory) return failed(errno);
    }
    while (!at.components.empty()) {
        const std::string name = at.components.front();
        at.components.pop_front();
        const bool last = at.components.empty();
        if (name == ".") {
            if (last) return failed(EISDIR);
            continue;
        }
        if (last && name != "..") {
            bool isLink = false;
            ZrFd file(openLastComponent(at.directory.get(), name, isLink, reason));
            if (!isLink) return file;
        }
        ZrFd entry(openat(at.directory.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (!entry || fstat(entry.get(), &st) != 0) return failed(errno);
        if (S_ISDIR(st.st_mode) && !last) {
            at.directory = std::move(entry);
            at.walked += name + "/";
            continue;
        }
        // A last "..", a file in a directory's place, or a link swapped for
        // a file since the open above.
        if (!S_ISLNK(st.st_mode)) return failed(S_ISDIR(st.st_mode) ? EISDIR : last ? ELOOP : ENOTDIR);
        if (!trustedOwner(st.st_uid)) {
            reason = "link '" + at.walked + name + "' belongs to uid " + std::to_string(st.st_uid) +
                     ", not followed";
            return ZrFd();
        }
        if (--at.linksLeft < 0) return failed(ELOOP);
        if (last && namesADescriptor(entry.get())) {
            ZrFd file(openat(at.directory.get(), name.c_str(), logFileFlags));
            if (!file) reason = openFailure(at.directory.get(), name, errno);
            return file;
        }
        if (!at.followLink(entry.get())) return failed(errno);
    }
    return failed(EISDIR);  // the name ends in a directory: "/", "..", a link to one
}

}  // namespace

FILE* openLogFile(const char* path, std::string& reason) {
    ZrFd fd(openLogDescriptor(path, reason));
    if (!fd) return nullptr;
    fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    FILE* file = fileStreamOf(std::move(fd), "a");
    if (file == nullptr) reason = strerror(errno);
    return file;
}
