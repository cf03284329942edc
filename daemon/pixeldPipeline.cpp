#include "daemon/pixeldPipeline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "daemon/pixeldLog.h"
#include "daemon/pixeldOptions.h"
#include "daemon/pixeldPath.h"
#include "filters/ZrReduceImage.h"
#include "filters/ZrUnpackFilter.h"
#include "filters/ZrWaterMarkFilter.h"
#include "image/ZrBitmapProducer.h"
#include "image/ZrBlankProducer.h"
#include "image/ZrDecodeLimits.h"
#include "image/ZrFactories.h"
#include "image/ZrRotatedProducer.h"
#include "image/ZrSniff.h"
#include "zr_base/ZrErr.h"
#include "zr_base/ZrFileHandle.h"

namespace {

const char testImageMark[] = "PIXELDTEST";
const size_t testImageMarkLength = sizeof testImageMark - 1;

// The request keys the builder reads, each with its entry (null when absent).
struct requestKeys {
    explicit requestKeys(const ZrParameterList& r)
        : method(r.find(ZrString("method"))),
          inputPath(r.find(ZrString("inputpath"))),
          imageNum(r.find(ZrString("imagenum"))),
          brightness(r.find(ZrString("brightness"))),
          rotation(r.find(ZrString("rotation"))),
          outputType(r.find(ZrString("outputtype"))),
          doPadding(r.find(ZrString("dopadding"))),
          rsize(r.find(ZrString("rsize"))),
          dpi(r.find(ZrString("dpi"))),
          outWidth(r.find(ZrString("outwidth"))),
          outHeight(r.find(ZrString("outheight"))),
          xratio(r.find(ZrString("xratio"))),
          yratio(r.find(ZrString("yratio"))) {}

