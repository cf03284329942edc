#include "image/ZrColorTable.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "zr_base/ZrErr.h"
#include "zr_base/ZrFileHandle.h"
#include "zr_base/ZrVolume.h"

namespace {

const unsigned char ctMagic[4] = {0x43, 0x54, 0x62, 0x6C};  // "CTbl"
const size_t ctHeaderSize = 9;

typedef std::unique_ptr<FILE, int (*)(FILE*)> OpenFile;

ZrString withPath(const char* text, const ZrString& path) {
    ZrString message(text);
    message += path;
    return message;
}

// Entries of counts beyond this would ask for more than INT32_MAX bytes.
void checkCount(int count) {
    // The product is formed in 64 bits so that it cannot wrap; with 8-byte entries the largest
    // accepted count is 268435455.
    if (count < 0 || static_cast<int64_t>(count) * static_cast<int64_t>(sizeof(ZrColorEntry)) > INT32_MAX)
        throw ZrParamRangeErr(ZrString("ZrColorTable::ZrColorTable(): entry count out of range"));
}

inline uint16_t getLE16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline void putLE16(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v & 0xFF);
    p[1] = static_cast<unsigned char>(v >> 8);
}

// The whole colour-table file of a table: header, then entries.
std::vector<unsigned char> encodeTable(const ZrColorTable& table, bool flag) {
    std::vector<unsigned char> image(ctHeaderSize + table.entries.size() * 8);
    unsigned char* p = image.data();
    for (unsigned char m : ctMagic) *p++ = m;
    *p++ = flag ? 0xFF : 0x00;
    putLE16(p, table.maxValue);
    // The cast would drop the high bits of a count above 65535, so callers run checkFileEntries
    // first.
    putLE16(p + 2, static_cast<uint16_t>(table.entries.size()));
    p += 4;
    for (const ZrColorEntry& e : table.entries) {
        putLE16(p, e.red);
        putLE16(p + 2, e.green);
        putLE16(p + 4, e.blue);
        putLE16(p + 6, e.extra);
        p += 8;
    }
    return image;
}

void checkFileEntries(const ZrColorTable& table, const ZrString& name) {
    // The count field is 16 bits; a larger table cannot be described, so
    // refuse it before touching the file.
    if (table.entries.size() > static_cast<size_t>(ZrColorTable::maxFileEntries))
        throw ZrFileNoWriteErr(withPath("ZrColorTable::WriteTable(): Too many entries for file: ", name));
}

}  // namespace

ZrColorTable::ZrColorTable() : maxValue(255) {}

ZrColorTable::ZrColorTable(int count, uint16_t maximum) : maxValue(maximum) {
    checkCount(count);
    entries.resize(static_cast<size_t>(count), ZrColorEntry{0, 0, 0, 0});
}

ZrColorTable::ZrColorTable(int count, uint16_t maximum, bool ascending) : maxValue(maximum) {
    checkCount(count);
    entries.resize(static_cast<size_t>(count), ZrColorEntry{0, 0, 0, 0});
    // Extended precision as the ramp always was; one entry needs no step.
    const long double step = count > 1 ? static_cast<long double>(maximum) / (count - 1) : 0.0L;
    for (int i = 0; i < count; ++i) {
        // Adding 0.5 before truncation rounds to nearest: 3 entries up to 255 have a step of 127.5
        // and get 0, 128, 255.
        uint16_t level = static_cast<uint16_t>(static_cast<long double>(i) * step + 0.5L);
        // Mirrors the rounded level instead of rounding again, so the same ramp runs 255, 127, 0,
        // and a single entry holds maximum rather than 0.
        if (!ascending) level = static_cast<uint16_t>(maximum - level);
        entries[static_cast<size_t>(i)] = ZrColorEntry{level, level, level, maximum};
    }
}

ZrColorTable::ZrColorTable(const ZrColorTable& other) : maxValue(other.maxValue), entries(other.entries) {}

ZrColorTable::ZrColorTable(const ZrString& path) : maxValue(255) {
    bool flag = false;
    ReadTable(path, flag);
}

void ZrColorTable::ReadTable(const ZrString& path, bool& flag) {
    ReadTable(openVolumeFile(path.c_str()), path, flag);
}

void ZrColorTable::ReadTable(ZrFd fd, const ZrString& name, bool& flag) {
    OpenFile file(fileStreamOf(std::move(fd), "rb"), fclose);
    if (!file)
        throw ZrFileNoReadErr(withPath("ZrColorTable::ReadTable(): Could not open file for reading: ", name));
    ReadTable(file.get(), name, flag);
}

