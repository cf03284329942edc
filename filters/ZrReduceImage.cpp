#include "filters/ZrReduceImage.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "filters/ZrBlockAverageFilter.h"
#include "filters/ZrBrightnessFilter.h"
#include "filters/ZrCropFilter.h"
#include "filters/ZrDecimation.h"
#include "filters/ZrHDecimateFilter.h"
#include "filters/ZrLinkmap.h"
#include "filters/ZrLinkmapFilter.h"
#include "filters/ZrNullFilter.h"
#include "filters/ZrPadFilter.h"
#include "filters/ZrQuantizeFilter.h"
#include "filters/ZrResampleFilter.h"
#include "filters/ZrUnpackFilter.h"
#include "filters/ZrVDecimateFilter.h"
#include "filters/ZrWaterMarkFilter.h"
#include "image/ZrDecodeLimits.h"
#include "zr_base/ZrErr.h"
#include "zr_base/ZrTrace.h"
#include "zr_base/ZrVolume.h"

namespace {

// Limits of what the filters can be asked for.
const int64_t maxBilevelRatio = maxDecimationFactor;  // decimation kernels exist up to 32
const int64_t maxAverageRatio = 65535;
const int64_t maxAverageBlock = int64_t(1) << 24;  // pixels summed per output pixel
const int64_t maxImageLength = 65535;              // pads and prescales
const double resolutionForPrescale = 250.0;        // below it a scan is doubled first

// The longest side each output format holds: GIF's 16-bit fields,
// libjpeg's JPEG_MAX_DIMENSION, TIFF's 32-bit fields (kept in signed 32-bit
// sizes here). Any other name gets GIF's, the daemon's default.
int64_t maxOutputLength(const ZrString& outputType) {
    if (outputType == "TIFF") return INT32_MAX;
    if (outputType == "JPEG" || outputType == "JFIF") return 65500;
    return 65535;
}

ZrParamRangeErr outOfRange(const char* key) {
    ZrString text("ZrReduceImage: value out of range for ");
    text += key;
    return ZrParamRangeErr(text);
}

// The request keys, read as the table of the engine says and checked on the
// way: every integer into 32 bits and then into its own range, every float
// finite. Conversion errors of ZrParameter pass on unchanged.
class RequestKeys {
public:
    explicit RequestKeys(const ZrParameterList& list) : list(list) {}

    bool has(const char* key) const { return list.find(key) != nullptr; }

    int32_t integer(const char* key, int64_t lo, int64_t hi) const {
        const ZrParameter& p = *list.find(key);
        const long value = p.GetValueAsInt();
        // GetValueAsInt saturates text and floats beyond 32 bits: look at
        // the stored value itself, so "4294967298" is refused, not clamped.
        bool outside = false;
        if (p.mode == ZrParameter::ModeString) {
            const ZrString text = p.GetValueAsString();
            errno = 0;
            const long long wide = std::strtoll(text.c_str(), nullptr, 10);
            outside = errno == ERANGE || wide < INT32_MIN || wide > INT32_MAX;
        } else if (p.mode == ZrParameter::ModeFloat) {
            const float f = p.GetValueAsFloat();
            outside = !(f > -2147483649.0f && f < 2147483648.0f);
        }
        if (outside || value < lo || value > hi) throw outOfRange(key);
        return static_cast<int32_t>(value);
    }

    double real(const char* key) const {
        const double value = list.find(key)->GetValueAsFloat();
        if (!std::isfinite(value)) throw outOfRange(key);
        return value;
    }

    bool flag(const char* key) const { return list.find(key)->GetValueAsBool(); }

