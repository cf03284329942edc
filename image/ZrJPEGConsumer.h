// ZrJPEGConsumer receives an image at the end of the pipeline and
// compresses it with libjpeg's default settings onto a file or an output
// stream (a request's connection). It is a file consumer, made by the
// factories under the names "JPEG" and "JFIF"; ZrJPEGProducer reads the
// other way. A fatal error of libjpeg is thrown as ZrFileNoWriteErr.
//
// The consumer takes 8-bit grey or RGB rows as they are, colour-mapped rows
// through their colour table, and grey of 1, 2 or 4 bits widened to 8 bits;
// grey whose sample 0 is white is inverted, since JPEG grey is always
// min-is-black.
#ifndef PIXELD_IMAGE_ZRJPEGCONSUMER_H
#define PIXELD_IMAGE_ZRJPEGCONSUMER_H

#include <cstdint>
#include <memory>
#include <vector>

#include <jpeglib.h>

#include "image/ZrFileProducer.h"
#include "image/ZrJPEGLibrary.h"
#include "zr_base/ZrStream.h"
#include "zr_base/ZrString.h"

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