void ZrColorTable::ReadTable(FILE* file, const ZrString& path, bool& flag) {
    // Nothing in the table changes until all four bytes match, so a file refused here leaves
    // maxValue and entries as they were.
    for (unsigned char expected : ctMagic) {
        const int c = getc(file);
        if (c == EOF || static_cast<unsigned char>(c) != expected)
            throw ZrFileBadFormatErr(withPath("ZrColorTable::ReadTable(): Bad Magic number in file: ", path));
    }

    // End of file at the flag reads as true; the next read then fails.
    const int f = getc(file);
    flag = (f == EOF) || (f != 0);

    unsigned char word[2];
    if (fread(word, 1, 2, file) != 2)
        throw ZrFileNoReadErr(withPath("ZrColorTable::ReadTable(): Unable to read file: ", path));
    maxValue = getLE16(word);

    if (fread(word, 1, 2, file) != 2)
        throw ZrFileNoReadErr(withPath("ZrColorTable::ReadTable(): Unable to read file: ", path));
    const size_t n = getLE16(word);
    entries.resize(n, ZrColorEntry{0, 0, 0, 0});

    // One block read; every complete entry is kept, even when the file is
    // short, before the failure is reported.
    std::vector<unsigned char> raw(n * 8);
    const size_t got = n ? fread(raw.data(), 1, raw.size(), file) : 0;
    // The division drops a trailing partial entry: 20 bytes read for 3 entries make 2 complete
    // ones, and the call then throws.
    const size_t complete = got / 8;
    for (size_t i = 0; i < complete; ++i) {
        const unsigned char* p = raw.data() + i * 8;
        entries[i] = ZrColorEntry{getLE16(p), getLE16(p + 2), getLE16(p + 4), getLE16(p + 6)};
    }
    if (complete < n)
        throw ZrFileNoReadErr(withPath("ZrColorTable::ReadTable(): Unable to read file: ", path));
}

void ZrColorTable::WriteTable(const ZrString& path, bool flag) const {
    checkFileEntries(*this, path);
    // Encoded before fopen, whose "wb" mode truncates, so running out of memory here leaves an
    // existing file intact.
    const std::vector<unsigned char> image = encodeTable(*this, flag);
    OpenFile file(fopen(path.c_str(), "wb"), fclose);
    if (!file)
        throw ZrFileNoWriteErr(
            withPath("ZrColorTable::WriteTable(): Could not open file for writing: ", path));
    // Both results are collected before either is tested, so the stream is closed even after a
    // short write; release() keeps the unique_ptr from closing it a second time.
    const bool written = fwrite(image.data(), 1, image.size(), file.get()) == image.size();
    // A full disk may only show when the buffer is flushed at the close.
    const bool closed = fclose(file.release()) == 0;
    if (!written || !closed)
        throw ZrFileNoWriteErr(withPath("ZrColorTable::WriteTable(): Unable to write to file: ", path));
}

void ZrColorTable::WriteTable(int fd, const ZrString& name, bool flag) const {
    checkFileEntries(*this, name);
    const std::vector<unsigned char> image = encodeTable(*this, flag);
    size_t done = 0;
    while (done < image.size()) {
        const ssize_t n = ::write(fd, image.data() + done, image.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // With the reason, when the system gave one (a full disk, say).
            ZrString message(withPath("ZrColorTable::WriteTable(): Unable to write to file: ", name));
            if (n < 0) {
                message += ": ";
                message += std::strerror(errno);
            }
            throw ZrFileNoWriteErr(message);
        }
        done += static_cast<size_t>(n);
    }
}

// Copies raw components without converting them, so both tables need the same maxValue scale for
// the colours to keep their meaning. Entries go in rising order; within one table, a target range
// that starts inside the source range would read entries already overwritten.
void ZrColorTable::copyEntries(const ZrColorTable& source, int count, int targetIndex, int sourceIndex) {
    for (int i = 0; i < count; ++i)
        entries[static_cast<size_t>(targetIndex + i)] = source.entries[static_cast<size_t>(sourceIndex + i)];
}

ZrNewPtr<ZrColorTable> ZrColorTable::makeGammaColorTable(bool ascending, double gamma, bool /*wide*/) {
    // Both widths fill the same 32 entries, so the table always holds 32.
    ZrColorTable* table = new ZrColorTable(32, 255);
    // Gamma 0 gives exponent 1, a straight line; a larger gamma lowers the exponent and lifts the
    // middle levels, while x = 0 and x = 1 stay put.
    const double exponent = std::pow(1.17461894, -gamma);
    for (int i = 0; i < 16; ++i) {
        // Sixteen levels span 0 to 1 in steps of 1/15. Ascending with gamma 0, i = 3 gives x =
        // 0.2, grey 51 and blue 120 + 51 = 171.
        const double x = (ascending ? i : 15 - i) / 15.0;
        const double p = std::pow(x, exponent);
        const uint16_t grey = static_cast<uint16_t>(255.0 * p + 0.5);
        table->entries[static_cast<size_t>(i)] = ZrColorEntry{grey, grey, grey, 255};
        // From (0, 0, 150) at p = 0 to white; red and green start at 0, so
        // they follow the grey level.
        const uint16_t blue = static_cast<uint16_t>(150.0 * (1.0 - p) + 255.0 * p + 0.5);
        table->entries[static_cast<size_t>(16 + i)] = ZrColorEntry{grey, grey, blue, 255};
    }
    return ZrNewPtr<ZrColorTable>(table);
}