    ZrString text(const char* key) const { return list.find(key)->GetValueAsString(); }

private:
    const ZrParameterList& list;
};

ZrString sourceEntry(const ZrImageParams& source, const char* name) {
    ZrString value;
    source.Parameters.getString(value, name);
    return value;
}

// One side of the input crop: the rectangle's extent [a, b) in any order,
// clipped to [0, n), as the crop filter clips it.
int64_t clippedLength(int32_t a, int32_t b, int32_t n) {
    const int64_t lo = std::max<int64_t>(std::min(a, b), 0);
    const int64_t hi = std::min<int64_t>(std::max(a, b), std::max(n, 0));
    return hi > lo ? hi - lo : 0;
}

// The cached palette of a colour source. A usable table goes to the
// SetParams stage with "quantizeToColormap" 1; a missing, short or unusable
// file, or one not newer than the source, is no failure:
// "quantizeToColormap" 0 and the palette is computed anew. A read that
// fails after the flag byte leaves no indexed flag behind.
void readCachedPalette(ZrReductionPlan& plan) {
    plan.cachedPalette = ZrColorTablePtr();
    plan.paletteIndexed = false;
    try {
        if (plan.paletteFile == "") throw ZrFileNoReadErr("ZrReduceImage: source has no palette file");
        bool flag = false;
        ZrColorTablePtr table =
            plan.sourceDir.fd >= 0
                ? readPaletteCache(plan.sourceDir, plan.paletteEntry, flag, plan.sourceChanged)
                : readPaletteCache(plan.paletteFile, flag, plan.sourceChanged);
        plan.cachedPalette = table;
        plan.paletteIndexed = flag;
        plan.chainParams.setInt("quantizeToColormap", 1);
    } catch (const ZrFileErr& e) {
        traceMessage("failed to read colormap", 0, 1, 0);
        traceMessage(e.message.c_str(), 1, 1, 0);
        plan.chainParams.setInt("quantizeToColormap", 0);
    }
}

// The link map of a bilevel page, coordinates divided by the ratio of
// their own axis (x by xratio, y by yratio); false
// (no link-map stage) when the file cannot be opened or none was named.
bool readLinkmap(ZrReductionPlan& plan) {
    if (plan.linkmapFile == "") return false;
    std::shared_ptr<linkMapHolder> holder(new linkMapHolder());
    const bool read = plan.sourceDir.fd >= 0
                          ? holder->read(openVolumeFileAt(plan.sourceDir.fd, plan.linkmapName.c_str(),
                                                          plan.sourceDir.heldTo),
                                         plan.xratio, plan.yratio)
                          : holder->read(plan.linkmapFile, plan.xratio, plan.yratio);
    if (!read) return false;
    plan.linkmap = holder;
    return true;
}

size_t linkmapSize(const ZrReductionPlan& plan) {
    return plan.linkmap ? plan.linkmap->rects.size() : 0;
}

}  // namespace

filterChain::filterChain(const ZrImageProducerPtr& head, const ZrImageFilterPtr& tail)
    : head(head), tail(tail) {}

void filterChain::setHead(const ZrImageProducerPtr& p) {
    if (p.get()) head = p;
}

void filterChain::setTail(const ZrImageFilterPtr& p) {
    if (p.get()) tail = p;
}

bool refuseUnsafeWatermarkPath(const ZrString& requested, ZrString& path) {
    const char* text = requested.c_str();
    if (*text == '\0' || *text == '/' || *text == '\\' || hasDotDotComponent(text)) return false;
    path = requested;
    return true;
}

ZrReductionPlan::ZrReductionPlan()
    : xratio(1),
      yratio(1),
      xprescale(1.0),
      yprescale(1.0),
      bilevel(false),
      paletteIndexed(false) {}

long decimationFactor(double resolution, double dpi, long rsize) {
    // The quotient in extended precision, as the 32-bit build computed it,
    // bounded before it becomes an integer.
    long double t = static_cast<long double>(resolution) / static_cast<long double>(dpi) + 0.5L;
    if (std::isnan(t)) t = 0.0L;
    if (t > 1.0e12L) t = 1.0e12L;
    if (t < -1.0e12L) t = -1.0e12L;
    const int64_t difference = static_cast<int64_t>(t) - static_cast<int64_t>(rsize);
    if (difference <= 0) return 1;
    if (difference > maxBilevelRatio) return static_cast<long>(maxBilevelRatio);
    return static_cast<long>(difference);
}

void dumpStage(const ZrImageProducerPtr&, const char*) {}

void* reduceTestHook() {
    return nullptr;
}

void appendChainStage(ZrImageProducer* producer, const ZrImageConsumerPtr& consumer) {
    producer->consumers.push_back(ZrConsumerInterfacePtr(consumer));
}

ZrImageProducerPtr linkChainStage(const ZrImageProducerPtr& current, const ZrImageFilterPtr& filter) {
    appendChainStage(current.get(), ZrImageConsumerPtr(filter));
    return ZrImageProducerPtr(filter);
}

