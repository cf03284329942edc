/*
 * Connects image producers to their consumers and carries an image's description, row segments and
 * completion or abort down the chain as nested calls. PropagateParams fills in PParams and keeps
 * what connectConsumers returns in effectiveConsumer; pixels, completion and abort then go
 * straight to that object, so these calls throw until a connection exists. A lone consumer, or the
 * one it answered, is called directly, while any other list is served by a ZrRedistributor that
 * loops over it. Producer IDs come from one counter shared by all producers and guarded by a lock.
 */
#include "image/ZrImageStream.h"

#include "zr_base/ZrErr.h"
#include "zr_base/ZrMutex.h"
#include "zr_base/ZrTrace.h"

// Assertion texts name the expression as "(x).isValid()".
#define ZR_ASSERT_VALID(x) ZR_ASSERT((x).isValid())

namespace {

// Guards lastProducerID, since producers may be constructed on several threads at once.
ZrMutex producerIDLock;
int32_t lastProducerID = 0;

// The new value is copied while the lock is still held, so two threads cannot draw the same ID.
// The increment comes first: the first ID is 1, well apart from the -1 that checkProducer rejects.
int32_t drawProducerID() {
    producerIDLock.lock();
    const int32_t id = ++lastProducerID;
    producerIDLock.unlock();
    return id;
}

// Run on an entry before its setImageParameters is called, for a lone consumer and for the entries
// of a redistributor alike, so an empty pointer ends in a named error instead of a call through
// null.
void requireEntry(const ZrConsumerInterfacePtr& entry) {
    if (entry.get() == nullptr)
        throw ZrBadNULLMemErr(
            ZrString("ZrImageProducer::PropagateParams(): empty consumer pointer attached"));
}

}  // namespace

const std::vector<unsigned char> defaultBlankColor(4, 0);

// ---- ZrConsumerInterface ----

ZrConsumerInterface::~ZrConsumerInterface() noexcept(false) {}

// ---- ZrImageConsumer ----

ZrImageConsumer::ZrImageConsumer() {}

ZrImageConsumer::~ZrImageConsumer() {}

bool ZrImageConsumer::checkProducer(int32_t producerID) {
    // An ID of -1 marks a description no producer has stamped, so even a query for -1 answers
    // false.
    return CParams.ProducerID != -1 && CParams.ProducerID == producerID;
}

void ZrImageConsumer::checkRejectProducer(int32_t producerID) {
    // Asked, never refused: see the header.
    static_cast<void>(checkProducer(producerID));
}

void ZrImageConsumer::insertSegmentOrdered(std::vector<ZrImageSegmentPtr>& list, ZrImageSegmentPtr segment,
                                           bool force) {
    // force sorts the segment in even when the hint promises order.
    if ((CParams.Hints & ZrImageParams::HintRowsInOrder) != 0 && !force) {
        list.push_back(segment);
        return;
    }
    const int32_t x = segment.get()->origin.x;
    const int32_t y = segment.get()->origin.y;
    // Linear search from the front: with rows 0 and 8 in the list, row 4 goes in before row 8. The
    // insertion invalidates the iterator, so the method returns at once.
    for (auto it = list.begin(); it != list.end(); ++it) {
        const ZrPoint& o = it->get()->origin;
        if (o.y > y || (o.y == y && o.x > x)) {
            list.insert(it, segment);
            return;
        }
    }
    list.push_back(segment);
}

// ---- ZrImageProducer ----

ZrImageProducer::ZrImageProducer() : producerID(drawProducerID()) {}

// Members go in reverse order: effectiveConsumer, PParams, consumers.
ZrImageProducer::~ZrImageProducer() {}

void ZrImageProducer::requireConsumer(const char* operation) const {
    if (effectiveConsumer.get() == nullptr) {
        ZrString message("ZrImageProducer::");
        message += ZrString(operation);
        message += ZrString("(): no consumer connected (PropagateParams not called)");
        throw ZrErr(message);
    }
}

void ZrImageProducer::PropagateParams(int32_t hints) {
    ZR_ASSERT_VALID(PParams);
    ZR_ASSERT(isValid());
    // Hints and ID must be in place before connecting, because the consumers receive PParams
    // during that call. If one of them throws, effectiveConsumer keeps its earlier value.
    PParams.Hints = hints;
    PParams.ProducerID = producerID;
    effectiveConsumer = connectConsumers(consumers, PParams);
}

void ZrImageProducer::PropagatePixels(ZrImageBufferPtr& bytes) {
    requireConsumer("PropagatePixels");
    if (bytes.get() == nullptr)
        throw ZrBadNULLMemErr(ZrString("ZrImageProducer::PropagatePixels(): empty segment pointer"));
    ZR_ASSERT_VALID(bytes);
    ZR_ASSERT_VALID(*bytes.get());
    ZR_ASSERT(isValid());
    ZR_ASSERT_VALID(PParams);
    ZrImageBuffer& buffer = *bytes.get();
    // This precedes the stamping and the hand-over, so a buffer that fails the check reaches no
    // consumer.
    buffer.checkRejectAndSeal();
    traceMessage("ZrImageProducer::PropagatePixels", producerID, 5, 3);
    buffer.producerID = producerID;
    effectiveConsumer.get()->setPixels(ZrImageSegmentPtr(bytes));
}

