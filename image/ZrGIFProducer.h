// ZrGIFProducer and ZrGIFConsumer connect GIF files to the push pipeline.
// The producer reads the first image of a GIF87a/89a file or stream through
// the GIF decoder and sends 8-bit palette indices, one row per segment, with
// a 256-entry colour table (maximum 255); interlaced files are decoded whole
// at startProducing so their rows still go out in order. Image data that
// stop before the last row end the run at the first row they left short,
// as a short file's do. The consumer is the
// usual end of a request's pipeline (GIF is the default reply): it writes
// the image it receives as GIF89a through the GIF encoder onto a path or
// straight onto the client's connection, encoding each segment as it
// arrives. Both work on a GifImage record; the factories make them for the
// format name "GIF".
#ifndef PIXELD_IMAGE_ZRGIFPRODUCER_H
#define PIXELD_IMAGE_ZRGIFPRODUCER_H

#include <cstdint>
#include <vector>

#include "image/ZrDecodeLimits.h"
#include "image/ZrFileProducer.h"
#include "image/ZrGIFRaster.h"
#include "zr_base/ZrFileHandle.h"
#include "zr_base/ZrStream.h"
#include "zr_base/ZrString.h"

class ZrGIFProducer : public ZrFileProducer {
public:
    ZrGIFProducer();
    // The record's input stream stays the caller's, as does the record.
    explicit ZrGIFProducer(GifImage* image);
    explicit ZrGIFProducer(const ZrString& path);
    // On a file opened for reading, taken over; path names it.
    ZrGIFProducer(ZrFd fd, const ZrString& path);
    explicit ZrGIFProducer(ZrIStream* in);
    ~ZrGIFProducer() override;

    // openHandle takes a GifImage* with its input stream set. The opens
    // throw ZrFileNoReadErr "Unable to open file for reading: <path>" (path
    // cannot be opened) and ZrFileBadFormatErr "Unable to read GIF image"
    // (no image, bad signature, width or height 0) or for an image larger
    // than the decode limits; -1 when an image is already open.
    int openHandle(void* handle) override;
    int openFile(const ZrString& path) override;
    int openStream(ZrIStream* in) override;

    virtual int attachHandle(GifImage* image);
    // openFile on a descriptor already open (taken over), throwing as it does.
    int openDescriptor(ZrFd fd, const ZrString& path);

protected:
    const char* runName() const override;
    void checkStart() override;
    void prepareRun() override;
    void beginRows() override;
    bool produceRow(int32_t row) override;
    void finishRows() override;
    void endRun(bool complete) override;

private:
    void releaseImage();
    void releaseInterlacedRows();

    GifImage* gifImage;
    bool ownsImage;
    bool ownsStream;
    // The whole raster of an interlaced image, decoded at startProducing
    // and dropped once its last row is sent, and how many of its rows from
    // the top the data filled.
    std::vector<unsigned char> interlacedRows;
    int32_t interlacedWholeRows = 0;
    ZrBudgetShare interlacedShare;  // the memory budget's share of interlacedRows
};

class ZrGIFConsumer : public ZrFileConsumer {
public:
    ZrGIFConsumer();
    // The record and its output stream stay the caller's.
    explicit ZrGIFConsumer(GifImage* image);
    explicit ZrGIFConsumer(const ZrString& path);
    explicit ZrGIFConsumer(ZrOStream* out);
    ~ZrGIFConsumer() override;

    // setImageParameters writes the header at once when an output is
    // attached (else when one is). Throws before anything is written:
    // ZrParamIllegalErr without a colour table, ZrParamRangeErr for more
    // than 256 colours or a width or height outside 1 to 65535,
    // ZrNotImplementedErr for a depth other than 1, 4 or 8 bits.
    // Encodes the segment when rows arrive in order (Hints bit 0); other
    // segments are dropped. ZrBadNULLMemErr for an empty pointer. Here and
    // at completion a write or flush the output refuses throws
    // ZrFileNoWriteErr.
    void setPixels(const ZrImageSegmentPtr& segment) override;
    void imageComplete(int32_t producerID) override;
    // Closes the output stream, detaches the record and removes a file
    // written by openFile.
    void imageAbort(int32_t producerID) override;

    // openHandle takes a GifImage* with its output stream set.
    int openHandle(void* handle) override;
    int openFile(const ZrString& path) override;
    int openStream(ZrOStream* out) override;
    virtual int attachHandle(GifImage* image);

    // A width or height outside 1 to 65535: ZrParamRangeErr.
    void checkImageSize(int32_t width, int32_t height) const override;

protected:
    bool hasOutput() const override;
    void applyParameters() override;

private:
    GifImage* gifImage;
    ZrOStream* ownedStream;
    ZrString outputPath;
    bool ownsImage;
};

#endif
