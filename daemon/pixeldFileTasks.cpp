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
#include <vector>

#include "daemon/pixeldConnection.h"
#include "daemon/pixeldLog.h"
#include "daemon/pixeldOptions.h"
#include "daemon/pixeldPath.h"

namespace {

// Finds a key's text; false when the key is absent.
bool requestText(ZrParameterList& request, const char* key, std::string& value)
{
    ZrParameter* p = request.find(ZrString(key));
    if (p == nullptr)
        return false;
    value = p->GetValueAsString().c_str();
    return true;
}

std::string directoryOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

bool matchWildcard(const char* name, const char* pattern)
{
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
    for (int i = n; i >= 0; --i)
        nextAny[size_t(i)] = char(next[size_t(i)] || nextAny[size_t(i) + 1]);
    for (int j = m - 1; j >= 0; --j) {
        const char c = pattern[j];
        for (int i = n; i >= 0; --i) {
            bool ok;
            if (i < n && (name[i] == c || c == '?' || (c == '#' && isdigit(static_cast<unsigned char>(name[i])))))
                ok = next[size_t(i) + 1] != 0;
            else if (c != '*')
                ok = false;
            else
                ok = j == m - 1 || nextAny[size_t(i)] != 0;
            cur[size_t(i)] = char(ok);
        }
        curAny[size_t(n) + 1] = 0;
        for (int i = n; i >= 0; --i)
            curAny[size_t(i)] = char(cur[size_t(i)] || curAny[size_t(i) + 1]);
        next.swap(cur);
        nextAny.swap(curAny);
    }
    return next[0] != 0;
}

std::vector<std::string> listDirectory(const char* path)
{
    std::vector<std::string> names;
    DIR* dir = opendir(path);
    if (dir == nullptr)
        return names;
    while (struct dirent* e = readdir(dir))
        names.push_back(e->d_name);
    closedir(dir);
    return names;
}

void countPages(ZrParameterList& request, ZrSocketStream* conn)
{
    std::string pathText;
    if (!requestText(request, "inputpath", pathText)) {
        logRequest("countPages: no path specified");
        return;
    }
    std::string full;
    if (!volumePath(pathText.c_str(), PathUse::read, full))
        return;
    // Without a '/' the pattern is the whole path, in the current directory.
    size_t slash = full.rfind('/');
    std::string dir = slash == std::string::npos ? "." : full.substr(0, slash);
    std::string pattern = slash == std::string::npos ? full : full.substr(slash + 1);

    int count = 0;
    for (const std::string& name : listDirectory(dir.c_str()))
        if (matchWildcard(name.c_str(), pattern.c_str()))
            ++count;
    char reply[32];
    int len = snprintf(reply, sizeof reply, "%d\n", count);
    writeReply(conn, reply, size_t(len));
}

void getMtime(ZrParameterList& request, ZrSocketStream* conn)
{
    std::string pathText;
    if (!requestText(request, "inputpath", pathText)) {
        logRequest("getMtime: no filename specified");
        return;
    }
    std::string full;
    if (!volumePath(pathText.c_str(), PathUse::read, full))
        return;
    logRequest("Get Mtime for: %s", escapeLogText(full.c_str()).c_str());
    struct stat st;
    if (stat(full.c_str(), &st) != 0)
        return;
    time_t mtime = st.st_mtime;
    char text[64];
    if (ctime_r(&mtime, text) == nullptr)
        return;
    // The reply carries the text's terminating NUL.
    writeReply(conn, text, strlen(text) + 1);
}

void deleteFile(ZrParameterList& request, ZrSocketStream*)
{
    std::string pathText;
    if (!requestText(request, "inputpath", pathText)) {
        logRequest("deleteFile: no file specified");
        return;
    }
    std::string full;
    if (!volumePath(pathText.c_str(), PathUse::modify, full))
        return;
    logRequest("delete file: %s", escapeLogText(full.c_str()).c_str());
    unlink(full.c_str());
}

void uniqueFile(ZrParameterList&, ZrSocketStream* conn)
{
    // Every child walks the same rand sequence from the start-up seed, so a
    // busy volume is bounded by this many candidates per request.
    const int maxCandidates = 1000000;
    std::string prefix(volumePrefix.c_str());
    char name[32];
    std::string joined;
    int candidate = 0;
    for (;; ++candidate) {
        if (candidate == maxCandidates) {
            logRequest("uniqueFile: no free name found");
            return;
        }
        snprintf(name, sizeof name, "zrtmp%d", rand());
        joined = prefix + name;
        if (joined.size() >= size_t(PATH_MAX)) {
            logRequest("uniqueFile: volume prefix too long");
            return;
        }
        int fd = open(joined.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
        if (fd >= 0) {
            close(fd);
            break;
        }
        if (errno != EEXIST)
            return;
    }
    logRequest("Generated unique file: %s", escapeLogText(joined.c_str()).c_str());
    std::string reply(name);
    reply += '\0';
    reply += '\n';
    writeReply(conn, reply.data(), reply.size());
}

void putFile(ZrParameterList& request, ZrSocketStream* conn)
{
    std::string pathText;
    ZrParameter* lengthParam = request.find(ZrString("filelength"));
    if (!requestText(request, "inputpath", pathText) || lengthParam == nullptr) {
        logRequest("putFile: params not specified");
        return;
    }
    std::string full;
    if (!volumePath(pathText.c_str(), PathUse::modify, full))
        return;
    logRequest("put file: %s", escapeLogText(full.c_str()).c_str());
    long length = lengthParam->GetValueAsInt();

    // The bytes go to a new file beside the target, which replaces the target
    // only when every byte has arrived. Both are named relative to the
    // directory opened once and checked, so a link swapped into the path
    // afterwards cannot steer the write out of the volume.
    const std::string dir = directoryOf(full);
    const std::string base = full.substr(full.rfind('/') == std::string::npos ? 0 : full.rfind('/') + 1);
    const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        logRequest("put file: cannot create '%s'", escapeLogText(full.c_str()).c_str());
        return;
    }
    if (!descriptorInsideRoot(volumeRoot(std::string(volumePrefix.c_str())), dirFd)) {
        logRequest("refused path '%s': outside the volume", escapeLogText(pathText.c_str()).c_str());
        close(dirFd);
        return;
    }
    std::string tempName;
    int fd = -1;
    // Not rand(): its sequence belongs to the unique-name task.
    static unsigned long serial = 0;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        char suffix[64];
        snprintf(suffix, sizeof suffix, ".zrput.%ld.%lu.%ld", long(getpid()), ++serial, long(now.tv_nsec));
        tempName = suffix;
        fd = openat(dirFd, tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        logRequest("put file: cannot create '%s'", escapeLogText(full.c_str()).c_str());
        close(dirFd);
        return;
    }
    mode_t mask = umask(0);
    umask(mask);
    struct stat old;
    mode_t mode = 0666 & ~mask;
    if (fstatat(dirFd, base.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode))
        mode = old.st_mode & 07777;
    fchmod(fd, mode);

    char buffer[16384];
    long total = 0;
    bool ok = true;
    while (total < length) {
        long want = length - total;
        if (want > long(sizeof buffer))
            want = long(sizeof buffer);
        int got = conn->read(buffer, int(want));
        if (got <= 0) {
            logRequest("put file: read error");
            ok = false;
            break;
        }
        if (!writeAll(fd, buffer, size_t(got))) {
            logRequest("put file: write error");
            ok = false;
            break;
        }
        total += got;
    }
    if (close(fd) != 0 && ok) {
        logRequest("put file: write error");
        ok = false;
    }
    if (!ok || renameat(dirFd, tempName.c_str(), dirFd, base.c_str()) != 0) {
        if (ok)
            logRequest("put file: cannot replace '%s'", escapeLogText(full.c_str()).c_str());
        unlinkat(dirFd, tempName.c_str(), 0);
    }
    close(dirFd);
}
