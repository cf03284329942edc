/*
 * Builds a 256-entry colour table by having ResolvePalette convert one made-up row that holds the
 * indexes 0 to 255, and describes the rows expanded through it. Once made, the table is kept until
 * reset is called.
 */
#include "filters/ZrPaletteLookup.h"

#include <cstring>

#include "image/ZrPacking.h"
#include "zr_base/ZrByteBuffer.h"

void ZrPaletteLookup::prepare(const ZrImageSegmentPtr& segment, const ZrImageParams& params) {
    if (ready) return;
    const int32_t bits = params.BitsPerSample;
    if (bits != 1 && bits != 2 && bits != 4 && bits != 8) {
        // Its own message for the depth (nothing for an empty row).
        ZrImageUtilities::ResolvePalette(segment, params, true, true);
        return;
    }
    ZrImageParams all;
    all.Width = 256;
    all.BitsPerSample = 8;
    all.SamplesPerPixel = 1;
    all.ColorTable = params.ColorTable;
    ZrImageBufferPtr indexes(new ZrImageBuffer(256));
    for (int i = 0; i < 256; ++i) indexes->getData()[i] = static_cast<uint8_t>(i);
    ZrImageBufferPtr colours = ZrImageUtilities::ResolvePalette(ZrImageSegmentPtr(indexes), all, true, true);
    // Needs four bytes per index from ResolvePalette: 256 x 4 fills the table's 1024 bytes.
    std::memcpy(table, colours->getData(), sizeof table);
    // Set last, so a throw above leaves the table to be made again.
    ready = true;
}

void ZrPaletteLookup::stateExpanded(ZrImageParams& params, int outputDepth) {
    params.ColorMapped = 0;
    params.Encoding = ZrImageParams::EncodingRGB;
    params.BitsPerSample = 8;
    params.SamplesPerPixel = outputDepth == 32 ? 4 : 3;
}
