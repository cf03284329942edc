/*
 * Chooses a palette for an image by median cut and maps pixels onto a palette, both on a libjpeg
 * decompression object that decodes no JPEG. computePalette runs a pre-scan that counts colours in
 * a coarse histogram; finishing that pass splits the histogram into boxes and averages each into a
 * colour. Mapping goes through startPaletteMapping, which loads a given palette. The calls go
 * start, run, finish, and the start sets the function pointers the other two call through.
 * needsZeroed remembers that the histogram must be cleared before the next pass.
 */
#include "filters/ZrQuantizer.h"

#include <cstdint>
#include <cstring>

#include <jerror.h>

#include "filters/ZrQuantizerEngine.h"
#include "image/ZrImageRAM.h"
#include "zr_base/ZrErr.h"
#include "zr_base/ZrTrace.h"

namespace {

using namespace zrquant;

// Pre-scan: one saturating count per pixel.
void prescanPixels(j_decompress_ptr cinfo, JSAMPARRAY inputRows, JSAMPARRAY, int rowCount) {
    // scale_num and scale_denom are borrowed here to carry the bytes per row and per pixel. Only
    // inputRows[0] is read; later rows are found by the stride. With a step of 4 the fourth sample
    // is skipped.
    quantizerState* s = stateOf(cinfo);
    const JDIMENSION width = cinfo->output_width;
    if (rowCount <= 0 || width == 0) return;
    histCell** hist = s->histogram;
    const size_t stride = cinfo->scale_num;
    const size_t step = cinfo->scale_denom;
    const JSAMPLE* base = inputRows[0];
    for (int row = 0; row < rowCount; ++row) {
        const JSAMPLE* p = base + size_t(row) * stride;
        for (JDIMENSION col = width; col > 0; --col) {
            histCell* c = cellOfColour(hist, p[0], p[1], p[2]);
            // A full cell wraps to 0 and is stepped back to its largest count, so a very common
            // colour does not come to look absent.
            if (++*c == 0) --*c;
            p += step;
        }
    }
}

// True when any cell of the sub-box holds a count.
bool anyCell(histCell** hist, int r0, int r1, int g0, int g1, int b0, int b1) {
    for (int r = r0; r <= r1; ++r)
        for (int g = g0; g <= g1; ++g) {
            const histCell* c = cellAt(hist, r, g, b0);
            for (int b = b0; b <= b1; ++b)
                if (*c++ != 0) return true;
        }
    return false;
}

// True when the slab at `at` across one axis (0 red, 1 green, 2 blue) of
// the sides lo..hi holds a count.
bool slabHolds(histCell** hist, const int lo[3], const int hi[3], int axis, int at) {
    int a0[3] = {lo[0], lo[1], lo[2]};
    int a1[3] = {hi[0], hi[1], hi[2]};
    a0[axis] = a1[axis] = at;
    return anyCell(hist, a0[0], a1[0], a0[1], a1[1], a0[2], a1[2]);
}

// Shrinks the box to its non-empty cells, then sets volume and colorCount.
// Each side moves inwards to the first slab that holds a colour, red low
// and high first, then green, then blue, each against the sides found so far.
void updateBox(histCell** hist, colorBox* box) {
    int lo[3] = {box->redMin, box->greenMin, box->blueMin};
    int hi[3] = {box->redMax, box->greenMax, box->blueMax};
    for (int axis = 0; axis < 3; ++axis) {
        // A side of one cell cannot shrink. In a box without counts no slab is found and the sides
        // stay as they are.
        if (hi[axis] > lo[axis])
            for (int v = lo[axis]; v <= hi[axis]; ++v)
                if (slabHolds(hist, lo, hi, axis, v)) {
                    lo[axis] = v;
                    break;
                }
        if (hi[axis] > lo[axis])
            for (int v = hi[axis]; v >= lo[axis]; --v)
                if (slabHolds(hist, lo, hi, axis, v)) {
                    hi[axis] = v;
                    break;
                }
    }
    box->redMin = lo[0];
    box->redMax = hi[0];
    box->greenMin = lo[1];
    box->greenMax = hi[1];
    box->blueMin = lo[2];
    box->blueMax = hi[2];
    const int r0 = lo[0], r1 = hi[0], g0 = lo[1], g1 = hi[1], b0 = lo[2], b1 = hi[2];

    // Sides back in 8-bit units (x8, x4, x8), weighted 2, 3, 1.
    const int32_t dr = ((r1 - r0) << redShift) * scaleRed;
    const int32_t dg = ((g1 - g0) << greenShift) * scaleGreen;
    const int32_t db = ((b1 - b0) << blueShift) * scaleBlue;
    // The squared diagonal. Spans of 2, 3 and 4 cells give 2*8*2 = 32, 3*4*3 = 36 and 4*8*1 = 32,
    // so 1024 + 1296 + 1024 = 3344. A box of a single cell gives 0, which marks it as not
    // splittable.
    box->volume = dr * dr + dg * dg + db * db;

    // Counts occupied cells, not pixels, so a large flat area weighs no more than one rare colour.
    long count = 0;
    for (int r = r0; r <= r1; ++r)
        for (int g = g0; g <= g1; ++g) {
            const histCell* c = cellAt(hist, r, g, b0);
            for (int b = b0; b <= b1; ++b)
                if (*c++ != 0) ++count;
        }
    box->colorCount = count;
}

// The first box of greatest cell count among those that can be split.
colorBox* biggestPopulation(colorBox* boxes, int n) {
    // Stays null when no box has both a count and a volume: an empty histogram, or boxes of one
    // cell each.
    colorBox* which = nullptr;
    long most = 0;
    for (int i = 0; i < n; ++i)
        if (boxes[i].colorCount > most && boxes[i].volume > 0) {
            which = &boxes[i];
            most = boxes[i].colorCount;
        }
    return which;
}

// The first box of greatest volume.
colorBox* biggestVolume(colorBox* boxes, int n) {
    colorBox* which = nullptr;
    int32_t most = 0;
    for (int i = 0; i < n; ++i)
        if (boxes[i].volume > most) {
            which = &boxes[i];
            most = boxes[i].volume;
        }
    return which;
}

// Splits boxes until there are desired of them or none can be split, and answers how many there
// are. Up to half the goal the box with most occupied cells is taken, then the largest: with
// desired 256, population decides while n is at most 128. An image with few colours ends early
// with fewer boxes.
int medianCut(histCell** hist, colorBox* boxes, int n, int desired) {
    while (n < desired) {
        colorBox* b1 = (n * 2 <= desired) ? biggestPopulation(boxes, n) : biggestVolume(boxes, n);
        if (!b1) break;
        colorBox* b2 = &boxes[n];
        *b2 = *b1;
        const int lr = ((b1->redMax - b1->redMin) << redShift) * scaleRed;
        const int lg = ((b1->greenMax - b1->greenMin) << greenShift) * scaleGreen;
        const int lb = ((b1->blueMax - b1->blueMin) << blueShift) * scaleBlue;
        // Ties go to green, then red, blue last.
        int axis = 1;
        // Weighted like the volume: spans of 2, 3 and 4 cells measure 32, 36 and 32, so green is
        // cut.
        int longest = lg;
        if (lr > longest) {
            longest = lr;
            axis = 0;
        }
        if (lb > longest) axis = 2;
        // The longest side of a splittable box spans at least two cells, so m lies below its
        // maximum and neither half is inverted: 4 to 9 gives 4 to 6 and 7 to 9. updateBox left
        // counts at both ends, so each half holds some.
        int m;
        switch (axis) {
            case 0:
                m = (b1->redMax + b1->redMin) / 2;
                b1->redMax = m;
                b2->redMin = m + 1;
                break;
            case 1:
                m = (b1->greenMax + b1->greenMin) / 2;
                b1->greenMax = m;
                b2->greenMin = m + 1;
                break;
            default:
                m = (b1->blueMax + b1->blueMin) / 2;
                b1->blueMax = m;
                b2->blueMin = m + 1;
                break;
        }
        // Both halves are shrunk and measured again because the next choice compares their volume
        // and count.
        updateBox(hist, b1);
        updateBox(hist, b2);
        ++n;
    }
    return n;
}

// Count-weighted mean of the cell centres of the box.
void computeBoxColor(j_decompress_ptr cinfo, histCell** hist, const colorBox* box, int i) {
    int64_t total = 0, red = 0, green = 0, blue = 0;
    for (int r = box->redMin; r <= box->redMax; ++r)
        for (int g = box->greenMin; g <= box->greenMax; ++g) {
            const histCell* c = cellAt(hist, r, g, box->blueMin);
            for (int b = box->blueMin; b <= box->blueMax; ++b) {
                const int64_t count = *c++;
                if (count == 0) continue;
                total += count;
                // Each cell counts at its centre.
                red += ((r << redShift) + ((1 << redShift) >> 1)) * count;
                green += ((g << greenShift) + ((1 << greenShift) >> 1)) * count;
                blue += ((b << blueShift) + ((1 << blueShift) >> 1)) * count;
            }
        }
    // An image without pixels leaves box 0 empty: it becomes black.
    if (total == 0) {
        cinfo->colormap[0][i] = cinfo->colormap[1][i] = cinfo->colormap[2][i] = 0;
        return;
    }
    // Adding half the total rounds to nearest. One pixel in red cell 3 and two in cell 5 have
    // centres 28 and 44: (28 + 88 + 1) / 3 = 39.
    cinfo->colormap[0][i] = static_cast<JSAMPLE>((red + total / 2) / total);
    cinfo->colormap[1][i] = static_cast<JSAMPLE>((green + total / 2) / total);
    cinfo->colormap[2][i] = static_cast<JSAMPLE>((blue + total / 2) / total);
}

void selectColors(j_decompress_ptr cinfo) {
    quantizerState* s = stateOf(cinfo);
    // savedColormap is allocated only when medianCutQuantizer runs with enable_2pass_quant set, so
    // a pre-scan needs that set-up.
    cinfo->colormap = s->savedColormap;
    colorBox* boxes = static_cast<colorBox*>(poolSmall(cinfo, size_t(s->desiredColors) * sizeof(colorBox)));
    boxes[0].redMin = 0;
    boxes[0].redMax = histRed - 1;
    boxes[0].greenMin = 0;
    boxes[0].greenMax = histGreen - 1;
    boxes[0].blueMin = 0;
    boxes[0].blueMax = histBlue - 1;
    updateBox(s->histogram, &boxes[0]);
    const int n = medianCut(s->histogram, boxes, 1, s->desiredColors);
    for (int i = 0; i < n; ++i) computeBoxColor(cinfo, s->histogram, &boxes[i], i);
    cinfo->actual_number_of_colors = n;
    // The counts have done their work; the next startPass must clear them before the cells are
    // used again.
    s->needsZeroed = true;
}

// A mapping pass leaves nothing to conclude, but finishPass must still point at something
// callable.
void finishMapPass(j_decompress_ptr) {}

// Chooses the row and finish functions for the kind of pass. A mapping pass needs
// actual_number_of_colors set beforehand, since it is checked here; a pre-scan sets it itself when
// it finishes.
void startPass(j_decompress_ptr cinfo, boolean isPreScan) {
    quantizerState* s = stateOf(cinfo);
    if (cinfo->dither_mode != JDITHER_NONE) cinfo->dither_mode = JDITHER_FS;

    if (isPreScan) {
        s->colorQuantize = prescanPixels;
        s->finishPass = selectColors;
        s->needsZeroed = true;
    } else {
        s->colorQuantize = cinfo->dither_mode == JDITHER_FS ? mapPixelsDithered : mapPixelsNoDither;
        s->finishPass = finishMapPass;
        const int n = cinfo->actual_number_of_colors;
        // ERREXIT1 does not return, so the code below can rely on 1 to 256 colours.
        if (n < 1) ERREXIT1(cinfo, JERR_QUANT_FEW_COLORS, 1);
        if (n > 256) ERREXIT1(cinfo, JERR_QUANT_MANY_COLORS, 256);
        if (cinfo->dither_mode == JDITHER_FS) {
            const size_t size = (size_t(cinfo->output_width) + 2) * 3 * sizeof(fsError);
            if (!s->fsErrors) s->fsErrors = static_cast<fsError*>(poolLarge(cinfo, size));
            std::memset(s->fsErrors, 0, size);
            if (!s->errorLimit) buildErrorLimit(cinfo);
            if (!cinfo->sample_range_limit) buildRangeLimit(cinfo);
            s->onOddRow = false;
        }
    }
    if (s->needsZeroed) {
        for (int r = 0; r < histRed; ++r) std::memset(s->histogram[r], 0, planeCells * sizeof(histCell));
        s->needsZeroed = false;
    }
}

// Only marks the histogram; the clearing itself waits for the next startPass.
void resetInverseMap(j_decompress_ptr cinfo) {
    stateOf(cinfo)->needsZeroed = true;
}

}  // namespace

