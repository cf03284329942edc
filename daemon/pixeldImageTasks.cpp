#include "daemon/pixeldImageTasks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "daemon/pixeldConnection.h"
#include "daemon/pixeldLog.h"
#include "daemon/pixeldPath.h"
#include "daemon/pixeldPipeline.h"
#include "filters/ZrPaletteCache.h"
#include "image/ZrFactories.h"
#include "image/ZrFileProducer.h"
#include "zr_base/ZrErr.h"
#include "zr_base/ZrTrace.h"

namespace {

// A producer that sent abort instead of completion (a read failed part-way).
bool endedIncomplete(const ZrFileProducerPtr& producer) {
    const int32_t state = producer->getRunState();
    return state == ZrFileProducer::RunError || state == ZrFileProducer::RunAborted;
}

// The chain's set-up runs into the consumer at its tail.
void attachToTail(const filterChain& chain, const ZrFileConsumerPtr& consumer) {
    chain.tail->consumers.push_back(ZrConsumerInterfacePtr(consumer));
}

// Attaches the consumer of the output type, writing to out, to the chain's
// tail; empty, with its log line, for a type there is no consumer of.
ZrFileConsumerPtr attachConsumer(const filterChain& chain, ZrOStream* out, const char* outputType) {
    ZrFileConsumerPtr consumer = newFileConsumerOnStream(out, ZrString(outputType));
    if (!consumer) {
        logRequest("unknown output type '%s'", outputType);
        return consumer;
    }
    attachToTail(chain, consumer);
    return consumer;
}

}  // namespace

void cachePalette(const ZrImageParams& sent, const std::string& fullPath, int sourceDirFd,
                  const ZrPaletteSource& source) {
    ZrPaletteCacheEntry entry;
    if (!sent.ColorTable || !paletteCacheEntry(sent.Parameters, entry)) return;
    // The producer records a path with '\\' read as '/': such an entry is
    // not the file that was served, and may lie in another directory.
    const size_t slash = fullPath.rfind('/');
    const std::string served = slash == std::string::npos ? fullPath : fullPath.substr(slash + 1);
    if (fullPath.find('\\') != std::string::npos || served != entry.sourceName.c_str()) return;
    // Beside the image as it was read, never through its path again; and
    // only inside the volume (an image read through a link out of it gets no
    // palette out there).
    const std::string root = currentVolumeRoot();
    if (sourceDirFd < 0 || !descriptorInsideRoot(root, sourceDirFd)) return;
    ZrPaletteCacheWrite outcome = ZrPaletteCacheWrite::notWritten;
    try {
        outcome = writePaletteCache(sourceDirFd, entry, *sent.ColorTable, root, source);
    } catch (const ZrFileErr& e) {
        // The reply is whole by now; the next request computes the palette.
        logRequest("palette not written: %s", e.message.c_str());
    }
    const ZrString shown = entry.file();
    if (outcome == ZrPaletteCacheWrite::leftVolume)
        logRequest("palette '%s' not kept: its directory left the volume", shown.c_str());
    else if (outcome == ZrPaletteCacheWrite::leftDuringRename)
        logRequest("palette '%s' kept where its directory went: it left the volume during the rename",
                   shown.c_str());
}

void doProcessing(ZrParameterList& request, ZrSocketStream* conn) {
    logTimestamp("doProcessing");
    // Declared before the chain: the consumer in the chain writes to it
    // until the chain is gone.
    ZrNullOStream discard;
    std::unique_ptr<pixeldReplyStream> reply;
    if (conn != nullptr) reply.reset(new pixeldReplyStream(*conn));
    filterChain chain{ZrImageProducerPtr(), ZrImageFilterPtr()};
    std::string fullPath;
    ZrFd sourceDir;
    ZrPaletteSource source{};
    pipelineResult result = buildPipeline(request, true, &chain, &fullPath, &sourceDir, &source);
    if (result.outputType[0] == '\0') return;

    try {
        ZrOStream* out = result.testImage ? static_cast<ZrOStream*>(&discard) : reply.get();
        if (out == nullptr) return;
        ZrFileProducerPtr producer(chain.head);
        if (!producer || !attachConsumer(chain, out, result.outputType)) return;
        traceMessage("head addr", traceAddress(producer.get()), 6, 0);

        logTimestamp("start");
        logRequest("begin");
        producer->startProducing();
        producer->produce();
        const ZrSourceReport sourceReport = producer->sourceReport();
        logSourceWarnings(sourceReport);

        if (out == reply.get() && (reply->flush() != 0 || reply->failed())) {
            // The client is gone or timed out: the reply is not complete.
            logWriteError(reply->failureError());
            return;
        }
        const ZrImageParams& received = chain.tail->CParams;
        if (endedIncomplete(producer)) {
            logRequest("incomplete %dx%d image of depth %d", int(received.Width), int(received.Height),
                       int(received.BitsPerSample * received.SamplesPerPixel));
            if (sourceReport.earlyEnd != "")
                logRequest("reason: %s", sourceReport.earlyEnd.c_str());
            return;
        }
        logRequest("complete %dx%d image of depth %d", int(received.Width), int(received.Height),
                   int(received.BitsPerSample * received.SamplesPerPixel));

        // A palette computed afresh, for a request the engine says may keep
        // it (one that saw the whole source as it is).
        const ZrImageParams& sent = chain.tail->getImageParameters();
        if (result.cacheColormap && sent.Parameters.find(ZrString("fullQuantize")) != nullptr &&
            sent.Parameters.find(ZrString("keepPalette")) != nullptr)
            cachePalette(sent, fullPath, sourceDir.get(), source);
    } catch (const ZrErr& e) {
        // An encoder that stops because its reply could not be sent says
        // only that its write failed: the connection's failure is the cause.
        if (reply && reply->failed())
            logWriteError(reply->failureError());
        else
            logRequest("exception '%s'", e.message.c_str());
    }
}

void decimateSize(ZrParameterList& request, ZrSocketStream* conn) {
    // For an output type that has a consumer, the consumer takes the image
    // parameters as in the image task, so a size is refused wherever its
    // image request would be; its bytes go nowhere. Any other type is sized
    // with no consumer at all. Declared before the chain, which holds the
    // consumer.
    ZrNullOStream discard;
    filterChain chain{ZrImageProducerPtr(), ZrImageFilterPtr()};
    pipelineResult result = buildPipeline(request, false, &chain);
    if (result.outputType[0] == '\0') return;

    try {
        ZrFileProducerPtr producer(chain.head);
        if (!producer) return;
        const ZrFileConsumerPtr consumer = newFileConsumerOnStream(&discard, ZrString(result.outputType));
        if (consumer) attachToTail(chain, consumer);
        producer->startProducing();
        const ZrImageParams& received = chain.tail->CParams;
        // The full quantiser sends its description only with its finished
        // image: the output's size rule is met here as it would be then.
        if (consumer) consumer->checkImageSize(received.Width, received.Height);
        char line[32];
        int n = snprintf(line, sizeof line, "%d %d\n", int(received.Width), int(received.Height));
        if (conn != nullptr) writeReply(conn, line, size_t(n));
    } catch (const ZrErr& e) {
        logRequest("exception'%s'", e.message.c_str());
    }
}
