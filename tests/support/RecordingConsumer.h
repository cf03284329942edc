// RecordingConsumer: a test consumer that records every protocol call it
// receives (kind, producer ID, origin, a copy of the bytes, the description)
// and can be told to answer setImageParameters with a replacement consumer,
// to post a producer's abort semaphore when a given row arrives, or to throw
// at a given row. Several recorders may share one journal, so a test can
// check the order of calls across consumers; its entries read
// "<name>:P<id>" (description with ProducerID id), "<name>:S<y>@<id>"
// (segment of row y stamped id), "<name>:C<id>" and "<name>:A<id>".
// runProducer runs a file producer into a new recorder.
#ifndef PIXELD_TESTS_SUPPORT_RECORDINGCONSUMER_H
#define PIXELD_TESTS_SUPPORT_RECORDINGCONSUMER_H

#include <cstdint>
#include <string>
#include <vector>

#include "image/ZrFileProducer.h"
#include "image/ZrImageStream.h"
#include "zr_base/ZrMutex.h"

struct RecordedCall {
    enum Kind { Params, Pixels, Complete, Abort };
    Kind kind;
    int32_t producerID;  // the description's ProducerID, the segment's or the argument
    int32_t x;           // segment origin (Pixels only)
    int32_t y;
    std::vector<unsigned char> bytes;  // segment bytes (Pixels only)
    ZrImageParams params;              // description (Params only)
};

class RecordingConsumer : public ZrImageConsumer {
public:
    explicit RecordingConsumer(const std::string& name = "rec", std::vector<std::string>* journal = nullptr);
    ~RecordingConsumer() override;

    ZrConsumerInterfacePtr setImageParameters(const ZrImageParams& params) override;
    void setPixels(const ZrImageSegmentPtr& segment) override;
    void imageComplete(int32_t producerID) override;
    void imageAbort(int32_t producerID) override;

    // Answered from setImageParameters (empty: take the stream myself).
    ZrConsumerInterfacePtr replacement;
    // When the segment of row abortAtRow arrives, abortSemaphore is posted
    // (after recording it).
    ZrCountingSemaphore* abortSemaphore = nullptr;
    int32_t abortAtRow = -1;
    // When the segment of row throwAtRow arrives, ZrErr "RecordingConsumer:
    // refused row" is thrown (after recording it).
    int32_t throwAtRow = -1;

    std::vector<RecordedCall> calls;

    size_t count(RecordedCall::Kind kind) const;
    std::vector<const RecordedCall*> segments() const;
    // Kinds in order: "P" params, "S<y>" segment (row y), "C" complete, "A" abort,
    // joined by blanks, e.g. "P S0 S1 C".
    std::string sequence() const;
    // All segment bytes, in arrival order, concatenated.
    std::vector<unsigned char> allBytes() const;

private:
    void note(const std::string& what);

    std::string name;
    std::vector<std::string>* journal;
};

// A counted pointer that owns a new recorder, and the recorder itself.
struct RecorderHandle {
    ZrImageConsumerPtr ptr;
    RecordingConsumer* rec;
};
RecorderHandle makeRecorder(const std::string& name = "rec", std::vector<std::string>* journal = nullptr);

// Attaches a new recorder to an opened producer, then runs it
// (startProducing, produce); the recorder holds what it sent.
RecorderHandle runProducer(ZrFileProducer& producer);

#endif