namespace {

// The source description the plan depends on.
struct SourceShape {
    int32_t width;
    int32_t height;
    double xResolution;
    double yResolution;
    int32_t bitsPerSample;
    int32_t samplesPerPixel;
    bool bilevel;
};

// The reduction ratio and the prescale per axis.
struct Scaling {
    int64_t xratio = 0;
    int64_t yratio = 0;
    double xprescale = 1.0;
    double yprescale = 1.0;
    bool prescaled() const { return xprescale != 1.0 || yprescale != 1.0; }
};

// Pads, in output pixels.
struct Pads {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
    bool any() const { return left || top || right || bottom; }
};

// The bounding box, applied to source pixels, or to output pixels when
// atOutput ("bbox_out").
struct Crop {
    bool given = false;
    int32_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    bool atOutput = false;
    bool atInput() const { return given && !atOutput; }
    std::vector<double> args() const { return {double(x1), double(y1), double(x2), double(y2)}; }
};

// The request once read and checked against its source: what the stages
// are composed from.
struct CheckedRequest {
    double brightness = 0.0;
    bool docolormap = false;
    bool cachecolormap = false;
    SourceShape source{};
    Scaling scaling;
    Pads pads;
    Crop crop;
    int32_t repackBits = 0;  // 0: "repackpixs" not given
    bool linkmapCase = false;
    bool watermark = false;
};

// Whether a palette the quantiser computes for this request may be kept as
// the source's cached palette, which every later request of the file maps
// onto: only when the quantiser sees the whole source as it is. A crop,
// padding, a brightness curve or a watermark would give each later reply
// the colours of this one request (a dark crop: a near-black palette).
bool keepsComputedPalette(const CheckedRequest& r) {
    return r.cachecolormap && !r.crop.given && !r.pads.any() && r.brightness == 0.0 && !r.watermark;
}

// Which method parameter pairs are present: a pair counts only when both
// of its keys are given.
struct MethodPairs {
    explicit MethodPairs(const RequestKeys& keys)
        : ratio(keys.has("xratio") && keys.has("yratio")),
          resolution(keys.has("dpi") && keys.has("rsize")),
          size(keys.has("outwidth") && keys.has("outheight")) {}
    bool ratio;
    bool resolution;
    bool size;
};

// The keys every request needs.
void checkRequiredKeys(const RequestKeys& keys, const MethodPairs& pairs) {
    if (!pairs.ratio && !pairs.resolution && !pairs.size)
        throw ZrParamErr("ZrReduceImage: insufficient parameter info supplied");
    if (!keys.has("brightness") || !keys.has("docolormap") || !keys.has("cachecolormap") ||
        !keys.has("method"))
        throw ZrParamErr("ZrReduceImage: missing parameters - brightness,docolormap,cachecolormap,method");
}

SourceShape checkedSource(const ZrImageParams& source) {
    SourceShape shape;
    shape.width = source.Width;
    shape.height = source.Height;
    shape.xResolution = source.XResolution;
    shape.yResolution = source.YResolution;
    shape.bitsPerSample = source.BitsPerSample;
    shape.samplesPerPixel = source.SamplesPerPixel;
    if (shape.width < 1 || shape.height < 1)
        throw ZrParamRangeErr("ZrReduceImage: source image has no pixels");
    shape.bilevel = shape.bitsPerSample == 1 && shape.samplesPerPixel == 1;
    return shape;
}

// A scan below resolutionForPrescale on either axis (prescale applied) is
// doubled first.
bool needsDoubling(long double xResolution, long double yResolution) {
    return yResolution < resolutionForPrescale || xResolution < resolutionForPrescale;
}

// "reduce": the ratios as given.
void reduceScaling(const RequestKeys& keys, const SourceShape& source, Scaling& scaling) {
    scaling.xratio = keys.integer("xratio", INT32_MIN, INT32_MAX);
    scaling.yratio = keys.integer("yratio", INT32_MIN, INT32_MAX);
    if (needsDoubling((long double)source.xResolution * scaling.xprescale,
                      (long double)source.yResolution * scaling.yprescale)) {
        scaling.xprescale *= 2.0;
        scaling.yprescale *= 2.0;
    }
}

// "decimate": the ratios that bring the (prescaled) resolution to "dpi",
// less "rsize"; a "dpi" of 0 takes "rsize" as the ratio, unprescaled.
void decimateScaling(const RequestKeys& keys, const SourceShape& source, Scaling& scaling) {
    const double dpi = keys.real("dpi");
    const int32_t rsize = keys.integer("rsize", INT32_MIN, INT32_MAX);
    long double xResolution = (long double)source.xResolution * scaling.xprescale;
    long double yResolution = (long double)source.yResolution * scaling.yprescale;
    if (needsDoubling(xResolution, yResolution)) {
        scaling.xprescale *= 2.0;
        scaling.yprescale *= 2.0;
        xResolution *= 2.0L;
        yResolution *= 2.0L;
    }
    if (dpi == 0.0) {
        scaling.xprescale = scaling.yprescale = 1.0;
        scaling.xratio = scaling.yratio = rsize;
    } else {
        scaling.xratio = decimationFactor(static_cast<double>(xResolution), dpi, rsize);
        scaling.yratio = decimationFactor(static_cast<double>(yResolution), dpi, rsize);
    }
}

// "thumbnail": the whole ratios that fit the source onto "outwidth" x
// "outheight", and the prescale that makes the reduction land on it.
void thumbnailScaling(const RequestKeys& keys, const SourceShape& source, Scaling& scaling) {
    const int32_t outWidth = keys.integer("outwidth", 1, INT32_MAX);
    const int32_t outHeight = keys.integer("outheight", 1, INT32_MAX);
    auto fit = [](int32_t sourceLength, int32_t outLength) {
        const int64_t ratio = static_cast<int64_t>((long double)sourceLength / (long double)outLength);
        return std::min<int64_t>(std::max<int64_t>(ratio, 1), maxBilevelRatio);
    };
    scaling.xratio = fit(source.width, outWidth);
    scaling.yratio = fit(source.height, outHeight);
    // The size the resampling must give so that the reduction lands on the
    // asked size.
    int64_t resampledWidth, resampledHeight;
    if (source.bilevel) {
        int w = 0, h = 0, unused = 0;
        decimationSourceSize(&w, &unused, static_cast<int>(scaling.xratio), outWidth, outWidth);
        decimationSourceSize(&unused, &h, static_cast<int>(scaling.yratio), outHeight, outHeight);
        resampledWidth = w;
        resampledHeight = h;
    } else {
        resampledWidth = int64_t(outWidth) * scaling.xratio;
        resampledHeight = int64_t(outHeight) * scaling.yratio;
    }
    scaling.xprescale = static_cast<double>((long double)resampledWidth / (long double)source.width);
    scaling.yprescale = static_cast<double>((long double)resampledHeight / (long double)source.height);
}

// The method's ratios and prescales, starting from the prescales asked for.
Scaling scalingByMethod(const RequestKeys& keys, const MethodPairs& pairs, const SourceShape& source,
                        Scaling scaling) {
    const ZrString method = keys.text("method");
    if (method == "reduce" && pairs.ratio)
        reduceScaling(keys, source, scaling);
    else if (method == "decimate" && pairs.resolution)
        decimateScaling(keys, source, scaling);
    else if (method == "thumbnail" && pairs.size)
        thumbnailScaling(keys, source, scaling);
    else
        throw ZrParamErr("ZrReduceImage: unknown method or method params not given");
    return scaling;
}

// Ratios the filters can take: a zero divides, a negative gives negative
// sizes, a bilevel ratio beyond 32 has no kernel.
void checkRatios(const Scaling& scaling, bool bilevel) {
    const int64_t rx = scaling.xratio, ry = scaling.yratio;
    if (rx < 1 || ry < 1) throw ZrParamRangeErr("ZrReduceImage: reduction ratio below 1");
    if (bilevel ? (rx > maxBilevelRatio || ry > maxBilevelRatio)
                : (rx > maxAverageRatio || ry > maxAverageRatio || rx * ry > maxAverageBlock))
        throw ZrParamRangeErr("ZrReduceImage: reduction ratio too large");
}

Pads readPads(const RequestKeys& keys) {
    auto pad = [&keys](const char* key) { return keys.has(key) ? keys.integer(key, 0, maxImageLength) : 0; };
    Pads pads;
    pads.right = pad("rightpad");
    pads.left = pad("leftpad");
    pads.top = pad("toppad");
    pads.bottom = pad("bottompad");
    return pads;
}

// The palette cache's and the link map's file names, and the chain
// parameters naming the first; none is formed for a source without a file
// name (it would name a file at the root of the file system). Answers
// whether the request is a link-map case.
bool planFileNames(const ZrImageParams& source, const RequestKeys& keys, bool bilevel,
                   ZrReductionPlan& plan) {
    const ZrString inputDir = sourceEntry(source, "inputDir");
    const ZrString inputFile = sourceEntry(source, "inputFile");
    ZrString paletteDir;
    const bool named = paletteCachePaths(inputDir, inputFile, paletteDir, plan.paletteFile);
    paletteCacheEntry(inputDir, inputFile, plan.paletteEntry);
    traceMessage("ZrReduceImage", 100, 6, 0);
    if (named) {
        plan.chainParams.setString("paletteDir", paletteDir);
        plan.chainParams.setString("paletteFile", plan.paletteFile);
    }
    const bool linkmapCase = bilevel && (!keys.has("linkmap") || keys.flag("linkmap"));
    if (linkmapCase && named) {
        const bool hasImageNum = keys.has("imagenum");
        const int32_t imageNum = hasImageNum ? keys.integer("imagenum", 0, INT32_MAX - 1) : 0;
        plan.linkmapFile = linkMapFileName(inputDir, inputFile, hasImageNum, imageNum);
        plan.linkmapName = linkMapFileName(ZrString("."), inputFile, hasImageNum, imageNum);
    }
    traceMessage("ZrReduceImage", 101, 6, 0);
    return linkmapCase;
}

Crop readCrop(const RequestKeys& keys) {
    Crop crop;
    crop.given = keys.has("bbox_x1") && keys.has("bbox_x2") && keys.has("bbox_y1") && keys.has("bbox_y2");
    if (crop.given) {
        crop.x1 = keys.integer("bbox_x1", INT32_MIN, INT32_MAX);
        crop.y1 = keys.integer("bbox_y1", INT32_MIN, INT32_MAX);
        crop.x2 = keys.integer("bbox_x2", INT32_MIN, INT32_MAX);
        crop.y2 = keys.integer("bbox_y2", INT32_MIN, INT32_MAX);
        crop.atOutput = keys.has("bbox_out") && keys.flag("bbox_out");
    }
    return crop;
}

// "repackpixs": 1, 2, 4 or 8 bits; 0 when not given.
int32_t readRepackBits(const RequestKeys& keys) {
    if (!keys.has("repackpixs")) return 0;
    const int32_t bits = keys.integer("repackpixs", 1, 8);
    if (bits != 1 && bits != 2 && bits != 4 && bits != 8) throw outOfRange("repackpixs");
    return bits;
}

// "watermark", through the resolver; false when not given.
bool resolveWatermarkKey(const RequestKeys& keys, const ZrPathResolver& resolveWatermark, ZrString& path) {
    if (!keys.has("watermark")) return false;
    const ZrString requested = keys.text("watermark");
    if (!resolveWatermark || !resolveWatermark(requested, path)) {
        ZrString text("ZrReduceImage: watermark path refused: ");
        text += requested;
        throw ZrParamIllegalErr(text);
    }
    return true;
}

// The sizes the chain will reach, so that a prescale or padding that gives
// an image too large (or empty) is refused here.
void checkSizes(const CheckedRequest& r, const ZrString& outputType) {
    const SourceShape& source = r.source;
    const Scaling& scaling = r.scaling;
    int64_t width = r.crop.atInput() ? clippedLength(r.crop.x1, r.crop.x2, source.width) : source.width;
    int64_t height = r.crop.atInput() ? clippedLength(r.crop.y1, r.crop.y2, source.height) : source.height;
    if (scaling.prescaled()) {
        const double px = scaling.xprescale, py = scaling.yprescale;
        if (!(px > 0.0 && py > 0.0 && px <= maxImageLength && py <= maxImageLength))
            throw ZrParamRangeErr("ZrReduceImage: prescale out of range");
        if (width > 0 && height > 0) {
            width = ZrResampleImageFilter::scaledLength(static_cast<double>(width), px);
            height = ZrResampleImageFilter::scaledLength(static_cast<double>(height), py);
            // The prescaled image is bounded as a decoded one and, as if it
            // were held whole, by the memory budget (2- and 4-bit grey is
            // unpacked to 8 bits before it).
            const int32_t bits = source.bitsPerSample;
            const int64_t pixelBits = (source.samplesPerPixel == 1 && (bits == 2 || bits == 4) ? 8 : bits) *
                                      int64_t(source.samplesPerPixel);
            if (!ZrDecodeLimits::fitsIntermediate(width, height, pixelBits))
                throw ZrParamRangeErr("ZrReduceImage: prescaled size out of range");
        }
    }
    if (source.bilevel) {
        width = decimatedLength(static_cast<int>(width), static_cast<int>(scaling.xratio));
        height = decimatedLength(static_cast<int>(height), static_cast<int>(scaling.yratio));
    } else {
        width /= scaling.xratio;
        height /= scaling.yratio;
    }
    const int64_t longestSide = maxOutputLength(outputType);
    const Pads& pads = r.pads;
    if (pads.any() &&
        (width + pads.left + pads.right > longestSide || height + pads.top + pads.bottom > longestSide))
        throw ZrParamRangeErr("ZrReduceImage: padded size out of range");
    if (width > longestSide || height > longestSide)
        throw ZrParamRangeErr("ZrReduceImage: output size out of range");
}

// The chain, in its one order. Each line: when the stage is added, the
// stage, its constructor arguments, its dumpStage name. The two files are
// read where their stages stand (with readFiles).
void planStages(const CheckedRequest& r, const ZrImageParams& sourceParams, bool readFiles,
                ZrReductionPlan& plan) {
    std::vector<ZrChainStage>& chain = plan.stages;
    auto add = [&chain](bool when, ZrChainStageKind kind, std::vector<double> args, const char* dumpName) {
        if (when) chain.push_back(ZrChainStage{kind, std::move(args), dumpName});
        return when;
    };
    using K = ZrChainStageKind;
    const SourceShape& source = r.source;
    const bool bilevel = source.bilevel;
    const double rx = double(r.scaling.xratio), ry = double(r.scaling.yratio);
    const int32_t bits = source.bitsPerSample;
    const int32_t reducedSamples =
        bilevel ? 1 : (sourceParams.hasSpecialLayout() ? 4 : source.samplesPerPixel);
    const Pads& pad = r.pads;
    const bool repack = r.repackBits != 0;

    const bool unpacked =
        add(source.samplesPerPixel == 1 && (bits == 2 || bits == 4), K::Unpack, {}, "t_unpacked.tif");
    add(r.crop.atInput(), K::CropIn, r.crop.args(), "t_bbox_in.tif");
    add(r.scaling.prescaled(), K::Resample, {r.scaling.xprescale, r.scaling.yprescale}, "t_prescale.tif");
    traceMessage("ZrReduceImage - xratio", static_cast<long>(r.scaling.xratio), 1, 0);
    traceMessage("ZrReduceImage - yratio", static_cast<long>(r.scaling.yratio), 1, 0);
    add(bilevel, K::HDecimate, {rx, 8}, "t_hdecimate.tif");
    add(bilevel, K::VDecimate, {ry, 4}, "t_vdecimate.tif");
    add(!bilevel, K::BlockAverage, {rx, ry, 8, double(reducedSamples)}, "t_baverage.tif");
    if (!bilevel && r.cachecolormap && readFiles) readCachedPalette(plan);
    if (!bilevel && keepsComputedPalette(r)) plan.chainParams.setBool("keepPalette", true);
    add(pad.any(), K::Pad, {double(pad.left), double(pad.top), double(pad.right), double(pad.bottom)},
        "t_pad.tif");
    add(r.crop.given && r.crop.atOutput, K::CropOut, r.crop.args(), "t_bbox_out.tif");
    // Packing only makes sense for one sample per pixel: a colour-mapped
    // source reaches this point as four 8-bit samples.
    add((unpacked || repack) && reducedSamples == 1, K::Pack, {double(repack ? r.repackBits : bits)},
        "t_unpack.tif");
    // With a link map the colour table is the link-map filter's to set.
    const std::vector<double> setParams =
        r.linkmapCase ? std::vector<double>{0} : std::vector<double>{1, double(plan.paletteIndexed)};
    add(true, K::SetParams, setParams, nullptr);
    const bool linkmapRead = r.linkmapCase && readFiles && readLinkmap(plan);
    add(linkmapRead, K::Linkmap, {double(linkmapSize(plan))}, "t_linkmap.tif");
    add(true, K::Brightness, {r.brightness, double(!r.docolormap)}, "t_brightness.tif");
    add(r.watermark, K::Watermark, {}, "t_watermark.tif");
    add(r.docolormap && !bilevel, K::Quantize, {256}, nullptr);
}

// planReduction, and with readFiles false its checks alone: no palette
// cache or link-map file is read. Each step reads and checks its keys, in
// the order their errors are reported.
ZrReductionPlan planFor(const ZrImageParams& source, const ZrParameterList& request,
                        const ZrPathResolver& resolveWatermark, bool readFiles, const ZrVolumeDir& sourceDir,
                        const std::optional<struct timespec>& sourceChanged) {
    const RequestKeys keys(request);
    const MethodPairs pairs(keys);
    checkRequiredKeys(keys, pairs);

    CheckedRequest r;
    r.brightness = keys.real("brightness");
    r.docolormap = keys.flag("docolormap");
    r.cachecolormap = keys.flag("cachecolormap");
    Scaling asked;
    asked.xprescale = keys.has("xprescale") ? keys.real("xprescale") : 1.0;
    asked.yprescale = keys.has("yprescale") ? keys.real("yprescale") : 1.0;
    r.source = checkedSource(source);
    r.scaling = scalingByMethod(keys, pairs, r.source, asked);
    checkRatios(r.scaling, r.source.bilevel);
    r.pads = readPads(keys);

    void* test = reduceTestHook();
    if (test != nullptr) assertFailed("test == __null", "ZrReduceImage", 220, "ZrReduceImage");

    ZrReductionPlan plan;
    plan.bilevel = r.source.bilevel;
    plan.xratio = static_cast<int32_t>(r.scaling.xratio);
    plan.yratio = static_cast<int32_t>(r.scaling.yratio);
    plan.xprescale = r.scaling.xprescale;
    plan.yprescale = r.scaling.yprescale;
    plan.sourceDir = sourceDir;
    plan.sourceChanged = sourceChanged;
    r.linkmapCase = planFileNames(source, keys, r.source.bilevel, plan);
    r.crop = readCrop(keys);
    r.repackBits = readRepackBits(keys);
    r.watermark = resolveWatermarkKey(keys, resolveWatermark, plan.watermarkPath);
    checkSizes(r, keys.has("outputtype") ? keys.text("outputtype") : ZrString("GIF"));
    planStages(r, source, readFiles, plan);
    return plan;
}

}  // namespace

