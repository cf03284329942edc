/*
 * Passes an image description on and answers with effectiveConsumer, so a producer that adopts the
 * answer sends its pixels past these filters. ZrSetParamsFilter changes the description first and
 * inherits the pixel, completion and abort methods, which serve a producer that keeps sending
 * here.
 */
#include "filters/ZrNullFilter.h"

#include "zr_base/ZrByteBuffer.h"
#include "zr_base/ZrTrace.h"

ZrNullFilter::ZrNullFilter() {}

ZrNullFilter::~ZrNullFilter() {}

ZrConsumerInterfacePtr ZrNullFilter::setImageParameters(const ZrImageParams& p) {
    CParams = p;
    PParams = p;
    PropagateParams(p.Hints);
    return effectiveConsumer;
}

void ZrNullFilter::setPixels(const ZrImageSegmentPtr& segment) {
    checkRejectProducer(segment->getProducerID());
    // The upstream buffer is sealed and stamped by its own producer; sending
    // it on would stamp it again, so a copy travels instead.
    ZrImageBufferPtr copy(new ZrImageBuffer(*segment.get()));
    PropagatePixels(copy);
}

void ZrNullFilter::imageComplete(int32_t producerID) {
    checkRejectProducer(producerID);
    PropagateComplete();
}

void ZrNullFilter::imageAbort(int32_t producerID) {
    checkRejectProducer(producerID);
    PropagateAbort();
}

ZrSetParamsFilter::ZrSetParamsFilter(const ZrParameterList& list)
    : params(list), hasColorTable(false), indexed(false) {}

// hasColorTable is true even for an empty pointer, which is how an empty table can still replace
// the image's own.
ZrSetParamsFilter::ZrSetParamsFilter(const ZrParameterList& list, const ZrColorTablePtr& table,
                                     bool isIndexed)
    : params(list), colorTable(table), hasColorTable(true), indexed(isIndexed) {}

ZrSetParamsFilter::~ZrSetParamsFilter() {}

ZrConsumerInterfacePtr ZrSetParamsFilter::setImageParameters(const ZrImageParams& p) {
    CParams = p;
    PParams = p;
    int32_t hints = CParams.Hints;
    // The merge goes into PParams; CParams keeps the description as it arrived.
    PParams.Parameters.merge(params);
    if (hasColorTable) {
        PParams.ColorTable = colorTable;
        // A false indexed does not clear a hint that came in with the image.
        if (indexed) hints |= ZrImageParams::HintIndexed;
    }
    traceMessage("ZrSetParamsFilter::setImageParameters()", getProducerID(), 3, 3);
    PropagateParams(hints);
    return effectiveConsumer;
}
