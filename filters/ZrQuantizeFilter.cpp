/*
 * Turns a described image into palette indexes, choosing a mode when the description arrives and
 * acting on it in the later calls. Rows to be mapped are converted and sent one at a time through
 * a libjpeg object kept in mapContext. Rows to be quantised are collected in bufferImage, and
 * description, rows and completion all go out from imageComplete. Pass-through images are only
 * relabelled where needed. paramsSent records whether the consumer has heard of the image, which
 * decides whether an abort is passed on.
 */
#include "filters/ZrQuantizeFilter.h"

#include <cstring>

#include "filters/ZrFilterRows.h"
#include "filters/ZrQuantizer.h"
#include "zr_base/ZrErr.h"
#include "zr_base/ZrParameter.h"
#include "zr_base/ZrTrace.h"

// The decompression object of the map-to-colour-map mode and the error
// manager it points to.
struct ZrQuantizeFilter::MapContext {
    jpeg_error_mgr err;
    jpeg_decompress_struct cinfo;
};

ZrQuantizeFilter::ZrQuantizeFilter(int colors)
    : bufferRegion(nullptr), numColors(colors), mapContext(nullptr), mode(Idle), paramsSent(false) {}

ZrQuantizeFilter::ZrQuantizeFilter(const ZrColorTablePtr& table)
    : bufferRegion(nullptr),
      numColors(0),
      ownTable(table),
      mapContext(nullptr),
      mode(Idle),
      paramsSent(false) {
    if (!usablePalette(table.get()))
        throw ZrParamRangeErr("ZrQuantizeFilter: colour table must hold 1 to 256 entries");
    numColors = static_cast<int>(table->entries.size());
}

ZrQuantizeFilter::~ZrQuantizeFilter() {
    releaseBuffer();
    releaseContext();
}

bool ZrQuantizeFilter::usablePalette(const ZrColorTable* table) {
    return table && !table->entries.empty() && table->entries.size() <= 256;
}

// Can be called at any time, also with nothing held. The region is freed before the image it
// belongs to is let go, and the budget share is given back last.
void ZrQuantizeFilter::releaseBuffer() {
    if (bufferRegion) {
        if (bufferImage) bufferImage->FreeRegion(bufferRegion);
        delete bufferRegion;
        bufferRegion = nullptr;
    }
    bufferImage.reset();
    bufferShare.release();
}

void ZrQuantizeFilter::releaseContext() {
    if (!mapContext) return;
    // Frees the libjpeg pools too, and with them the colour map that startPaletteMapping
    // allocated. cinfo.err points into the same struct, so the struct is deleted only afterwards.
    jpeg_destroy_decompress(&mapContext->cinfo);
    delete mapContext;
    mapContext = nullptr;
}

namespace {

bool isColorMapped(const ZrImageParams& p) {
    return p.ColorMapped != 0 || p.Encoding == ZrImageParams::EncodingPalette;
}

// The grey ramp a grey image of that depth is given as its colour table;
// empty for a depth without one.
ZrColorTablePtr greyRamp(const ZrImageParams& p) {
    // Two to the power of the depth: 4 bits give 16 greys. A 16-bit image gets none.
    int rampSize = 0;
    switch (p.BitsPerSample) {
        case 1: rampSize = 2; break;
        case 2: rampSize = 4; break;
        case 4: rampSize = 16; break;
        case 8: rampSize = 256; break;
        default: break;
    }
    if (!rampSize) return ZrColorTablePtr();
    return ZrColorTablePtr(new ZrColorTable(rampSize, 255, p.MinIsBlack != 0));
}

// Both colour modes read one byte per sample and 3-byte pixels.
void checkColourInput(const ZrImageParams& p) {
    if (p.BitsPerSample != 8 || (p.SamplesPerPixel != 3 && p.SamplesPerPixel != 4))
        throw ZrParamErr(
            "ZrQuantizeFilter::setImageParameters(): only 8-bit colour images of 3 or 4 samples");
    if (p.Width < 0 || p.Height < 0)
        throw ZrParamRangeErr("ZrQuantizeFilter::setImageParameters(): negative image size");
}

}  // namespace

