// MemoryStream: a growable, seekable block of bytes in memory, and the
// libtiff client procedures that let libtiff read and write a whole TIFF
// file in it. The G4 store codes its strips through it without touching the
// disk, and the staging stream of a TIFF reply holds its first MiB in it.
// It is a plain class of its own, not a ZrIStream.
//
// Every operation reports failure by its result (0, or -1 for seek) and
// never throws; a refused operation changes nothing.
#ifndef PIXELD_IMAGE_ZRMEMORYSTREAM_H
#define PIXELD_IMAGE_ZRMEMORYSTREAM_H

#include <cstdint>
#include <cstdio>

#include <tiffio.h>

class MemoryStream {
public:
    enum Mode { READ = 0, WRITE = 1, READWRITE = 2, APPEND = 3, CLOSED = 4 };

    MemoryStream();
    explicit MemoryStream(FILE* file);
    explicit MemoryStream(const char* path);
    ~MemoryStream();

    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;

    // Only while closed; modes 0-2 rewind, 3 positions at the end. Other
    // mode values are refused.
    void open(int mode);
    void close();

    unsigned read(void* buffer, unsigned count);
    // 0 when refused, when the allocation fails, or when the block would
    // pass 4 GiB - 1 bytes.
    unsigned write(const void* buffer, unsigned count);
    // The new position, or -1 (closed, bad whence, negative or beyond the
    // 32-bit size range); the position is then kept.
    int64_t seek(int64_t offset, int whence);

    unsigned getSize() const { return size; }
    unsigned getPosition() const { return position; }
    int getState() const { return state; }
    const unsigned char* getData() const { return data; }

    unsigned loadFile(FILE* file);
    unsigned loadFile(const char* path);
    unsigned saveFile(FILE* file);
    unsigned saveFile(const char* path);

private:
    bool reserve(uint64_t bytes);

    int state;
    unsigned char* data;
    uint32_t size;
    uint32_t position;
    uint64_t capacity;  // bytes allocated behind data; grows geometrically
};

// libtiff on a MemoryStream that is already open in a fitting mode (2 for
// "w", 0 for "r"). Null when libtiff refuses.
TIFF* TIFFOpenMemory(MemoryStream* stream, const char* name, const char* mode);
// Loads the file at path into the closed stream and opens libtiff on it.
TIFF* TIFFOpenMemoryFile(MemoryStream* stream, const char* path, const char* mode);

#endif
