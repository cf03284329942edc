// A page's link-map text file: read with a divisor taken from the first
// byte (as the engine scales page pixels to output pixels), then walked row
// by row the way the link-map filter walks it, and given its palette.
#include <cstddef>
#include <cstdint>

#include "filters/ZrLinkmap.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int xDivisor = data[0] & 0x0f;
    const int yDivisor = data[0] >> 4;
    FuzzMemoryFile file(data + 1, size - 1);
    if (!file.ok()) return 0;
    linkMapHolder holder;
    holder.read(ZrString(file.name()), xDivisor, yDivisor);
    try {
        holder.makePalette();
    } catch (const ZrErr&) {}
    // The rows a small output image would have.
    for (int y = 0; y < 64; ++y) {
        holder.activateRow(y);
        for (int x = 0; x < 64; x += 7) {
            (void)holder.findCovering(x);
            (void)holder.findNextStart(x);
        }
    }
    return 0;
}