// Attaches a fresh quantiser state to cinfo. The caller must first set out_color_components,
// enable_2pass_quant and, for a pre-scan, the desired colour count, which are read here. A second
// call on the same cinfo replaces the state of the first.
void medianCutQuantizer(j_decompress_ptr cinfo) {
    quantizerState* s = static_cast<quantizerState*>(poolSmall(cinfo, sizeof(quantizerState)));
    cinfo->cquantize = reinterpret_cast<struct jpeg_color_quantizer*>(s);
    s->startPass = startPass;
    s->colorQuantize = nullptr;
    s->finishPass = nullptr;
    s->newColorMap = resetInverseMap;
    s->savedColormap = nullptr;
    s->desiredColors = 0;
    s->needsZeroed = false;
    s->fsErrors = nullptr;
    s->onOddRow = false;
    s->errorLimit = nullptr;
    s->rangeLimit = nullptr;

    if (cinfo->out_color_components != 3) ERREXIT(cinfo, JERR_NOTIMPL);

    s->histogram = static_cast<histCell**>(poolSmall(cinfo, histRed * sizeof(histCell*)));
    for (int r = 0; r < histRed; ++r)
        s->histogram[r] = static_cast<histCell*>(poolLarge(cinfo, planeCells * sizeof(histCell)));
    // New memory holds no usable counts; the first startPass clears it.
    s->needsZeroed = true;

    if (cinfo->enable_2pass_quant) {
        const int d = cinfo->desired_number_of_colors;
        if (d < 8) ERREXIT1(cinfo, JERR_QUANT_FEW_COLORS, 8);
        if (d > 256) ERREXIT1(cinfo, JERR_QUANT_MANY_COLORS, 256);
        // Three rows of d samples, indexed as colormap[component][colour].
        s->savedColormap = (*cinfo->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE,
                                                       static_cast<JDIMENSION>(d), 3);
        s->desiredColors = d;
    }

    if (cinfo->dither_mode != JDITHER_NONE) {
        cinfo->dither_mode = JDITHER_FS;
        s->fsErrors =
            static_cast<fsError*>(poolLarge(cinfo, (size_t(cinfo->output_width) + 2) * 3 * sizeof(fsError)));
        buildErrorLimit(cinfo);
    }
}