    const ZrParameter* method;
    const ZrParameter* inputPath;
    const ZrParameter* imageNum;
    const ZrParameter* brightness;
    const ZrParameter* rotation;
    const ZrParameter* outputType;
    const ZrParameter* doPadding;
    const ZrParameter* rsize;
    const ZrParameter* dpi;
    const ZrParameter* outWidth;
    const ZrParameter* outHeight;
    const ZrParameter* xratio;
    const ZrParameter* yratio;
};

long intOr(const ZrParameter* p, long fallback) {
    return p ? p->GetValueAsInt() : fallback;
}

ZrString textOr(const ZrParameter* p, const char* fallback) {
    return p ? p->GetValueAsString() : ZrString(fallback);
}

// The stored file of a request, opened once from the volume root (anything
// but a regular file is refused), and the directory it is named in, through
// which the palette cache beside it is written. besideFd is the directory
// the engine reads the palette and the link map through, the one the
// producer records: that same directory, unless the path holds a '\\' (which
// the producer reads as '/'); then that other one, opened as beside (-1
// when it cannot be). source is the file as fstat gave it once opened: the
// palette cache is read and written for it as it was then.
struct storedFile {
    ZrFd directory;
    ZrFd file;
    ZrFd beside;
    int besideFd = -1;
    std::optional<ZrPaletteSource> source;
    // Whom walks from the directories are held to (zr_base/ZrVolume.h).
    uid_t heldTo = ZrVolumeAnyOwner;
    uid_t besideHeldTo = ZrVolumeAnyOwner;
};

// Opens the file and its directories; false (errno set) when the file
// cannot be opened or is refused.
bool openStoredFile(const std::string& fullPath, storedFile& stored) {
    const size_t slash = fullPath.rfind('/');
    const std::string name = slash == std::string::npos ? fullPath : fullPath.substr(slash + 1);
    stored.directory = openVolumeRead(directoryOf(fullPath), ZrVolumeOpen::directory, &stored.heldTo);
    if (!stored.directory) return false;
    stored.file = openVolumeReadAt(stored.directory.get(), name, ZrVolumeOpen::file, stored.heldTo);
    if (!stored.file) return false;
    struct stat opened;
    if (fstat(stored.file.get(), &opened) != 0) {
        const int error = errno;
        stored.file.reset();
        errno = error;
        return false;
    }
    stored.source = paletteSourceOf(opened);
    std::string recorded(fullPath);
    std::replace(recorded.begin(), recorded.end(), '\\', '/');
    stored.besideHeldTo = stored.heldTo;
    if (recorded != fullPath)
        stored.beside = openVolumeRead(directoryOf(recorded), ZrVolumeOpen::directory, &stored.besideHeldTo);
    stored.besideFd = recorded != fullPath ? stored.beside.get() : stored.directory.get();
    return true;
}

// Why the stored file could not be opened, errno as the open left it. The
// walk answers EINVAL for anything but a regular file: the entry itself
// says whether it is a directory.
std::string notOpenedReason(const std::string& fullPath, int error) {
    if (error != EINVAL) return strerror(error);
    const ZrFd entry = openVolumeRead(fullPath, ZrVolumeOpen::entry);
    struct stat st;
    if (entry && fstat(entry.get(), &st) == 0 && S_ISDIR(st.st_mode)) return "is a directory";
    return "not a regular file";
}

// The reason line that follows every "could not be opened" line.
void logNotOpened(const std::string& fullPath, const std::string& reason) {
    logRequest("file '%s' could not be opened", fullPath.c_str());
    logRequest("reason: %s", reason.c_str());
}

// The stored file's producer: sniffed, made on the file, and found open;
// empty, with why in refusal, when it is no image this system reads.
ZrFileProducerPtr openFileProducer(ZrFd file, const std::string& fullPath, long imageNum,
                                   std::string& refusal) {
    ZrString format("unknown");
    {
        // Sniffed through a duplicate, which shares the file's offset.
        FILE* sniffed = fileStreamOf(ZrFd(fcntl(file.get(), F_DUPFD_CLOEXEC, 0)), "rb");
        ZrFilePtr holder;
        if (sniffed != nullptr) holder = ZrFilePtr(sniffed, ZrString(fullPath.c_str()));
        format = sniffFileFormat(holder);
    }
    if (lseek(file.get(), 0, SEEK_SET) != 0) {
        refusal = strerror(errno);
        return ZrFileProducerPtr();
    }
    // Held at the ends of int, never wrapped into it: a number past the
    // pages must not land on one.
    const int page = imageNum > INT_MAX ? INT_MAX : imageNum < INT_MIN ? INT_MIN : int(imageNum);
    ZrFileProducerPtr producer =
        newFileProducerOnDescriptor(std::move(file), ZrString(fullPath.c_str()), format, page);
    if (!producer) {
        refusal = "not an image of a known format";
        return producer;
    }
    // A producer whose file did not open has read no header.
    if (producer->getImageParameters().Width < 1 || producer->getImageParameters().Height < 1) {
        const ZrString& said = producer->openRefusal();
        refusal = said == "" ? "its header could not be read" : said.c_str();
        producer.reset();
    }
    return producer;
}

// The description of the image readWholeImage makes of the producer's, and
// the depth it will set in *repackBits.
ZrImageParams wholeImageDescription(const ZrFileProducerPtr& producer, long* repackBits) {
    ZrImageParams whole = producer->getImageParameters();
    if (whole.BitsPerSample != 1 && whole.BitsPerSample != 8) {
        *repackBits = whole.BitsPerSample;
        whole.BitsPerSample = 8;
        whole.updateBytesPerRow();
    }
    return whole;
}

// Reads the whole image into memory; 8-bit unpacked when its depth is
// neither 1 nor 8, the depth it had then in *repackBits.
ZrNewPtr<ZrImage> readWholeImage(const ZrFileProducerPtr& producer, long* repackBits) {
    ZrBitmapConsumerPtr bitmap(new ZrBitmapConsumer());
    const int32_t bits = producer->getImageParameters().BitsPerSample;
    if (bits != 1 && bits != 8) {
        ZrImageFilterPtr unpack(new ZrUnpackSamplesFilter());
        producer->consumers.push_back(ZrConsumerInterfacePtr(unpack));
        unpack->consumers.push_back(ZrConsumerInterfacePtr(bitmap));
        *repackBits = bits;
    } else {
        producer->consumers.push_back(ZrConsumerInterfacePtr(bitmap));
    }
    producer->startProducing();
    producer->produce();
    return bitmap->getImage();
}

// The request the engine is given for a source of that description: the
// client's keys and the builder's own (colour map, pads, the thumbnail size
// fitted to the source, the depth to pack back to).
ZrParameterList engineRequestFor(const ZrParameterList& request, const ZrImageParams& sourceParams,
                                 const ZrString& method, const ZrString& outputType, bool doPadding,
                                 long outWidth, long outHeight, long repackBits) {
    const bool thumbnail = method == "thumbnail";
    if (thumbnail) fitThumbnail(sourceParams.Width, sourceParams.Height, outWidth, outHeight);
    const bool gif = outputType == "GIF";

    ZrParameterList engineRequest(request);
    engineRequest.setBool(ZrString("cachecolormap"), gif && !thumbnail);
    engineRequest.setBool(ZrString("docolormap"), gif);
    if (doPadding) {
        engineRequest.setInt(ZrString("rightpad"), 1000L);
        engineRequest.setInt(ZrString("bottompad"), 1000L);
    }
    if (thumbnail) {
        engineRequest.setInt(ZrString("outwidth"), outWidth);
        engineRequest.setInt(ZrString("outheight"), outHeight);
    }
    if (repackBits != -1) engineRequest.setInt(ZrString("repackpixs"), repackBits);
    return engineRequest;
}

// The values of the request keys, read in this order, with the builder's
// defaults for those absent.
struct requestValues {
    explicit requestValues(const requestKeys& keys)
        : method(textOr(keys.method, "")),
          inputPath(keys.inputPath->GetValueAsString()),
          imageNum(intOr(keys.imageNum, 0)),
          brightness(keys.brightness->GetValueAsFloat()),
          rotation(intOr(keys.rotation, 0)),
          outputType(textOr(keys.outputType, "GIF")),
          doPadding(keys.doPadding ? keys.doPadding->GetValueAsBool() : false),
          rsize(intOr(keys.rsize, 0)),
          dpi(intOr(keys.dpi, 80)),
          outWidth(intOr(keys.outWidth, 0)),
          outHeight(intOr(keys.outHeight, 0)),
          xratio(intOr(keys.xratio, 1)),
          yratio(intOr(keys.yratio, 1)) {}