ZrReductionPlan planReduction(const ZrImageParams& source, const ZrParameterList& request,
                              const ZrPathResolver& resolveWatermark, const ZrVolumeDir& sourceDir,
                              const std::optional<struct timespec>& sourceChanged) {
    return planFor(source, request, resolveWatermark, true, sourceDir, sourceChanged);
}

void checkReduction(const ZrImageParams& source, const ZrParameterList& request,
                    const ZrPathResolver& resolveWatermark) {
    planFor(source, request, resolveWatermark, false, ZrVolumeDir(), std::nullopt);
}

namespace {

ZrImageFilter* makeStage(const ZrChainStage& stage, const ZrReductionPlan& plan) {
    const std::vector<double>& a = stage.args;
    auto i = [&a](size_t k) { return static_cast<int32_t>(a[k]); };
    switch (stage.kind) {
        case ZrChainStageKind::Unpack: return new ZrUnpackSamplesFilter();
        case ZrChainStageKind::CropIn:
        case ZrChainStageKind::CropOut:
            return new ZrBoundingBoxFilter(uint32_t(i(0)), uint32_t(i(1)), uint32_t(i(2)), uint32_t(i(3)));
        case ZrChainStageKind::Resample: return new ZrResampleImageFilter(a[0], a[1]);
        case ZrChainStageKind::HDecimate: return new ZrHDecimateFilter(i(0), i(1));
        case ZrChainStageKind::VDecimate: return new ZrVDecimateFilter(i(0), i(1));
        case ZrChainStageKind::BlockAverage: return new ZrBlockAverageFilter(i(0), i(1), i(2), i(3));
        case ZrChainStageKind::Pad: return new ZrPaddingFilter(i(0), i(1), i(2), i(3));
        case ZrChainStageKind::Pack: return new ZrPackSamplesFilter(i(0));
        case ZrChainStageKind::SetParams:
            if (i(0) == 0) return new ZrSetParamsFilter(plan.chainParams);
            return new ZrSetParamsFilter(plan.chainParams, plan.cachedPalette, i(1) != 0);
        case ZrChainStageKind::Linkmap: return new ZrLinkmapFilter(*plan.linkmap);
        case ZrChainStageKind::Brightness: return new ZrBrightnessFilter(a[0], i(1) != 0);
        case ZrChainStageKind::Watermark: return new ZrWaterMarkFilter(plan.watermarkPath);
        case ZrChainStageKind::Quantize: return new ZrQuantizeFilter(i(0));
    }
    throw ZrNotImplementedErr("ZrReduceImage: unknown chain stage");
}

// The request each convenience entry point starts from: its method, the
// brightness and colour-map caching, and never a colour-mapped result.
ZrParameterList convenienceRequest(const char* method, double brightness, bool cachecolormap) {
    ZrParameterList request;
    request.setString("method", method);
    request.setFloat("brightness", static_cast<float>(brightness));
    request.setBool("cachecolormap", cachecolormap);
    request.setBool("docolormap", false);
    return request;
}

}  // namespace

