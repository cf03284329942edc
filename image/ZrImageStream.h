// The push protocol. A producer sends one image description
// (ZrImageParams), any number of row segments (ZrImageBuffer), then either
// completion or abort; every step is a plain nested call, so when
// PropagatePixels returns every stage below has handled the segment.
//
// Connecting: callers append consumers to ZrImageProducer::consumers, then
// the producer's PropagateParams asks them (connectConsumers) where the rest
// of the stream goes. One consumer: its answer, or itself when it answers an
// empty pointer. None or several: a ZrRedistributor over all of them. A
// filter's setImageParameters runs PropagateParams on its own producer half,
// so the chain below is configured depth-first before the call returns; a
// filter that only adjusts the description answers its own effective
// consumer and so drops out of the pixel path (runs of such stages
// collapse). Consumers therefore accept segments, completion and abort under
// any producer ID.
//
// Segments must not change once propagated: PropagatePixels checks the
// buffer's guards, seals its byte sum and stamps the sender's ID into it.
// Each producer takes its rows from its own rowPool, which hands a sent row
// back only after every stage below has let go of it.
#ifndef PIXELD_IMAGE_ZRIMAGESTREAM_H
#define PIXELD_IMAGE_ZRIMAGESTREAM_H

#include <cstdint>
#include <vector>

#include "image/ZrImageParams.h"
#include "zr_base/ZrByteBuffer.h"
#include "zr_base/ZrNewPtr.h"
#include "zr_base/dogtag.h"

typedef ZrNewPtr<ZrImageBuffer> ZrImageBufferPtr;
typedef ZrNewPtr<ZrImageBuffer const> ZrImageSegmentPtr;

class ZrConsumerInterface;
typedef ZrNewPtr<ZrConsumerInterface> ZrConsumerInterfacePtr;

// The four operations of every receiver of an image.
class ZrConsumerInterface {
public:
    // May throw, like the DogTag beside it in every implementation.
    virtual ~ZrConsumerInterface() noexcept(false);
    // Empty answer: send the segments, completion and abort to me.
    // Otherwise the consumer that is to receive them instead.
    virtual ZrConsumerInterfacePtr setImageParameters(const ZrImageParams& params) = 0;
    // The receiver must not change the segment.
    virtual void setPixels(const ZrImageSegmentPtr& segment) = 0;
    virtual void imageComplete(int32_t producerID) = 0;
    virtual void imageAbort(int32_t producerID) = 0;
};

// Base of every consumer; CParams is the description received last.
class ZrImageConsumer : public ZrConsumerInterface, public DogTag {
public:
    ZrImageConsumer();
    virtual ~ZrImageConsumer();

    // True when CParams came from a producer and carries this ID.
    virtual bool checkProducer(int32_t producerID);
    // Accepts every ID: a stage that dropped out of the pixel path leaves
    // the consumer behind it with the bypassed stage's ID in CParams while
    // segments, completion and abort arrive under the upstream ID.
    void checkRejectProducer(int32_t producerID);
    // Appends when CParams promises rows in order and force is false;
    // otherwise inserts before the first entry whose origin lies after the
    // segment's (row, then column), so equal origins keep arrival order.
    void insertSegmentOrdered(std::vector<ZrImageSegmentPtr>& list, ZrImageSegmentPtr segment, bool force);

    const ZrImageParams& getConsumerParameters() const { return CParams; }

    ZrImageParams CParams;
};

typedef ZrNewPtr<ZrImageConsumer> ZrImageConsumerPtr;

// Base of every producer. IDs are drawn 1, 2, 3, ... in construction order.
class ZrImageProducer : public DogTag {
public:
    ZrImageProducer();
    virtual ~ZrImageProducer();

