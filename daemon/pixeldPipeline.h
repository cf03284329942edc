// The pipeline builder of one image request. buildPipeline turns the keys
// of a decimate, reduce, thumbnail or size request into a source producer
// (the stored file through the volume path check, a blank test image, or a
// whole image read into memory and turned) with the reduction engine's chain
// behind it. The image tasks attach the file consumer to the chain's tail
// and run the source; the builder itself never writes to the connection and
// moves no rows except when it turns an image.
#ifndef PIXELD_DAEMON_PIPELINE_H
#define PIXELD_DAEMON_PIPELINE_H

#include <cstdint>
#include <string>

#include "filters/ZrReduceImage.h"
#include "image/ZrFileProducer.h"
#include "zr_base/ZrFileHandle.h"
#include "zr_base/ZrParameter.h"

// What the caller is to do with the chain. All zero when the build failed;
// an empty outputType is the mark of failure.
struct pipelineResult {
    uint8_t cacheColormap;  // GIF output of a decimate or reduce: the palette may be cached
    uint8_t testImage;      // a PIXELDTEST request: the encoded output is discarded
    char outputType[8];     // the output format name, cut to 7 characters
};

// Builds the chain for the request (only read) into *chain: head the
// source, tail the last filter. logRequest adds the request line and the
// "Processing" line; failures are logged either way (a file that could not
// be opened with a second line, "reason: " and why). When fullPath is
// given it receives the checked path of the stored file (empty for a test
// image), sourceDir the directory the file was read from, where its
// palette cache is written, and source the file as it was opened, the one
// the palette may be kept for (all zero for a test image). The engine reads
// a cached palette only when it is newer than that file's last change.
pipelineResult buildPipeline(const ZrParameterList& request, bool logRequest, filterChain* chain,
                             std::string* fullPath = nullptr, ZrFd* sourceDir = nullptr,
                             ZrPaletteSource* source = nullptr);

// Logs the warnings a source producer's library gave about its source,
// the first few and how many more there were, after a run.
void logSourceWarnings(const ZrSourceReport& report);

// The size of a PIXELDTEST request: the text after the ten-character mark
// read as width, height, depth and resolution; what the text leaves out
// stays -1.
struct testImageSize {
    int width = -1;
    int height = -1;
    int depth = -1;
    double resolution = -1.0;
};

// True when the path names a test image; then *size holds its numbers.
bool parseTestImagePath(const char* inputPath, testImageSize* size);

// Throws ZrParamRangeErr unless width and height are 1 to 65535, the depth
// 1, 2, 4, 8, 24 or 32 and the resolution finite and positive.
void checkTestImageSize(const testImageSize& size);

// Fits a thumbnail box to a width x height source, keeping its aspect: a
// missing side (0) follows from the other, and with both given the box
// shrinks on the side that does not fit. Throws ZrParamRangeErr for a
// source side below 1 or a result that is not finite or outside 0 to
// INT32_MAX.
void fitThumbnail(int32_t width, int32_t height, long& outWidth, long& outHeight);

#endif