void ZrImageProducer::PropagateComplete() {
    requireConsumer("PropagateComplete");
    traceMessage("ZrImageProducer::PropagateComplete", producerID, 4, 3);
    effectiveConsumer.get()->imageComplete(producerID);
}

void ZrImageProducer::PropagateAbort() {
    requireConsumer("PropagateAbort");
    traceMessage("ZrImageProducer::PropagateAbort", producerID, 4, 0);
    effectiveConsumer.get()->imageAbort(producerID);
}

ZrConsumerInterfacePtr connectConsumers(std::vector<ZrConsumerInterfacePtr>& consumers,
                                        const ZrImageParams& params) {
    if (consumers.size() == 1) {
        requireEntry(consumers[0]);
        ZrConsumerInterfacePtr answer = consumers[0].get()->setImageParameters(params);
        // The answer is used for this connection only and is not stored back in the list, so the
        // next PropagateParams asks the original consumer again.
        if (answer.get() != nullptr) return answer;
        return consumers[0];
    }
    // An empty list ends here too: the loops of the redistributor then run zero times and the
    // image is dropped without an error.
    return ZrConsumerInterfacePtr(new ZrRedistributor(consumers, params));
}

// ---- ZrRedistributor ----

ZrRedistributor::ZrRedistributor(const std::vector<ZrConsumerInterfacePtr>& list, const ZrImageParams& params)
    : nextList(list) {
    // nextList is a copy, so replacing an entry by its answer leaves the producer's own list
    // untouched. When one entry throws, those before it have already received the description.
    for (size_t i = 0; i < nextList.size(); ++i) {
        requireEntry(nextList[i]);
        ZrConsumerInterfacePtr answer = nextList[i].get()->setImageParameters(params);
        if (answer.get() != nullptr) nextList[i] = answer;
    }
}

ZrRedistributor::~ZrRedistributor() {}

ZrConsumerInterfacePtr ZrRedistributor::setImageParameters(const ZrImageParams&) {
    throw ZrErr(ZrString("ZrRedistributor::setImageParameters() should never be called"));
}

void ZrRedistributor::setPixels(const ZrImageSegmentPtr& segment) {
    for (size_t i = 0; i < nextList.size(); ++i) {
        ZR_ASSERT_VALID(nextList[i]);
        nextList[i].get()->setPixels(segment);
    }
}

void ZrRedistributor::imageComplete(int32_t producerID) {
    for (size_t i = 0; i < nextList.size(); ++i) {
        ZR_ASSERT_VALID(nextList[i]);
        nextList[i].get()->imageComplete(producerID);
    }
}

void ZrRedistributor::imageAbort(int32_t producerID) {
    for (size_t i = 0; i < nextList.size(); ++i) {
        ZR_ASSERT_VALID(nextList[i]);
        nextList[i].get()->imageAbort(producerID);
    }
}

// ---- ZrImageFilter ----

ZrImageFilter::ZrImageFilter() {}

ZrImageFilter::~ZrImageFilter() {}

// ---- ZrFilterMessage ----

ZrFilterMessage::ZrFilterMessage() : kind(0), producerID(-1), hints(0) {}

ZrFilterMessage::ZrFilterMessage(int32_t kind_, int32_t producerID_, int32_t hints_)
    : kind(kind_), producerID(producerID_), hints(hints_) {}

// A getter tests kind before it hands out a field, because the other fields hold only their
// defaults unless someone set them. Kind 0, from the default constructor, passes none of these
// tests.
const ZrImageParams& ZrFilterMessage::GetParams() const {
    if (kind != ImageParams)
        throw ZrErr(ZrString("ZrFilterMessage::GetParams(): not an image params message"));
    return params;
}

const ZrImageSegmentPtr& ZrFilterMessage::GetBytes() const {
    if (kind != ImageBytes) throw ZrErr(ZrString("ZrFilterMessage::GetBytes(): not an image bytes message"));
    return bytes;
}

int32_t ZrFilterMessage::GetProducerID() const {
    if (kind != ImageComplete && kind != ImageHints)
        throw ZrErr(ZrString("ZrFilterMessage::GetProducerID(): not an image complete message"));
    return producerID;
}

const ZrImageProducerPtr& ZrFilterMessage::GetProducer() const {
    if (kind != ImageProducer)
        throw ZrErr(ZrString("ZrFilterMessage::GetProducer(): not an image producer message"));
    return producer;
}

const ZrImageConsumerPtr& ZrFilterMessage::GetConsumer() const {
    if (kind != SetProducer && kind != ImageProducer)
        throw ZrErr(ZrString("ZrFilterMessage::GetConsumer(): not a SetProducer or image producer message"));
    return consumer;
}

int32_t ZrFilterMessage::GetHints() const {
    if (kind != ImageHints) throw ZrErr(ZrString("ZrFilterMessage::GetHints(): not an image hints message"));
    return hints;
}
