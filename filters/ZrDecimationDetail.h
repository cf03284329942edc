// Small pieces the decimation sources share: the kernel weights as one
// array, sample clamps and shifts, word loads, and each tap product as the
// tap tables hold it. Not for use outside the decimation files.
#ifndef PIXELD_FILTERS_ZRDECIMATIONDETAIL_H
#define PIXELD_FILTERS_ZRDECIMATIONDETAIL_H

#include <cstdint>
#include <cstring>

#include "filters/ZrDecimationTables.h"
#include "image/ZrPacking.h"

// Kernels of kind 1, factors 2..32 in increasing order, 2f weights each.
extern const float decimationKernelWeights[kernelWeightCount];

namespace zrdecim {

inline int clampByte(int v) {
    return v < 0 ? 0 : (v > 255 ? 255 : v);
}

// Right shift that takes an 8-bit sample to `depth` bits.
inline int depthShift(int depth) {
    return (depth >= 1 && depth <= 8) ? 8 - depth : 0;
}

// Pixel x of a 1-bit row, the first pixel in the top bit of the first byte.
inline bool pixelSet(const uint8_t* bytes, int x) {
    return sampleAt<1>(bytes, x) != 0;
}

// A lookup-table value: a window's weight sum s as the grey value
// trunc(s * 255 + 0.5), clamped to 0..255.
inline int quantizeSum(double s) {
    const double v = s * 255.0 + 0.5;
    if (!(v > 0.0)) return 0;
    if (v >= 256.0) return 255;
    return clampByte(static_cast<int>(v));
}

// Eight bytes from p, byte-swapped when asked (big-endian words on a
// little-endian host).
template <bool swapBytes>
inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return swapBytes ? __builtin_bswap64(v) : v;
}

// Tap product number `weight` of the kernel weights for sample value v, as
// the tap tables hold it, computed without them.
inline int32_t tapProduct(const ZrDecimationTables& tables, int weight, unsigned v) {
    if (tables.tapArithmeticExact)
        return static_cast<int32_t>((v * tables.tapMul[weight]) >> tables.tapShift[weight]);
    return static_cast<int32_t>(static_cast<double>(v) * decimationKernelWeights[weight] * 16384.0);
}

}  // namespace zrdecim

#endif
