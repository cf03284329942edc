/*
 * Collects rows, which may arrive out of order, and calls the subclass's processBuffer whenever
 * groupSize consecutive ones are ready. setPixels files a row in segments and updates the run, the
 * unbroken stretch of rows at the front, held as runStart and runLength. A group is due when the
 * run starts at nextRow and is long enough; groupStep rows then leave and the rest stay for the
 * next group.
 */
#include "filters/ZrBufferedFilter.h"

#include "zr_base/ZrErr.h"

namespace {

// A step above the size would erase more rows than the group is known to hold.
void checkGrouping(int size, int step) {
    if (size < 1 || step < 1 || step > size)
        throw ZrParamRangeErr("ZrBufferedImageFilter: group size and step must satisfy 1 <= step <= size");
}

}  // namespace

ZrBufferedImageFilter::ZrBufferedImageFilter(int size, int step)
    : groupSize(size), groupStep(step), nextRow(0), runStart(-1), runLength(-1) {
    checkGrouping(size, step);
}

ZrBufferedImageFilter::~ZrBufferedImageFilter() {}

void ZrBufferedImageFilter::setGrouping(int size, int step) {
    checkGrouping(size, step);
    groupSize = size;
    groupStep = step;
}

int ZrBufferedImageFilter::bufferedHints() const {
    return CParams.Hints | ZrImageParams::HintRowsInOrder | ZrImageParams::HintWholeRows;
}

ZrNewPtr<ZrConsumerInterface> ZrBufferedImageFilter::setImageParameters(const ZrImageParams& p) {
    CParams = p;
    PParams = p;
    PropagateParams(bufferedHints());
    return ZrNewPtr<ZrConsumerInterface>();
}

void ZrBufferedImageFilter::finishBuffer() {}

void ZrBufferedImageFilter::insertOrdered(const ZrImageSegmentPtr& segment) {
    // The rule of insertSegmentOrdered, over the deque the rows leave from.
    if ((CParams.Hints & ZrImageParams::HintRowsInOrder) != 0) {
        segments.push_back(segment);
        return;
    }
    const ZrImageBuffer& s = *segment.get();
    auto it = segments.begin();
    for (; it != segments.end(); ++it) {
        const ZrImageBuffer& e = *it->get();
        // Stops at the first later segment, so one with an equal origin goes behind those already
        // there.
        if (e.origin.y > s.origin.y || (e.origin.y == s.origin.y && e.origin.x > s.origin.x)) break;
    }
    segments.insert(it, segment);
}

// Needs at least one segment. Counting ends at the first gap or repeated row, and nextRow moves
// back if the rows now begin further up.
void ZrBufferedImageFilter::recountRun() {
    runStart = segments.front().get()->origin.y;
    if (runStart < nextRow) nextRow = runStart;
    runLength = 1;
    int32_t last = runStart;
    for (size_t i = 1; i < segments.size(); ++i) {
        const int32_t y = segments[i].get()->origin.y;
        if (y != last + 1) break;
        last = y;
        ++runLength;
    }
}

void ZrBufferedImageFilter::extendRun() {
    // Rows that arrived early and now follow the run belong to it.
    while (size_t(runLength) < segments.size() &&
           segments[size_t(runLength)].get()->origin.y == runStart + runLength)
        ++runLength;
}

void ZrBufferedImageFilter::setPixels(const ZrImageSegmentPtr& segment) {
    checkGrouping(groupSize, groupStep);
    insertOrdered(segment);

    const int32_t y = segment.get()->origin.y;
    if (runStart >= 0 && y == runStart + runLength) {
        ++runLength;
    } else if (runStart >= 0 && y == runStart - 1) {
        runStart = y;
        ++runLength;
        if (y < nextRow) nextRow = y;
    } else {
        recountRun();
    }
    extendRun();

    // A late row can complete several groups at once: process them all.
    while (runStart == nextRow && runLength >= groupSize) {
        // With size 3 and step 1, rows 0 to 2 make a group; row 0 leaves and rows 1 and 2 wait for
        // row 3.
        processBuffer();
        nextRow += groupStep;
        segments.erase(segments.begin(), segments.begin() + groupStep);
        if (segments.empty()) {
            runStart = runLength = -1;
            break;
        }
        if (runLength > groupStep) {
            runStart += groupStep;
            runLength -= groupStep;
            extendRun();
        } else {
            // The whole run has left, so what remains lies beyond a gap and the run is counted
            // afresh.
            recountRun();
        }
    }
}

// nextRow is kept; recountRun lowers it when later rows start further up.
void ZrBufferedImageFilter::dropAll() {
    segments.clear();
    runStart = runLength = -1;
}

void ZrBufferedImageFilter::imageComplete(int32_t producerID) {
    checkRejectProducer(producerID);
    // Runs before the rows are dropped, so a subclass can still use the leftovers, and before
    // completion is passed on.
    finishBuffer();
    dropAll();
    PropagateComplete();
}

void ZrBufferedImageFilter::imageAbort(int32_t producerID) {
    checkRejectProducer(producerID);
    dropAll();
    PropagateAbort();
}