ZrConsumerInterfacePtr ZrQuantizeFilter::setImageParameters(const ZrImageParams& p) {
    // An image that neither completed nor aborted may have left its buffer or context here.
    releaseBuffer();
    releaseContext();
    CParams = p;
    PParams = p;
    paramsSent = false;
    mode = Idle;

    int32_t hints = p.Hints;
    if (isColorMapped(p)) {
        mode = PassThrough;
    } else if (p.SamplesPerPixel == 1) {
        hints = passGreyAsColorMapped(p);
    } else {
        checkColourInput(p);
        const ZrColorTablePtr table = paletteToMapOnto(p);
        if (table)
            startMapping(p, table);
        else
            startBuffering(p);
    }

    traceMessage("ZrQuantizeFilter::setImageParameters()", getProducerID(), 3, 3);

    switch (mode) {
        case MapToColormap:
            PropagateParams(p.Hints);
            paramsSent = true;
            return ZrConsumerInterfacePtr();
        // Nothing is sent yet: the palette is known only once the last row is in. paramsSent stays
        // false.
        case FullQuantize: return ZrConsumerInterfacePtr();
        default:
            PropagateParams(hints);
            paramsSent = true;
            // Handing out the consumer behind lets the producer send its rows there directly; the
            // empty pointer above keeps them coming to setPixels.
            return effectiveConsumer;
    }
}

// Changes the description only; depth and samples stay. A table that comes without HintIndexed is
// replaced by the ramp. At a depth without a ramp the table and hints go on as they came.
int32_t ZrQuantizeFilter::passGreyAsColorMapped(const ZrImageParams& p) {
    int32_t hints = p.Hints;
    PParams.Encoding = ZrImageParams::EncodingPalette;
    PParams.ColorMapped = 1;
    mode = PassThrough;
    if (!(p.ColorTable && (p.Hints & ZrImageParams::HintIndexed))) {
        if (ZrColorTablePtr ramp = greyRamp(p)) {
            PParams.ColorTable = ramp;
            hints |= ZrImageParams::HintIndexed;
        }
    }
    return hints;
}

// The filter's own table wins, then the description's. A missing "quantizeToColormap" counts as
// true. A description table that is empty or above 256 entries is passed over, so the image is
// quantised in full instead of failing.
ZrColorTablePtr ZrQuantizeFilter::paletteToMapOnto(const ZrImageParams& p) const {
    if (ownTable) return ownTable;
    bool quantizeToColormap = true;
    if (const ZrParameter* entry = p.Parameters.find("quantizeToColormap"))
        quantizeToColormap = entry->GetValueAsBool();
    if (quantizeToColormap && usablePalette(p.ColorTable.get())) return p.ColorTable;
    return ZrColorTablePtr();
}

void ZrQuantizeFilter::startMapping(const ZrImageParams& p, const ZrColorTablePtr& table) {
    mode = MapToColormap;
    PParams.ColorMapped = 1;
    PParams.Encoding = ZrImageParams::EncodingPalette;
    PParams.BitsPerSample = 8;
    PParams.SamplesPerPixel = 1;
    PParams.BytesPerRow = zrrows::rowBytes(8, 1, p.Width);

    mapContext = new MapContext;
    // The zeroing must come before err is set, and err before jpeg_create_decompress, which
    // reports its own errors through it. dither_mode stays 0, JDITHER_NONE, so the pass runs
    // mapPixelsNoDither.
    std::memset(mapContext, 0, sizeof *mapContext);
    j_decompress_ptr cinfo = &mapContext->cinfo;
    cinfo->err = jpeg_std_error(&mapContext->err);
    jpeg_create_decompress(cinfo);
    startPaletteMapping(cinfo, *table, static_cast<JDIMENSION>(p.Width),
                        static_cast<unsigned>(p.BytesPerRow > 0 ? p.BytesPerRow : 0),
                        static_cast<unsigned>(p.SamplesPerPixel));
    // startPaletteMapping copies the entries in order, so colour map column i is entry i of this
    // table.
    PParams.ColorTable = table;
}

void ZrQuantizeFilter::startBuffering(const ZrImageParams& p) {
    // The buffered image and, at completion, the mapped one of 8 bits.
    const int64_t buffered =
        ZrDecodeLimits::imageBytes(p.Width, p.Height, p.SamplesPerPixel * p.BitsPerSample);
    const int64_t mapped = ZrDecodeLimits::imageBytes(p.Width, p.Height, 8);
    // A size that imageBytes reports as negative is carried on as -1, not added to the other. For
    // three samples the share covers 24 plus 8 bits a pixel; the second image is made only in
    // mapToPalette.
    bufferShare.resize(buffered < 0 || mapped < 0 ? -1 : buffered + mapped,
                       "ZrQuantizeFilter::setImageParameters(): quantiser image");
    mode = FullQuantize;
    bufferImage = ZrImagePtr(imageRegister.NewImage(p.Width, p.Height, p.SamplesPerPixel * p.BitsPerSample,
                                                    0.0, 0.0, "RAM", p.SamplesPerPixel));
    bufferRegion = bufferImage->GetRegion(0, 0, p.Width, p.Height);
}

