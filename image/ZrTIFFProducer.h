// ZrTIFFProducer decodes one image (directory) of a TIFF file through
// libtiff and pushes it into the pipeline one row per segment; it is on the
// road of every request for a stored TIFF page. ZrTIFFConsumer receives an
// image and writes it as a single-image TIFF file through libtiff, onto a
// path or an output stream (a request's connection). Both are file
// producers and consumers, made by the factories under the name "TIFF".
//
// Byte order of a written file follows how the consumer was opened: the
// path constructor writes host order ("w"), openFile and openStream write
// big-endian ("wb"). Compression follows the image's Hints and its
// "Compression" parameter ("G4", "LZW", "NONE"): images that arrive in
// order as whole rows default to LZW (Group 4 for 1-bit grey), others are
// written uncompressed. An output stream that cannot seek (a socket) gets
// the file staged in memory and copied out when the image completes,
// because libtiff seeks back to patch offsets.
//
// Decoding, libtiff keeps more than a row in a few cases: the raw strip,
// read whole into a buffer of its own when the file is not mapped or its
// bits must be reversed; the fax codings' run arrays, 16 bytes a pixel of
// the width; libjpeg's coefficients of a progressive JPEG strip; a whole
// decoded strip for the codecs that decode one at once. The producer counts
// the most of these the page can take as a share of the request's and the
// machine's memory budgets before the run begins.
//
// libtiff's warnings and errors become level-4 trace lines through the two
// process-wide handlers installed by the open operations.
#ifndef PIXELD_IMAGE_ZRTIFFPRODUCER_H
#define PIXELD_IMAGE_ZRTIFFPRODUCER_H

#include <cstdint>
#include <vector>

#include <tiffio.h>

#include "image/ZrDecodeLimits.h"
#include "image/ZrFileProducer.h"
#include "zr_base/ZrFileHandle.h"
#include "zr_base/ZrStream.h"
#include "zr_base/ZrString.h"

class MemoryStream;

class ZrTIFFProducer : public ZrFileProducer {
public:
    ZrTIFFProducer();
    explicit ZrTIFFProducer(TIFF* handle);
    ZrTIFFProducer(const ZrString& path, int imageNumber);
    explicit ZrTIFFProducer(const ZrString& path);
    // On a file opened for reading, which the producer takes over; path
    // names it in messages and in the recorded input path.
    ZrTIFFProducer(ZrFd fd, const ZrString& path, int imageNumber);
    explicit ZrTIFFProducer(ZrIStream* in);
    ~ZrTIFFProducer() override;

    // openHandle takes a TIFF*. openFile and attachHandle throw
    // ZrParamIllegalErr (handle already held, empty path, libtiff could not
    // open), ZrNotImplementedErr (separate planes), ZrFileBadFormatErr
    // (sizes, or samples per pixel, the producer cannot take) or
    // ZrParamRangeErr (an image number naming no page); openStream answers
    // -1 when libtiff cannot open the stream and passes the other throws on.
    int openHandle(void* handle) override;
    int openFile(const ZrString& path) override;
    int openStream(ZrIStream* in) override;
    // startProducing throws ZrNotImplementedErr for a tiled page or a
    // compression libtiff has no codec for, and ZrMemErr when the decoder's
    // buffers would pass the memory budgets, before the description is sent
    // on.

    virtual int attachHandle(TIFF* handle);
    // Image number 0 is the first page; a number that names no page
    // (negative, above 65535 or past the last page) is refused with
    // ZrParamRangeErr.
    virtual int attachHandle(TIFF* handle, int imageNumber);
    virtual int openFile(const ZrString& path, int imageNumber);
    // openFile on a descriptor already open (taken over), throwing as it does.
    int openDescriptor(ZrFd fd, const ZrString& path, int imageNumber);

protected:
    const char* runName() const override;
    void checkStart() override;
    void prepareRun() override;
    void checkProduce() override;
    void beginRows() override;
    bool produceRow(int32_t row) override;
    void endRun(bool complete) override;

private:
    TIFF* tiff;
    // Bytes of a row the decoder writes; the pool clears the rest.
    int32_t decodedRowBytes = 0;
    // The budgets' share of the decoder's buffers while the page is decoded.
    ZrBudgetShare decoderShare;
};

class ZrTIFFConsumer : public ZrFileConsumer {
public:
    ZrTIFFConsumer();
    // Stored without writing any tag.
    explicit ZrTIFFConsumer(TIFF* handle);
    // Opens the path in host byte order; ZrParamErr when libtiff cannot.
    explicit ZrTIFFConsumer(const ZrString& path);
    explicit ZrTIFFConsumer(ZrOStream* out);
    ~ZrTIFFConsumer() override;

    // setImageParameters throws ZrParamIllegalErr for an image without
    // pixels or a layout the tags cannot state. Four 8-bit samples that are
    // not inks (isPaddedRGB) are written as RGB.
    // Writes every row of the segment (rows of BytesPerRow bytes).
    void setPixels(const ZrImageSegmentPtr& segment) override;
    void imageComplete(int32_t producerID) override;
    // Closes the file and removes a partly written one.
    void imageAbort(int32_t producerID) override;

    int openHandle(void* handle) override;
    int openFile(const ZrString& path) override;
    int openStream(ZrOStream* out) override;
    virtual int attachHandle(TIFF* handle);

protected:
    bool hasOutput() const override;
    // Writes the tags of CParams.
    void applyParameters() override;

private:
    // Closes the handle; a staged file is copied out when deliver is set.
    void closeHandle(bool deliver);

    TIFF* tiff;
    // Bytes libtiff takes for one row, known once the tags are written.
    int64_t scanlineBytes;
    // Bytes of one received row that are read, and the RGB row written in
    // its place when the fourth sample is dropped (else empty).
    int64_t inputLineBytes = 0;
    std::vector<uint8_t> rgbRow;
    // Staging for an output stream that cannot seek, with its share of the
    // memory budget: checked before each row is written, so a reply that
    // would pass the budget is refused before any byte of it is sent.
    MemoryStream* staging;
    ZrOStream* stagedTarget;
    ZrBudgetShare stagingShare;
};

// Installs the process-wide libtiff warning and error handlers, which
// write libtiff's messages as level-4 category-0 trace lines.
void installTIFFMessageHandlers();

#endif