void quantizerStartPass(j_decompress_ptr cinfo, bool isPreScan) {
    stateOf(cinfo)->startPass(cinfo, isPreScan ? TRUE : FALSE);
}

// Goes to whichever function startPass chose. The pre-scan does not touch outputRows, so
// computePalette can pass null.
void quantizerRun(j_decompress_ptr cinfo, JSAMPARRAY inputRows, JSAMPARRAY outputRows, int rowCount) {
    stateOf(cinfo)->colorQuantize(cinfo, inputRows, outputRows, rowCount);
}

void quantizerFinishPass(j_decompress_ptr cinfo) {
    stateOf(cinfo)->finishPass(cinfo);
}

void quantizerNewColorMap(j_decompress_ptr cinfo) {
    stateOf(cinfo)->newColorMap(cinfo);
}

// Prepares cinfo for quantizerRun calls that map onto the given palette. cinfo must already have
// its error and memory managers, as jpeg_create_decompress leaves it.
void startPaletteMapping(j_decompress_ptr cinfo, const ZrColorTable& palette, JDIMENSION width,
                         unsigned rowStride, unsigned pixelStep) {
    const size_t entries = palette.entries.size();
    // Beyond 256 entries the count is one the pass refuses.
    const int colors = entries > 256 ? 257 : static_cast<int>(entries);
    cinfo->output_width = width;
    cinfo->out_color_components = 3;
    // A given palette may hold 1 to 256 colours: the pre-scan's colour-count
    // limits do not apply to a mapping pass.
    cinfo->enable_2pass_quant = FALSE;
    cinfo->desired_number_of_colors = colors;
    cinfo->scale_num = rowStride;
    cinfo->scale_denom = pixelStep;
    medianCutQuantizer(cinfo);
    JSAMPARRAY map = (*cinfo->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, 256, 3);
    cinfo->colormap = map;
    cinfo->actual_number_of_colors = colors;
    // Started before the copy: a palette of 0 or more than 256 entries is refused here, through
    // the count of 0 or 257, before the loop could write past the map's 256 columns.
    quantizerStartPass(cinfo, false);
    for (size_t i = 0; i < entries; ++i) {
        const ZrColorEntry& e = palette.entries[i];
        // Keeps the low 8 bits; components of 0 to 255 pass unchanged.
        map[0][i] = static_cast<JSAMPLE>(e.red & 0xFF);
        map[1][i] = static_cast<JSAMPLE>(e.green & 0xFF);
        map[2][i] = static_cast<JSAMPLE>(e.blue & 0xFF);
    }
}

