#include "filters/ZrWaterMarkFilter.h"

#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "filters/ZrFilterRows.h"
#include "image/ZrPacking.h"
#include "image/ZrSniff.h"
#include "zr_base/ZrErr.h"
#include "zr_base/ZrNewPtr.h"
#include "zr_base/ZrStream.h"
#include "zr_base/ZrTrace.h"

namespace {

ZrString withPath(const char* text, const ZrString& path) {
    ZrString s(text);
    s += path;
    return s;
}

ZrFileNoOpenErr cannotOpen(const ZrString& path) {
    return ZrFileNoOpenErr(withPath("ZrWaterMarkFilter::SetMarkingBitmap(): unable to open image: ", path));
}

inline int32_t wrap(int32_t v, int32_t m) {
    const int32_t r = v % m;
    return r < 0 ? r + m : r;
}

}  // namespace

ZrWaterMarkFilter::ZrWaterMarkFilter(const ZrString& path)
    : markRegion(nullptr), markFactor(14), resolvePalette(false) {
    for (int i = 0; i < 256; ++i) markTable[i] = static_cast<unsigned char>(i);
    SetMarkingBitmap(path);
}

ZrWaterMarkFilter::ZrWaterMarkFilter(const ZrString& requestPath, const ZrPathResolver& resolve)
    : markRegion(nullptr), markFactor(14), resolvePalette(false) {
    for (int i = 0; i < 256; ++i) markTable[i] = static_cast<unsigned char>(i);
    ZrString full;
    if (!resolve || !resolve(requestPath, full))
        throw ZrParamIllegalErr(withPath("ZrWaterMarkFilter: marking image path refused: ", requestPath));
    SetMarkingBitmap(full);
}

ZrWaterMarkFilter::~ZrWaterMarkFilter() { releaseMark(); }

void ZrWaterMarkFilter::releaseMark() {
    if (markRegion) {
        if (markImage) markImage->FreeRegion(markRegion);
        delete markRegion;
        markRegion = nullptr;
    }
    markImage.reset();
}

void ZrWaterMarkFilter::SetMarkingBitmap(const ZrString& path) {
    releaseMark();
    // Only a regular file: a FIFO or device named by a client must not
    // block or be read. Non-blocking open, then the check on what was opened.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw cannotOpen(path);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw cannotOpen(path);
    }
    FILE* f = ::fdopen(fd, "rb");
    if (!f) {
        ::close(fd);
        throw cannotOpen(path);
    }
    ZrFilePtr file(f, path);
    const ZrString format = sniffFileFormat(file);
    std::rewind(f);

    ZrImagePtr image;
    {
        ZrFileStream stream(f);
        image = ZrImagePtr(imageRegister.NewImage(stream, format));
    }
    if (!image) throw cannotOpen(path);
    if (image->BitsPerPixel != 1)
        throw ZrParamErr("ZrWaterMarkFilter::SetMarkingBitmap(): image does not have a bit-depth of 1");
    if (image->Width < 1 || image->Height < 1)
        throw ZrParamRangeErr("ZrWaterMarkFilter::SetMarkingBitmap(): marking image has no pixels");
    ZrImageRegion* region = image->GetRegion();
    if (!region) throw cannotOpen(path);
    markImage = image;
    markRegion = region;
}

