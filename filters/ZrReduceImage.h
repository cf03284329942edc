// The reduction engine. ZrReduceImage turns one reduce, decimate or
// thumbnail request and a source producer (header already read) into the
// chain of filters that yields the reduced image, and hands back the source
// as the chain's head and the last filter as its tail; the daemon's pipeline
// builder then attaches a file consumer to the tail and runs the source.
//
// It works in two steps. planReduction reads and checks every request key
// against the source's description, works out the ratios and prescales of
// the method, reads the palette cache (a palette older than its source
// reads as absent, filters/ZrPaletteCache.h) and the link-map file, and writes the
// decided chain down as an ordered list of stages with their constructor
// arguments; it builds nothing and touches no producer, so a refused
// request leaves the source exactly as it was. ZrReduceImage then makes one
// filter per planned stage and links it behind the previous one. The
// composition itself (which stage, when, with what) is the one sequence at
// the end of planReduction, after the steps that read and check the keys.
//
// Sizes: the prescaled image is bounded by the decoders' pixel cap and, as if
// it were whole, by the request's memory budget; the output by what its
// format ("outputtype", GIF when absent) holds per side.
//
// Keys come from network clients: ratios, sizes, pads, depths and the image
// number are range-checked into 32 bits, non-finite floats are refused, and
// the "watermark" path is handed to a resolver (the caller's volume check;
// by default one that refuses absolute paths and ".." components) before
// any file is opened; a refused path is a ZrParamIllegalErr.
#ifndef PIXELD_FILTERS_ZRREDUCEIMAGE_H
#define PIXELD_FILTERS_ZRREDUCEIMAGE_H

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "filters/ZrPaletteCache.h"
#include "filters/ZrWaterMarkFilter.h"
#include "zr_base/ZrVolume.h"
#include "image/ZrColorTable.h"
#include "image/ZrImageParams.h"
#include "image/ZrImageStream.h"
#include "zr_base/ZrNewPtr.h"
#include "zr_base/ZrParameter.h"
#include "zr_base/ZrString.h"

class linkMapHolder;

// The head (the source producer) and tail (the last filter) of a chain.
struct filterChain {
    filterChain(const ZrImageProducerPtr& head, const ZrImageFilterPtr& tail);
    // An empty pointer leaves the field as it was.
    void setHead(const ZrImageProducerPtr& p);
    void setTail(const ZrImageFilterPtr& p);

    ZrImageProducerPtr head;
    ZrImageFilterPtr tail;
};

// The default watermark resolver (ZrPathResolver of the watermark filter):
// the value unchanged, relative to the working directory; false (refused)
// when it is empty, absolute or holds a ".." component (split on '/' and
// '\'). The daemon passes its volume-path check instead.
bool refuseUnsafeWatermarkPath(const ZrString& requested, ZrString& path);

// The stages, in the only order they are ever chained.
enum class ZrChainStageKind {
    Unpack,        // ZrUnpackSamplesFilter ()
    CropIn,        // ZrBoundingBoxFilter (x1, y1, x2, y2), source pixels
    Resample,      // ZrResampleImageFilter (xprescale, yprescale)
    HDecimate,     // ZrHDecimateFilter (xratio, 8)
    VDecimate,     // ZrVDecimateFilter (yratio, 4)
    BlockAverage,  // ZrBlockAverageFilter (xratio, yratio, 8, samples)
    Pad,           // ZrPaddingFilter (left, top, right, bottom)
    CropOut,       // ZrBoundingBoxFilter (x1, y1, x2, y2), output pixels
    Pack,          // ZrPackSamplesFilter (bits)
    SetParams,     // ZrSetParamsFilter (0: params only; 1, indexed: with the palette)
    Linkmap,       // ZrLinkmapFilter (the rectangles read; argument: their count)
    Brightness,    // ZrBrightnessFilter (brightness, mapGrayPixels)
    Watermark,     // ZrWaterMarkFilter (the resolved path; no numeric argument)
    Quantize       // ZrQuantizeFilter (256)
};

// One planned stage: what is built, with the numeric constructor arguments
// in order (integers are exact in a double), and the dumpStage name.
struct ZrChainStage {
    ZrChainStageKind kind;
    std::vector<double> args;
    const char* dumpName;  // the file name dumpStage is given; null: not called
};

// Everything decided for one request before any filter exists.
struct ZrReductionPlan {
    ZrReductionPlan();

