/*
 * Streams an in-memory image out as rows and gathers a stream of rows into an in-memory image. The
 * producer takes a region of its source in attachHandle, describes the rows in PParams there, and
 * then copies each row out of the region, either plainly or as a pattern repeated over a larger
 * tile area. The consumer works out in setImageParameters which rectangle lands where, making a
 * "RAM" image when it was given no target, and setPixels copies rows by that plan. Each side owns
 * its region and gives it back through the region's image, so the region has to go before the
 * handle that keeps the image alive. No pixel is converted on either path: bytes are copied as
 * they are.
 */
#include "image/ZrBitmapProducer.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "image/ZrImageRAM.h"
#include "zr_base/ZrErr.h"
#include "zr_base/ZrTrace.h"

namespace {

const char* const producerName = "ZrBitmapProducer";

// The % operator takes the sign of its left operand, so a negative remainder is lifted by m into
// 0..m-1: floorMod(-4, 16) is 12. m must be positive.
int64_t floorMod(int64_t a, int64_t m) {
    int64_t r = a % m;
    return r < 0 ? r + m : r;
}

}  // namespace

// ---------------------------------------------------------------- producer

ZrBitmapProducer::ZrBitmapProducer() : tiled(0), tileWidth(0), tileHeight(0), tileShift(0), region(nullptr) {}

ZrBitmapProducer::ZrBitmapProducer(const ZrNewPtr<ZrImage>& image)
    : tiled(0), tileWidth(0), tileHeight(0), tileShift(0), region(nullptr) {
    attachHandle(image);
}

ZrBitmapProducer::ZrBitmapProducer(const ZrNewPtr<ZrImage>& image, int width, int height, int shift)
    : tiled(1), tileWidth(width), tileHeight(height), tileShift(shift), region(nullptr) {
    attachHandle(image);
}

ZrBitmapProducer::~ZrBitmapProducer() {
    releaseRegion();
}

// FreeRegion gets the region while the struct still exists, then the struct itself is deleted
// here. The null check and the reset let attachHandle, finishRows and the destructor all call this
// in any order.
void ZrBitmapProducer::releaseRegion() {
    if (!region) return;
    region->image->FreeRegion(region);
    delete region;
    region = nullptr;
}

// The three open forms refuse every call, since the source is an image handle given to a
// constructor or to attachHandle.
int ZrBitmapProducer::openHandle(void*) {
    return -1;
}
int ZrBitmapProducer::openFile(const ZrString&) {
    return -1;
}
int ZrBitmapProducer::openStream(ZrIStream*) {
    return -1;
}

// Answers 0 on success and -1 when the image is empty, gives no region or has no samples. The
// constructors drop that answer; a failure leaves source empty, and checkStart then throws.
int ZrBitmapProducer::attachHandle(const ZrNewPtr<ZrImage>& image) {
    // The old region is released while source still holds its image, because the release calls
    // into that image.
    releaseRegion();
    source.reset();
    if (!image) return -1;
    region = image->GetRegion();
    if (!region) return -1;
    // Bits per sample is a division by the sample count.
    if (image->SamplesPerPixel < 1) {
        releaseRegion();
        return -1;
    }
    // Set only after the checks above, so a non-empty source means a region was obtained.
    source = image;

    PParams.XResolution = image->XResolution;
    PParams.YResolution = image->YResolution;
    const ZrImageRAM* ram = dynamic_cast<const ZrImageRAM*>(image.get());
    if (ram) {
        PParams.MinIsBlack = ram->MinIsBlack;
        PParams.MinIsWhite = ram->MinIsWhite;
    }
    PParams.ColorTable = image->ColorTable;
    PParams.SamplesPerPixel = image->SamplesPerPixel;
    // For example, 24 bits per pixel in 3 samples gives 8 bits per sample.
    PParams.BitsPerSample = static_cast<int32_t>(image->BitsPerPixel / uint32_t(image->SamplesPerPixel));

    // A tiled run announces the size of the area to fill, not of the pattern, and needs a row
    // length of its own. A plain run passes on the region's row length, so its rows go out with
    // any padding the region has.
    if (tiled) {
        PParams.Width = tileWidth;
        PParams.Height = tileHeight;
        PParams.BytesPerRow =
            ZrImageParams::checkedBytesPerRow(PParams.BitsPerSample, PParams.SamplesPerPixel, tileWidth);
    } else {
        PParams.Width = region->width;
        PParams.Height = region->height;
        PParams.BytesPerRow = region->rowBytes;
    }

    if (PParams.ColorTable) {
        PParams.ColorMapped = 1;
        PParams.Encoding = ZrImageParams::EncodingPalette;
    } else {
        // Other image kinds are not asked for an encoding; it is then derived from the sample
        // count alone.
        PParams.Encoding = ram ? ram->Encoding : encodingOfSamples(PParams.SamplesPerPixel);
    }
    return 0;
}