// ---------------------------------------------------------------------------

ZrColorQuantizer::ZrColorQuantizer(int colors) : numColors(colors) {
    std::memset(&jerr, 0, sizeof jerr);
    std::memset(&cinfo, 0, sizeof cinfo);
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&cinfo);
    cinfo.out_color_components = 3;
    cinfo.enable_2pass_quant = TRUE;
    cinfo.desired_number_of_colors = numColors;
}

ZrColorQuantizer::ZrColorQuantizer(const ZrImagePtr& img, int colors) : ZrColorQuantizer(colors) {
    image = img;
}

ZrColorQuantizer::~ZrColorQuantizer() {
    // Ends the pools that held the colour map; computePalette has copied its colours into a
    // ZrColorTable, which outlives them.
    jpeg_destroy_decompress(&cinfo);
}

namespace {

// Owns a region record until it is handed back to its image.
class RegionHold {
public:
    // Keeps a bare image pointer, so the image must outlive the hold. In mapToPalette target is
    // declared before its region and so is destroyed after it.
    RegionHold(ZrImage* img, ZrImageRegion* r) : image(img), region(r) {}
    ~RegionHold() {
        if (region) {
            image->FreeRegion(region);
            delete region;
        }
    }
    RegionHold(const RegionHold&) = delete;
    RegionHold& operator=(const RegionHold&) = delete;
    ZrImageRegion* get() const { return region; }

private:
    ZrImage* image;
    ZrImageRegion* region;
};

// Pixel step of an 8-bit colour image; anything else cannot be read here.
JDIMENSION pixelStep(const ZrImage& img, const char* operation) {
    const int32_t spp = img.SamplesPerPixel;
    if ((spp != 3 && spp != 4) || img.BitsPerPixel != uint32_t(8 * spp)) {
        ZrString text("ZrColorQuantizer::");
        text += operation;
        text += ": only 8-bit colour images of 3 or 4 samples";
        throw ZrParamErr(text);
    }
    return static_cast<JDIMENSION>(spp);
}

}  // namespace

