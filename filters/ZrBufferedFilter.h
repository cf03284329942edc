// ZrBufferedImageFilter: base of the filters that need several consecutive
// rows at once (vertical averaging, block averaging, vertical decimation).
// It takes the row segments itself, keeps them ordered by row and calls the
// subclass's processBuffer() whenever a group of groupSize consecutive rows
// starting at nextRow is buffered; afterwards the first groupStep rows are
// dropped and the next group begins groupStep rows later. At the end of the
// image finishBuffer() sees the rows left over. The base does no pixel work:
// subclasses read the group from the front of `segments` and send their own
// rows with PropagatePixels.
#ifndef PIXELD_FILTERS_ZRBUFFEREDFILTER_H
#define PIXELD_FILTERS_ZRBUFFEREDFILTER_H

#include <cstdint>
#include <deque>

#include "image/ZrImageParams.h"
#include "image/ZrImageStream.h"
#include "zr_base/ZrByteBuffer.h"
#include "zr_base/ZrNewPtr.h"

class ZrBufferedImageFilter : public ZrImageFilter {
public:
    ~ZrBufferedImageFilter() override;

    // Stores p, sends it on with hints 1 and 2 added and answers an empty
    // pointer. Subclasses replace it with their own, which changes PParams
    // before calling PropagateParams with the same hints.
    ZrNewPtr<ZrConsumerInterface> setImageParameters(const ZrImageParams& p) override;

    // Buffers the segment and processes every group it completes.
    void setPixels(const ZrImageSegmentPtr& segment) override;

    // finishBuffer(), drop the rest, PropagateComplete(). Any producer ID.
    void imageComplete(int32_t producerID) override;

    // Drop everything without finishBuffer(), PropagateAbort(). Any producer ID.
    void imageAbort(int32_t producerID) override;

protected:
    // Throws ZrParamRangeErr unless 1 <= groupStep <= groupSize.
    ZrBufferedImageFilter(int groupSize, int groupStep);

    // Called with at least groupSize consecutive rows at the front of
    // `segments`, the first of them row nextRow. Reads the rows it needs and
    // sends its output; must not remove segments or change the fields below.
    virtual void processBuffer() = 0;

    // Called by imageComplete() while the rows left over are still buffered.
    virtual void finishBuffer();

    // Changes the grouping; only before the first segment arrives. Validated
    // like the constructor's arguments.
    void setGrouping(int groupSize, int groupStep);

    // Hints the base's own setImageParameters sends: those received plus
    // row order (1) and whole rows (2).
    int bufferedHints() const;

    int groupSize;
    int groupStep;
    int nextRow;
    // Buffered rows in row order (origin y, then x); rows leave at the front.
    std::deque<ZrImageSegmentPtr> segments;
    int runStart;
    int runLength;

private:
    void insertOrdered(const ZrImageSegmentPtr& segment);
    void recountRun();
    void extendRun();
    void dropAll();
};

#endif