void ZrQuantizeFilter::setPixels(const ZrImageSegmentPtr& segment) {
    const ZrImageBuffer& in = *segment.get();
    switch (mode) {
        case FullQuantize: {
            // Whole rows from column 0, inside the buffered raster.
            const int64_t size = zrrows::sizeOf(in);
            const int64_t rowBytes = bufferRegion ? bufferRegion->rowBytes : 0;
            const int64_t y = in.origin.y;
            // With Height 10, y 8 and rows of 300 bytes, up to 600 bytes fit. Without a region
            // rowBytes is 0, so a segment with data is refused before the pointer is used. Several
            // rows are copied as one block and must be spaced at the region's rowBytes.
            if (in.origin.x != 0 || y < 0 || y >= CParams.Height || size > (CParams.Height - y) * rowBytes)
                throw ZrParamRangeErr("ZrQuantizeFilter::setPixels(): segment outside the image");
            if (size > 0) std::memcpy(bufferRegion->data + y * rowBytes, in.getData(), size_t(size));
            return;
        }
        case MapToColormap: {
            const int64_t needed = int64_t(CParams.Width) * CParams.SamplesPerPixel;
            JSAMPROW src = const_cast<JSAMPROW>(zrrows::readable(in, needed));
            ZrImageBufferPtr out = zrrows::newRow(rowPool, PParams.BytesPerRow, in.origin.x, in.origin.y);
            JSAMPROW dst = zrrows::writable(out);
            if (needed > 0) quantizerRun(&mapContext->cinfo, &src, &dst, 1);
            PropagatePixels(out);
            return;
        }
        default: {
            ZrImageBufferPtr copy(new ZrImageBuffer(in));
            PropagatePixels(copy);
            return;
        }
    }
}

void ZrQuantizeFilter::sendFullQuantized() {
    ZrImagePtr mapped;
    {
        // The inner block ends the quantizer, and with it the libjpeg memory, before the rows are
        // sent.
        ZrColorQuantizer quantizer(numColors);
        ZrColorTablePtr palette = quantizer.computePalette(bufferImage);
        mapped = quantizer.mapToPalette(bufferImage, palette);
    }
    ZrImage& image = *mapped.get();
    // readPaletteCache refuses a table with another maximum.
    image.ColorTable->maxValue = 255;

    PParams.Parameters.set(ZrParameter("fullQuantize"));
    PParams.SamplesPerPixel = image.SamplesPerPixel;
    PParams.BitsPerSample = static_cast<int32_t>(image.BitsPerPixel) / image.SamplesPerPixel;
    PParams.ColorMapped = 1;
    PParams.Encoding = ZrImageParams::EncodingPalette;
    PParams.ColorTable = image.ColorTable;
    // Uses the depth and sample count set just above.
    PParams.BytesPerRow = zrrows::rowBytes(PParams.BitsPerSample, PParams.SamplesPerPixel, PParams.Width);
    PropagateParams(ZrImageParams::HintRowsInOrder | ZrImageParams::HintWholeRows);
    paramsSent = true;

    ZrImageRegion* region = image.GetRegion();
    try {
        const int32_t bytes = PParams.BytesPerRow;
        for (int32_t y = 0; y < PParams.Height; ++y) {
            ZrImageBufferPtr row = zrrows::newRow(rowPool, bytes, 0, y);
            if (bytes > 0)
                std::memcpy(zrrows::writable(row), region->data + int64_t(y) * region->rowBytes,
                            size_t(bytes));
            PropagatePixels(row);
        }
    } catch (...) {
        if (region) {
            image.FreeRegion(region);
            delete region;
        }
        throw;
    }
    if (region) {
        image.FreeRegion(region);
        delete region;
    }
}

void ZrQuantizeFilter::imageComplete(int32_t producerID) {
    checkRejectProducer(producerID);
    traceMessage("ZrQuantizeFilter::imageComplete()", producerID, 3, 3);
    if (mode == FullQuantize && bufferImage) {
        // The filled region is handed back before computePalette asks the same image for a region
        // of its own.
        if (bufferRegion) bufferImage->PutRegion(bufferRegion);
        try {
            sendFullQuantized();
        } catch (...) {
            // The image and its budget share go at once; no completion is sent after a failure.
            releaseBuffer();
            throw;
        }
        releaseBuffer();
    }
    if (mapContext) {
        quantizerFinishPass(&mapContext->cinfo);
        releaseContext();
    }
    mode = Idle;
    PropagateComplete();
}

void ZrQuantizeFilter::imageAbort(int32_t producerID) {
    checkRejectProducer(producerID);
    traceMessage("ZrQuantizeFilter::imageAbort()", producerID, 3, 3);
    releaseBuffer();
    releaseContext();
    mode = Idle;
    // Nothing was sent downstream of a full quantisation yet: the consumer
    // behind has no image to abort.
    if (paramsSent) PropagateAbort();
}