const char* ZrBitmapProducer::runName() const {
    return producerName;
}

void ZrBitmapProducer::checkStart() {
    if (!source) throw ZrErr("ZrBitmapProducer::setupProducer(): no source image specified");
    traceMessage("ZrBitmapProducer::setupProducer", producerID, 1, 0);
    // A pattern of no pixels cannot fill a row.
    if (tiled && (region->width <= 0 || region->height <= 0))
        throw ZrParamRangeErr("ZrBitmapProducer::setupProducer(): tiled source image is empty");
}

// Fills one output row from pattern row (row % height), repeating it until outBytes are written
// and cutting the last copy short. Each further band of tiles starts tileShift pixels more to the
// right than the band above it.
void ZrBitmapProducer::fillTiledRow(uint8_t* out, int32_t outBytes, int32_t row) const {
    const int64_t ws = region->width;
    const int64_t hs = region->height;
    const int64_t bpp = region->bitsPerPixel;
    const int64_t pixelBytes = (ws * bpp + 7) / 8;
    const uint8_t* src = region->data + (row % hs) * int64_t(region->rowBytes);
    int64_t pos = 0;
    if (tileShift != 0 && row >= hs) {
        const int64_t k = row / hs;
        // The pattern column that falls at the left edge in band k. With 8-bit pixels, a width of
        // 16 and a shift of 4, band 1 gives 12: the row opens with the pattern's last 4 pixels and
        // whole copies follow from byte 4. Band 5 gives 16 - 20 = -4, which wraps to 12 again.
        const int64_t o = floorMod(ws - k * int64_t(tileShift), ws);
        const int64_t b = (o * bpp) / 8;
        const int64_t n = std::min<int64_t>(pixelBytes - b, outBytes);
        if (n > 0) {
            std::memcpy(out, src + b, static_cast<size_t>(n));
            pos = n;
        }
    }
    while (pos < outBytes) {
        const int64_t n = std::min<int64_t>(pixelBytes, outBytes - pos);
        std::memcpy(out + pos, src, static_cast<size_t>(n));
        pos += n;
    }
}

// finishRows releases the region but leaves source set, so checkStart lets a plain producer
// through a second time; without a new attachHandle it is stopped here.
void ZrBitmapProducer::beginRows() {
    if (!region) throw ZrErr("ZrBitmapProducer::produce(): no source image specified");
}

int32_t ZrBitmapProducer::rowCount() const {
    return tiled ? tileHeight : region->height;
}

bool ZrBitmapProducer::produceRow(int32_t r) {
    const int32_t rowBytes = PParams.BytesPerRow;
    // The plain copy never reads past the source row.
    const int32_t plainBytes = std::min(rowBytes, region->rowBytes);
    ZrImageBufferPtr segment = rowPool.take(rowBytes, tiled ? rowBytes : plainBytes);
    segment->setOrigin(ZrPoint(0, r));
    uint8_t* out = segment->getData();
    if (out) {
        if (tiled)
            fillTiledRow(out, rowBytes, r);
        else if (plainBytes > 0)
            std::memcpy(out, region->data + int64_t(r) * region->rowBytes, size_t(plainBytes));
    }
    PropagatePixels(segment);
    return true;
}

void ZrBitmapProducer::finishRows() {
    releaseRegion();
}

void ZrBitmapProducer::endRun(bool complete) {
    if (complete)
        traceMessage("ZrBitmapProducer::stop Producing - No errors", producerID, 1, 0);
    else
        traceMessage("ZrBitmapProducer::stop Producing - Error!", producerID, 1, 0);
}

// ---------------------------------------------------------------- consumer

ZrBitmapConsumer::ZrBitmapConsumer() : ZrBitmapConsumer(ZrNewPtr<ZrImage>(), 0, 0, 0, 0, 0, 0) {}

ZrBitmapConsumer::ZrBitmapConsumer(const ZrNewPtr<ZrImage>& image)
    : ZrBitmapConsumer(image, 0, 0, 0, 0, 0, 0) {}