ZrConsumerInterfacePtr ZrWaterMarkFilter::setImageParameters(const ZrImageParams& p) {
    if (p.BitsPerSample <= 3)
        throw ZrParamRangeErr("ZrWaterMarkFilter::setImageParameters(): No sample-depth less than 4");
    if (p.BitsPerSample != 4 && p.BitsPerSample != 8)
        throw ZrParamRangeErr("ZrWaterMarkFilter::setImageParameters(): only sample depths of 4 and 8");
    const bool colorMapped = p.ColorMapped != 0 || p.Encoding == ZrImageParams::EncodingPalette;
    if (colorMapped && !p.ColorTable)
        throw ZrParamErr("ZrWaterMarkFilter::setImageParameters(): colour-mapped image without a colour table");

    CParams = p;
    PParams = p;
    markFactor = 14;
    const bool rampIndexes = (p.Hints & ZrImageParams::HintBlockLevelRamps) != 0;
    const bool indexed = (p.Hints & (ZrImageParams::HintIndexed | ZrImageParams::HintBlockLevelRamps)) != 0;
    resolvePalette = colorMapped && !indexed;
    // Refused with the row's text, before any stage behind hears of the image.
    if (!resolvePalette && p.SamplesPerPixel < 1)
        throw ZrParamRangeErr("ZrWaterMarkFilter::setPixels(): no samples per pixel");

    if (resolvePalette) {
        PParams.Encoding = ZrImageParams::EncodingRGB;
        PParams.ColorMapped = 0;
        PParams.BitsPerSample = 8;
        PParams.SamplesPerPixel = 3;
        PParams.BytesPerRow = zrrows::rowBytes(8, 3, p.Width);
    } else if (colorMapped) {
        // The darkest entries up to the first one lighter than 224 give the
        // factor: the scan runs from the dark end of a ramp.
        const int n = (rampIndexes || p.BitsPerSample == 4) ? 16 : 256;
        const std::vector<ZrColorEntry>& entries = p.ColorTable->entries;
        for (int i = 0; i < n; ++i) {
            const int index = p.MinIsBlack != 0 ? i : n - 1 - i;
            if (index >= static_cast<int>(entries.size())) break;
            const ZrColorEntry& e = entries[size_t(index)];
            if (e.red > 224 || e.green > 224 || e.blue > 224) break;
            markFactor = n == 16 ? i : i / 16;
        }
    }

    // The marking rule in effect, as one value table.
    const int samples = resolvePalette ? 3 : p.SamplesPerPixel;
    const int max = p.BitsPerSample == 4 && !resolvePalette ? 15 : 255;
    for (int v = 0; v < 256; ++v) {
        int m;
        if (rampIndexes)
            m = (v & ~15) + 15 - ((15 - (v & 15)) * markFactor) / 16;
        else if (samples == 1 && p.MinIsBlack == 0)
            m = max - ((max - v) * markFactor) / 16;
        else
            m = (v * markFactor) / 16;
        markTable[v] = static_cast<unsigned char>(m);
    }

    traceMessage("ZrWaterMarkFilter::setImageParameters()", getProducerID(), 3, 3);
    PropagateParams(p.Hints);
    return markRegion ? ZrConsumerInterfacePtr() : effectiveConsumer;
}

void ZrWaterMarkFilter::setPixels(const ZrImageSegmentPtr& segment) {
    if (!markRegion) {
        ZrImageBufferPtr copy(new ZrImageBuffer(*segment.get()));
        PropagatePixels(copy);
        return;
    }
    ZrImageSegmentPtr working = segment;
    int bits = CParams.BitsPerSample;
    int spp = CParams.SamplesPerPixel;
    if (resolvePalette) {
        working = ZrImageUtilities::ResolvePalette(segment, CParams, true, false);
        bits = 8;
        spp = 3;
    }
    if (spp < 1) throw ZrParamRangeErr("ZrWaterMarkFilter::setPixels(): no samples per pixel");
    const ZrImageBuffer& in = *working.get();
    const int32_t ox = segment->origin.x, oy = segment->origin.y;
    const int32_t markWidth = markRegion->width;
    const int32_t size = zrrows::sizeOf(in);

    ZrImageBufferPtr out = zrrows::newRow(size, ox, oy);
    const unsigned char* src = in.getData();
    unsigned char* dst = zrrows::writable(out);
    const unsigned char* mark = markRegion->data + int64_t(wrap(oy, markRegion->height)) * markRegion->rowBytes;
    int32_t col = wrap(ox, markWidth);
    const unsigned char* table = markTable;

    // The whole segment counts as one row, its padding included.
    const int64_t pixels = (int64_t(size) * 8) / (int64_t(bits) * spp);
    if (bits == 8) {
        for (int64_t p = 0; p < pixels; ++p) {
            const bool marked = (mark[col >> 3] >> (7 - (col & 7))) & 1;
            const int64_t base = p * spp;
            if (marked)
                for (int s = 0; s < spp; ++s) dst[base + s] = table[src[base + s]];
            else
                for (int s = 0; s < spp; ++s) dst[base + s] = src[base + s];
            if (++col == markWidth) col = 0;
        }
    } else {
        int64_t n = 0;
        for (int64_t p = 0; p < pixels; ++p) {
            const bool marked = (mark[col >> 3] >> (7 - (col & 7))) & 1;
            for (int s = 0; s < spp; ++s, ++n) {
                const int shift = (n & 1) ? 0 : 4;
                unsigned v = (src[n >> 1] >> shift) & 0x0F;
                if (marked) v = table[v] & 0x0F;
                dst[n >> 1] = static_cast<unsigned char>(dst[n >> 1] | (v << shift));
            }
            if (++col == markWidth) col = 0;
        }
    }
    PropagatePixels(out);
}

void ZrWaterMarkFilter::imageComplete(int32_t producerID) {
    checkRejectProducer(producerID);
    releaseMark();
    PropagateComplete();
}

void ZrWaterMarkFilter::imageAbort(int32_t producerID) {
    releaseMark();
    (void)producerID;
    PropagateAbort();
}