    const ZrString method;
    const ZrString inputPath;
    const long imageNum;
    const float brightness;
    const long rotation;
    const ZrString outputType;
    const bool doPadding;
    const long rsize;
    const long dpi;
    const long outWidth;
    const long outHeight;
    const long xratio;
    const long yratio;
};

// The request line of the log, worded per method.
void logRequestLine(const requestValues& v, const std::string& fullPath) {
    if (v.method == "decimate")
        logRequest("path %s imageNum %d rSize %d dpi %d brightness %0.1f rotation %d", fullPath.c_str(),
                   int(v.imageNum), int(v.rsize), int(v.dpi), double(v.brightness), int(v.rotation));
    else if (v.method == "reduce")
        logRequest("path %s  imageNum %d xratio %d yratio %d brightness %0.1f rotation %d", fullPath.c_str(),
                   int(v.imageNum), int(v.xratio), int(v.yratio), double(v.brightness), int(v.rotation));
    else if (v.method == "thumbnail")
        logRequest("path %s  imageNum %d width %d height %d brightness %0.1f rotation %d", fullPath.c_str(),
                   int(v.imageNum), int(v.outWidth), int(v.outHeight), double(v.brightness), int(v.rotation));
    else
        logRequest("unknown method '%s' - wing it?", v.method.c_str());
}

// A watermark named by the client is a volume path like the image.
bool resolveInVolume(const ZrString& requested, ZrString& resolved) {
    std::string full;
    if (!volumePath(requested.c_str(), full)) return false;
    resolved = ZrString(full.c_str());
    return true;
}

// The blank image of a test request, once its size is checked.
ZrFileProducerPtr testImageProducer(const testImageSize& size) {
    checkTestImageSize(size);
    ZrFileProducerPtr source(
        new ZrBlankImageProducer(size.width, size.height, size.depth, size.resolution, defaultBlankColor));
    // A blank image names no colour model, and the brightness stage takes
    // only grey or RGB: grey and colour test images say which.
    ZrImageParams& made = source->getImageParameters();
    if (made.SamplesPerPixel == 1 && made.BitsPerSample > 1)
        made.Encoding = ZrImageParams::EncodingGrey;
    else if (made.SamplesPerPixel >= 3)
        made.Encoding = ZrImageParams::EncodingRGB;
    return source;
}

// The stored image read whole and turned. The turn, the engine's sizes and
// the memory budget are checked on the description before the image is
// read; empty, after its log line, when the image cannot be read.
ZrFileProducerPtr turnedImageProducer(const ZrFileProducerPtr& file, const ZrParameterList& request,
                                      const requestValues& v, const std::string& fullPath, long* repackBits) {
    const long rotation = v.rotation;
    const int quarterTurns = rotation < INT_MIN ? INT_MIN : rotation > INT_MAX ? INT_MAX : int(rotation);
    long wholeRepackBits = -1;
    const ZrImageParams whole = wholeImageDescription(file, &wholeRepackBits);
    const ZrImageParams turned = ZrRotatedProducer::turnedParams(whole, quarterTurns);
    checkReduction(turned,
                   engineRequestFor(request, turned, v.method, v.outputType, v.doPadding, v.outWidth,
                                    v.outHeight, wholeRepackBits),
                   resolveInVolume);
    ZrBudgetShare imageShare;
    imageShare.resize(ZrDecodeLimits::imageBytes(whole.Width, whole.Height,
                                                 int64_t(whole.BitsPerSample) * whole.SamplesPerPixel),
                      "buildPipeline: image to turn");
    ZrNewPtr<ZrImage> image = readWholeImage(file, repackBits);
    const ZrSourceReport report = file->sourceReport();
    logSourceWarnings(report);
    if (!image) {
        logNotOpened(fullPath, report.earlyEnd != "" ? report.earlyEnd.c_str() : "its rows could not be read");
        return ZrFileProducerPtr();
    }
    ZrRotatedProducerPtr turner(new ZrRotatedProducer(image, quarterTurns, -1));
    turner->holdBudgetShare(std::move(imageShare));
    return turner;
}

// The stored image's producer, turned when the request asks; empty, after
// its log line, when the file cannot be opened or read.
ZrFileProducerPtr storedImageProducer(const ZrParameterList& request, const requestValues& v,
                                      const std::string& fullPath, storedFile& stored, long* repackBits) {
    if (!openStoredFile(fullPath, stored)) {
        if (errno == EXDEV)
            logRefusedRead(v.inputPath.c_str(), errno);
        else
            logNotOpened(fullPath, notOpenedReason(fullPath, errno));
        return ZrFileProducerPtr();
    }
    std::string refusal;
    ZrFileProducerPtr file = openFileProducer(std::move(stored.file), fullPath, v.imageNum, refusal);
    if (!file) {
        logNotOpened(fullPath, refusal);
        return file;
    }
    if (v.rotation == 0) return file;
    return turnedImageProducer(file, request, v, fullPath, repackBits);
}

}  // namespace