// Zero for sw or sh means the full width or height of the incoming image. With an empty image
// handle the target is made later, once the stream has described itself.
ZrBitmapConsumer::ZrBitmapConsumer(const ZrNewPtr<ZrImage>& image, unsigned sx, unsigned sy, unsigned sw,
                                   unsigned sh, unsigned dx, unsigned dy)
    : target(image),
      targetRegion(nullptr),
      complete(false),
      directCopy(false),
      srcX(sx),
      srcY(sy),
      srcWidth(sw),
      srcHeight(sh),
      dstX(dx),
      dstY(dy),
      copyWidth(0),
      copyHeight(0) {
    if (target) targetRegion = target->GetRegion();
}

ZrBitmapConsumer::~ZrBitmapConsumer() {
    releaseRegion();
}

void ZrBitmapConsumer::releaseRegion() {
    if (!targetRegion) return;
    targetRegion->image->FreeRegion(targetRegion);
    delete targetRegion;
    targetRegion = nullptr;
}

int ZrBitmapConsumer::openHandle(void*) {
    return -1;
}
int ZrBitmapConsumer::openFile(const ZrString&) {
    return -1;
}
int ZrBitmapConsumer::openStream(ZrOStream*) {
    return -1;
}

ZrConsumerInterfacePtr ZrBitmapConsumer::setImageParameters(const ZrImageParams& params) {
    CParams = params;
    const uint32_t width = static_cast<uint32_t>(CParams.Width);
    const uint32_t height = static_cast<uint32_t>(CParams.Height);

    if (target) {
        const int32_t spp = target->SamplesPerPixel;
        // Rows are copied byte for byte, so the target must have the same samples per pixel and
        // bits per sample as the stream.
        if (spp < 1 || int64_t(target->BitsPerPixel / uint32_t(spp)) != CParams.BitsPerSample ||
            spp != CParams.SamplesPerPixel)
            throw ZrParamErr(
                "ZrBitmapConsumer: target bitmap pixel format is incompatible with input image stream");
        // Besides refusing an empty overlap, this keeps the unsigned subtractions width - srcX and
        // height - srcY below from wrapping.
        if (srcX >= width || srcY >= height)
            throw ZrParamRangeErr("ZrBitmapConsumer: source rectangle does not intersect source image");
        if (dstX >= uint32_t(target->Width) || dstY >= uint32_t(target->Height))
            throw ZrParamRangeErr("ZrBitmapConsumer: target rectangle does not intersect target bitmap");
        // An image that gives no region has nowhere to write to.
        if (!targetRegion) throw ZrParamErr("ZrBitmapConsumer: target bitmap gives no region to write into");

        const uint64_t regionWidth = uint64_t(std::max(targetRegion->width, 0));
        const uint64_t regionHeight = uint64_t(std::max(targetRegion->height, 0));
        const uint64_t w = srcWidth ? srcWidth : width;
        const uint64_t h = srcHeight ? srcHeight : height;
        // The rectangle is clipped once against the source and once against the target region, and
        // the smaller result wins. With a source 100 wide, srcX 10, srcWidth 0, a region 80 wide
        // and dstX 20, w is 100, w1 is 90, w2 is 60 and copyWidth becomes 60. The sums are 64-bit,
        // so large offsets cannot wrap.
        uint64_t w1 = w, w2 = w, h1 = h, h2 = h;
        if (srcX + w > width) w1 = width - srcX;
        if (dstX + w > regionWidth) w2 = regionWidth > dstX ? regionWidth - dstX : 0;
        if (srcY + h > height) h1 = height - srcY;
        if (dstY + h > regionHeight) h2 = regionHeight > dstY ? regionHeight - dstY : 0;
        copyWidth = static_cast<uint32_t>(std::min(w1, w2));
        copyHeight = static_cast<uint32_t>(std::min(h1, h2));
    } else {
        // Multiplied in 64 bits, since the product of two 32-bit values may not fit the int that
        // NewImage is given.
        const int64_t bits = int64_t(CParams.BitsPerSample) * CParams.SamplesPerPixel;
        if (bits < 0 || bits > std::numeric_limits<int32_t>::max())
            throw ZrParamRangeErr("ZrBitmapConsumer: image size out of range");
        target = ZrNewPtr<ZrImage>(imageRegister.NewImage(CParams.Width, CParams.Height, int(bits),
                                                          CParams.XResolution, CParams.YResolution, "RAM",
                                                          CParams.SamplesPerPixel));
        if (!target) throw ZrErr("ZrBitmapConsumer: no target bitmap could be made");
        if (CParams.ColorMapped) target->ColorTable = CParams.ColorTable;
        releaseRegion();
        targetRegion = target->GetRegion();
        if (!targetRegion) throw ZrParamErr("ZrBitmapConsumer: target bitmap gives no region to write into");
        copyWidth = uint32_t(std::max(targetRegion->width, 0));
        copyHeight = uint32_t(std::max(targetRegion->height, 0));
    }

    // ZrBitmapProducer reads these same three fields back from a RAM image, so an image collected
    // here can be streamed out again with the same meaning.
    if (ZrImageRAM* ram = dynamic_cast<ZrImageRAM*>(target.get())) {
        ram->MinIsBlack = CParams.MinIsBlack;
        ram->MinIsWhite = CParams.MinIsWhite;
        ram->Encoding = CParams.Encoding;
    }

    // With no offsets and a stream that promises whole rows, setPixels can copy each segment
    // straight to the row of the same number.
    directCopy = srcX == 0 && srcY == 0 && dstX == 0 && dstY == 0 &&
                 int64_t(copyWidth) <= targetRegion->width && int64_t(copyHeight) <= targetRegion->height &&
                 (CParams.Hints & ZrImageParams::HintWholeRows) != 0;
    return ZrConsumerInterfacePtr();
}

