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

class WildcardMatcher {
public:
    WildcardMatcher(const char* name, const char* pattern)
        : s(name), p(pattern), n(int(strlen(name))), m(int(strlen(pattern)))
    {
    }

    bool match(int i, int j)
    {
        while (j < m) {
            char c = p[j];
            if (i < n && (s[i] == c || c == '?')) {
                ++i;
                ++j;
                continue;
            }
            if (i < n && c == '#' && isdigit(static_cast<unsigned char>(s[i]))) {
                ++i;
                ++j;
                continue;
            }
            if (c != '*')
                return false;
            if (j == m - 1)
                return true;
            if (strchr(p + j + 1, '*') != nullptr) {
                // Every tail of the name, the empty one first.
                for (int k = n; k >= i; --k)
                    if (memoMatch(k, j + 1))
                        return true;
                return false;
            }
            int k = m - (j + 1);
            if (n - i < k)
                return false;
            i = n - k;
            ++j;
        }
        return i == n && j == m;
    }

private:
    // Results of match(i, j) for j just after a '*', by (i, j).
    bool memoMatch(int i, int j)
    {
        if (memo.empty())
            memo.assign(size_t(n + 1) * size_t(m + 1), 0);
        signed char& slot = memo[size_t(i) * size_t(m + 1) + size_t(j)];
        if (slot == 0)
            slot = match(i, j) ? 1 : -1;
        return slot > 0;
    }

    const char* s;
    const char* p;
    int n;
    int m;
    std::vector<signed char> memo;
};

std::string directoryOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

bool matchWildcard(const char* name, const char* pattern)
{
    WildcardMatcher matcher(name, pattern);
    return matcher.match(0, 0);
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
    // only when every byte has arrived.
    std::string temp = directoryOf(full) + "/.zrput.XXXXXX";
    std::vector<char> tempName(temp.begin(), temp.end());
    tempName.push_back('\0');
    int fd = mkstemp(tempName.data());
    if (fd < 0) {
        logRequest("put file: cannot create '%s'", escapeLogText(full.c_str()).c_str());
        return;
    }
    mode_t mask = umask(0);
    umask(mask);
    struct stat old;
    mode_t mode = 0666 & ~mask;
    if (lstat(full.c_str(), &old) == 0 && S_ISREG(old.st_mode))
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
    if (!ok || rename(tempName.data(), full.c_str()) != 0) {
        if (ok)
            logRequest("put file: cannot replace '%s'", escapeLogText(full.c_str()).c_str());
        unlink(tempName.data());
    }
}
