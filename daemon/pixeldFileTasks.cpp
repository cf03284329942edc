#include "daemon/pixeldFileTasks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "daemon/pixeldConnection.h"
#include "daemon/pixeldLog.h"
#include "daemon/pixeldOptions.h"
#include "daemon/pixeldPath.h"
#include "zr_base/ZrFileHandle.h"
#include "zr_base/ZrVolume.h"

namespace {

// Finds a key's text; false when the key is absent.
bool requestText(ZrParameterList& request, const char* key, std::string& value) {
    ZrParameter* p = request.find(ZrString(key));
    if (p == nullptr) return false;
    value = p->GetValueAsString().c_str();
    return true;
}

// filelength of an upload: a whole decimal number without a sign that fits
// a long, then perhaps the spaces and tabs that the properties reader keeps
// at a value's end (as every other number key takes them); nothing else (no
// exponent, no other trailing text). A sign is refused, "-0" too: a
// negative length would publish an empty file over the old one.
bool parseFileLength(const std::string& text, long& length) {
    if (!isdigit(static_cast<unsigned char>(text[0]))) return false;
    errno = 0;
    char* end = nullptr;
    length = strtol(text.c_str(), &end, 10);
    return errno == 0 && end[strspn(end, " \t")] == '\0';
}

// The upload takes the owner, group and permission bits of the regular file
// it replaces, read through the directory (a link in its place is not
// followed), else the directory's owner and group (takeDirectoryOwner) and
// 0666 less the umask. The set-user-ID, set-group-ID and sticky bits are
// never carried over: the new file starts as the daemon's, and a user's
// 4755 file must not come back as a set-user-ID program of the daemon's
// user.
void setUploadMode(int fd, int dirFd, const std::string& name) {
    mode_t mask = umask(0);
    umask(mask);
    struct stat old;
    mode_t mode = 0666 & ~mask;
    if (fstatat(dirFd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode)) {
        if (fchown(fd, old.st_uid, old.st_gid) != 0) {
            // Only a daemon running as root may give a file away; otherwise
            // the upload stays the daemon's.
        }
        mode = old.st_mode & 0777;
    } else {
        takeDirectoryOwner(fd, dirFd);
    }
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

// Puts the received bytes on disk and closes the file; false after one log
// line.
bool finishUpload(ZrFd fd) {
    if (fsync(fd.get()) != 0 || close(fd.release()) != 0) {
        logRequest("put file: write error");
        return false;
    }
    return true;
}

// Renames the received file (tempName, on disk and closed) over the target,
// inside the volume only (publishInVolume), then syncs the directory so that
// the new name is on disk too. Each failure is one log line; a failed sync
// of the directory leaves the new file in place.
void publishUpload(const VolumeTarget& target, const std::string& tempName) {
    const int dirFd = target.directory.get();
    const char* shownPath = target.fullPath.c_str();
    switch (publishInVolume(currentVolumeRoot(), dirFd, tempName, target.name)) {
        case ZrPublished::inPlace:
            if (fsync(dirFd) != 0)
                logRequest("put file: cannot sync the directory of '%s': %s", shownPath, strerror(errno));
            return;
        case ZrPublished::leftBefore:
            logRequest("put file: cannot replace '%s': its directory has left the volume", shownPath);
            return;
        case ZrPublished::notRenamed: logRequest("put file: cannot replace '%s'", shownPath); return;
        case ZrPublished::leftDuring:
            logRequest("put file: replaced '%s' as its directory left the volume", shownPath);
            return;
    }
}

// The wildcard table, column by column: bit i of a column says that the rest
// of the pattern matches the name from position i on, for i = 0 .. n. A
// name as long as a directory entry can be (NAME_MAX bytes) fits a column
// of shortColumnWords words, so a pattern character costs a few word
// operations however long the name.
using ColumnWord = uint64_t;
const int wordBits = 64;
const int shortNameBytes = NAME_MAX;
const int shortColumnWords = (shortNameBytes + 1 + wordBits - 1) / wordBits;

int columnWordsFor(int nameLength) {
    return (nameLength + 1 + wordBits - 1) / wordBits;
}

void setBit(ColumnWord* column, int i) {
    column[i / wordBits] |= ColumnWord(1) << (i % wordBits);
}

// Whether pattern character c matches the name's character as itself: '?'
// any, '#' a digit, every character (a '*' too) itself.
bool matchesAsItself(char nameChar, char c) {
    return nameChar == c || c == '?' || (c == '#' && isdigit(static_cast<unsigned char>(nameChar)));
}

// The name positions where c matches as itself, found by reading the name:
// the form for a name of any length.
void literalPositions(const char* name, int n, char c, int words, ColumnWord* positions) {
    std::fill(positions, positions + words, 0);
    for (int i = 0; i < n; ++i)
        if (matchesAsItself(name[i], c)) setBit(positions, i);
}

// The same positions for every character at once, found once for a name
// that fits a column of the given number of words.
template <int words>
class ShortNamePositions {
public:
    ShortNamePositions(const char* name, int n) {
        memset(byChar_, 0, sizeof byChar_);
        memset(any_, 0, sizeof any_);
        for (int i = 0; i < n; ++i) {
            setBit(byChar_[static_cast<unsigned char>(name[i])], i);
            setBit(any_, i);
        }
        for (int w = 0; w < words; ++w) {
            digitOrHash_[w] = byChar_[static_cast<unsigned char>('#')][w];
            for (char digit = '0'; digit <= '9'; ++digit)
                digitOrHash_[w] |= byChar_[static_cast<unsigned char>(digit)][w];
        }
    }
    const ColumnWord* of(char c) const {
        if (c == '?') return any_;
        if (c == '#') return digitOrHash_;
        return byChar_[static_cast<unsigned char>(c)];
    }

private:
    ColumnWord byChar_[256][words];
    ColumnWord any_[words];
    ColumnWord digitOrHash_[words];
};

// Column j from column j + 1 (next) for pattern character c, whose literal
// positions are given: where c matches as itself it consumes one character
// of each, and nothing else is tried; elsewhere a '*' matches any run up to
// a position where the rest matches (any run at all when it ends the
// pattern). Answers whether any bit is set: an empty column stays empty to
// the pattern's start. Inline so that a constant word count unrolls it.
inline bool stepColumn(char c, bool endsPattern, const ColumnWord* literal, const ColumnWord* next,
                       const ColumnWord* wholeColumn, int words, ColumnWord* cur) {
    for (int w = 0; w < words; ++w) {
        const ColumnWord carry = w + 1 < words ? next[w + 1] << (wordBits - 1) : 0;
        cur[w] = literal[w] & ((next[w] >> 1) | carry);
    }
    if (c == '*') {
        // From below the last position where the rest matches, downwards.
        bool below = endsPattern;
        for (int w = words - 1; w >= 0; --w) {
            ColumnWord reach = ~ColumnWord(0);
            if (!below && next[w] != 0) {
                reach = ~ColumnWord(0) >> __builtin_clzll(next[w]);
                below = true;
            } else if (!below) {
                reach = 0;
            }
            cur[w] |= reach & wholeColumn[w] & ~literal[w];
        }
    }
    ColumnWord seen = 0;
    for (int w = 0; w < words; ++w) seen |= cur[w];
    return seen != 0;
}

// Solves the table from the pattern's end towards its start; literalOf(c)
// gives the positions of c for the name.
template <typename LiteralOf>
bool solveColumns(const char* pattern, int m, int n, int words, ColumnWord* next, ColumnWord* cur,
                  ColumnWord* wholeColumn, const LiteralOf& literalOf) {
    std::fill(next, next + words, 0);
    std::fill(wholeColumn, wholeColumn + words, 0);
    for (int i = 0; i <= n; ++i) setBit(wholeColumn, i);
    setBit(next, n);  // the empty pattern matches only the empty tail
    for (int j = m - 1; j >= 0; --j) {
        const char c = pattern[j];
        if (!stepColumn(c, j == m - 1, literalOf(c), next, wholeColumn, words, cur)) return false;
        std::swap(next, cur);
    }
    return (next[0] & 1) != 0;
}

template <int words>
bool matchShortName(const char* name, int n, const char* pattern, int m) {
    const ShortNamePositions<words> positions(name, n);
    ColumnWord next[words], cur[words], wholeColumn[words];
    return solveColumns(pattern, m, n, words, next, cur, wholeColumn,
                        [&positions](char c) { return positions.of(c); });
}

bool matchLongName(const char* name, int n, const char* pattern, int m) {
    const int words = columnWordsFor(n);
    const size_t columnSize = static_cast<size_t>(words);
    std::vector<ColumnWord> next(columnSize), cur(columnSize), wholeColumn(columnSize), literal(columnSize);
    return solveColumns(pattern, m, n, words, next.data(), cur.data(), wholeColumn.data(), [&](char c) {
        literalPositions(name, n, c, words, literal.data());
        return static_cast<const ColumnWord*>(literal.data());
    });
}

}  // namespace

bool matchWildcard(const char* name, const char* pattern) {
    const int n = int(strlen(name));
    int m = 0;
    int consuming = 0;  // every character but '*' takes one of the name's
    for (; pattern[m] != '\0'; ++m)
        if (pattern[m] != '*') ++consuming;
    if (consuming > n) return false;
    if (n > shortNameBytes) return matchLongName(name, n, pattern, m);
    static_assert(shortColumnWords == 4, "one case for each short column width");
    switch (columnWordsFor(n)) {
        case 1: return matchShortName<1>(name, n, pattern, m);
        case 2: return matchShortName<2>(name, n, pattern, m);
        case 3: return matchShortName<3>(name, n, pattern, m);
        default: return matchShortName<4>(name, n, pattern, m);
    }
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

    // A directory that cannot be opened, or is refused, holds no pages: the
    // reply is a count of 0, the log says why.
    int count = 0;
    const ZrFd listed = openVolumeRead(dir, ZrVolumeOpen::directory);
    if (!listed)
        logUnopenedDirectory(pathText.c_str(), errno);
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
    const std::string& shownPath = full;
    logRequest("Get Mtime for: %s", shownPath.c_str());
    const ZrFd entry = openVolumeRead(full, ZrVolumeOpen::entry);
    struct stat st;
    if (!entry || fstat(entry.get(), &st) != 0) {
        if (errno == EXDEV)
            logRefusedRead(pathText.c_str(), errno);
        else
            logRequest("cannot stat '%s': %s", shownPath.c_str(), strerror(errno));
        return;
    }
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
    logRequest("delete file: %s", target.fullPath.c_str());
    if (unlinkat(target.directory.get(), target.name.c_str(), 0) != 0)
        logRequest("cannot delete '%s': %s", target.fullPath.c_str(), strerror(errno));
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
        if (fd) {
            takeDirectoryOwner(fd.get(), dir.get());
            break;
        }
        if (errno != EEXIST) return;
    }
    logRequest("Generated unique file: %s", (prefix + name).c_str());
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
        logRequest("put file: filelength is not a whole number: '%s'", lengthText.c_str());
        return;
    }
    VolumeTarget target;
    if (!openVolumeTarget(pathText.c_str(), target)) return;
    logRequest("put file: %s", target.fullPath.c_str());

    // The bytes go to a new file beside the target, which replaces the target
    // only when every byte has arrived and is on disk: both named relative to
    // the directory opened once and checked.
    const int dirFd = target.directory.get();
    std::string tempName;
    ZrFd fd = createTemporaryFileAt(dirFd, ".zrput.", tempName);
    if (!fd) {
        logRequest("put file: cannot create '%s': %s", target.fullPath.c_str(), strerror(errno));
        return;
    }
    setUploadMode(fd.get(), dirFd, target.name);
    if (!receiveUpload(conn, fd.get(), length) || !finishUpload(std::move(fd))) {
        unlinkat(dirFd, tempName.c_str(), 0);
        return;
    }
    publishUpload(target, tempName);
}
