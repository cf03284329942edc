// ZrRotatedProducer: an in-memory image produced turned, as the head of a
// pipeline. The daemon reads a stored page into a bitmap and, for a rotated
// request, produces it through one of these instead of a file producer.
//
// Two ways of turning:
// - quarter turns (setupSimple / execSimple): exact turns by 0 to 3
//   clockwise quarter turns of 1-bit images and of pixels of whole bytes.
//   Turns by one or three build a band of output rows per pass over the
//   source (8 rows for 1-bit images, one source byte column, turned 8 x 8
//   bits at a time); a half turn reverses each row (1-bit rows a byte at a
//   time through bitReverseTable).
// - a free angle (setupBresenham / execBresenham): any angle over the
//   source repeated endlessly as a pattern, stepped along the turned axes
//   in 20-bit fixed point, for pixels of whole bytes. Output pixel (x, y)
//   is the source pixel at column x cos t + y sin t, row -x sin t + y cos t.
//
// Rows leave one per segment, in order, followed by completion; the abort
// semaphore is not consulted once production has started. The producer can
// hold the memory-budget share of the image it turns, so that the share
// lasts as long as the image: both are let go once the last row is sent,
// before completion.
#ifndef PIXELD_IMAGE_ZRROTATEDPRODUCER_H
#define PIXELD_IMAGE_ZRROTATEDPRODUCER_H

#include <cstdint>
#include <utility>

#include "image/ZrBitmapProducer.h"
#include "image/ZrDecodeLimits.h"

class ZrRotatedProducer : public ZrBitmapProducer {
public:
    // rotFactor quarter turns (0 to 3, else ZrParamRangeErr); rowsPerBand -1
    // means 8, other values below 1 throw ZrParamRangeErr.
    ZrRotatedProducer(const ZrNewPtr<ZrImage>& source, int rotFactor, int rowsPerBand);
    // Within 0.01 degree of a quarter turn: that quarter turn; otherwise the
    // free angle over the source's size. A non-finite angle throws
    // ZrParamRangeErr.
    ZrRotatedProducer(const ZrNewPtr<ZrImage>& source, double degrees, int rowsPerBand);
    // Always the free angle, outWidth x outHeight (-1: the source's size);
    // each repetition of the source downwards moves wrapShift pixels right.
    ZrRotatedProducer(const ZrNewPtr<ZrImage>& source, double degrees, int outWidth, int outHeight,
                      int wrapShift);
    ~ZrRotatedProducer() override;

    void startProducing() override;
    void produce() override;

    void setupSimple();
    void execSimple();
    void setupBresenham();
    void execBresenham();

    // The description quarter turns give an image of the source's
    // description: sides, resolutions and the row size follow the turn. A
    // count outside 0..3 throws ZrParamRangeErr, as the constructor does.
    static ZrImageParams turnedParams(const ZrImageParams& source, int rotFactor);

    // Keeps the share of the source image until its last row is sent.
    void holdBudgetShare(ZrBudgetShare&& share) { sourceShare = std::move(share); }

    int32_t getRotFactor() const { return rotFactor; }
    int32_t getRowsPerBand() const { return rowsPerBand; }
    bool isFreeAngle() const { return freeAngle; }
    double getAngle() const { return angle; }

protected:
    // Drops the source image and its share.
    void finishRows() override;

    int32_t rotFactor;
    int32_t rowsPerBand;
    bool freeAngle;
    double angle;  // radians
    int32_t outWidth;
    int32_t outHeight;
    int32_t wrapShift;

private:
    ZrBudgetShare sourceShare;

    void takeRowsPerBand(int value);
    void setQuarterGeometry();
    void requireSource(const char* who) const;
    void quarterTurnBytes(int32_t bytesPerPixel);
    void quarterTurnBits();
    void halfTurn();
};

typedef ZrNewPtr<ZrRotatedProducer> ZrRotatedProducerPtr;

// Entry v holds the bits of v in reverse order; built once per process.
extern unsigned char bitReverseTable[256];
void initBitReverseTable();

// Writes into dst the row src with its pixels in reverse order (width, bits
// per sample and samples per pixel from params): 1-bit single samples or
// 8-bit samples, else ZrNotImplementedErr. The unused bits of a 1-bit row's
// last byte come out 0. A width of 0 or less writes nothing.
void reverseScanline(const unsigned char* src, unsigned char* dst, const ZrImageParams& params);

// Runs the producer into a new bitmap consumer; the image, or empty when
// the stream did not complete.
ZrNewPtr<ZrImage> readImage(const ZrNewPtr<ZrFileProducer>& producer);
// The source turned by degrees, as a new in-memory image.
ZrNewPtr<ZrImage> rotateImage(double degrees, const ZrNewPtr<ZrImage>& source);

#endif