filterChain* ZrReduceImage(ZrImageProducerPtr& source, filterChain* out, ZrParameterList& request,
                           const ZrPathResolver& resolveWatermark, const ZrVolumeDir& sourceDir,
                           const std::optional<struct timespec>& sourceChanged) {
    if (!source.get()) throw ZrParamErr("ZrReduceImage: no source producer");
    const ZrReductionPlan plan = planReduction(source.get()->getImageParameters(), request, resolveWatermark,
                                               sourceDir, sourceChanged);

    ZrImageProducerPtr current = source;
    ZrImageFilterPtr last;
    dumpStage(current, "t_start.tif");
    for (const ZrChainStage& stage : plan.stages) {
        last = ZrImageFilterPtr(makeStage(stage, plan));
        current = linkChainStage(current, last);
        if (stage.dumpName) dumpStage(current, stage.dumpName);
    }

    if (!out) return new filterChain(source, last);
    out->setHead(source);
    out->setTail(last);
    return out;
}

filterChain* ZrReduceImageByRatio(ZrImageProducerPtr& source, filterChain* out, long xratio, long yratio,
                                  double brightness, double xprescale, double yprescale, bool cachecolormap) {
    ZrParameterList request = convenienceRequest("reduce", brightness, cachecolormap);
    request.setInt("xratio", xratio);
    request.setInt("yratio", yratio);
    request.setFloat("xprescale", static_cast<float>(xprescale));
    request.setFloat("yprescale", static_cast<float>(yprescale));
    return ZrReduceImage(source, out, request);
}

filterChain* ZrReduceImageByRatio(ZrImageProducerPtr& source, filterChain* out, long xratio, long yratio,
                                  double brightness, bool cachecolormap) {
    ZrParameterList request = convenienceRequest("reduce", brightness, cachecolormap);
    request.setInt("xratio", xratio);
    request.setInt("yratio", yratio);
    return ZrReduceImage(source, out, request);
}

filterChain* ZrReduceImageByDpi(ZrImageProducerPtr& source, filterChain* out, long dpi, long rsize,
                                double brightness, bool cachecolormap) {
    ZrParameterList request = convenienceRequest("decimate", brightness, cachecolormap);
    request.setFloat("dpi", static_cast<float>(dpi));
    request.setInt("rsize", rsize);
    return ZrReduceImage(source, out, request);
}

filterChain* ZrReduceImageToSize(ZrImageProducerPtr& source, filterChain* out, long outwidth, long outheight,
                                 double brightness, bool cachecolormap) {
    ZrParameterList request = convenienceRequest("thumbnail", brightness, cachecolormap);
    request.setInt("outwidth", outwidth);
    request.setInt("outheight", outheight);
    return ZrReduceImage(source, out, request);
}
