// ZrColorTable: the colour map of a colour-mapped image, entries of four
// 16-bit components indexed by pixel value, with the maximum component value
// that gives their scale. Palette producers make one, the quantiser computes
// one, and it travels with the image description (ZrImageParams::ColorTable)
// to every stage; ResolvePalette turns indexed rows into colour through it.
// A table can be stored in its own small "CTbl" file, which the palette cache
// of the daemon writes and the reduction engine reads back.
// The functions after the class bring a component onto 0..255 (or, for
// TIFF's ColorMap, 0..65535), one for each of the rules the stages follow.
//
// Colour-table file (little-endian whatever the host, no padding):
//   0  4    "CTbl"
//   4  1    flag, 0xFF true / 0x00 false
//   5  2    maxValue
//   7  2    entry count n
//   9  8*n  entries: red, green, blue, extra
#ifndef PIXELD_IMAGE_ZRCOLORTABLE_H
#define PIXELD_IMAGE_ZRCOLORTABLE_H

#include <cstdint>
#include <cstdio>
#include <vector>

#include "zr_base/ZrFileHandle.h"
#include "zr_base/ZrNewPtr.h"
#include "zr_base/ZrString.h"

struct ZrColorEntry {
    uint16_t red;
    uint16_t green;
    uint16_t blue;
    uint16_t extra;
};

class ZrColorTable {
public:
    // Largest entry count the file's 16-bit count field can describe.
    static const int32_t maxFileEntries = 65535;

    // Empty table of 8-bit components (maxValue 255).
    ZrColorTable();
    // count entries of (0, 0, 0, 0). A negative or huge count throws
    // ZrParamRangeErr.
    ZrColorTable(int count, uint16_t maximum);
    // Grey ramp from 0 to maximum (ascending) or back; the fourth component
    // of each entry is maximum.
    ZrColorTable(int count, uint16_t maximum, bool ascending);
    ZrColorTable(const ZrColorTable& other);
    // Reads the table from a colour-table file; throws as ReadTable.
    explicit ZrColorTable(const ZrString& path);
    ZrColorTable& operator=(const ZrColorTable& other) = default;
    ~ZrColorTable() = default;

    // Replaces maxValue and entries from the file and sets flag from its
    // flag byte. Throws ZrFileNoReadErr (cannot open, short file) or
    // ZrFileBadFormatErr (bad magic), the path in the message.
    // The path is opened as every file read for a request is
    // (openVolumeFile): anything but a regular file cannot be opened.
    void ReadTable(const ZrString& path, bool& flag);
    // The same through a descriptor opened for reading (taken over and
    // closed; invalid: the file could not be opened), name for messages.
    void ReadTable(ZrFd fd, const ZrString& name, bool& flag);
    // The same from a stream already open for reading (name: for messages);
    // the stream stays open.
    void ReadTable(FILE* file, const ZrString& name, bool& flag);
    // Writes the table and flag as a colour-table file. Throws
    // ZrFileNoWriteErr when the file cannot be opened, a write or the close
    // fails, or the table holds more than 65535 entries (before opening).
    void WriteTable(const ZrString& path, bool flag) const;
    // The same through a descriptor already open for writing (name: for
    // messages), which stays open: a file created safely is never reopened
    // by name. A failed write's message ends in the system's reason.
    void WriteTable(int fd, const ZrString& name, bool flag) const;

    // Copies count entries of source from sourceIndex over this table from
    // targetIndex on. Unchecked: both ranges must lie inside their tables.
    void copyEntries(const ZrColorTable& source, int count, int targetIndex, int sourceIndex);

    // A 32-entry table, maxValue 255: 16 grey levels, then 16 levels
    // blending from (0, 0, 150) to white, along a gamma curve.
    static ZrNewPtr<ZrColorTable> makeGammaColorTable(bool ascending, double gamma, bool wide);

    uint16_t maxValue;
    std::vector<ZrColorEntry> entries;
};

typedef ZrNewPtr<ZrColorTable> ZrColorTablePtr;

// A component brought onto 0..255 from the table's scale (maxValue). The
// stages that need it follow three rules, which differ for tables whose
// maximum is not 255 or 65535; each rule has its own function.

// Palette resolution, and the JPEG consumer that shows resolved colour:
// only a maximum of exactly 255 marks 8-bit components, which keep their
// low 8 bits; any other maximum is a 16-bit scale, divided by 257 and
// truncated (65535 gives 255).
inline uint8_t componentTo8Exact255(uint16_t c, uint16_t maxValue) {
    return maxValue == 255 ? static_cast<uint8_t>(c & 0xFF) : static_cast<uint8_t>(c / 257);
}

// The 16-bit side of the same rule: 8-bit components times 257 (255 gives
// 65535), any other scale as it is.
inline uint16_t componentTo16Exact255(uint16_t c, uint16_t maxValue) {
    return maxValue == 255 ? static_cast<uint16_t>(c * 257) : c;
}

// The GIF consumer's colour map: a maximum above 255 divides by 257,
// truncating; a smaller one keeps the component (its low 8 bits, what the
// file's byte holds).
inline uint8_t componentTo8Above255(uint16_t c, uint16_t maxValue) {
    return maxValue > 255 ? static_cast<uint8_t>(c / 257) : static_cast<uint8_t>(c & 0xFF);
}

// TIFF's ColorMap, whose entries are always 16-bit: the component scaled
// from 0..maxValue onto 0..65535, rounded (a component past the maximum
// counts as the maximum); a maximum of 0 states no scale, and the
// component is kept as it is.
inline uint16_t componentTo16Scaled(uint16_t c, uint16_t maxValue) {
    if (maxValue == 0) return c;
    const uint32_t clamped = c > maxValue ? maxValue : c;
    return static_cast<uint16_t>((clamped * 65535u + maxValue / 2u) / maxValue);
}

// The brightness filter's index into its 256-entry curve: a maximum above
// 255 scales the component (clamped to the maximum) by 255 / maxValue,
// rounding half up; a smaller one keeps it, clamped to 255.
inline uint8_t componentTo8Rounded(uint16_t c, uint16_t maxValue) {
    if (maxValue > 255) {
        const uint32_t clamped = c > maxValue ? maxValue : c;
        return static_cast<uint8_t>((clamped * 255u + maxValue / 2u) / maxValue);
    }
    return c > 255 ? 255 : static_cast<uint8_t>(c);
}

#endif