void logSourceWarnings(const ZrSourceReport& report) {
    for (const ZrString& warning : report.warnings)
        logRequest("source warning: %s", escapeLogText(warning.c_str()).c_str());
    const int unshown = report.warningCount - int(report.warnings.size());
    if (unshown > 0) logRequest("%d more source warnings", unshown);
}

bool parseTestImagePath(const char* inputPath, testImageSize* size) {
    if (inputPath == nullptr || strncmp(inputPath, testImageMark, testImageMarkLength) != 0) return false;
    testImageSize parsed;
    sscanf(inputPath + testImageMarkLength, "%d%d%d%lf", &parsed.width, &parsed.height, &parsed.depth,
           &parsed.resolution);
    if (size != nullptr) *size = parsed;
    return true;
}

void checkTestImageSize(const testImageSize& size) {
    const bool depthKnown = size.depth == 1 || size.depth == 2 || size.depth == 4 || size.depth == 8 ||
                            size.depth == 24 || size.depth == 32;
    if (size.width < 1 || size.width > 65535 || size.height < 1 || size.height > 65535 || !depthKnown ||
        !std::isfinite(size.resolution) || size.resolution <= 0.0)
        throw ZrParamRangeErr(ZrString("buildPipeline: test image size out of range"));
}

void fitThumbnail(int32_t width, int32_t height, long& outWidth, long& outHeight) {
    if (width < 1 || height < 1)
        throw ZrParamRangeErr(ZrString("buildPipeline: thumbnail of an image without pixels"));
    const long double w = width;
    const long double h = height;
    const long double aspect = h / w;
    long double fittedW = outWidth;
    long double fittedH = outHeight;
    if (outWidth == 0) {
        fittedW = fittedH / aspect;
    } else if (outHeight == 0) {
        fittedH = aspect * fittedW;
    } else if (aspect > fittedH / fittedW) {
        fittedW = fittedH / aspect;
    } else {
        fittedH = aspect * fittedW;
    }
    fittedW = std::trunc(fittedW);
    fittedH = std::trunc(fittedH);
    const long double most = INT32_MAX;
    if (!std::isfinite(fittedW) || !std::isfinite(fittedH) || fittedW < 0 || fittedH < 0 || fittedW > most ||
        fittedH > most)
        throw ZrParamRangeErr(ZrString("buildPipeline: thumbnail size out of range"));
    outWidth = long(fittedW);
    outHeight = long(fittedH);
}

