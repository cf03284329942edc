// ZrStagingStream: a seekable output stream that holds a file while it is
// built for an output that cannot seek, until it is complete and copied
// out. The TIFF consumer stages a reply for its socket in one, because
// libtiff seeks back to patch offsets.
//
// The first spillBytes are held in memory. A stream that grows past them
// moves into an unlinked temporary file in $TMPDIR, else /var/tmp (on disk
// where /tmp may be memory), so that a large reply waiting for a slow
// reader holds disk, not memory. The file never has a name that outlives
// its creation (O_TMPFILE, or a new file unlinked at once): it goes with
// the stream's descriptor, however the process ends. When no such file can
// be made, the stream stays in memory.
//
// As every stream it reports failure by its results and never throws. A
// write that cannot be stored whole (the disk or the memory is full) fails
// and leaves the stream failed for good: what it holds is not to be sent.
#ifndef PIXELD_IMAGE_ZRSTAGINGSTREAM_H
#define PIXELD_IMAGE_ZRSTAGINGSTREAM_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/ZrMemoryStream.h"
#include "zr_base/ZrFileHandle.h"
#include "zr_base/ZrStream.h"

class ZrStagingStream : public ZrOStream {
public:
    // Bytes held in memory before the stream moves into a file.
    static const int64_t spillBytes = int64_t(1) << 20;

    ZrStagingStream();
    ~ZrStagingStream() override;
    ZrStagingStream(const ZrStagingStream&) = delete;
    ZrStagingStream& operator=(const ZrStagingStream&) = delete;

    // Ends writing; what was written stays, to be copied out.
    int close() override;
    int flush() override;
    int putChar(char c) override;
    int putChar(unsigned char c) override;
    int write(const std::vector<char>& buffer) override;
    int write(const std::vector<char>& buffer, int offset, int count) override;
    // The count, or -1 (closed, failed, or the bytes could not be stored).
    // A write past the end leaves a gap that reads back as zeros.
    int write(const char* buffer, int count) override;
    // whence 0 start, 1 current, 2 end; the new position, or -1 (closed,
    // failed, bad whence or a negative position).
    long seek(long offset, int whence) override;
    // False once closed or failed.
    bool isOpen() override;

    int64_t size() const;
    // Bytes the stream holds in memory now: 0 once it is in a file.
    int64_t memoryBytes() const;
    bool inFile() const { return bool(file); }
    // The errno of the write that failed; 0 while none has.
    int failure() const { return failedErrno; }

    // Writes everything the stream holds to out, in order, then flushes
    // out; false when the file could not be read back or out refused.
    bool copyTo(ZrOStream& out) const;

    // Where the temporary file goes: $TMPDIR when set and not empty, else
    // /var/tmp.
    static std::string temporaryDirectory();

private:
    // Moves what memory holds into a new unlinked file; false, with nothing
    // changed, when no file could be made.
    bool moveToFile();
    int fail(int error);

    std::unique_ptr<MemoryStream> memory;  // null once the bytes are in file
    ZrFd file;
    bool fileRefused;  // a file was tried and could not be made: memory only
    bool closed;
    int failedErrno;
    int64_t position;  // of the file (memory keeps its own)
    int64_t fileSize;
};

#endif
