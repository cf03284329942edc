#include "daemon/pixeldFileTasks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "daemon/pixeldConnection.h"
#include "daemon/pixeldLog.h"
#include "daemon/pixeldOptions.h"
#include "daemon/pixeldPath.h"
#include "zr_base/ZrFileHandle.h"

namespace {

// Finds a key's text; false when the key is absent.
bool requestText(ZrParameterList& request, const char* key, std::string& value) {
    ZrParameter* p = request.find(ZrString(key));
    if (p == nullptr) return false;
    value = p->GetValueAsString().c_str();
    return true;
}

// filelength of an upload: a whole decimal number, optionally signed, that
// fits a long; nothing else (no exponent, no trailing text).
bool parseFileLength(const std::string& text, long& length) {
    const char* digits = text.c_str() + ((text[0] == '-' || text[0] == '+') ? 1 : 0);
    if (!isdigit(static_cast<unsigned char>(digits[0]))) return false;
    errno = 0;
    char* end = nullptr;
    length = strtol(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0';
}

// The upload takes the mode of the file it replaces, else 0666 less the umask.
void setUploadMode(int fd, int dirFd, const std::string& name) {
    mode_t mask = umask(0);
    umask(mask);
    struct stat old;
    mode_t mode = 0666 & ~mask;
    if (fstatat(dirFd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode))
        mode = old.st_mode & 07777;
    fchmod(fd, mode);
}

// Copies length bytes of the connection to fd; false after one log line.
bool receiveUpload(ZrSocketStream* conn, int fd, long length) {
    char buffer[16384];
    long total = 0;
    while (total < length) {
        long want = length - total;
        if (want > long(sizeof buffer)) want = long(sizeof buffer);
        int got = conn->read(buffer, int(want));
        if (got == 0) {
            logRequest("put file: upload ended short: %ld of %ld bytes received", total, length);
            return false;
        }
        if (got < 0) {
            logRequest("put file: read error");
            return false;
        }
        if (!writeAll(fd, buffer, size_t(got))) {
            logRequest("put file: write error");
            return false;
        }
        total += got;
    }
    return true;
}

}  // namespace

bool matchWildcard(const char* name, const char* pattern) {
    // The rules, read at name position i and pattern position j: a pattern
    // character that matches the name's character as itself ('?' any, '#'
    // a digit, '*' a '*') consumes one of each, and nothing else is tried;
    // otherwise a '*' matches any tail of the name (all of it when it is
    // the last pattern character). Solved from the pattern's end towards
    // its start, one column of i per j, so the time is the product of the
    // two lengths whatever the stars.
    const int n = int(strlen(name));
    const int m = int(strlen(pattern));
    // next[i]: the rest of the pattern from j + 1 matches name[i..];
    // nextAny[i]: it matches some name[k..], k >= i.
    std::vector<char> next(size_t(n) + 2, 0), nextAny(size_t(n) + 2, 0);
    std::vector<char> cur(size_t(n) + 2, 0), curAny(size_t(n) + 2, 0);
    next[size_t(n)] = 1;  // the empty pattern matches only the empty tail
    for (int i = n; i >= 0; --i) nextAny[size_t(i)] = char(next[size_t(i)] || nextAny[size_t(i) + 1]);
    for (int j = m - 1; j >= 0; --j) {
        const char c = pattern[j];
        for (int i = n; i >= 0; --i) {
            bool ok;
            if (i < n &&
                (name[i] == c || c == '?' || (c == '#' && isdigit(static_cast<unsigned char>(name[i])))))
                ok = next[size_t(i) + 1] != 0;
            else if (c != '*')
                ok = false;
            else
                ok = j == m - 1 || nextAny[size_t(i)] != 0;
            cur[size_t(i)] = char(ok);
        }
        curAny[size_t(n) + 1] = 0;
        for (int i = n; i >= 0; --i) curAny[size_t(i)] = char(cur[size_t(i)] || curAny[size_t(i) + 1]);
        next.swap(cur);
        nextAny.swap(curAny);
    }
    return next[0] != 0;
}

std::vector<std::string> listDirectory(int directoryFd) {
    std::vector<std::string> names;
    // A descriptor of its own: closedir closes it.
    ZrFd own(openat(directoryFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::unique_ptr<DIR, int (*)(DIR*)> dir(own ? fdopendir(own.get()) : nullptr, closedir);
    if (!dir) return names;
    own.release();
    while (struct dirent* e = readdir(dir.get())) names.push_back(e->d_name);
    return names;
}

void countPages(ZrParameterList& request, ZrSocketStream* conn) {
    std::string pathText;
    if (!requestText(request, "inputpath", pathText)) {
        logRequest("countPages: no path specified");
        return;
    }
    std::string full;
    if (!volumePath(pathText.c_str(), full)) return;
    // Without a '/' the pattern is the whole path, in the current directory.
    size_t slash = full.rfind('/');
    std::string dir = slash == std::string::npos ? "." : full.substr(0, slash);
    std::string pattern = slash == std::string::npos ? full : full.substr(slash + 1);

    // A directory that cannot be opened, or is refused, holds no pages.
    int count = 0;
    const ZrFd listed = openVolumeRead(dir, ZrVolumeOpen::directory);
    if (!listed)
        logRefusedRead(pathText.c_str(), errno);
    else
        for (const std::string& name : listDirectory(listed.get()))
            if (matchWildcard(name.c_str(), pattern.c_str())) ++count;
    char reply[32];
    int len = snprintf(reply, sizeof reply, "%d\n", count);
    writeReply(conn, reply, size_t(len));
}

void getMtime(ZrParameterList& request, ZrSocketStream* conn) {
    std::string pathText;
    if (!requestText(request, "inputpath", pathText)) {
        logRequest("getMtime: no filename specified");
        return;
    }
    std::string full;
    if (!volumePath(pathText.c_str(), full)) return;
    logRequest("Get Mtime for: %s", escapeLogText(full.c_str()).c_str());
    const ZrFd entry = openVolumeRead(full, ZrVolumeOpen::entry);
    if (!entry) logRefusedRead(pathText.c_str(), errno);
    struct stat st;
    if (!entry || fstat(entry.get(), &st) != 0) return;
    time_t mtime = st.st_mtime;
    char text[64];
    if (ctime_r(&mtime, text) == nullptr) return;
    // The reply carries the text's terminating NUL.
    writeReply(conn, text, strlen(text) + 1);
}

void deleteFile(ZrParameterList& request, ZrSocketStream*) {
    std::string pathText;
    if (!requestText(request, "inputpath", pathText)) {
        logRequest("deleteFile: no file specified");
        return;
    }
    VolumeTarget target;
    if (!openVolumeTarget(pathText.c_str(), target)) return;
    logRequest("delete file: %s", escapeLogText(target.fullPath.c_str()).c_str());
    unlinkat(target.directory.get(), target.name.c_str(), 0);
}

void uniqueFile(ZrParameterList&, ZrSocketStream* conn) {
    // Every child walks the same rand sequence from the start-up seed, so a
    // busy volume is bounded by this many candidates per request.
    const int maxCandidates = 1000000;
    const std::string prefix(volumePrefix.c_str());
    // The longest name, "zrtmp" and ten digits, must still fit.
    if (prefix.size() + 15 >= size_t(PATH_MAX)) {
        logRequest("uniqueFile: volume prefix too long");
        return;
    }
    // The names are the prefix's last part joined to "zrtmp%d", all made in
    // the prefix's directory, opened once.
    const size_t slash = prefix.rfind('/');
    const std::string lead = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
    const ZrFd dir = openVolumeDirectory(directoryOf(prefix + "zrtmp"));
    if (!dir) return;
    char name[32];
    std::string entry;
    for (int candidate = 0;; ++candidate) {
        if (candidate == maxCandidates) {
            logRequest("uniqueFile: no free name found");
            return;
        }
        snprintf(name, sizeof name, "zrtmp%d", rand());
        entry = lead + name;
        // One of the daemon's own files counts as taken.
        if (isDaemonFile(dir.get(), entry.c_str())) continue;
        const ZrFd fd(
            openat(dir.get(), entry.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (fd) break;
        if (errno != EEXIST) return;
    }
    logRequest("Generated unique file: %s", escapeLogText((prefix + name).c_str()).c_str());
    std::string reply(name);
    reply += '\0';
    reply += '\n';
    writeReply(conn, reply.data(), reply.size());
}

void putFile(ZrParameterList& request, ZrSocketStream* conn) {
    std::string pathText;
    std::string lengthText;
    if (!requestText(request, "inputpath", pathText) || !requestText(request, "filelength", lengthText)) {
        logRequest("putFile: params not specified");
        return;
    }
    long length = 0;
    if (!parseFileLength(lengthText, length)) {
        logRequest("put file: filelength is not a whole number: '%s'",
                   escapeLogText(lengthText.c_str()).c_str());
        return;
    }
    VolumeTarget target;
    if (!openVolumeTarget(pathText.c_str(), target)) return;
    logRequest("put file: %s", escapeLogText(target.fullPath.c_str()).c_str());

    // The bytes go to a new file beside the target, which replaces the target
    // only when every byte has arrived: both named relative to the directory
    // opened once and checked.
    const int dirFd = target.directory.get();
    std::string tempName;
    ZrFd fd = createTemporaryFileAt(dirFd, ".zrput.", tempName);
    if (!fd) {
        logRequest("put file: cannot create '%s'", escapeLogText(target.fullPath.c_str()).c_str());
        return;
    }
    setUploadMode(fd.get(), dirFd, target.name);
    bool ok = receiveUpload(conn, fd.get(), length);
    if (close(fd.release()) != 0 && ok) {
        logRequest("put file: write error");
        ok = false;
    }
    if (!ok || renameat(dirFd, tempName.c_str(), dirFd, target.name.c_str()) != 0) {
        if (ok) logRequest("put file: cannot replace '%s'", escapeLogText(target.fullPath.c_str()).c_str());
        unlinkat(dirFd, tempName.c_str(), 0);
    }
}
