// ZrFileProducer and ZrFileConsumer: the bases of the format adapters. A
// file producer decodes an encoded image from a path, a stream or an opened
// handle and pushes it into the pipeline; a file consumer encodes what it
// receives onto a path or stream. The producer's run state makes every
// producer obey one order (open, startProducing, produce), and its abort
// semaphore, tested once per row, lets another thread or a signal handler
// stop a run at the next row boundary.
//
// Order every file producer follows, written once here as startProducing
// and produce; a format fills in the steps (the virtual hooks below):
//   open*            read the header into PParams; 0 or -1
//   startProducing   checkStart; RunStarting, prepareRun, beginDecoding,
//                    PropagateParams(3), RunStarted
//   produce          checkProduce; RunProducing, beginRows; per row:
//                    checkAbortRequest, produceRow (read, PropagatePixels);
//                    then, still producing: finishRows, PropagateComplete,
//                    RunComplete, endRun(true). A read that fails part-way
//                    ends in failProducing (abort sent, RunError), and an
//                    aborted or failed run in endRun(false).
#ifndef PIXELD_IMAGE_ZRFILEPRODUCER_H
#define PIXELD_IMAGE_ZRFILEPRODUCER_H

#include <cstdint>
#include <vector>

#include "image/ZrImageStream.h"
#include "zr_base/ZrMutex.h"
#include "zr_base/ZrParameter.h"
#include "zr_base/ZrStream.h"
#include "zr_base/ZrString.h"

// What a producer's decoder found wrong with its source and went on with,
// for the log: why the source's data stop before the image does (the run
// then ends as a short file's does, in RunError with the consumers told to
// drop the image), and its library's warnings, the first few of them and
// how many there were.
struct ZrSourceReport {
    ZrString earlyEnd;  // empty when the data did not end early
    std::vector<ZrString> warnings;
    int warningCount = 0;
};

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
    // The run in the order above. A format fills in the steps below; only a
    // producer whose run is not row by row (the rotations) replaces these.
    virtual void startProducing();
    virtual void produce();

    // Allowed: RunIdle->RunStarting->RunStarted->RunProducing, RunAborted->
    // RunProducing, RunProducing->RunComplete or RunAborted; nothing else.
    bool isValidRunStateTransition(int32_t newState) const;
    // ZrErr "<who>: bad run-state transition" when not allowed; else stores.
    void setRunState(int32_t newState, const ZrString& who);
    // Takes a posted abort without waiting: sends the abort, RunAborted, true.
    bool checkAbortRequest();

    int32_t getRunState() const { return runState; }
    ZrCountingSemaphore& getAbortSemaphore() { return abortSemaphore; }

    // Why an open answered -1, where the format said so (an image past the
    // pixel cap); empty otherwise.
    const ZrString& openRefusal() const { return refusal; }

    // What the decoder found in the source so far; a format whose library
    // warns adds its warnings.
    virtual ZrSourceReport sourceReport() const;

protected:
    // The open's answer for an image of that size past the decoders' pixel
    // cap: -1, with its size and the cap in openRefusal.
    int refuseTooManyPixels(uint64_t width, uint64_t height);

    // Reading failed during produce: the consumers are told to drop the
    // partial image (PropagateAbort) and the run ends in RunError.
    void failProducing();

    // For produceRow: the source's data stop before row `row` (what names
    // them, detail says more when not null). Keeps "<what> end before row
    // <row> of <height>[: <detail>]" for sourceReport and answers false, so
    // that the run ends there.
    bool dataEndBefore(int32_t row, const char* what, const char* detail = nullptr);

    // The steps of one run, in the order above. Each may throw; a default
    // does nothing.
    virtual const char* runName() const;  // names a bad run-state transition
    virtual void checkStart() {}          // before RunStarting: is a source open?
    virtual void prepareRun() {}          // RunStarting, before the consumers hear of the image
    virtual void beginDecoding() {}       // before the consumers have the description
    virtual void checkProduce() {}        // before RunProducing
    virtual void beginRows() {}           // RunProducing, before the first row
    virtual int32_t rowCount() const { return PParams.Height; }
    // Reads row `row` and sends it on; false when the read failed.
    virtual bool produceRow(int32_t row) = 0;
    virtual void finishRows() {}  // all rows sent, before PropagateComplete
    // Last step of every run that got past beginRows: after RunComplete
    // (complete) or after an abort or a failed read.
    virtual void endRun(bool /*complete*/) {}

    int32_t runState;
    ZrCountingSemaphore abortSemaphore;

private:
    ZrString refusal;
    ZrString earlyEnd;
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

    // Keeps the description in CParams and applies it (applyParameters)
    // when an output is open; else it waits until one is attached.
    ZrConsumerInterfacePtr setImageParameters(const ZrImageParams& params) override;

    // Throws what applyParameters would throw for an image of that size,
    // for a caller that asks before any description came: a stage ahead
    // (the full quantiser) may hold the description back until its image
    // is complete. A format without a size rule of its own does nothing.
    virtual void checkImageSize(int32_t /*width*/, int32_t /*height*/) const {}

protected:
    // For a consumer that takes setImageParameters from here: whether it
    // has an output, and writing the description in CParams to it (throws
    // when the output cannot hold the image).
    virtual bool hasOutput() const { return true; }
    virtual void applyParameters() {}

    // Called once an output is attached: applies a description that came
    // before it.
    void applyPendingParameters();
    // A description arrived and waits for an output.
    bool parametersPending() const { return paramsPending; }
    // The output is gone: a waiting description is dropped with it.
    void dropPendingParameters() { paramsPending = false; }

private:
    bool paramsPending;
};

typedef ZrNewPtr<ZrFileConsumer> ZrFileConsumerPtr;

// Records "inputPath" (made absolute against the working directory unless it
// starts with "/" or a drive letter, backslashes turned into "/"),
// "inputDir" and "inputFile" (split at the last "/") as string parameters.
// When the working directory cannot be read the path is kept as given.
void setInputPathParameters(ZrParameterList& parameters, const ZrString& path);

#endif
