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
#include "image/ZrDecodeLimits.h"
#include "filters/ZrVDecimateFilter.h"
#include "filters/ZrWaterMarkFilter.h"
#include "zr_base/ZrErr.h"
#include "zr_base/ZrTrace.h"

namespace {

// Limits of what the filters can be asked for.
const int64_t maxBilevelRatio = maxDecimationFactor;   // decimation kernels exist up to 32
const int64_t maxAverageRatio = 65535;
const int64_t maxAverageBlock = int64_t(1) << 24;      // pixels summed per output pixel
const int64_t maxImageLength = 65535;                  // pads and prescales
const double resolutionForPrescale = 250.0;            // below it a scan is doubled first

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

// inputDir + "/map/" + inputFile up to its last '.' + [".imagenum+1"] + ".txt"
ZrString linkmapFileName(const ZrString& inputDir, const ZrString& inputFile, bool hasImageNum, int32_t imageNum) {
    ZrString base(inputFile);
    const char* dot = std::strrchr(inputFile.c_str(), '.');
    if (dot) base = ZrString(std::string(inputFile.c_str(), dot).c_str());
    ZrString path(inputDir);
    path += "/map/";
    path += base;
    if (hasImageNum) {
        char number[16];
        std::snprintf(number, sizeof number, ".%d", static_cast<int>(imageNum + 1));
        path += number;
    }
    path += ".txt";
    return path;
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
// file is no failure: "quantizeToColormap" 0 and the palette is computed
// anew. A read that fails after the flag byte leaves no indexed flag behind.
void readCachedPalette(ZrReductionPlan& plan) {
    plan.cachedPalette = ZrColorTablePtr();
    plan.paletteIndexed = false;
    try {
        if (plan.paletteFile == "") throw ZrFileNoReadErr("ZrReduceImage: source has no palette file");
        bool flag = false;
        ZrColorTablePtr table = readPaletteCache(plan.paletteFile, flag);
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
    if (!holder->read(plan.linkmapFile, plan.xratio, plan.yratio)) return false;
    plan.linkmap = holder;
    return true;
}

size_t linkmapSize(const ZrReductionPlan& plan) { return plan.linkmap ? plan.linkmap->rects.size() : 0; }

}  // namespace

filterChain::filterChain(const ZrImageProducerPtr& head, const ZrImageFilterPtr& tail) : head(head), tail(tail) {}

void filterChain::setHead(const ZrImageProducerPtr& p) {
    if (p.get()) head = p;
}

void filterChain::setTail(const ZrImageFilterPtr& p) {
    if (p.get()) tail = p;
}

bool refuseUnsafeWatermarkPath(const ZrString& requested, ZrString& path) {
    const char* text = requested.c_str();
    if (*text == '\0' || *text == '/' || *text == '\\') return false;
    for (const char* part = text; *part;) {
        const size_t n = std::strcspn(part, "/\\");
        if (n == 2 && part[0] == '.' && part[1] == '.') return false;
        part += n;
        if (*part) ++part;
    }
    path = requested;
    return true;
}

ZrReductionPlan::ZrReductionPlan()
    : xratio(1), yratio(1), xprescale(1.0), yprescale(1.0), bilevel(false), paletteIndexed(false) {}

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

void* reduceTestHook() { return nullptr; }

void appendChainStage(ZrImageProducer* producer, const ZrImageConsumerPtr& consumer) {
    producer->consumers.push_back(ZrConsumerInterfacePtr(consumer));
}

ZrImageProducerPtr linkChainStage(const ZrImageProducerPtr& current, const ZrImageFilterPtr& filter) {
    appendChainStage(current.get(), ZrImageConsumerPtr(filter));
    return ZrImageProducerPtr(filter);
}

namespace {

// planReduction, and with readFiles false its checks alone: no palette
// cache or link-map file is read.
ZrReductionPlan planFor(const ZrImageParams& source, const ZrParameterList& request,
                        const ZrPathResolver& resolveWatermark, bool readFiles) {
    const RequestKeys keys(request);
    ZrReductionPlan plan;

    // Presence: a pair counts only when both of its keys are given.
    const bool ratioPair = keys.has("xratio") && keys.has("yratio");
    const bool resolutionPair = keys.has("dpi") && keys.has("rsize");
    const bool sizePair = keys.has("outwidth") && keys.has("outheight");
    const bool crop = keys.has("bbox_x1") && keys.has("bbox_x2") && keys.has("bbox_y1") && keys.has("bbox_y2");

    // The keys every request needs.
    if (!ratioPair && !resolutionPair && !sizePair)
        throw ZrParamErr("ZrReduceImage: insufficient parameter info supplied");
    if (!keys.has("brightness") || !keys.has("docolormap") || !keys.has("cachecolormap") || !keys.has("method"))
        throw ZrParamErr("ZrReduceImage: missing parameters - brightness,docolormap,cachecolormap,method");

    // Values of the request and of the source.
    const double brightness = keys.real("brightness");
    const bool docolormap = keys.flag("docolormap");
    const bool cachecolormap = keys.flag("cachecolormap");
    double px = keys.has("xprescale") ? keys.real("xprescale") : 1.0;
    double py = keys.has("yprescale") ? keys.real("yprescale") : 1.0;
    const int32_t W = source.Width, H = source.Height;
    const double Rx = source.XResolution, Ry = source.YResolution;
    const int32_t B = source.BitsPerSample, S = source.SamplesPerPixel;
    if (W < 1 || H < 1) throw ZrParamRangeErr("ZrReduceImage: source image has no pixels");
    const bool bilevel = B == 1 && S == 1;
    plan.bilevel = bilevel;

    // The method: ratios (rx, ry) and prescales (px, py).
    const ZrString method = keys.text("method");
    int64_t rx = 0, ry = 0;
    if (method == "reduce" && ratioPair) {
        rx = keys.integer("xratio", INT32_MIN, INT32_MAX);
        ry = keys.integer("yratio", INT32_MIN, INT32_MAX);
        if ((long double)Ry * py < resolutionForPrescale || (long double)Rx * px < resolutionForPrescale) {
            px *= 2.0;
            py *= 2.0;
        }
    } else if (method == "decimate" && resolutionPair) {
        const double d = keys.real("dpi");
        const int32_t n = keys.integer("rsize", INT32_MIN, INT32_MAX);
        long double ex = (long double)Rx * px, ey = (long double)Ry * py;
        if (ey < resolutionForPrescale || ex < resolutionForPrescale) {
            px *= 2.0;
            py *= 2.0;
            ex *= 2.0L;
            ey *= 2.0L;
        }
        if (d == 0.0) {
            px = py = 1.0;
            rx = ry = n;
        } else {
            rx = decimationFactor(static_cast<double>(ex), d, n);
            ry = decimationFactor(static_cast<double>(ey), d, n);
        }
    } else if (method == "thumbnail" && sizePair) {
        const int32_t ow = keys.integer("outwidth", 1, INT32_MAX);
        const int32_t oh = keys.integer("outheight", 1, INT32_MAX);
        auto fit = [](int32_t n, int32_t o) {
            const int64_t r = static_cast<int64_t>((long double)n / (long double)o);
            return std::min<int64_t>(std::max<int64_t>(r, 1), maxBilevelRatio);
        };
        rx = fit(W, ow);
        ry = fit(H, oh);
        // The size the resampling must give so that the reduction by (rx, ry)
        // lands on (ow, oh).
        int64_t iw, ih;
        if (bilevel) {
            int w = 0, h = 0, unused = 0;
            decimationSourceSize(&w, &unused, static_cast<int>(rx), ow, ow);
            decimationSourceSize(&unused, &h, static_cast<int>(ry), oh, oh);
            iw = w;
            ih = h;
        } else {
            iw = int64_t(ow) * rx;
            ih = int64_t(oh) * ry;
        }
        px = static_cast<double>((long double)iw / (long double)W);
        py = static_cast<double>((long double)ih / (long double)H);
    } else {
        throw ZrParamErr("ZrReduceImage: unknown method or method params not given");
    }
    // Ratios the filters can take: a zero divides, a negative gives negative
    // sizes, a bilevel ratio beyond 32 has no kernel.
    if (rx < 1 || ry < 1) throw ZrParamRangeErr("ZrReduceImage: reduction ratio below 1");
    if (bilevel ? (rx > maxBilevelRatio || ry > maxBilevelRatio)
                : (rx > maxAverageRatio || ry > maxAverageRatio || rx * ry > maxAverageBlock))
        throw ZrParamRangeErr("ZrReduceImage: reduction ratio too large");
    plan.xratio = static_cast<int32_t>(rx);
    plan.yratio = static_cast<int32_t>(ry);
    plan.xprescale = px;
    plan.yprescale = py;

    // Pads, in output pixels.
    const int32_t rightpad = keys.has("rightpad") ? keys.integer("rightpad", 0, maxImageLength) : 0;
    const int32_t leftpad = keys.has("leftpad") ? keys.integer("leftpad", 0, maxImageLength) : 0;
    const int32_t toppad = keys.has("toppad") ? keys.integer("toppad", 0, maxImageLength) : 0;
    const int32_t bottompad = keys.has("bottompad") ? keys.integer("bottompad", 0, maxImageLength) : 0;

    void* test = reduceTestHook();
    if (test != nullptr) assertFailed("test == __null", "ZrReduceImage", 220, "ZrReduceImage");

    // Paths and chain parameters; none is formed for a source without a file
    // name (it would name a file at the root of the file system).
    const ZrString inputDir = sourceEntry(source, "inputDir");
    const ZrString inputFile = sourceEntry(source, "inputFile");
    ZrString paletteDir;
    const bool named = paletteCachePaths(inputDir, inputFile, paletteDir, plan.paletteFile);
    traceMessage("ZrReduceImage", 100, 6, 0);
    if (named) {
        plan.chainParams.setString("paletteDir", paletteDir);
        plan.chainParams.setString("paletteFile", plan.paletteFile);
    }
    const bool linkmapCase = bilevel && (!keys.has("linkmap") || keys.flag("linkmap"));
    if (linkmapCase && named) {
        const bool hasImageNum = keys.has("imagenum");
        const int32_t imageNum = hasImageNum ? keys.integer("imagenum", 0, INT32_MAX - 1) : 0;
        plan.linkmapFile = linkmapFileName(inputDir, inputFile, hasImageNum, imageNum);
    }
    traceMessage("ZrReduceImage", 101, 6, 0);

    // The remaining options, checked before anything is planned.
    int32_t bbox[4] = {0, 0, 0, 0};  // x1, y1, x2, y2
    bool cropOut = false;
    if (crop) {
        bbox[0] = keys.integer("bbox_x1", INT32_MIN, INT32_MAX);
        bbox[1] = keys.integer("bbox_y1", INT32_MIN, INT32_MAX);
        bbox[2] = keys.integer("bbox_x2", INT32_MIN, INT32_MAX);
        bbox[3] = keys.integer("bbox_y2", INT32_MIN, INT32_MAX);
        cropOut = keys.has("bbox_out") && keys.flag("bbox_out");
    }
    const bool repack = keys.has("repackpixs");
    const int32_t repackBits = repack ? keys.integer("repackpixs", 1, 8) : 0;
    if (repack && repackBits != 1 && repackBits != 2 && repackBits != 4 && repackBits != 8)
        throw outOfRange("repackpixs");
    const bool watermark = keys.has("watermark");
    if (watermark) {
        const ZrString requested = keys.text("watermark");
        if (!resolveWatermark || !resolveWatermark(requested, plan.watermarkPath)) {
            ZrString text("ZrReduceImage: watermark path refused: ");
            text += requested;
            throw ZrParamIllegalErr(text);
        }
    }

    // The sizes the chain will reach, so that a prescale or padding that
    // gives an image too large (or empty) is refused here.
    const bool prescaled = px != 1.0 || py != 1.0;
    int64_t w = crop && !cropOut ? clippedLength(bbox[0], bbox[2], W) : W;
    int64_t h = crop && !cropOut ? clippedLength(bbox[1], bbox[3], H) : H;
    if (prescaled) {
        if (!(px > 0.0 && py > 0.0 && px <= maxImageLength && py <= maxImageLength))
            throw ZrParamRangeErr("ZrReduceImage: prescale out of range");
        if (w > 0 && h > 0) {
            w = ZrResampleImageFilter::scaledLength(static_cast<double>(w), px);
            h = ZrResampleImageFilter::scaledLength(static_cast<double>(h), py);
            // The prescaled image is bounded as a decoded one and, as if it
            // were held whole, by the memory budget (2- and 4-bit grey is
            // unpacked to 8 bits before it).
            const int64_t bits = (S == 1 && (B == 2 || B == 4) ? 8 : B) * int64_t(S);
            if (!ZrDecodeLimits::fitsIntermediate(w, h, bits))
                throw ZrParamRangeErr("ZrReduceImage: prescaled size out of range");
        }
    }
    if (bilevel) {
        w = decimatedLength(static_cast<int>(w), plan.xratio);
        h = decimatedLength(static_cast<int>(h), plan.yratio);
    } else {
        w /= rx;
        h /= ry;
    }
    const int64_t longestSide = maxOutputLength(keys.has("outputtype") ? keys.text("outputtype") : ZrString("GIF"));
    const bool padded = leftpad || toppad || rightpad || bottompad;
    if (padded && (w + leftpad + rightpad > longestSide || h + toppad + bottompad > longestSide))
        throw ZrParamRangeErr("ZrReduceImage: padded size out of range");
    if (w > longestSide || h > longestSide) throw ZrParamRangeErr("ZrReduceImage: output size out of range");

    // The chain, in its one order. Each line: when the stage is added, the
    // stage, its constructor arguments, its dumpStage name. The two files
    // are read where their stages stand.
    std::vector<ZrChainStage>& chain = plan.stages;
    auto add = [&chain](bool when, ZrChainStageKind kind, std::vector<double> args, const char* hook) {
        if (when) chain.push_back(ZrChainStage{kind, std::move(args), hook});
        return when;
    };
    using K = ZrChainStageKind;
    const int32_t reducedSamples = bilevel ? 1 : (source.hasSpecialLayout() ? 4 : S);

    const bool unpacked =
    add(S == 1 && (B == 2 || B == 4), K::Unpack,       {},                                 "t_unpacked.tif");
    add(crop && !cropOut,             K::CropIn,       {double(bbox[0]), double(bbox[1]),
                                                        double(bbox[2]), double(bbox[3])}, "t_bbox_in.tif");
    add(prescaled,                    K::Resample,     {px, py},                           "t_prescale.tif");
    traceMessage("ZrReduceImage - xratio", static_cast<long>(rx), 1, 0);
    traceMessage("ZrReduceImage - yratio", static_cast<long>(ry), 1, 0);
    add(bilevel,                      K::HDecimate,    {double(rx), 8},                    "t_hdecimate.tif");
    add(bilevel,                      K::VDecimate,    {double(ry), 4},                    "t_vdecimate.tif");
    add(!bilevel,                     K::BlockAverage, {double(rx), double(ry), 8,
                                                        double(reducedSamples)},           "t_baverage.tif");
    if (!bilevel && cachecolormap && readFiles) readCachedPalette(plan);
    add(padded,                       K::Pad,          {double(leftpad), double(toppad),
                                                        double(rightpad), double(bottompad)}, "t_pad.tif");
    add(crop && cropOut,              K::CropOut,      {double(bbox[0]), double(bbox[1]),
                                                        double(bbox[2]), double(bbox[3])}, "t_bbox_out.tif");
    // Packing only makes sense for one sample per pixel: a colour-mapped
    // source reaches this point as four 8-bit samples.
    add((unpacked || repack) && reducedSamples == 1,
                                      K::Pack,         {double(repack ? repackBits : B)}, "t_unpack.tif");
    // With a link map the colour table is the link-map filter's to set.
    const std::vector<double> setParams =
        linkmapCase ? std::vector<double>{0} : std::vector<double>{1, double(plan.paletteIndexed)};
    add(true,                         K::SetParams,    setParams,                          nullptr);
    const bool linkmapRead = linkmapCase && readFiles && readLinkmap(plan);
    add(linkmapRead,                  K::Linkmap,      {double(linkmapSize(plan))},       "t_linkmap.tif");
    add(true,                         K::Brightness,   {brightness, double(!docolormap)}, "t_brightness.tif");
    add(watermark,                    K::Watermark,    {},                                 "t_watermark.tif");
    add(docolormap && !bilevel,       K::Quantize,     {256},                              nullptr);
    return plan;
}

}  // namespace

ZrReductionPlan planReduction(const ZrImageParams& source, const ZrParameterList& request,
                              const ZrPathResolver& resolveWatermark) {
    return planFor(source, request, resolveWatermark, true);
}

void checkReduction(const ZrImageParams& source, const ZrParameterList& request,
                    const ZrPathResolver& resolveWatermark) {
    planFor(source, request, resolveWatermark, false);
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
                           const ZrPathResolver& resolveWatermark) {
    if (!source.get()) throw ZrParamErr("ZrReduceImage: no source producer");
    const ZrReductionPlan plan = planReduction(source.get()->getImageParameters(), request, resolveWatermark);

    ZrImageProducerPtr current = source;
    ZrImageFilterPtr last;
    dumpStage(current, "t_start.tif");
    for (const ZrChainStage& stage : plan.stages) {
        last = ZrImageFilterPtr(makeStage(stage, plan));
        current = linkChainStage(current, last);
        if (stage.hook) dumpStage(current, stage.hook);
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
