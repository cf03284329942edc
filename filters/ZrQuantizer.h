// The median-cut colour quantiser: turns pixels of three 8-bit components
// (red, green, blue; a fourth byte is skipped) into 8-bit indexes into a
// colour map of at most 256 colours. It is the last colour stage of a GIF
// reduction: ZrColorQuantizer runs it over a whole buffered image (pre-scan,
// palette choice, mapping), and the quantize filter runs mapping passes
// row by row onto a palette it already has (normally one from the palette
// cache).
//
// The engine lives in a libjpeg decompression object that never decodes:
// the object lends its image-pool allocator (nothing is freed before the
// object is destroyed), its error manager (with the library's default
// manager every engine error prints the library's message and ends the
// process with status 1) and the fields through which the caller configures
// the engine and reads its results (output_width, out_color_components,
// enable_2pass_quant, desired_number_of_colors, dither_mode,
// actual_number_of_colors, colormap, cquantize). Histogram cells are
// 5/6/5 bits of red/green/blue with saturating 16-bit counters; after the
// colours are chosen the same cells become a lazily filled inverse map.
//
// Packed layout of the pre-scan and the undithered mapping: the first row
// pointer is the start of one buffer; scale_num is the input row stride in
// bytes, scale_denom the input pixel step in bytes (3 or 4). Output rows are
// output_width bytes padded to a multiple of 4 (pad bytes are not written),
// the layout of an 8-bit in-memory image. The dithered mapping (dither_mode
// not 0; no caller of this system uses it) reads and writes through every
// row pointer, 3-byte pixels in, one byte per pixel out.
#ifndef PIXELD_FILTERS_ZRQUANTIZER_H
#define PIXELD_FILTERS_ZRQUANTIZER_H

#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include "image/ZrColorTable.h"
#include "image/ZrImage.h"
#include "zr_base/ZrNewPtr.h"

// Installs a fresh engine state in cinfo->cquantize. With enable_2pass_quant
// set, desired_number_of_colors must lie in 8..256 (an error otherwise).
void medianCutQuantizer(j_decompress_ptr cinfo);

// The engine's four operations, through cinfo->cquantize.
// Pre-scan (true) or mapping pass (false); a mapping pass refuses an
// actual_number_of_colors outside 1..256.
void quantizerStartPass(j_decompress_ptr cinfo, bool isPreScan);
void quantizerRun(j_decompress_ptr cinfo, JSAMPARRAY inputRows, JSAMPARRAY outputRows, int rowCount);
// After a pre-scan: chooses colormap and actual_number_of_colors.
void quantizerFinishPass(j_decompress_ptr cinfo);
// The caller changed colormap: the inverse map is rebuilt from the next pass.
void quantizerNewColorMap(j_decompress_ptr cinfo);

// The one set-up of a mapping pass onto a palette already known: configures
// cinfo for the packed layout (rows of width pixels, pixelStep bytes each,
// rowStride bytes apart), installs a fresh engine state, gives it palette's
// colours (components taken as 8 bits) as its colour map and starts the
// pass. The caller has made cinfo and its error manager and leaves
// dither_mode as it wants it. A palette outside 1..256 entries is an engine
// error.
void startPaletteMapping(j_decompress_ptr cinfo, const ZrColorTable& palette, JDIMENSION width,
                         unsigned rowStride, unsigned pixelStep);

// Whole-image quantiser over in-memory 8-bit colour images of 3- or 4-byte
// pixels. Every call sets the engine up anew in the same decompression
// object, so its pool grows until the object is destroyed.
class ZrColorQuantizer {
public:
    explicit ZrColorQuantizer(int numColors);
    ZrColorQuantizer(const ZrImagePtr& image, int numColors);
    ~ZrColorQuantizer();
    ZrColorQuantizer(const ZrColorQuantizer&) = delete;
    ZrColorQuantizer& operator=(const ZrColorQuantizer&) = delete;

    // At most numColors colours (entries: red, green, blue, 0; maximum 255)
    // chosen for the image; an image without pixels gives one black entry.
    // Empty for an empty pointer.
    ZrColorTablePtr computePalette(const ZrImagePtr& image);
    // A new 8-bit, 1-sample image of the same size (x resolution on both
    // axes) whose pixels index palette, which becomes its colour table.
    // Empty when either pointer is empty.
    ZrImagePtr mapToPalette(const ZrImagePtr& image, const ZrColorTablePtr& palette);

private:
    jpeg_decompress_struct cinfo;
    int numColors;
    jpeg_error_mgr jerr;
    ZrImagePtr image;
};

#endif