pipelineResult buildPipeline(const ZrParameterList& request, bool logRequestLines, filterChain* chain,
                             std::string* fullPathOut, ZrFd* sourceDirOut, ZrPaletteSource* sourceOut) {
    pipelineResult result;
    memset(&result, 0, sizeof result);
    if (fullPathOut != nullptr) fullPathOut->clear();
    if (sourceDirOut != nullptr) sourceDirOut->reset();
    if (sourceOut != nullptr) *sourceOut = ZrPaletteSource{};

    requestKeys keys(request);
    // Nothing can be built without these two; say so rather than end quietly.
    if (keys.inputPath == nullptr || keys.brightness == nullptr) {
        logRequest("image request without %s", keys.inputPath == nullptr ? "inputpath" : "brightness");
        return result;
    }

    try {
        const requestValues values(keys);
        testImageSize testSize;
        const bool testImage = parseTestImagePath(values.inputPath.c_str(), &testSize);

        // A test image touches no file; every other path goes through the
        // volume check.
        std::string fullPath;
        if (testImage)
            fullPath = std::string(volumePrefix.c_str()) + values.inputPath.c_str();
        else if (!volumePath(values.inputPath.c_str(), fullPath))
            return result;
        if (logRequestLines) logRequestLine(values, fullPath);

        long repackBits = -1;
        storedFile stored;
        const ZrFileProducerPtr source =
            testImage ? testImageProducer(testSize)
                      : storedImageProducer(request, values, fullPath, stored, &repackBits);
        if (!source) return result;

        const ZrImageParams& sourceParams = source->getImageParameters();
        if (logRequestLines) {
            logRequest("Processing %dx%d image of depth %d", int(sourceParams.Width),
                       int(sourceParams.Height),
                       int(sourceParams.BitsPerSample * sourceParams.SamplesPerPixel));
            logRequest("%s", values.method.c_str());
        }

        ZrParameterList engineRequest =
            engineRequestFor(request, sourceParams, values.method, values.outputType, values.doPadding,
                             values.outWidth, values.outHeight, repackBits);
        const bool cacheColormap = engineRequest.find(ZrString("cachecolormap"))->GetValueAsBool();

        ZrImageProducerPtr head(source);
        filterChain built(head, ZrImageFilterPtr());
        const std::optional<struct timespec> sourceChanged =
            stored.source ? std::optional<struct timespec>(stored.source->changed) : std::nullopt;
        const ZrVolumeDir beside{stored.besideFd, stored.besideHeldTo};
        if (ZrReduceImage(head, &built, engineRequest, resolveInVolume, beside, sourceChanged) == nullptr ||
            !built.tail)
            return result;

        chain->setHead(head);
        chain->setTail(built.tail);
        result.cacheColormap = cacheColormap ? 1 : 0;
        result.testImage = testImage ? 1 : 0;
        snprintf(result.outputType, sizeof result.outputType, "%s", values.outputType.c_str());
        if (fullPathOut != nullptr && !testImage) *fullPathOut = fullPath;
        if (sourceDirOut != nullptr && !testImage) *sourceDirOut = std::move(stored.directory);
        if (sourceOut != nullptr && stored.source) *sourceOut = *stored.source;
    } catch (const ZrErr& e) {
        logRequest("exception '%s'", e.message.c_str());
    }
    return result;
}
