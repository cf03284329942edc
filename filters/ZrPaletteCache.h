// The palette cache: the palette computed for a colour source on its first
// GIF reduction, kept in a colour-table file beside the source so that later
// reductions map onto it instead of computing it again. The reduction engine
// names and reads the entry of its source; the daemon's image task writes it
// after a full quantisation, through the source's directory, which the
// daemon opens and checks. Both name the entry by paletteCacheEntry, from
// what the source's producer recorded: the directory "colormap" inside the
// source file's directory, and in it a file named like the source file.
//
// A write never follows a link: the colormap directory is opened without
// following one (a colormap that is a link is not written through, wherever
// it points), the palette goes to a new file created exclusively there and
// written through its own descriptor, and that file is renamed into place,
// so a reader never sees half a palette and a link at the entry's name is
// replaced, not written through. Reads follow links under the volume's link
// rule (zr_base/ZrVolume.h), as every read does, and go through the same
// source directory as the write when the caller holds it.
//
// A palette belongs to its source as it was when the palette was computed:
// a read given the source's change time (st_ctim, which every write, upload
// and rename into place moves on) takes the palette only when its file was
// modified strictly later, so a source replaced since is mapped onto a
// palette of its own; and a write publishes the palette only while the
// source's name still gives the file read, unchanged, and the directory
// still lies inside the volume.
#ifndef PIXELD_FILTERS_ZRPALETTECACHE_H
#define PIXELD_FILTERS_ZRPALETTECACHE_H

#include <sys/stat.h>

#include <ctime>
#include <optional>
#include <string>

#include "image/ZrColorTable.h"
#include "zr_base/ZrParameter.h"
#include "zr_base/ZrString.h"
#include "zr_base/ZrVolume.h"

struct ZrPaletteCacheEntry {
    ZrString sourceDir;   // the source file's directory, no trailing '/'
    ZrString sourceName;  // the source file's name

    ZrString directory() const;  // sourceDir + "/colormap"
    ZrString file() const;       // directory() + "/" + sourceName
};

// The entry of a source whose producer recorded inputDir and inputFile.
// False when inputFile is empty: a source without a file name (a PNM
// stream, a test image, an image turned in memory) has no entry, so none is
// read or written for it.
bool paletteCacheEntry(const ZrString& inputDir, const ZrString& inputFile, ZrPaletteCacheEntry& entry);
// The same from an image description's parameter set ("inputDir",
// "inputFile"), as the producer recorded them and the chain passed them on.
bool paletteCacheEntry(const ZrParameterList& parameters, ZrPaletteCacheEntry& entry);

// The entry as the two texts the engine hands down the chain: dir is the
// entry's directory, file its path. False, both left empty, without an entry.
bool paletteCachePaths(const ZrString& inputDir, const ZrString& inputFile, ZrString& dir, ZrString& file);

// The source file a palette is computed for, as fstat gave it on the
// descriptor the source was read through.
struct ZrPaletteSource {
    dev_t device;
    ino_t inode;
    struct timespec changed;  // st_ctim
};
ZrPaletteSource paletteSourceOf(const struct stat& opened);

// The rule of a cached palette's age: usable only when its file was
// modified strictly after the source last changed, to the nanosecond (a
// palette written in the same clock tick as the source may predate it).
bool paletteNewerThanSource(const struct timespec& paletteModified, const struct timespec& sourceChanged);

// Reads a cached palette and sets flag from its flag byte. Anything but a
// regular file (a FIFO, say) cannot be opened, so it reads as absent; with
// sourceChanged, so does a palette not newer than the source
// (paletteNewerThanSource on the descriptor opened: ZrFileNoReadErr).
// Throws the ZrFileErr family as ZrColorTable::ReadTable does, and
// ZrFileBadFormatErr when the table holds no entry or more than 256, or its
// maximum component value is not 255 (the cache writes only such palettes):
// the caller then recomputes the palette.
ZrColorTablePtr readPaletteCache(const ZrString& path, bool& flag,
                                 const std::optional<struct timespec>& sourceChanged = std::nullopt);
// The same for the entry's file reached from its source directory, open on
// sourceDir (the directory the source was read from): the entry is read
// in the directory it is written to, never by its path.
ZrColorTablePtr readPaletteCache(const ZrVolumeDir& sourceDir, const ZrPaletteCacheEntry& entry, bool& flag,
                                 const std::optional<struct timespec>& sourceChanged = std::nullopt);

// What writePaletteCache did.
enum class ZrPaletteCacheWrite {
    written,
    // Nothing written: the name would leave colormap.
    notWritten,
    // The source's name no longer gives the file described, as it was:
    // the new file is removed, nothing renamed.
    sourceChanged,
    // colormap lay outside the volume once opened or before the rename:
    // the new file, and a colormap this write made (while it is empty), are
    // removed; nothing renamed.
    leftVolume,
    // colormap left the volume during the rename: the new file stays where
    // colormap went (removing it would leave neither version).
    leftDuringRename
};

// Writes palette (flag byte 0x00) as the entry's file. sourceDirFd is the
// entry's source directory, opened and checked by the caller; colormap is
// made in it with mode 0777 (the umask applies) when missing. What the
// write makes, colormap and the palette's file, takes the owner of the
// directory it is made in (takeDirectoryOwner). The palette is kept only
// for source, the file the entry names as it was read (fstatat of its
// name, links followed as the read followed them), and only inside
// volumeRoot: colormap is checked as soon as it is open, both once the new
// file is written, right before the rename, and the volume again right
// after it. Throws ZrFileNoWriteErr, its message ending in the system's
// reason, with no file left behind, when colormap cannot be made or
// opened as a directory of its own (a plain file, a link), the new file
// cannot be made or written or the rename fails.
ZrPaletteCacheWrite writePaletteCache(int sourceDirFd, const ZrPaletteCacheEntry& entry,
                                      const ZrColorTable& palette, const std::string& volumeRoot,
                                      const ZrPaletteSource& source);

#endif
