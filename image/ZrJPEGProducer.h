// ZrJPEGProducer decodes a JPEG file or stream with libjpeg (fast integer
// inverse DCT, the library's default output colour space) and pushes it into
// the pipeline one row per segment. It is a file producer, made by the
// factories under the names "JPEG" and "JFIF"; ZrJPEGConsumer
// (ZrJPEGConsumer.h) writes the other way, and both reach libjpeg through
// ZrJPEGLibrary.h.
//
// A fatal error of libjpeg while the header is read makes the open fail;
// during a run it ends the image (run state 6, abort sent downstream) and is
// thrown as ZrFileBadFormatErr. A source whose data end before the image
// does (libjpeg's warnings of a premature end and of a marker hit inside
// the data) ends the run at the row being read, as a short file's does;
// the library's other warnings are kept for the log and the image goes on.
// No message of libjpeg is printed.
//
// A progressive or multi-scan file is decoded whole before its first row:
// libjpeg keeps every coefficient of the image. The producer counts them as
// a share of the request's and the machine's memory budgets before the
// decoder starts, refusing a file past either with ZrMemErr, and holds the
// share until the decoder is gone (after the last row, before completion,
// or with the producer); libjpeg's own limit is set to the share
// and a margin for its row buffers, so it cannot take much more.
#ifndef PIXELD_IMAGE_ZRJPEGPRODUCER_H
#define PIXELD_IMAGE_ZRJPEGPRODUCER_H

#include <cstdint>
#include <cstdio>
#include <memory>

#include <jpeglib.h>

#include "image/ZrDecodeLimits.h"
#include "image/ZrFileProducer.h"
#include "image/ZrJPEGLibrary.h"
#include "zr_base/ZrFileHandle.h"
#include "zr_base/ZrStream.h"
#include "zr_base/ZrString.h"

// What sizes libjpeg's decoding of a JPEG data stream: its frame header
// (sides, components and their sampling factors) and whether it is decoded
// whole (progressive, or a first scan of fewer components than the frame).
struct ZrJPEGFrame {
    uint32_t width = 0;
    uint32_t height = 0;
    int components = 0;
    int hSampling[MAX_COMPONENTS] = {};
    int vSampling[MAX_COMPONENTS] = {};
    bool multipleScans = false;
};

// Bytes libjpeg keeps for the whole image while it decodes a stream of that
// frame: for a progressive or multi-scan stream each component's
// coefficient blocks, its blocks across and down each rounded up to its
// sampling factor, of DCTSIZE2 coefficients; 0 for a stream of one scan,
// decoded a row of blocks at a time.
int64_t jpegWholeImageBytes(const ZrJPEGFrame& frame);
// The same for a file whose header is read.
int64_t jpegWholeImageBytes(j_decompress_ptr header);

// Bytes of a JPEG data stream held elsewhere (a strip of a TIFF page), read
// a window at a time at offsets from the stream's start.
class ZrJPEGStreamBytes {
public:
    virtual ~ZrJPEGStreamBytes() {}
    // Up to count bytes at offset into buffer; how many (0 past the end).
    virtual size_t read(uint64_t offset, uint8_t* buffer, size_t count) = 0;
};

enum class ZrJPEGFrameSearch { found, endsBeforeFrame, malformedMarkers };
// Finds the frame of the stream by walking its marker segments by their
// lengths from the start of image to the first scan, reading only the
// markers, the lengths, the frame header and the scan's component count,
// so that segments of any size before the frame cost no memory. Bytes
// between segments are passed over, as libjpeg does. endsBeforeFrame when
// the stream (of size bytes) ends, or holds its end of image, before a
// frame and a scan; malformedMarkers for what libjpeg would refuse on the
// way (no start of image, a bad length, a scan before the frame, a second
// frame, an unknown marker, a frame of no pixels or bad sampling).
ZrJPEGFrameSearch jpegFindFrame(ZrJPEGStreamBytes& bytes, uint64_t size, ZrJPEGFrame& frame);
// libjpeg's memory limit for a decode holding that reservation: it and a
// margin for libjpeg's row buffers at the widest JPEG, at most
// ZrDecodeLimits::maxDecoderMemory.
long jpegMemoryLimit(int64_t wholeImageBytes);

// The producer's error manager: libjpeg's warnings about the source are
// kept here instead of printed, the one that says its data ended early
// apart from the others.
struct ZrJPEGSourceErrors : ZrJPEGErrorManager {
    static const int keptWarnings = 4;
    bool dataEnded = false;
    char dataEndMessage[JMSG_LENGTH_MAX] = "";
    char warnings[keptWarnings][JMSG_LENGTH_MAX] = {};
    int warningCount = 0;  // all of them, kept or not
};

// Owner of the source file.
struct ZrJPEGFileCloser {
    void operator()(FILE* file) const;
};
typedef std::unique_ptr<FILE, ZrJPEGFileCloser> ZrJPEGFilePtr;

class ZrJPEGProducer : public ZrFileProducer {
public:
    ZrJPEGProducer();
    // Takes over a decompression object whose header is still unread; its
    // error manager is replaced by the producer's own.
    explicit ZrJPEGProducer(j_decompress_ptr handle);
    explicit ZrJPEGProducer(const ZrString& path);
    // On a file opened for reading, taken over; path names it.
    ZrJPEGProducer(ZrFd fd, const ZrString& path);
    explicit ZrJPEGProducer(ZrIStream* in);
    ~ZrJPEGProducer() override;

    int openHandle(void* handle) override;
    int openFile(const ZrString& path) override;
    int openStream(ZrIStream* in) override;
    // startProducing and produce throw ZrFileBadFormatErr when no image is
    // open.

    // Why the data ended early, and libjpeg's other warnings; an end of the
    // data after the last row (the end of image missing) is a warning.
    ZrSourceReport sourceReport() const override;

    virtual int attachHandle(j_decompress_ptr handle);
    // openFile on a descriptor already open (taken over).
    int openDescriptor(ZrFd fd, const ZrString& path);

protected:
    const char* runName() const override;
    void checkStart() override;
    void beginDecoding() override;
    void checkProduce() override;
    bool produceRow(int32_t row) override;
    void finishRows() override;
    void endRun(bool complete) override;

private:
    int createDecompressor();
    void releaseDecompressor();
    [[noreturn]] void failRun(const char* operation);

    j_decompress_ptr decompressor;            // the one in use: owned or taken over
    ZrJPEGDecompressorPtr ownedDecompressor;  // made by openFile or openStream
    ZrJPEGFilePtr sourceFile;
    std::unique_ptr<ZrJPEGSourceErrors> errors;
    jpeg_error_mgr* foreignErrors;  // of a handle taken over, put back on release
    // Bytes of a row the decoder writes; the pool clears the rest.
    int32_t decodedRowBytes = 0;
    bool rowsCut = false;  // the data ended before the last row
    // The budgets' share of the whole-image coefficients while the decoder lives.
    ZrBudgetShare wholeImageShare;
};

#endif
