// ZrFileProducer and ZrFileConsumer: the bases of the format adapters. A
// file producer decodes an encoded image from a path, a stream or an opened
// handle and pushes it into the pipeline; a file consumer encodes what it
// receives onto a path or stream. The producer's run state makes every
// producer obey one order (open, startProducing, produce), and its abort
// semaphore, tested once per row, lets another thread or a signal handler
// stop a run at the next row boundary.
//
// Order every file producer follows:
//   open*            read the header into PParams; 0 or -1
//   startProducing   RunStarting, PropagateParams(3), prepare, RunStarted
//   produce          RunProducing; per row: checkAbortRequest, read,
//                    PropagatePixels; then, still producing: finish,
//                    PropagateComplete, RunComplete. A read that fails part-way
//                    calls failProducing (abort sent, RunError).
#ifndef PIXELD_IMAGE_ZRFILEPRODUCER_H
#define PIXELD_IMAGE_ZRFILEPRODUCER_H

#include <cstdint>

#include "image/ZrImageStream.h"
#include "zr_base/ZrMutex.h"
#include "zr_base/ZrParameter.h"
#include "zr_base/ZrStream.h"
#include "zr_base/ZrString.h"

class ZrFileProducer : public ZrImageProducer {
public:
    enum {
        RunIdle = 0,
        RunStarting = 1,
        RunStarted = 2,
        RunProducing = 3,
        RunComplete = 4,
        RunAborted = 5,
        RunError = 6
    };

    // Throws ZrThreadErr when the abort semaphore cannot be made.
    ZrFileProducer();
    virtual ~ZrFileProducer();

    // 0 on success, -1 when the source cannot be opened or its header read.
    virtual int openHandle(void* handle) = 0;
    virtual int openFile(const ZrString& path) = 0;
    virtual int openStream(ZrIStream* in) = 0;  // not owned
    virtual void startProducing() = 0;
    virtual void produce() = 0;

    // Allowed: RunIdle->RunStarting->RunStarted->RunProducing, RunAborted->
    // RunProducing, RunProducing->RunComplete or RunAborted; nothing else.
    bool isValidRunStateTransition(int32_t newState) const;
    // ZrErr "<who>: bad run-state transition" when not allowed; else stores.
    void setRunState(int32_t newState, const ZrString& who);
    // Takes a posted abort without waiting: sends the abort, RunAborted, true.
    bool checkAbortRequest();

    int32_t getRunState() const { return runState; }
    ZrCountingSemaphore& getAbortSemaphore() { return abortSemaphore; }

protected:
    // Reading failed during produce: the consumers are told to drop the
    // partial image (PropagateAbort) and the run ends in RunError.
    void failProducing();

    int32_t runState;
    ZrCountingSemaphore abortSemaphore;
};

typedef ZrNewPtr<ZrFileProducer> ZrFileProducerPtr;

class ZrFileConsumer : public ZrImageConsumer {
public:
    ZrFileConsumer();
    virtual ~ZrFileConsumer();

    // 0 on success, -1 on failure. openFile creates or truncates.
    virtual int openHandle(void* handle) = 0;
    virtual int openFile(const ZrString& path) = 0;
    virtual int openStream(ZrOStream* out) = 0;  // not owned
};

typedef ZrNewPtr<ZrFileConsumer> ZrFileConsumerPtr;

// Records "inputPath" (made absolute against the working directory unless it
// starts with "/" or a drive letter, backslashes turned into "/"),
// "inputDir" and "inputFile" (split at the last "/") as string parameters.
// When the working directory cannot be read the path is kept as given.
void setInputPathParameters(ZrParameterList& parameters, const ZrString& path);

#endif
