// ZrTIFFConsumer receives an image at the end of the pipeline and writes it
// as a single-image TIFF file through libtiff, onto a path or an output
// stream (a request's connection). It is a file consumer, made by the
// factories under the name "TIFF"; ZrTIFFProducer reads the other way.
//
// Byte order of a written file follows how the consumer was opened: the
// path constructor writes host order ("w"), openFile and openStream write
// big-endian ("wb"). Compression follows the image's Hints and its
// "Compression" parameter ("G4", "LZW", "NONE"): images that arrive in
// order as whole rows default to LZW (Group 4 for 1-bit grey), others are
// written uncompressed. A colour-mapped image gets a ColorMap of 16-bit
// entries scaled from its table's maxValue.
//
// An output stream that cannot seek (a socket) gets the file staged (a
// ZrStagingStream: in memory, past 1 MiB in an unlinked temporary file) and
// copied out when the image completes, because libtiff seeks back to patch
// offsets. Every write is checked: a row, the directory at the end or the
// staging that fails throws ZrFileNoWriteErr, and nothing of a staged file
// is sent.
#ifndef PIXELD_IMAGE_ZRTIFFCONSUMER_H
#define PIXELD_IMAGE_ZRTIFFCONSUMER_H

#include <cstdint>
#include <memory>
#include <vector>

#include <tiffio.h>

#include "image/ZrDecodeLimits.h"
#include "image/ZrFileProducer.h"
#include "image/ZrStagingStream.h"
#include "zr_base/ZrStream.h"
#include "zr_base/ZrString.h"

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
    // Writes the directory and closes the file; a staged file is then
    // copied out, its share of the memory budget (if it is in memory) held
    // until it is sent.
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
    // Staging for an output stream that cannot seek, with the share of the
    // memory budget that its memory and libtiff's strip buffer take:
    // checked before each row is written, so a reply that would pass the
    // budget is refused before any byte of it is sent.
    std::unique_ptr<ZrStagingStream> staging;
    ZrOStream* stagedTarget;
    ZrBudgetShare stagingShare;
};

#endif
