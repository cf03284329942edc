// ZrQuantizeFilter: the last stage of a GIF reduction of an image that is
// not bilevel. It turns colour rows into one 8-bit palette index per pixel
// with a palette of at most 256 colours, in one of three modes chosen from
// the description it receives:
//   - map-to-colour-map: the rows are mapped one by one onto a palette
//     already known (the filter's own table, or the description's table,
//     normally read from the palette cache, unless "quantizeToColormap" is
//     false);
//   - full-quantize: the whole image is buffered, a palette is chosen for it
//     with ZrColorQuantizer, the image is mapped and sent at completion with
//     the entry "fullQuantize" in its parameters (the daemon then stores the
//     palette in the palette cache); the buffered and the mapped image
//     take their share of the request's memory budget before the first is
//     made, so an image too large is refused before any row arrives;
//   - pass-through: colour-mapped images go on unchanged, grey images only
//     become colour-mapped (a grey ramp unless they already carry a table
//     with hint 4); their segments bypass the filter.
// Colour input must be 8-bit with 3 or 4 samples. Engine errors end the
// serving process through libjpeg's default error manager (status 1).
//
// The palette cache that feeds the map-to-colour-map mode has its own home,
// ZrPaletteCache.h, included here for the reduction engine.
#ifndef PIXELD_FILTERS_ZRQUANTIZEFILTER_H
#define PIXELD_FILTERS_ZRQUANTIZEFILTER_H

#include <cstdint>

#include "filters/ZrPaletteCache.h"
#include "image/ZrColorTable.h"
#include "image/ZrDecodeLimits.h"
#include "image/ZrImage.h"
#include "image/ZrImageParams.h"
#include "image/ZrImageStream.h"
#include "zr_base/ZrString.h"

class ZrQuantizeFilter : public ZrImageFilter {
public:
    // Full quantisation to numColors colours (the reduction engine: 256).
    explicit ZrQuantizeFilter(int numColors);
    // Maps every colour image onto table, which must hold 1 to 256 entries
    // (ZrParamRangeErr otherwise).
    explicit ZrQuantizeFilter(const ZrColorTablePtr& table);
    ~ZrQuantizeFilter() override;

    ZrConsumerInterfacePtr setImageParameters(const ZrImageParams& p) override;
    void setPixels(const ZrImageSegmentPtr& segment) override;
    void imageComplete(int32_t producerID) override;
    // A full quantisation that has sent nothing yet ends the abort here.
    void imageAbort(int32_t producerID) override;

    // A palette that a mapping pass can use: 1 to 256 entries.
    static bool usablePalette(const ZrColorTable* table);

private:
    enum Mode { Idle, PassThrough, MapToColormap, FullQuantize };
    struct MapContext;

    // The set-up of each mode for an image of description p.
    int32_t passGreyAsColorMapped(const ZrImageParams& p);           // answers the hints to pass on
    ZrColorTablePtr paletteToMapOnto(const ZrImageParams& p) const;  // empty: none
    void startMapping(const ZrImageParams& p, const ZrColorTablePtr& table);
    void startBuffering(const ZrImageParams& p);

    void releaseBuffer();
    void releaseContext();
    void sendFullQuantized();

    ZrImagePtr bufferImage;
    ZrImageRegion* bufferRegion;
    ZrBudgetShare bufferShare;  // the buffered image and the mapped one
    int numColors;
    ZrColorTablePtr ownTable;
    MapContext* mapContext;
    Mode mode;
    bool paramsSent;
};

#endif