// Takes a segment as one row that starts at column 0: the y of its origin is used, its x is not.
// Rows outside the rectangle are dropped silently.
void ZrBitmapConsumer::setPixels(const ZrImageSegmentPtr& segment) {
    // After an abort, or before any description, there is nothing to write to.
    if (!targetRegion || !segment) return;
    const ZrImageBuffer& buffer = *segment;
    const uint8_t* in = buffer.getData();
    const int64_t size = buffer.getSize();
    if (!in || size <= 0) return;
    const int64_t y = buffer.getOrigin().y;
    const int64_t rowBytes = targetRegion->rowBytes;

    if (directCopy) {
        if (y < 0 || y >= targetRegion->height) return;
        // Never more than the target row holds, whatever the stream's width.
        const int64_t n = std::min(size, rowBytes);
        std::memcpy(targetRegion->data + y * rowBytes, in, static_cast<size_t>(n));
        return;
    }

    const int64_t bpp = int64_t(CParams.BitsPerSample) * CParams.SamplesPerPixel;
    if (bpp <= 0) return;
    if (y < int64_t(srcY) || y >= int64_t(srcY) + int64_t(copyHeight)) return;
    // With srcY 5 and dstY 2, stream row 8 is written to target row 5.
    const int64_t t = int64_t(dstY) + (y - int64_t(srcY));
    if (t < 0 || t >= targetRegion->height) return;
    // A full-length segment counts as Width pixels so that padding bits are not taken for pixels:
    // a 1-bit row of 10 pixels fills 2 bytes, which would otherwise count as 16.
    const int64_t pixels = size == CParams.BytesPerRow ? int64_t(CParams.Width) : (size * 8) / bpp;
    int64_t n = std::min(pixels - int64_t(srcX), int64_t(copyWidth));
    n = std::min(n, int64_t(targetRegion->width) - int64_t(dstX));
    if (n <= 0) return;

    const int64_t from = (bpp * int64_t(srcX) + 7) / 8;
    const int64_t to = (bpp * int64_t(dstX) + 7) / 8;
    int64_t bytes = (bpp * n + 7) / 8;
    // These two limits stop the read at the end of the segment and the write at the end of the
    // target row. A segment that ends before the source offset yields a negative count and is
    // skipped.
    bytes = std::min(bytes, size - from);
    bytes = std::min(bytes, rowBytes - to);
    if (bytes <= 0) return;
    std::memcpy(targetRegion->data + t * rowBytes + to, in + from, static_cast<size_t>(bytes));
}

// The region is handed back with PutRegion before complete is set, so getImage answers nothing
// until that call has returned. The region itself stays held until an abort or the destructor.
void ZrBitmapConsumer::imageComplete(int32_t producerID) {
    checkRejectProducer(producerID);
    if (targetRegion) targetRegion->image->PutRegion(targetRegion);
    complete = true;
    traceMessage("ZrBitmapConsumer::imageComplete", producerID, 1, 0);
}

// Drops the target, even one the caller supplied, after its region. Later rows are ignored because
// there is no region, and a later description would make a new RAM image.
void ZrBitmapConsumer::imageAbort(int32_t producerID) {
    complete = false;
    releaseRegion();
    target.reset();
    traceMessage("ZrBitmapConsumer::imageAbort - Aborted", producerID, 1, 0);
}

// Empty before completion and after an abort, so a partly filled image is not handed out.
ZrNewPtr<ZrImage> ZrBitmapConsumer::getImage() {
    if (target && complete) return target;
    return ZrNewPtr<ZrImage>();
}
