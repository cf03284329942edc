#include "filters/ZrPaletteCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include "filters/ZrQuantizeFilter.h"
#include "zr_base/ZrErr.h"
#include "zr_base/ZrFileHandle.h"
#include "zr_base/ZrVolume.h"

namespace {

const char paletteDirName[] = "colormap";

ZrString textOf(const ZrParameterList& parameters, const char* key) {
    ZrString value;
    parameters.getString(value, key);
    return value;
}

// A name that openat takes as one entry of the directory it is given.
bool plainName(const ZrString& name) {
    const char* text = name.c_str();
    return text[0] != '\0' && std::strchr(text, '/') == nullptr && std::strcmp(text, ".") != 0 &&
           std::strcmp(text, "..") != 0;
}

// What failed, on which path, and the system's reason.
ZrFileNoWriteErr writeError(const char* text, const ZrString& path, int cause) {
    ZrString message(text);
    message += path;
    message += ": ";
    message += std::strerror(cause);
    return ZrFileNoWriteErr(message);
}

// colormap in the source's directory, opened without following a link (a
// colormap that is a link fails here, wherever it points). Made when
// missing, with mode 0777 (the umask applies) and the source directory's
// owner; made says whether this call made it.
ZrFd openPaletteDirectory(int sourceDirFd, const ZrPaletteCacheEntry& entry, bool& made) {
    made = mkdirat(sourceDirFd, paletteDirName, 0777) == 0;
    if (!made && errno != EEXIST) {
        const int cause = errno;
        throw writeError("cachePalette: unable to make ", entry.directory(), cause);
    }
    ZrFd dirFd(openat(sourceDirFd, paletteDirName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dirFd) {
        const int cause = errno;
        throw writeError("cachePalette: unable to open ", entry.directory(), cause);
    }
    if (made) takeDirectoryOwner(dirFd.get(), sourceDirFd);
    return dirFd;
}

}  // namespace

ZrString ZrPaletteCacheEntry::directory() const {
    ZrString dir(sourceDir);
    dir += "/";
    dir += paletteDirName;
    return dir;
}

ZrString ZrPaletteCacheEntry::file() const {
    ZrString path(directory());
    path += "/";
    path += sourceName;
    return path;
}

bool paletteCacheEntry(const ZrString& inputDir, const ZrString& inputFile, ZrPaletteCacheEntry& entry) {
    // Cleared first, so a false answer leaves no names of an earlier source behind.
    entry = ZrPaletteCacheEntry();
    if (inputFile == "") return false;
    entry.sourceDir = inputDir;
    entry.sourceName = inputFile;
    return true;
}

bool paletteCacheEntry(const ZrParameterList& parameters, ZrPaletteCacheEntry& entry) {
    return paletteCacheEntry(textOf(parameters, "inputDir"), textOf(parameters, "inputFile"), entry);
}

bool paletteCachePaths(const ZrString& inputDir, const ZrString& inputFile, ZrString& dir, ZrString& file) {
    ZrPaletteCacheEntry entry;
    const bool named = paletteCacheEntry(inputDir, inputFile, entry);
    dir = named ? entry.directory() : ZrString("");
    file = named ? entry.file() : ZrString("");
    return named;
}

ZrPaletteSource paletteSourceOf(const struct stat& opened) {
    return ZrPaletteSource{opened.st_dev, opened.st_ino, opened.st_ctim};
}

bool paletteNewerThanSource(const struct timespec& paletteModified, const struct timespec& sourceChanged) {
    if (paletteModified.tv_sec != sourceChanged.tv_sec) return paletteModified.tv_sec > sourceChanged.tv_sec;
    return paletteModified.tv_nsec > sourceChanged.tv_nsec;
}

namespace {

// The table read through fd, when the cache could have written it for the
// source as it is now.
ZrColorTablePtr readUsablePalette(ZrFd fd, const ZrString& path, bool& flag,
                                  const std::optional<struct timespec>& sourceChanged) {
    struct stat palette;
    if (sourceChanged && fd && fstat(fd.get(), &palette) == 0 &&
        !paletteNewerThanSource(palette.st_mtim, *sourceChanged)) {
        ZrString text("readPaletteCache(): palette not newer than its source: ");
        text += path;
        throw ZrFileNoReadErr(text);
    }
    ZrColorTablePtr table(new ZrColorTable());
    table->ReadTable(std::move(fd), path, flag);
    if (!ZrQuantizeFilter::usablePalette(table.get()) || table->maxValue != 255) {
        ZrString text("readPaletteCache(): not a usable palette: ");
        text += path;
        throw ZrFileBadFormatErr(text);
    }
    return table;
}

// Whether the name in dirFd still gives the source as it was read.
bool sourceUnchanged(int dirFd, const ZrString& name, const ZrPaletteSource& source) {
    struct stat now;
    return fstatat(dirFd, name.c_str(), &now, 0) == 0 && now.st_dev == source.device &&
           now.st_ino == source.inode && now.st_ctim.tv_sec == source.changed.tv_sec &&
           now.st_ctim.tv_nsec == source.changed.tv_nsec;
}

}  // namespace

ZrColorTablePtr readPaletteCache(const ZrString& path, bool& flag,
                                 const std::optional<struct timespec>& sourceChanged) {
    return readUsablePalette(openVolumeFile(path.c_str()), path, flag, sourceChanged);
}

ZrColorTablePtr readPaletteCache(const ZrVolumeDir& sourceDir, const ZrPaletteCacheEntry& entry, bool& flag,
                                 const std::optional<struct timespec>& sourceChanged) {
    ZrFd fd;
    if (plainName(entry.sourceName)) {
        std::string name(paletteDirName);
        name += "/";
        name += entry.sourceName.c_str();
        fd = openVolumeFileAt(sourceDir.fd, name, sourceDir.heldTo);
    }
    return readUsablePalette(std::move(fd), entry.file(), flag, sourceChanged);
}

ZrPaletteCacheWrite writePaletteCache(int sourceDirFd, const ZrPaletteCacheEntry& entry,
                                      const ZrColorTable& palette, const std::string& volumeRoot,
                                      const ZrPaletteSource& source) {
    if (!plainName(entry.sourceName)) return ZrPaletteCacheWrite::notWritten;
    bool made = false;
    const ZrFd dirFd = openPaletteDirectory(sourceDirFd, entry, made);
    // The source's directory can have left the volume since the caller
    // checked it, and a colormap made just now then stands out there: it
    // goes again while it is empty.
    if (!descriptorInsideRoot(volumeRoot, dirFd.get())) {
        if (made) unlinkat(sourceDirFd, paletteDirName, AT_REMOVEDIR);
        return ZrPaletteCacheWrite::leftVolume;
    }

    std::string tempName;
    ZrFd fd = createTemporaryFileAt(dirFd.get(), ".palette-", tempName);
    if (!fd) {
        const int cause = errno;
        throw writeError("cachePalette: unable to create a temporary file in ", entry.directory(), cause);
    }
    takeDirectoryOwner(fd.get(), dirFd.get());
    fchmod(fd.get(), 0644);
    try {
        palette.WriteTable(fd.get(), entry.file(), false);
        if (close(fd.release()) != 0) {
            const int cause = errno;
            throw writeError("ZrColorTable::WriteTable(): Unable to write to file: ", entry.file(), cause);
        }
    } catch (...) {
        unlinkat(dirFd.get(), tempName.c_str(), 0);
        throw;
    }
    // Checked once the palette's modification time is set: a source
    // changed after this check is dated no earlier than the palette, which
    // then reads as stale.
    if (!sourceUnchanged(sourceDirFd, entry.sourceName, source)) {
        unlinkat(dirFd.get(), tempName.c_str(), 0);
        return ZrPaletteCacheWrite::sourceChanged;
    }
    switch (publishInVolume(volumeRoot, dirFd.get(), tempName, entry.sourceName.c_str())) {
        case ZrPublished::inPlace: return ZrPaletteCacheWrite::written;
        case ZrPublished::leftBefore: return ZrPaletteCacheWrite::leftVolume;
        case ZrPublished::leftDuring: return ZrPaletteCacheWrite::leftDuringRename;
        case ZrPublished::notRenamed: break;
    }
    const int cause = errno;
    throw writeError("cachePalette: unable to replace ", entry.file(), cause);
}