    // Sets Hints and ProducerID of PParams, then connects the effective
    // consumer (connectConsumers). Call after the last consumer is attached;
    // calling again reconnects for a new image.
    void PropagateParams(int32_t hints);
    // Checks the buffer (ZrErr when its guards or sealed bytes changed),
    // seals its byte sum, stamps this producer's ID and hands it on.
    void PropagatePixels(ZrImageBufferPtr& bytes);
    void PropagateComplete();
    void PropagateAbort();
    // The Propagate operations before PropagateParams throw ZrErr: there is
    // nobody to send to.

    ZrImageParams& getImageParameters() { return PParams; }
    const ZrImageParams& getImageParameters() const { return PParams; }
    int32_t getProducerID() const { return producerID; }
    const ZrConsumerInterfacePtr& getEffectiveConsumer() const { return effectiveConsumer; }

    // Attach by appending; attachment order is delivery order.
    std::vector<ZrConsumerInterfacePtr> consumers;

protected:
    int32_t producerID;
    ZrImageParams PParams;
    ZrConsumerInterfacePtr effectiveConsumer;
    // Where this producer's rows come from; mutable so that const row
    // makers can draw on it.
    mutable ZrRowPool rowPool;

private:
    void requireConsumer(const char* operation) const;
};

typedef ZrNewPtr<ZrImageProducer> ZrImageProducerPtr;

// Where the stream of a producer goes: one consumer's answer (or the
// consumer itself), else a ZrRedistributor over the list (none included).
ZrConsumerInterfacePtr connectConsumers(std::vector<ZrConsumerInterfacePtr>& consumers,
                                        const ZrImageParams& params);

// Passes everything on to several consumers in turn. Its constructor sends
// the description to each entry and replaces an entry by its answer.
class ZrRedistributor : public ZrConsumerInterface, public DogTag {
public:
    ZrRedistributor(const std::vector<ZrConsumerInterfacePtr>& list, const ZrImageParams& params);
    virtual ~ZrRedistributor();

    // Throws: the description was given to the constructor.
    ZrConsumerInterfacePtr setImageParameters(const ZrImageParams& params) override;
    // Forward in list order; an exception stops the forwarding.
    void setPixels(const ZrImageSegmentPtr& segment) override;
    void imageComplete(int32_t producerID) override;
    void imageAbort(int32_t producerID) override;

    std::vector<ZrConsumerInterfacePtr> nextList;
};

// A consumer and a producer in one object: receives on CParams, sends
// PParams. Pattern: setImageParameters assigns the input to CParams and
// PParams, adjusts PParams, calls PropagateParams, and answers an empty
// pointer (it takes the rows) or effectiveConsumer (pass-through).
class ZrImageFilter : public ZrImageConsumer, public ZrImageProducer {
public:
    ZrImageFilter();
    virtual ~ZrImageFilter();
};

typedef ZrNewPtr<ZrImageFilter> ZrImageFilterPtr;

// Fill of the blank producer's default constructor and of the daemon's test
// images: four zero bytes.
extern const std::vector<unsigned char> defaultBlankColor;

// A record of one protocol event. Nothing in the pipeline builds or reads
// one; the getters throw ZrErr when the kind does not fit.
class ZrFilterMessage {
public:
    enum {
        ImageHints = 1,     // producer ID and hints
        ImageProducer = 2,  // producer and consumer
        ImageParams = 3,
        ImageBytes = 4,
        ImageComplete = 5,
        SetProducer = 9
    };

    ZrFilterMessage();
    ZrFilterMessage(int32_t kind, int32_t producerID, int32_t hints);

    const ZrImageParams& GetParams() const;
    const ZrImageSegmentPtr& GetBytes() const;
    int32_t GetProducerID() const;
    const ZrImageProducerPtr& GetProducer() const;
    const ZrImageConsumerPtr& GetConsumer() const;
    int32_t GetHints() const;

    int32_t kind;
    int32_t producerID;
    int32_t hints;
    ZrImageProducerPtr producer;
    ZrImageParams params;
    ZrImageSegmentPtr bytes;
    ZrImageConsumerPtr consumer;
};

#endif
