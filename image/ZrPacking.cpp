#include "image/ZrPacking.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "zr_base/ZrErr.h"

namespace {

// Widened bytes of every input byte value, built once at compile time:
// 8 outputs at depth 1, 4 at depth 2, 2 at depth 4.
template <int Depth>
struct UnpackTable {
    static constexpr int perByte = 8 / Depth;
    std::array<std::array<unsigned char, perByte>, 256> out{};

    constexpr UnpackTable()
    {
        constexpr int mask = (1 << Depth) - 1;
        constexpr int scale = 255 / mask;
        for (int v = 0; v < 256; ++v)
            for (int i = 0; i < perByte; ++i) {
                const int field = (v >> (8 - Depth * (i + 1))) & mask;
                out[static_cast<size_t>(v)][static_cast<size_t>(i)] = static_cast<unsigned char>(field * scale);
            }
    }
};

constexpr UnpackTable<1> unpack1{};
constexpr UnpackTable<2> unpack2{};
constexpr UnpackTable<4> unpack4{};

template <int Depth>
void unpackWith(const UnpackTable<Depth>& table, const unsigned char* in, int n, unsigned char* out)
{
    for (int i = 0; i < n; ++i) {
        const auto& widened = table.out[in[i]];
        std::memcpy(out, widened.data(), widened.size());
        out += widened.size();
    }
}

template <int Depth>
void packWith(const unsigned char* in, int count, unsigned char* out)
{
    constexpr unsigned mask = (1u << Depth) - 1u;
    for (int i = 0; i < count; ++i) {
        const int bit = i * Depth;
        const unsigned shift = static_cast<unsigned>(8 - Depth - (bit & 7));
        unsigned value = Depth == 1 ? (in[i] != 0) : (in[i] & mask);
        unsigned char& b = out[bit >> 3];
        b = static_cast<unsigned char>((b & ~(mask << shift)) | (value << shift));
    }
}

}  // namespace

void unpackSampleRow(const unsigned char* in, int depth, int n, unsigned char* out)
{
    if (n <= 0)
        return;
    switch (depth) {
    case 1: unpackWith(unpack1, in, n, out); break;
    case 2: unpackWith(unpack2, in, n, out); break;
    case 4: unpackWith(unpack4, in, n, out); break;
    case 8: std::memcpy(out, in, static_cast<size_t>(n)); break;
    default: break;
    }
}

void packSampleRow(const unsigned char* in, int count, unsigned char* out, int depth)
{
    if (count <= 0)
        return;
    switch (depth) {
    case 1: packWith<1>(in, count, out); break;
    case 2: packWith<2>(in, count, out); break;
    case 4: packWith<4>(in, count, out); break;
    case 8: std::memcpy(out, in, static_cast<size_t>(count)); break;
    default: break;
    }
}

uint8_t expandSample(int depth, uint8_t value)
{
    switch (depth) {
    case 1: return (value & 1) ? 0xFF : 0x00;
    case 2: return static_cast<uint8_t>((value & 3) * 0x55);
    case 4: return static_cast<uint8_t>((value & 15) * 0x11);
    default: return value;
    }
}

