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
#include "daemon/pixeldOptions.h"
#include "daemon/pixeldPath.h"
#include "daemon/pixeldPipeline.h"
#include "image/ZrFactories.h"
#include "image/ZrFileProducer.h"
#include "zr_base/ZrErr.h"
#include "zr_base/ZrTrace.h"

namespace {

bool isDirectory(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

std::string textOf(const ZrParameterList& list, const char* key)
{
    const ZrParameter* p = list.find(ZrString(key));
    return p ? std::string(p->GetValueAsString().c_str()) : std::string();
}

// A producer that sent abort instead of completion (a read failed part-way).
bool endedIncomplete(const ZrFileProducerPtr& producer)
{
    const int32_t state = producer->getRunState();
    return state == ZrFileProducer::RunError || state == ZrFileProducer::RunAborted;
}

void reportCacheFailure(const char* message)
{
    if (verboseFlag) {
        printf("%s\n", message);
        fflush(stdout);
    }
}

// Attaches the consumer of the output type, writing to out, to the chain's
// tail; empty, with its log line, for a type there is no consumer of. The
// image task and the size task both run the chain's set-up into it, so a
// size request is refused wherever its image request would be.
ZrFileConsumerPtr attachConsumer(const filterChain& chain, ZrOStream* out, const char* outputType)
{
    ZrFileConsumerPtr consumer = newFileConsumerOnStream(out, ZrString(outputType));
    if (!consumer) {
        logRequest("unknown output type '%s'", escapeLogText(outputType).c_str());
        return consumer;
    }
    chain.tail->consumers.push_back(ZrConsumerInterfacePtr(consumer));
    return consumer;
}

}  // namespace

bool paletteCacheLocation(const std::string& imagePath, ZrParameterList& location)
{
    size_t slash = imagePath.rfind('/');
    std::string dir = slash == std::string::npos ? "." : imagePath.substr(0, slash);
    std::string name = slash == std::string::npos ? imagePath : imagePath.substr(slash + 1);
    if (name.empty())
        return false;
    std::string paletteDir = dir + "/colormap";
    location.setString(ZrString("paletteDir"), ZrString(paletteDir.c_str()));
    location.setString(ZrString("paletteFile"), ZrString((paletteDir + "/" + name).c_str()));
    return true;
}

void cachePalette(const ZrColorTablePtr& palette, const ZrParameterList& location)
{
    if (!palette)
        return;
    const std::string dir = textOf(location, "paletteDir");
    const std::string file = textOf(location, "paletteFile");
    // The file must be a plain name directly inside the directory.
    if (dir.empty() || file.size() <= dir.size() + 1 || file.compare(0, dir.size(), dir) != 0
        || file[dir.size()] != '/' || file.find('/', dir.size() + 1) != std::string::npos)
        return;

    // The image's own directory must lie inside the volume before a
    // colormap directory is made in it (it may be reached through a link).
    const std::string root = volumeRoot(std::string(volumePrefix.c_str()));
    if (!directoryInsideRoot(root, dir))
        return;
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode))
            return;
    } else if (mkdir(dir.c_str(), 0755) != 0 && !(errno == EEXIST && isDirectory(dir.c_str()))) {
        return;
    }
    // A colormap directory that is a link out of the volume is not written to.
    if (!directoryInsideRoot(root, file))
        return;

    std::string pattern = dir + "/.palette-XXXXXX";
    std::vector<char> temp(pattern.begin(), pattern.end());
    temp.push_back('\0');
    int fd = mkstemp(temp.data());
    if (fd < 0) {
        reportCacheFailure(("cachePalette: unable to create a temporary file in " + dir).c_str());
        return;
    }
    fchmod(fd, 0644);
    close(fd);
    try {
        palette->WriteTable(ZrString(temp.data()), false);
    } catch (const ZrFileErr& e) {
        unlink(temp.data());
        reportCacheFailure(e.message.c_str());
        return;
    } catch (...) {
        unlink(temp.data());
        throw;
    }
    if (rename(temp.data(), file.c_str()) != 0) {
        unlink(temp.data());
        reportCacheFailure(("cachePalette: unable to replace " + file).c_str());
    }
}

void doProcessing(ZrParameterList& request, ZrSocketStream* conn)
{
    logTimestamp("doProcessing");
    // Declared before the chain: the consumer in the chain writes to it
    // until the chain is gone.
    ZrNullOStream discard;
    std::unique_ptr<pixeldReplyStream> reply;
    if (conn != nullptr)
        reply.reset(new pixeldReplyStream(*conn));
    filterChain chain{ZrImageProducerPtr(), ZrImageFilterPtr()};
    std::string fullPath;
    pipelineResult result = buildPipeline(request, true, &chain, &fullPath);
    if (result.outputType[0] == '\0')
        return;

    try {
        ZrOStream* out = result.testImage ? static_cast<ZrOStream*>(&discard) : reply.get();
        if (out == nullptr)
            return;
        ZrFileProducerPtr producer(chain.head);
        if (!producer || !attachConsumer(chain, out, result.outputType))
            return;
        traceMessage("head addr", traceAddress(producer.get()), 6, 0);

        logTimestamp("start");
        logRequest("begin");
        producer->startProducing();
        producer->produce();

        if (out == reply.get() && (reply->flush() != 0 || reply->failed())) {
            // The client is gone or timed out: the reply is not complete.
            logRequest("write error: %s", strerror(errno));
            return;
        }
        const ZrImageParams& received = chain.tail->CParams;
        if (endedIncomplete(producer)) {
            logRequest("incomplete %dx%d image of depth %d", int(received.Width), int(received.Height),
                       int(received.BitsPerSample * received.SamplesPerPixel));
            return;
        }
        logRequest("complete %dx%d image of depth %d", int(received.Width), int(received.Height),
                   int(received.BitsPerSample * received.SamplesPerPixel));

        const ZrImageParams& sent = chain.tail->getImageParameters();
        ZrParameterList location;
        if (result.cacheColormap && sent.Parameters.find(ZrString("fullQuantize")) != nullptr
            && paletteCacheLocation(fullPath, location))
            cachePalette(sent.ColorTable, location);
    } catch (const ZrErr& e) {
        logRequest("exception '%s'", escapeLogText(e.message.c_str()).c_str());
    }
}

void decimateSize(ZrParameterList& request, ZrSocketStream* conn)
{
    // The consumer takes the image parameters as in the image task, and
    // refuses what it would refuse there, but its bytes go nowhere. Declared
    // before the chain, which holds the consumer.
    ZrNullOStream discard;
    filterChain chain{ZrImageProducerPtr(), ZrImageFilterPtr()};
    pipelineResult result = buildPipeline(request, false, &chain);
    if (result.outputType[0] == '\0')
        return;

    try {
        ZrFileProducerPtr producer(chain.head);
        if (!producer || !attachConsumer(chain, &discard, result.outputType))
            return;
        producer->startProducing();
        const ZrImageParams& received = chain.tail->CParams;
        char line[32];
        int n = snprintf(line, sizeof line, "%d %d\n", int(received.Width), int(received.Height));
        if (conn != nullptr)
            writeReply(conn, line, size_t(n));
    } catch (const ZrErr& e) {
        logRequest("exception'%s'", escapeLogText(e.message.c_str()).c_str());
    }
}