    int32_t xratio;
    int32_t yratio;
    double xprescale;
    double yprescale;
    bool bilevel;
    // Merged into the image description by the SetParams stage: among
    // others "paletteDir" and "paletteFile", and "keepPalette" when a
    // palette computed for this request may be cached for its source
    // (cachecolormap, and the quantiser sees the whole source as it is: no
    // bbox, no pads, brightness 0, no watermark).
    ZrParameterList chainParams;
    // The palette cache read for this request (empty when none was read) and
    // the flag stored in its file.
    ZrColorTablePtr cachedPalette;
    bool paletteIndexed;
    // Empty when no file was formed (a source without inputFile).
    ZrString paletteFile;
    ZrString linkmapFile;
    // The directory the source was read from (fd -1: none, the two files
    // are then opened by the paths above), and the two files' entry and
    // name in it: both are read through that directory alone, held as the
    // walk to it was.
    ZrVolumeDir sourceDir;
    // When the source last changed (st_ctim of the descriptor it was read
    // through); a cached palette not newer reads as absent. None: any is read.
    std::optional<struct timespec> sourceChanged;
    ZrPaletteCacheEntry paletteEntry;
    ZrString linkmapName;
    // The link-map rectangles, read when the Linkmap stage is planned.
    std::shared_ptr<linkMapHolder> linkmap;
    ZrString watermarkPath;
    std::vector<ZrChainStage> stages;
};

// Reads and checks the request against the source description and decides
// the chain. Throws ZrParamErr (missing or unknown method parameters),
// ZrParamRangeErr / ZrParamIllegalErr (values out of range, refused paths)
// and the ZrParameter conversion errors; reads the palette cache and the
// link-map file but changes nothing.
// sourceDir: the directory the source was read from, through which the
// palette cache and the link map are read (fd -1: by their paths);
// sourceChanged: when the source last changed (none: a cached palette is
// read whatever its age).
ZrReductionPlan planReduction(const ZrImageParams& source, const ZrParameterList& request,
                              const ZrPathResolver& resolveWatermark = refuseUnsafeWatermarkPath,
                              const ZrVolumeDir& sourceDir = ZrVolumeDir(),
                              const std::optional<struct timespec>& sourceChanged = std::nullopt);

// The checks of planReduction alone, reading no file: what a caller asks
// before it reads a source whole that it will then reduce.
void checkReduction(const ZrImageParams& source, const ZrParameterList& request,
                    const ZrPathResolver& resolveWatermark = refuseUnsafeWatermarkPath);

// Builds the chain behind source. With out null a new filterChain (owned by
// the caller) is returned; otherwise out's head and tail are replaced once
// the whole chain stands, and out is returned. A request refused by
// planReduction leaves source and out untouched; an error from a filter's
// constructor leaves the stages made before it attached to source.
filterChain* ZrReduceImage(ZrImageProducerPtr& source, filterChain* out, ZrParameterList& request,
                           const ZrPathResolver& resolveWatermark = refuseUnsafeWatermarkPath,
                           const ZrVolumeDir& sourceDir = ZrVolumeDir(),
                           const std::optional<struct timespec>& sourceChanged = std::nullopt);

// The typed forms: each fills a fresh list with its arguments and its own
// method and calls the main form; three of them take the same argument
// types, hence the names. Nothing in the daemon calls them.
filterChain* ZrReduceImageByRatio(ZrImageProducerPtr& source, filterChain* out, long xratio, long yratio,
                                  double brightness, double xprescale, double yprescale, bool cachecolormap);
filterChain* ZrReduceImageByRatio(ZrImageProducerPtr& source, filterChain* out, long xratio, long yratio,
                                  double brightness, bool cachecolormap);
filterChain* ZrReduceImageByDpi(ZrImageProducerPtr& source, filterChain* out, long dpi, long rsize,
                                double brightness, bool cachecolormap);
filterChain* ZrReduceImageToSize(ZrImageProducerPtr& source, filterChain* out, long outwidth, long outheight,
                                 double brightness, bool cachecolormap);

// Attaches filter to current (appendChainStage) and answers its producer
// side, the new current stage.
ZrImageProducerPtr linkChainStage(const ZrImageProducerPtr& current, const ZrImageFilterPtr& filter);
// Appends consumer to producer's list of attached consumers.
void appendChainStage(ZrImageProducer* producer, const ZrImageConsumerPtr& consumer);

// The per-axis ratio of the decimate method: trunc(resolution / dpi + 0.5)
// in extended precision, minus rsize, bounded to 1..32. A non-finite
// quotient counts as 0 (NaN) or as above 32 (infinite).
long decimationFactor(double resolution, double dpi, long rsize);

// Diagnostic hook after most stages; does nothing.
void dumpStage(const ZrImageProducerPtr& stage, const char* name);
// Answers null; the engine stops through assertFailed should it not.
void* reduceTestHook();

#endif
