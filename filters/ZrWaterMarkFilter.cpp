#include "filters/ZrWaterMarkFilter.h"

#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "filters/ZrFilterRows.h"
#include "image/ZrDecodeLimits.h"
#include "image/ZrImageRAM.h"
#include "image/ZrPacking.h"
#include "image/ZrSniff.h"
#include "zr_base/ZrErr.h"
#include "zr_base/ZrFileHandle.h"
#include "zr_base/ZrNewPtr.h"
#include "zr_base/ZrStream.h"
#include "zr_base/ZrTrace.h"
#include "zr_base/ZrVolume.h"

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

// What a marked sample becomes depends on what its value means.
enum class MarkRule {
    rampLevel,   // block-and-level index: the level moves toward the dark end
    highIsDark,  // one sample, white is zero: the distance from max shrinks
    lowIsDark,   // black is zero, or colour samples: the value shrinks
};

MarkRule markRuleFor(bool rampIndexes, int samplesPerPixel, int32_t minIsBlack) {
    if (rampIndexes) return MarkRule::rampLevel;
    if (samplesPerPixel == 1 && minIsBlack == 0) return MarkRule::highIsDark;
    return MarkRule::lowIsDark;
}

// The marked value of every sample value: a marked pixel keeps factor
// sixteenths of its lightness, max being the lightest value of its depth.
void fillMarkTable(unsigned char (&table)[256], MarkRule rule, int max, int factor) {
    for (int v = 0; v < 256; ++v) {
        int m;
        if (rule == MarkRule::rampLevel)
            m = (v & ~15) + 15 - ((15 - (v & 15)) * factor) / 16;
        else if (rule == MarkRule::highIsDark)
            m = max - ((max - v) * factor) / 16;
        else
            m = (v * factor) / 16;
        table[v] = static_cast<unsigned char>(m);
    }
}

