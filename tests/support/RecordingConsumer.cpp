/*
 * Turns each consumer call into a RecordedCall appended to calls, and into a short journal entry
 * when a journal was given. The query methods are computed from calls each time, so they reflect
 * what has arrived so far. makeRecorder pairs the owning pointer with a plain one to the same
 * object, and runProducer attaches such a pair to a producer before starting it.
 */
#include "tests/support/RecordingConsumer.h"

#include "zr_base/ZrErr.h"

RecordingConsumer::RecordingConsumer(const std::string& name_, std::vector<std::string>* journal_)
    : name(name_), journal(journal_) {}

RecordingConsumer::~RecordingConsumer() {}

void RecordingConsumer::note(const std::string& what) {
    // The journal belongs to the caller and must outlive the recorder; null turns journalling off.
    if (journal) journal->push_back(name + ":" + what);
}

ZrConsumerInterfacePtr RecordingConsumer::setImageParameters(const ZrImageParams& params) {
    CParams = params;
    RecordedCall call{RecordedCall::Params, params.ProducerID, 0, 0, {}, params};
    calls.push_back(call);
    note("P" + std::to_string(params.ProducerID));
    return replacement;
}

void RecordingConsumer::setPixels(const ZrImageSegmentPtr& segment) {
    const ZrImageBuffer& b = *segment.get();
    RecordedCall call{RecordedCall::Pixels, b.getProducerID(), b.origin.x, b.origin.y, {}, ZrImageParams()};
    // The bytes are copied, so later changes to the segment do not alter the record. An empty
    // segment leaves bytes empty without touching its data pointer.
    if (b.getSize() > 0) call.bytes.assign(b.getData(), b.getData() + b.getSize());
    calls.push_back(call);
    note("S" + std::to_string(b.origin.y) + "@" + std::to_string(b.getProducerID()));
    // Both triggers come after the recording, so the row that aborts or throws is already in
    // calls. If one row does both, the semaphore is posted first.
    if (abortSemaphore && b.origin.y == abortAtRow) abortSemaphore->post();
    if (b.origin.y == throwAtRow) throw ZrErr("RecordingConsumer: refused row");
}

void RecordingConsumer::imageComplete(int32_t producerID) {
    // This check runs first: if it throws, the call reaches neither calls nor the journal.
    checkRejectProducer(producerID);
    calls.push_back(RecordedCall{RecordedCall::Complete, producerID, 0, 0, {}, ZrImageParams()});
    note("C" + std::to_string(producerID));
}

void RecordingConsumer::imageAbort(int32_t producerID) {
    checkRejectProducer(producerID);
    calls.push_back(RecordedCall{RecordedCall::Abort, producerID, 0, 0, {}, ZrImageParams()});
    note("A" + std::to_string(producerID));
}

size_t RecordingConsumer::count(RecordedCall::Kind kind) const {
    size_t n = 0;
    for (const RecordedCall& c : calls) n += c.kind == kind;
    return n;
}

// The pointers lead into calls, so they become invalid when a further call makes that vector grow.
std::vector<const RecordedCall*> RecordingConsumer::segments() const {
    std::vector<const RecordedCall*> out;
    for (const RecordedCall& c : calls)
        if (c.kind == RecordedCall::Pixels) out.push_back(&c);
    return out;
}

std::string RecordingConsumer::sequence() const {
    std::string s;
    for (const RecordedCall& c : calls) {
        if (!s.empty()) s += ' ';
        switch (c.kind) {
            case RecordedCall::Params: s += "P"; break;
            case RecordedCall::Pixels: s += "S" + std::to_string(c.y); break;
            case RecordedCall::Complete: s += "C"; break;
            case RecordedCall::Abort: s += "A"; break;
        }
    }
    return s;
}

std::vector<unsigned char> RecordingConsumer::allBytes() const {
    std::vector<unsigned char> out;
    for (const RecordedCall& c : calls)
        if (c.kind == RecordedCall::Pixels) out.insert(out.end(), c.bytes.begin(), c.bytes.end());
    return out;
}

RecorderHandle makeRecorder(const std::string& name, std::vector<std::string>* journal) {
    RecordingConsumer* rec = new RecordingConsumer(name, journal);
    // The plain pointer does not keep the recorder alive; it is usable as long as some counted
    // pointer holds the object.
    return RecorderHandle{ZrImageConsumerPtr(rec), rec};
}

RecorderHandle runProducer(ZrFileProducer& producer) {
    RecorderHandle rec = makeRecorder();
    producer.consumers.push_back(ZrConsumerInterfacePtr(rec.ptr));
    producer.startProducing();
    producer.produce();
    return rec;
}
