// ZrJPEGProducer decodes a JPEG file or stream with libjpeg (fast integer
// inverse DCT, the library's default output colour space) and pushes it into
// the pipeline one row per segment. ZrJPEGConsumer compresses an image with
// libjpeg's default settings onto a file or an output stream (a request's
// connection). Both are file producers and consumers, made by the factories
// under the names "JPEG" and "JFIF"; their stream forms use source and
// destination managers of their own over ZrIStream and ZrOStream.
//
// libjpeg reports a fatal error through the error manager's exit, which here
// formats the message and jumps back to the guarded call around the library
// call, which answers failure; the caller throws. A fatal error
// while the header is read makes the open fail; during a run it ends the
// image (run state 6, abort sent downstream) and is thrown as
// ZrFileBadFormatErr; in the consumer it is thrown as ZrFileNoWriteErr.
//
// A progressive or multi-scan file is decoded whole before its first row:
// libjpeg keeps every coefficient of the image. The producer counts them as
// a share of the request's and the machine's memory budgets before the
// decoder starts, refusing a file past either with ZrMemErr, and holds the
// share until the decoder is gone; libjpeg's own limit is set to the share
// and a margin for its row buffers, so it cannot take much more.
//
// The consumer takes 8-bit grey or RGB rows as they are, colour-mapped rows
// through their colour table, and grey of 1, 2 or 4 bits widened to 8 bits;
// grey whose sample 0 is white is inverted, since JPEG grey is always
// min-is-black.
#ifndef PIXELD_IMAGE_ZRJPEGPRODUCER_H
#define PIXELD_IMAGE_ZRJPEGPRODUCER_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include <jpeglib.h>

#include "image/ZrDecodeLimits.h"
#include "image/ZrFileProducer.h"
#include "zr_base/ZrFileHandle.h"
#include "zr_base/ZrStream.h"
#include "zr_base/ZrString.h"

struct ZrJPEGErrorManager;

// Bytes libjpeg keeps for the whole image while it decodes a file whose
// header is read: for a progressive or multi-scan file each component's
// coefficient blocks, its blocks across and down each rounded up to its
// sampling factor, of DCTSIZE2 coefficients; 0 for a file of one scan,
// decoded a row of blocks at a time.
int64_t jpegWholeImageBytes(j_decompress_ptr header);
// The same for a JPEG data stream in memory, from its header alone (a JPEG
// strip of a TIFF page; tables may be left out); -1 when no header with a
// frame and a scan can be read from it.
int64_t jpegWholeImageBytesOf(const uint8_t* data, size_t size);
// libjpeg's memory limit for a decode holding that reservation: it and a
// margin for libjpeg's row buffers at the widest JPEG, at most
// ZrDecodeLimits::maxDecoderMemory.
long jpegMemoryLimit(int64_t wholeImageBytes);

// Owners of the library's objects (destroyed, then freed) and of the source
// file.
struct ZrJPEGDecompressDeleter {
    void operator()(jpeg_decompress_struct* d) const;
};
struct ZrJPEGCompressDeleter {
    void operator()(jpeg_compress_struct* c) const;
};
struct ZrJPEGFileCloser {
    void operator()(FILE* file) const;
};
typedef std::unique_ptr<jpeg_decompress_struct, ZrJPEGDecompressDeleter> ZrJPEGDecompressorPtr;
typedef std::unique_ptr<jpeg_compress_struct, ZrJPEGCompressDeleter> ZrJPEGCompressorPtr;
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
    std::unique_ptr<ZrJPEGErrorManager> errors;
    jpeg_error_mgr* foreignErrors;  // of a handle taken over, put back on release
    // Bytes of a row the decoder writes; the pool clears the rest.
    int32_t decodedRowBytes = 0;
    // The budgets' share of the whole-image coefficients while the decoder lives.
    ZrBudgetShare wholeImageShare;
};

class ZrJPEGConsumer : public ZrFileConsumer {
public:
    ZrJPEGConsumer();
    // Stored without set-up; its error manager is replaced by the
    // consumer's own.
    explicit ZrJPEGConsumer(j_compress_ptr handle);
    explicit ZrJPEGConsumer(const ZrString& path);
    explicit ZrJPEGConsumer(ZrOStream* out);
    ~ZrJPEGConsumer() override;

    // setImageParameters throws ZrParamIllegalErr for a sample layout JPEG
    // cannot hold (CMYK and YCCK among them) and for an image without
    // pixels.
    // Writes every row of the segment (rows of BytesPerRow bytes);
    // ZrParamIllegalErr for a segment shorter than a row.
    void setPixels(const ZrImageSegmentPtr& segment) override;
    void imageComplete(int32_t producerID) override;
    // Drops the image; removes a file opened with openFile.
    void imageAbort(int32_t producerID) override;

    int openHandle(void* handle) override;
    int openFile(const ZrString& path) override;
    int openStream(ZrOStream* out) override;
    virtual int attachHandle(j_compress_ptr handle);

protected:
    bool hasOutput() const override;
    // Sets the compressor up for CParams.
    void applyParameters() override;

private:
    // How a row of the input becomes a row of JPEG samples: handed over as
    // it is, through the grey conversion (widening, inversion), through the
    // colour table, or as RGB without the fourth sample (isPaddedRGB).
    enum RowForm { Direct, Grey, Palette, PaddedRGB };

    int createCompressor(ZrOStream* out);
    void release();
    [[noreturn]] void failWrite(const char* operation);
    void writeRow(const uint8_t* row);

    j_compress_ptr compressor;            // the one in use: owned or taken over
    ZrJPEGCompressorPtr ownedCompressor;  // made by openFile or openStream
    int started;
    ZrOStream* outputStream;  // made by openFile, owned
    ZrString outputName;
    std::unique_ptr<ZrJPEGErrorManager> errors;
    jpeg_error_mgr* foreignErrors;

    RowForm form;
    bool invertGrey;
    int64_t inputRowBytes;           // bytes of one input row that are read
    std::vector<uint8_t> rowBuffer;  // converted row, reused
    uint8_t paletteRGB[256 * 3];     // colour table resolved to 8-bit RGB
};

#endif