// Marks `pixels` pixels of 4- or 8-bit samples from src into dst, which
// starts zeroed: a pixel whose bit in markRow is set takes the table's value
// for each of its samples, the others are copied. The mark column starts at
// col and wraps at markWidth. One loop per depth, with no call per pixel.
void markSamples(const unsigned char* src, unsigned char* dst, int64_t pixels, int bits, int spp,
                 const unsigned char* markRow, int32_t markWidth, int32_t col, const unsigned char* table) {
    if (bits == 8) {
        for (int64_t p = 0; p < pixels; ++p) {
            const bool marked = sampleAt<1>(markRow, col) != 0;
            const int64_t base = p * spp;
            if (marked)
                for (int s = 0; s < spp; ++s) dst[base + s] = table[src[base + s]];
            else
                for (int s = 0; s < spp; ++s) dst[base + s] = src[base + s];
            if (++col == markWidth) col = 0;
        }
        return;
    }
    int64_t n = 0;
    for (int64_t p = 0; p < pixels; ++p) {
        const bool marked = sampleAt<1>(markRow, col) != 0;
        for (int s = 0; s < spp; ++s, ++n) {
            const int shift = (n & 1) ? 0 : 4;
            unsigned v = sampleAt<4>(src, n);
            if (marked) v = table[v] & 0x0F;
            dst[n >> 1] = static_cast<unsigned char>(dst[n >> 1] | (v << shift));
        }
        if (++col == markWidth) col = 0;
    }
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

ZrWaterMarkFilter::~ZrWaterMarkFilter() {
    releaseMark();
}

void ZrWaterMarkFilter::releaseMark() {
    if (markRegion) {
        if (markImage) markImage->FreeRegion(markRegion);
        delete markRegion;
        markRegion = nullptr;
    }
    markImage.reset();
    markShare.release();
}

void ZrWaterMarkFilter::SetMarkingBitmap(const ZrString& path) {
    // Only a regular file: a FIFO or device named by a client must not
    // block or be read.
    SetMarkingBitmap(openVolumeFile(path.c_str()), path);
}

void ZrWaterMarkFilter::SetMarkingBitmap(ZrFd fd, const ZrString& path) {
    releaseMark();
    FILE* f = fileStreamOf(std::move(fd), "rb");
    if (!f) throw cannotOpen(path);
    ZrFilePtr file(f, path);
    const ZrString format = sniffFileFormat(file);
    std::rewind(f);

    // The header is judged before a row is decoded: an image of another
    // depth is refused, and the bitmap takes its budget share, before any
    // memory of its size is taken.
    ZrBudgetShare share;
    const ZrHeaderCheck admit = [&share](const ZrImageParams& header) {
        if (int64_t(header.BitsPerSample) * header.SamplesPerPixel != 1)
            throw ZrParamErr("ZrWaterMarkFilter::SetMarkingBitmap(): image does not have a bit-depth of 1");
        share.resize(ZrDecodeLimits::imageBytes(header.Width, header.Height, 1),
                     "ZrWaterMarkFilter::SetMarkingBitmap(): marking image");
    };
    ZrImagePtr image;
    {
        ZrFileStream stream(f);
        image = ZrImagePtr(imageRegister.NewImage(stream, format, admit));
    }
    if (!image) throw cannotOpen(path);
    if (image->Width < 1 || image->Height < 1)
        throw ZrParamRangeErr("ZrWaterMarkFilter::SetMarkingBitmap(): marking image has no pixels");
    ZrImageRegion* region = image->GetRegion();
    if (!region) throw cannotOpen(path);
    markImage = image;
    markRegion = region;
    markShare = std::move(share);
}

ZrConsumerInterfacePtr ZrWaterMarkFilter::setImageParameters(const ZrImageParams& p) {
    if (p.BitsPerSample <= 3)
        throw ZrParamRangeErr("ZrWaterMarkFilter::setImageParameters(): No sample-depth less than 4");
    if (p.BitsPerSample != 4 && p.BitsPerSample != 8)
        throw ZrParamRangeErr("ZrWaterMarkFilter::setImageParameters(): only sample depths of 4 and 8");
    const bool colorMapped = p.ColorMapped != 0 || p.Encoding == ZrImageParams::EncodingPalette;
    if (colorMapped && !p.ColorTable)
        throw ZrParamErr(
            "ZrWaterMarkFilter::setImageParameters(): colour-mapped image without a colour table");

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
    fillMarkTable(markTable, markRuleFor(rampIndexes, samples, p.MinIsBlack), max, markFactor);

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

    ZrImageBufferPtr out = zrrows::newRow(rowPool, size, ox, oy);
    const unsigned char* src = in.getData();
    unsigned char* dst = zrrows::writable(out);
    const unsigned char* mark =
        markRegion->data + int64_t(wrap(oy, markRegion->height)) * markRegion->rowBytes;
    // The whole segment counts as one row, its padding included.
    const int64_t pixels = (int64_t(size) * 8) / (int64_t(bits) * spp);
    markSamples(src, dst, pixels, bits, spp, mark, markWidth, wrap(ox, markWidth), markTable);
    PropagatePixels(out);
}

void ZrWaterMarkFilter::imageComplete(int32_t producerID) {
    checkRejectProducer(producerID);
    releaseMark();
    PropagateComplete();
}

void ZrWaterMarkFilter::imageAbort(int32_t producerID) {
    releaseMark();
    static_cast<void>(producerID);
    PropagateAbort();
}

ZrImagePtr ZrWaterMarkFilter::MarkImage(const ZrImage& source) const {
    return markedCopy(source, 15, false, "ZrWaterMarkFilter::MarkImage()");
}

ZrImagePtr ZrWaterMarkFilter::MarkImageInward(const ZrImage& source, bool moveExtremesInward) const {
    return markedCopy(source, 14, moveExtremesInward, "ZrWaterMarkFilter::MarkImageInward()");
}

ZrImagePtr ZrWaterMarkFilter::markedCopy(const ZrImage& source, int factor, bool moveExtremesInward,
                                         const char* who) const {
    const auto refused = [who](const char* why) {
        ZrString text(who);
        text += why;
        return text;
    };
    if (!markRegion) throw ZrParamErr(refused(": no marking image"));
    if (!source.Raster) throw ZrParamErr(refused(": image has no pixels"));
    if (source.ColorTable) throw ZrParamErr(refused(": colour-mapped image"));
    const int spp = source.SamplesPerPixel;
    if (spp < 1 || source.BitsPerPixel % uint32_t(spp) != 0)
        throw ZrParamRangeErr(refused(": bits per pixel not a whole number of samples"));
    const int bits = int(source.BitsPerPixel / uint32_t(spp));
    if (bits != 4 && bits != 8) throw ZrParamRangeErr(refused(": only sample depths of 4 and 8"));

    // Above one bit an in-memory image is black-is-zero unless it says otherwise.
    const ZrImageRAM* sourceRAM = dynamic_cast<const ZrImageRAM*>(&source);
    const int32_t minIsBlack = sourceRAM ? sourceRAM->MinIsBlack : 1;
    const int max = bits == 4 ? 15 : 255;
    unsigned char table[256];
    fillMarkTable(table, markRuleFor(false, spp, minIsBlack), max, factor);

    ZrImagePtr out(imageRegister.NewImage(source.Width, source.Height, int(source.BitsPerPixel),
                                          source.XResolution, source.YResolution, "RAM", spp));
    if (!out || !out->Raster) throw ZrParamErr(refused(": no image made"));
    if (ZrImageRAM* outRAM = dynamic_cast<ZrImageRAM*>(out.get())) {
        outRAM->MinIsBlack = minIsBlack;
        outRAM->MinIsWhite = sourceRAM ? sourceRAM->MinIsWhite : 0;
    }

    // Only the pixels are read and marked: the row padding of the new image
    // stays zero.
    const int32_t rowBytes = source.Raster->RowBytes;
    const int64_t samples = int64_t(source.Width) * spp;
    std::vector<unsigned char> inward(moveExtremesInward ? size_t(rowBytes) : 0);
    for (int32_t y = 0; y < source.Height; ++y) {
        const unsigned char* src = source.Raster->Pixels + int64_t(y) * rowBytes;
        if (moveExtremesInward) {
            // Away from the ends of the range: 15 to 14 and 0 to 1 at 4 bits,
            // 255 to 250 and 0 to 5 at 8 bits.
            const unsigned top = bits == 4 ? 14 : 250, bottom = bits == 4 ? 1 : 5;
            for (int64_t i = 0; i < samples; ++i) {
                unsigned v = zrrows::sampleAt(src, i, bits);
                v = v == unsigned(max) ? top : v == 0 ? bottom : v;
                if (bits == 8)
                    inward[size_t(i)] = static_cast<unsigned char>(v);
                else if (i & 1)
                    inward[size_t(i >> 1)] = static_cast<unsigned char>(inward[size_t(i >> 1)] | v);
                else
                    inward[size_t(i >> 1)] = static_cast<unsigned char>(v << 4);
            }
            src = inward.data();
        }
        const unsigned char* mark = markRegion->data + int64_t(y % markRegion->height) * markRegion->rowBytes;
        markSamples(src, out->Raster->Pixels + int64_t(y) * out->Raster->RowBytes, source.Width, bits, spp,
                    mark, markRegion->width, 0, table);
    }
    return out;
}
