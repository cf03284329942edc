// ZrBitmapProducer and ZrBitmapConsumer: the bridge between in-memory
// images and the push pipeline. The producer sends an image's description,
// then one segment per padded raster row, then completion, like any file
// producer; a tiling mode repeats a small source as a pattern over a larger
// output (optionally shifted at each repetition downwards). The in-memory
// image writes itself in a file format through it, and the rotated producer
// is built on it.
//
// The consumer writes the rows it receives into an in-memory image: one it
// is given (optionally only a rectangle of the stream, into a rectangle of
// the image) or one it creates from the stream's description on the image
// register. The in-memory image reads files through it, and the daemon
// reads a whole stored image into one before it turns it. Whole rows are
// one block copy each; the rectangle path copies one byte span per row (at
// byte granularity below 8 bits per pixel), clipped to the segment and the
// target row.
#ifndef PIXELD_IMAGE_ZRBITMAPPRODUCER_H
#define PIXELD_IMAGE_ZRBITMAPPRODUCER_H

#include <cstdint>

#include "image/ZrFileProducer.h"
#include "image/ZrImage.h"

class ZrBitmapProducer : public ZrFileProducer {
public:
    // No source: startProducing throws until an image is attached.
    ZrBitmapProducer();
    explicit ZrBitmapProducer(const ZrNewPtr<ZrImage>& source);
    // Produces tileWidth x tileHeight pixels repeating the source; each
    // repetition downwards is moved tileShift pixels to the right.
    ZrBitmapProducer(const ZrNewPtr<ZrImage>& source, int tileWidth, int tileHeight, int tileShift);
    ~ZrBitmapProducer() override;

    // The producer reads no files: -1.
    int openHandle(void* handle) override;
    int openFile(const ZrString& path) override;
    int openStream(ZrIStream* in) override;

    // 0 when attached; -1 (and no source) when the image gives no region or
    // has no samples per pixel.
    virtual int attachHandle(const ZrNewPtr<ZrImage>& image);

protected:
    const char* runName() const override;
    void checkStart() override;
    void beginRows() override;
    int32_t rowCount() const override;
    bool produceRow(int32_t row) override;
    void finishRows() override;
    void endRun(bool complete) override;

    int32_t tiled;
    int32_t tileWidth;
    int32_t tileHeight;
    int32_t tileShift;
    ZrNewPtr<ZrImage> source;
    ZrImageRegion* region;

private:
    void releaseRegion();
    void fillTiledRow(uint8_t* out, int32_t outBytes, int32_t row) const;
};

typedef ZrNewPtr<ZrBitmapProducer> ZrBitmapProducerPtr;

class ZrBitmapConsumer : public ZrFileConsumer {
public:
    // Creates its target from the stream's description.
    ZrBitmapConsumer();
    // Writes into target (an empty pointer means: create one).
    explicit ZrBitmapConsumer(const ZrNewPtr<ZrImage>& target);
    // Copies the stream's rectangle (srcX, srcY, srcWidth, srcHeight; a size
    // of 0 means the whole stream) to (dstX, dstY) of the target.
    ZrBitmapConsumer(const ZrNewPtr<ZrImage>& target, unsigned srcX, unsigned srcY, unsigned srcWidth,
                     unsigned srcHeight, unsigned dstX, unsigned dstY);
    ~ZrBitmapConsumer() override;

    ZrConsumerInterfacePtr setImageParameters(const ZrImageParams& params) override;
    void setPixels(const ZrImageSegmentPtr& segment) override;
    void imageComplete(int32_t producerID) override;
    // Drops the target, even one given by the caller.
    void imageAbort(int32_t producerID) override;

    int openHandle(void* handle) override;
    int openFile(const ZrString& path) override;
    int openStream(ZrOStream* out) override;

    // The target once the stream completed; empty otherwise.
    virtual ZrNewPtr<ZrImage> getImage();

private:
    void releaseRegion();

    ZrNewPtr<ZrImage> target;
    ZrImageRegion* targetRegion;
    bool complete;
    bool directCopy;
    uint32_t srcX;
    uint32_t srcY;
    uint32_t srcWidth;
    uint32_t srcHeight;
    uint32_t dstX;
    uint32_t dstY;
    uint32_t copyWidth;
    uint32_t copyHeight;
};

typedef ZrNewPtr<ZrBitmapConsumer> ZrBitmapConsumerPtr;

#endif
