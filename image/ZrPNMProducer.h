// ZrPNMProducer reads a portable anymap (P1 to P6: bitmap, greymap, pixmap)
// from a file or stream and pushes it into the pipeline one row per
// segment; it is made by the factories under the name "PNM". There is no
// PNM consumer.
//
// The header is read line by line, one item per line: the magic, then
// "width height", then (for greymaps and pixmaps) the maximum value, with
// blank and "#" comment lines skipped. Sizes are range-checked (width and
// height 1 to INT32_MAX, the padded row within 32 bits, the pixel count
// within ZrDecodeLimits, the maximum value 1 to 255). Samples are passed on
// as stored, unscaled; the raw types' rows are copied as they stand, the
// plain (text) types' samples are parsed into the same layout.
#ifndef PIXELD_IMAGE_ZRPNMPRODUCER_H
#define PIXELD_IMAGE_ZRPNMPRODUCER_H

#include <cstdint>

#include "image/ZrFileProducer.h"
#include "zr_base/ZrFileHandle.h"
#include "zr_base/ZrStream.h"
#include "zr_base/ZrString.h"

class ZrPNMProducer : public ZrFileProducer {
public:
    ZrPNMProducer();
    explicit ZrPNMProducer(const ZrString& path);
    // On a file opened for reading, taken over.
    explicit ZrPNMProducer(ZrFd fd);
    explicit ZrPNMProducer(ZrIStream* in);
    ~ZrPNMProducer() override;

    // There is no PNM handle: always -1.
    int openHandle(void* handle) override;
    int openFile(const ZrString& path) override;
    // -1 when the stream is not open, a stream is already held, or the
    // header is refused.
    int openStream(ZrIStream* in) override;
    // openFile on a descriptor already open (taken over).
    int openDescriptor(ZrFd fd);
    // startProducing and produce throw ZrFileBadFormatErr when no image is
    // open.

protected:
    const char* runName() const override;
    void checkStart() override;
    void checkProduce() override;
    bool produceRow(int32_t row) override;
    void endRun(bool complete) override;

private:
    // The next significant header line (comment removed) into line; false
    // at the end of input.
    bool nextHeaderLine(char* line);
    int readHeader();
    // One row of a plain (text) type into row; false on bad or missing data.
    bool readPlainRow(uint8_t* row);
    bool readPlainNumber(uint32_t& value);

    ZrIStream* inputStream;
    bool ownsStream;
    bool plain;
    int32_t maxValue;
};

#endif
