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

ZrFileNoWriteErr writeError(const char* text, const ZrString& path) {
    ZrString message(text);
    message += path;
    return ZrFileNoWriteErr(message);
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

namespace {

// The table read, when the cache could have written it.
ZrColorTablePtr usableCachedPalette(const ZrColorTablePtr& table, const ZrString& path) {
    if (!ZrQuantizeFilter::usablePalette(table.get()) || table->maxValue != 255) {
        ZrString text("readPaletteCache(): not a usable palette: ");
        text += path;
        throw ZrFileBadFormatErr(text);
    }
    return table;
}

}  // namespace

ZrColorTablePtr readPaletteCache(const ZrString& path, bool& flag) {
    ZrColorTablePtr table(new ZrColorTable());
    table->ReadTable(path, flag);
    return usableCachedPalette(table, path);
}

ZrColorTablePtr readPaletteCache(int sourceDirFd, const ZrPaletteCacheEntry& entry, bool& flag) {
    ZrFd fd;
    if (plainName(entry.sourceName)) {
        std::string name(paletteDirName);
        name += "/";
        name += entry.sourceName.c_str();
        fd = openVolumeFileAt(sourceDirFd, name);
    }
    ZrColorTablePtr table(new ZrColorTable());
    table->ReadTable(std::move(fd), entry.file(), flag);
    return usableCachedPalette(table, entry.file());
}

bool writePaletteCache(int sourceDirFd, const ZrPaletteCacheEntry& entry, const ZrColorTable& palette) {
    if (!plainName(entry.sourceName)) return false;
    if (mkdirat(sourceDirFd, paletteDirName, 0777) != 0 && errno != EEXIST) return false;
    // O_NOFOLLOW: a colormap that is a link fails here, wherever it points.
    const ZrFd dirFd(openat(sourceDirFd, paletteDirName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dirFd) return false;

    std::string tempName;
    ZrFd fd = createTemporaryFileAt(dirFd.get(), ".palette-", tempName);
    if (!fd) throw writeError("cachePalette: unable to create a temporary file in ", entry.directory());
    fchmod(fd.get(), 0644);
    try {
        palette.WriteTable(fd.get(), entry.file(), false);
        if (close(fd.release()) != 0)
            throw writeError("ZrColorTable::WriteTable(): Unable to write to file: ", entry.file());
    } catch (...) {
        unlinkat(dirFd.get(), tempName.c_str(), 0);
        throw;
    }
    if (renameat(dirFd.get(), tempName.c_str(), dirFd.get(), entry.sourceName.c_str()) != 0) {
        unlinkat(dirFd.get(), tempName.c_str(), 0);
        throw writeError("cachePalette: unable to replace ", entry.file());
    }
    return true;
}
