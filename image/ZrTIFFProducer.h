// ZrTIFFProducer decodes one image (directory) of a TIFF file through
// libtiff and pushes it into the pipeline one row per segment; it is on the
// road of every request for a stored TIFF page. It is a file producer, made
// by the factories under the name "TIFF"; ZrTIFFConsumer (ZrTIFFConsumer.h)
// writes the other way.
//
// Decoding, libtiff keeps the page's strip offsets and byte counts (two
// 64-bit entries a strip, loaded as rows need them) and more than a row in
// a few cases: the raw strip, read whole into a buffer of its own when the
// file is not mapped or its bits must be reversed; the fax codings' run
// arrays, 16 bytes a pixel of the width; libjpeg's coefficients of a
// progressive JPEG strip; a whole decoded strip for the codecs that decode
// one at once. The producer counts the most of these the page can take as
// shares of the request's and the machine's memory budgets before the run
// begins.
//
// libtiff's warnings and errors become level-4 trace lines through the two
// process-wide handlers installed by the open operations (ZrTIFFLibrary.h).
#ifndef PIXELD_IMAGE_ZRTIFFPRODUCER_H
#define PIXELD_IMAGE_ZRTIFFPRODUCER_H

#include <cstdint>

#include <tiffio.h>

#include "image/ZrDecodeLimits.h"
#include "image/ZrFileProducer.h"
#include "zr_base/ZrFileHandle.h"
#include "zr_base/ZrStream.h"
#include "zr_base/ZrString.h"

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
    void finishRows() override;
    void endRun(bool complete) override;

private:
    TIFF* tiff;
    // Bytes of a row the decoder writes; the pool clears the rest.
    int32_t decodedRowBytes = 0;
    // The budgets' shares of libtiff's strip arrays and of the decoder's
    // buffers while the page is decoded: given back, the file closed, once
    // its last row is sent.
    ZrBudgetShare strileArrayShare;
    ZrBudgetShare decoderShare;
};

#endif