// Null for a null image. An image without pixels skips the scan, and the empty histogram then
// yields one black entry.
ZrColorTablePtr ZrColorQuantizer::computePalette(const ZrImagePtr& img) {
    if (!img) return ZrColorTablePtr();
    ZrImage& source = *img.get();
    const JDIMENSION step = pixelStep(source, "computePalette()");
    const int32_t w = source.Width, h = source.Height;
    cinfo.output_width = static_cast<JDIMENSION>(w > 0 ? w : 0);
    cinfo.out_color_components = 3;
    cinfo.enable_2pass_quant = TRUE;
    cinfo.desired_number_of_colors = numColors;
    RegionHold region(&source, source.GetRegion(0, 0, w, h));
    cinfo.scale_num = region.get() ? static_cast<unsigned>(region.get()->rowBytes) : 0;
    cinfo.scale_denom = step;

    medianCutQuantizer(&cinfo);
    quantizerStartPass(&cinfo, true);
    if (region.get() && w > 0 && h > 0) {
        JSAMPROW in = region.get()->data;
        quantizerRun(&cinfo, &in, nullptr, h);
    }
    quantizerFinishPass(&cinfo);

    const int n = cinfo.actual_number_of_colors;
    ZrColorTablePtr table(new ZrColorTable(n, 255));
    for (int i = 0; i < n; ++i) {
        ZrColorEntry& e = table->entries[size_t(i)];
        e.red = cinfo.colormap[0][i];
        e.green = cinfo.colormap[1][i];
        e.blue = cinfo.colormap[2][i];
        e.extra = 0;
    }
    return table;
}

// Answers a new 8-bit image of the same size, one index a pixel, or null when either argument is
// null.
ZrImagePtr ZrColorQuantizer::mapToPalette(const ZrImagePtr& img, const ZrColorTablePtr& palette) {
    if (!img || !palette) return ZrImagePtr();
    ZrImage& source = *img.get();
    const JDIMENSION step = pixelStep(source, "mapToPalette()");
    const int32_t w = source.Width, h = source.Height;
    RegionHold sourceRegion(&source, source.GetRegion(0, 0, w, h));
    ZrImagePtr target(imageRegister.NewImage(w, h, 8, source.XResolution, "RAM", 1));
    RegionHold targetRegion(target.get(), target->GetRegion(0, 0, w, h));

    startPaletteMapping(&cinfo, *palette, static_cast<JDIMENSION>(w > 0 ? w : 0),
                        sourceRegion.get() ? static_cast<unsigned>(sourceRegion.get()->rowBytes) : 0, step);
    if (sourceRegion.get() && targetRegion.get() && w > 0 && h > 0) {
        JSAMPROW in = sourceRegion.get()->data;
        JSAMPROW out = targetRegion.get()->data;
        quantizerRun(&cinfo, &in, &out, h);
    }
    quantizerFinishPass(&cinfo);
    target->ColorTable = palette;
    // Put back while targetRegion still holds the record, which is freed on return.
    if (targetRegion.get()) target->PutRegion(targetRegion.get());
    return target;
}