namespace {

// Component conversion by the table's scale: 255 marks 8-bit components,
// anything else is taken as 16-bit.
inline uint16_t componentTo8(uint16_t c, bool table8)
{
    return table8 ? static_cast<uint16_t>(c & 0xFF) : static_cast<uint16_t>(c / 257);
}

inline uint16_t componentTo16(uint16_t c, bool table8)
{
    return table8 ? static_cast<uint16_t>(c * 257) : c;
}

template <int Depth>
inline unsigned pixelIndex(const unsigned char* row, int32_t x)
{
    if (Depth == 8)
        return row[x];
    constexpr int perByte = 8 / Depth;
    constexpr unsigned mask = (1u << Depth) - 1u;
    const unsigned shift = static_cast<unsigned>(8 - Depth * (x % perByte + 1));
    return (row[x / perByte] >> shift) & mask;
}

template <int Depth>
void resolveRow(const unsigned char* row, int32_t width, const ZrColorTable& table, bool eightBit,
                bool fourSamples, unsigned char* out)
{
    static const ZrColorEntry black = {0, 0, 0, 0};
    const bool table8 = table.maxValue == 255;
    const size_t entries = table.entries.size();
    const ZrColorEntry* colours = table.entries.data();
    for (int32_t x = 0; x < width; ++x) {
        const unsigned index = pixelIndex<Depth>(row, x);
        // An index the table does not cover is drawn black.
        const ZrColorEntry& e = index < entries ? colours[index] : black;
        uint16_t c[4] = {e.red, e.green, e.blue, e.extra};
        const int n = fourSamples ? 4 : 3;
        for (int s = 0; s < n; ++s) {
            if (eightBit) {
                *out++ = static_cast<unsigned char>(componentTo8(c[s], table8));
            } else {
                const uint16_t v = componentTo16(c[s], table8);
                std::memcpy(out, &v, 2);  // host order
                out += 2;
            }
        }
    }
}

}  // namespace

void ZrImageUtilities::CheckResolvable(const ZrImageParams& params)
{
    if (params.ColorTable.get() == nullptr)
        throw ZrParamIllegalErr("ZrImageUtilities::ResolvePalette: no colour table");
    const int32_t depth = params.BitsPerSample;
    if (params.Width > 0 && depth != 1 && depth != 2 && depth != 4 && depth != 8) {
        char text[32];
        std::snprintf(text, sizeof text, "%d", static_cast<int>(depth));
        ZrString message("ZrImageUtilities::ResolvePalette: Unsupported colormapped pixel size = ");
        message += text;
        throw ZrNotImplementedErr(message);
    }
}

ZrImageBufferPtr ZrImageUtilities::ResolvePalette(const ZrImageSegmentPtr& segment, const ZrImageParams& params,
                                                  bool eightBit, bool fourSamples)
{
    CheckResolvable(params);
    if (segment.get() == nullptr)
        throw ZrBadNULLMemErr("ZrImageUtilities::ResolvePalette: Bad image segment pointer");

    const int32_t width = params.Width;
    const int32_t rowBytes = ZrImageParams::checkedBytesPerRow(eightBit ? 8 : 16, fourSamples ? 4 : 3, width);
    ZrImageBufferPtr result(new ZrImageBuffer(rowBytes));
    if (width <= 0)
        return result;

    const ZrColorTable& table = *params.ColorTable.get();
    const int32_t depth = params.BitsPerSample;

    // One bounds check for the whole row: its last pixel's byte must lie
    // inside the segment.
    const ZrImageBuffer& in = *segment.get();
    const int64_t needed = (static_cast<int64_t>(width) * depth + 7) / 8;
    if (needed > in.getSize())
        throw ZrParamRangeErr("ZrByteBufferRef::operator[]: index out of range error");

    const unsigned char* row = in.getData();
    unsigned char* out = result->getData();
    switch (depth) {
    case 1: resolveRow<1>(row, width, table, eightBit, fourSamples, out); break;
    case 2: resolveRow<2>(row, width, table, eightBit, fourSamples, out); break;
    case 4: resolveRow<4>(row, width, table, eightBit, fourSamples, out); break;
    default: resolveRow<8>(row, width, table, eightBit, fourSamples, out); break;
    }
    return result;
}

bool isPaddedRGB(const ZrImageParams& params)
{
    return params.SamplesPerPixel == 4 && params.BitsPerSample == 8 && !params.hasSpecialLayout()
        && params.Encoding != ZrImageParams::EncodingCMYK && params.Encoding != ZrImageParams::EncodingYCCK;
}

void dropFourthSample(const unsigned char* in, int64_t pixels, unsigned char* out)
{
    for (int64_t i = 0; i < pixels; ++i, in += 4, out += 3) {
        out[0] = in[0];
        out[1] = in[1];
        out[2] = in[2];
    }
}
