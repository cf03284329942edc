// ZrWaterMarkFilter darkens the pixels of the passing image wherever a
// 1-bit marking image has a set bit: the mark is tiled over the image from
// its top-left corner and a marked pixel keeps markFactor sixteenths of its
// lightness (14 unless the colour table of an indexed image says
// otherwise). The reduction engine builds it after the brightness stage and
// before the quantiser when a request names a marking image ("watermark").
//
// The marking path comes from a client. The engine must hand this filter
// either a path it has already resolved inside the image volume, or the
// request's value together with the volume's path resolver (the daemon's
// one path check: prefix joined, no ".." component, no absolute path,
// resolving under the prefix); the filter itself opens only regular files.
// It marks one image: after completion or abort the marking image is
// released and later images pass by.
#ifndef PIXELD_FILTERS_ZRWATERMARKFILTER_H
#define PIXELD_FILTERS_ZRWATERMARKFILTER_H

#include <cstdint>
#include <functional>

#include "image/ZrDecodeLimits.h"
#include "image/ZrImage.h"
#include "image/ZrImageStream.h"
#include "zr_base/ZrFileHandle.h"
#include "zr_base/ZrString.h"

// Turns a request path into the full path of a file inside the image
// volume; false when the path is refused.
typedef std::function<bool(const ZrString& requestPath, ZrString& fullPath)> ZrPathResolver;

class ZrWaterMarkFilter : public ZrImageFilter {
public:
    // path: already resolved inside the volume by the caller.
    explicit ZrWaterMarkFilter(const ZrString& path);
    // requestPath as the client gave it, resolved through resolve; a refused
    // path throws ZrParamIllegalErr.
    ZrWaterMarkFilter(const ZrString& requestPath, const ZrPathResolver& resolve);
    ~ZrWaterMarkFilter() override;

    // Loads a 1-bit marking image of at least one row and column from a
    // regular file (ZrFileNoOpenErr, ZrParamErr, ZrParamRangeErr, or the
    // register's ZrParamIllegalErr for an unknown format). The depth is
    // checked from the file's header, and the bitmap counted in the
    // request's memory budget (ZrMemErr past it), before any row is decoded.
    // The path is opened as every file read for a request is
    // (openVolumeFile).
    void SetMarkingBitmap(const ZrString& path);
    // The same from a file opened for reading (taken over; invalid: it could
    // not be opened), path for messages.
    void SetMarkingBitmap(ZrFd fd, const ZrString& path);

    // 4- or 8-bit samples (ZrParamRangeErr otherwise); colour-mapped input
    // needs its colour table (ZrParamErr).
    ZrConsumerInterfacePtr setImageParameters(const ZrImageParams& p) override;
    void setPixels(const ZrImageSegmentPtr& segment) override;
    void imageComplete(int32_t producerID) override;
    void imageAbort(int32_t producerID) override;

    int getMarkFactor() const { return markFactor; }

    // Whole-image marking, for a caller that holds an in-memory image
    // rather than a stream of rows; nothing in the daemon calls them. Each
    // answers a new "RAM" image of the source's size and depth: the source's
    // pixels, the marked ones darkened by the rule above for the source's
    // layout (grey with its MinIsBlack, or colour), the mark tiled from the
    // top-left corner. 4- or 8-bit samples without a colour table only
    // (ZrParamRangeErr, ZrParamErr), and only while the marking image is held.
    // A marked pixel keeps 15 sixteenths of its lightness.
    ZrImagePtr MarkImage(const ZrImage& source) const;
    // With moveExtremesInward, every sample at an end of its range first
    // moves inward (4 bits: 15 to 14 and 0 to 1; 8 bits: 255 to 250 and 0 to
    // 5), marked or not; then marked pixels keep 14 sixteenths, the row
    // filter's own factor.
    ZrImagePtr MarkImageInward(const ZrImage& source, bool moveExtremesInward) const;

private:
    void releaseMark();
    ZrImagePtr markedCopy(const ZrImage& source, int factor, bool moveExtremesInward, const char* who) const;

    ZrImagePtr markImage;
    ZrImageRegion* markRegion;
    ZrBudgetShare markShare;  // markImage's pixels
    int markFactor;
    bool resolvePalette;           // colour-mapped input sent on as RGB
    unsigned char markTable[256];  // the marked value of every sample value
};

#endif
