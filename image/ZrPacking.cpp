/*
 * Converts sample rows between packed fields and one byte per sample, and turns rows of
 * colour-table indexes into direct colour. The public functions settle the depth once in a switch
 * and hand over to a template instance, so shifts and masks are constants in the loops. Unpacking
 * copies ready-made fields from a table indexed by the input byte; packing goes through packRun,
 * which zeroes unused fields, with packKeepingTail around it where the last byte's other fields
 * must survive. ResolvePalette makes its checks before calling resolveRow, which reads the row
 * without checking. Callers of the other functions must supply large enough buffers.
 */
#include "image/ZrPacking.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "image/ZrColorTable.h"
#include "zr_base/ZrErr.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace {

// The fields of every input byte value, built once at compile time: 8 at
// depth 1, 4 at depth 2, 2 at depth 4; widened by bit replication or as
// their bare values.
template <int Depth, bool Widened>
struct UnpackTable {
    static constexpr int perByte = 8 / Depth;
    std::array<std::array<unsigned char, perByte>, 256> out{};

    constexpr UnpackTable() {
        constexpr int mask = (1 << Depth) - 1;
        // The division is exact (255, 85 or 17), so multiplying replicates the bits: the 2-bit
        // field 2 becomes 170, binary 10 repeated four times.
        constexpr int scale = Widened ? 255 / mask : 1;
        for (int v = 0; v < 256; ++v)
            for (int i = 0; i < perByte; ++i) {
                // Field 0 comes from the high-order bits. At depth 2 the shifts are 6, 4, 2 and 0,
                // so 0x1B splits into 0, 1, 2, 3.
                const int field = (v >> (8 - Depth * (i + 1))) & mask;
                out[static_cast<size_t>(v)][static_cast<size_t>(i)] =
                    static_cast<unsigned char>(field * scale);
            }
    }
};

template <int Depth, bool Widened>
constexpr UnpackTable<Depth, Widened> unpackTable{};

// Here n counts input bytes, not samples, so out must have room for n * 8 / Depth bytes, the
// padding fields of the last byte included.
template <int Depth, bool Widened>
void unpackWith(const unsigned char* in, int64_t n, unsigned char* out) {
    const auto& table = unpackTable<Depth, Widened>;
    for (int64_t i = 0; i < n; ++i) {
        const auto& fields = table.out[in[i]];
        std::memcpy(out, fields.data(), fields.size());
        out += fields.size();
    }
}

template <bool Widened>
void unpackRow(const unsigned char* in, int depth, int64_t n, unsigned char* out) {
    if (n <= 0) return;
    switch (depth) {
        case 1: unpackWith<1, Widened>(in, n, out); break;
        case 2: unpackWith<2, Widened>(in, n, out); break;
        case 4: unpackWith<4, Widened>(in, n, out); break;
        // At depth 8 a sample already fills its byte, so Widened makes no difference. The copy is
        // a memcpy, so the two rows must not overlap.
        case 8: std::memcpy(out, in, static_cast<size_t>(n)); break;
        default: break;
    }
}

// How a byte becomes a field: its low bits, or (for 1-bit rows where any
// non-zero value counts as set) whether it is non-zero.
template <int Depth>
struct LowBits {
    unsigned operator()(unsigned char v) const { return v & ((1u << Depth) - 1u); }
};
struct NonZero {
    // A byte such as 0x80 counts as set here, while LowBits<1> would read it as 0. That is the
    // difference between packSampleRow and packSampleRun at depth 1.
    unsigned operator()(unsigned char v) const { return v != 0; }
};

// The one packing loop: whole output bytes of 8 / Depth fields, then a
// last byte whose unused fields are zero. Contiguous input gets its own
// instance so that the loop over adjacent bytes compiles without a stride.
template <int Depth, bool Contiguous, class Field>
void packRun(const unsigned char* in, ptrdiff_t step, int64_t count, unsigned char* out, Field field) {
    constexpr int perByte = 8 / Depth;
    const ptrdiff_t stride = Contiguous ? 1 : step;
    const int64_t whole = count / perByte;
    int64_t i = 0;
#if defined(__SSE2__)
    // This path masks the nibbles itself and never calls field, so it matches the scalar loop just
    // for LowBits<4>, the type both callers pass at depth 4. Another Field at that depth would
    // need this branch excluded.
    if (Contiguous && Depth == 4) {
        // Sixteen pairs at a time: with a and b the low nibbles of two
        // adjacent bytes, the low byte of (a | b << 8) << 4 | b is the
        // packed byte.
        const __m128i nibbles = _mm_set1_epi8(0x0F);
        // The high byte of each word must be cleared before _mm_packus_epi16, which saturates: a
        // word above 255 would come out as 255 instead of its low byte.
        const __m128i low = _mm_set1_epi16(0xFF);
        auto pack8 = [&](const unsigned char* q) {
            const __m128i v = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)), nibbles);
            // With the bytes 0x0A, 0x0B the word is 0x0B0A; shifted left by 4 it is 0xB0A0, or-ed
            // with 0x0B it is 0xB0AB, and the mask leaves 0xAB.
            return _mm_and_si128(_mm_or_si128(_mm_slli_epi16(v, 4), _mm_srli_epi16(v, 8)), low);
        };
        // The index counts output bytes: a round reads 32 input bytes and writes 16, and the bound
        // on whole keeps both inside the row. Afterwards in is moved past what was consumed, so
        // the scalar loop can carry on at the same i.
        for (; i + 16 <= whole; i += 16)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                             _mm_packus_epi16(pack8(in + 2 * i), pack8(in + 2 * i + 16)));
        in += 2 * i;
    }
#endif
    for (; i < whole; ++i) {
        unsigned v = 0;
        // Earlier samples are pushed towards the high-order end. At depth 2 the values 0, 1, 2, 3
        // build up to 0x1B.
        for (int j = 0; j < perByte; ++j, in += stride) v = (v << Depth) | field(*in);
        out[i] = static_cast<unsigned char>(v);
    }
    const int rest = static_cast<int>(count - whole * perByte);
    if (rest > 0) {
        unsigned v = 0;
        for (int j = 0; j < rest; ++j, in += stride) v = (v << Depth) | field(*in);
        // The remaining fields are moved up against the high-order end. Three 1-bit samples 1, 0,
        // 1 give v = 5, and 5 << 5 is 0xA0.
        out[whole] = static_cast<unsigned char>(v << (Depth * (perByte - rest)));
    }
}

// A step of 1 selects the contiguous instance, the one that can use the vector path; other steps,
// negative ones included, take the strided loop.
template <int Depth>
void packRunAt(const unsigned char* in, ptrdiff_t step, int64_t count, unsigned char* out) {
    if (step == 1)
        packRun<Depth, true>(in, 1, count, out, LowBits<Depth>());
    else
        packRun<Depth, false>(in, step, count, out, LowBits<Depth>());
}

// packSampleRow's form: whole bytes as packRun writes them, a last partial
// byte merged into what it held.
template <int Depth, class Field>
void packKeepingTail(const unsigned char* in, int count, unsigned char* out, Field field) {
    constexpr int perByte = 8 / Depth;
    const int whole = count / perByte;
    // The count passed is a multiple of perByte, so packRun finds no rest here and leaves the
    // partial last byte alone.
    packRun<Depth, true>(in, 1, static_cast<int64_t>(whole) * perByte, out, field);
    const int rest = count - whole * perByte;
    if (rest > 0) {
        unsigned char last = 0;
        packRun<Depth, true>(in + whole * perByte, 1, rest, &last, field);
        // The mask covers the fields that are not written. At depth 2 with three samples left it
        // is 0xFF >> 6 = 0x03, so the lowest two bits of the old byte stay.
        const unsigned keep = 0xFFu >> (Depth * rest);
        out[whole] = static_cast<unsigned char>((out[whole] & keep) | last);
    }
}

}  // namespace

void unpackSampleRow(const unsigned char* in, int depth, int n, unsigned char* out) {
    unpackRow<true>(in, depth, n, out);
}

void unpackFieldRow(const unsigned char* in, int depth, int64_t n, unsigned char* out) {
    unpackRow<false>(in, depth, n, out);
}

void packSampleRow(const unsigned char* in, int count, unsigned char* out, int depth) {
    if (count <= 0) return;
    switch (depth) {
        case 1: packKeepingTail<1>(in, count, out, NonZero()); break;
        case 2: packKeepingTail<2>(in, count, out, LowBits<2>()); break;
        case 4: packKeepingTail<4>(in, count, out, LowBits<4>()); break;
        case 8: std::memcpy(out, in, static_cast<size_t>(count)); break;
        default: break;
    }
}

void packSampleRun(const unsigned char* in, ptrdiff_t step, int64_t count, unsigned char* out, int depth) {
    if (count <= 0) return;
    switch (depth) {
        case 1: packRunAt<1>(in, step, count, out); break;
        case 2: packRunAt<2>(in, step, count, out); break;
        case 4: packRunAt<4>(in, step, count, out); break;
        case 8:
            if (step == 1)
                std::memcpy(out, in, static_cast<size_t>(count));
            else
                for (int64_t k = 0; k < count; ++k) out[k] = in[k * step];
            break;
        default: break;
    }
}

// Bits above the sample's depth are masked off first, so 0xFE at depth 2 counts as 2 and gives
// 0xAA.
uint8_t expandSample(int depth, uint8_t value) {
    switch (depth) {
        case 1: return (value & 1) ? 0xFF : 0x00;
        case 2: return static_cast<uint8_t>((value & 3) * 0x55);
        case 4: return static_cast<uint8_t>((value & 15) * 0x11);
        default: return value;
    }
}

namespace {

// Reads width indexes and writes 3 or 4 samples per pixel with no bounds checks on either buffer;
// ResolvePalette has sized out and checked the row beforehand.
template <int Depth>
void resolveRow(const unsigned char* row, int32_t width, const ZrColorTable& table, bool eightBit,
                bool fourSamples, unsigned char* out) {
    static const ZrColorEntry black = {0, 0, 0, 0};
    const uint16_t maxValue = table.maxValue;
    const size_t entries = table.entries.size();
    const ZrColorEntry* colours = table.entries.data();
    for (int32_t x = 0; x < width; ++x) {
        const unsigned index = sampleAt<Depth>(row, x);
        // An index the table does not cover is drawn black.
        const ZrColorEntry& e = index < entries ? colours[index] : black;
        uint16_t c[4] = {e.red, e.green, e.blue, e.extra};
        const int n = fourSamples ? 4 : 3;
        for (int s = 0; s < n; ++s) {
            if (eightBit) {
                *out++ = componentTo8Exact255(c[s], maxValue);
            } else {
                // The sample goes through memcpy because out is a byte pointer that need not be
                // aligned for 16-bit access.
                const uint16_t v = componentTo16Exact255(c[s], maxValue);
                std::memcpy(out, &v, 2);  // host order
                out += 2;
            }
        }
    }
}

}  // namespace

void ZrImageUtilities::CheckResolvable(const ZrImageParams& params) {
    if (params.ColorTable.get() == nullptr)
        throw ZrParamIllegalErr("ZrImageUtilities::ResolvePalette: no colour table");
    const int32_t depth = params.BitsPerSample;
    // A width of 0 or less lets an odd depth pass, which agrees with ResolvePalette returning
    // before it uses the depth.
    if (params.Width > 0 && depth != 1 && depth != 2 && depth != 4 && depth != 8) {
        char text[32];
        std::snprintf(text, sizeof text, "%d", static_cast<int>(depth));
        ZrString message("ZrImageUtilities::ResolvePalette: Unsupported colormapped pixel size = ");
        message += text;
        throw ZrNotImplementedErr(message);
    }
}

ZrImageBufferPtr ZrImageUtilities::ResolvePalette(const ZrImageSegmentPtr& segment,
                                                  const ZrImageParams& params, bool eightBit,
                                                  bool fourSamples) {
    CheckResolvable(params);
    if (segment.get() == nullptr)
        throw ZrBadNULLMemErr("ZrImageUtilities::ResolvePalette: Bad image segment pointer");

    const int32_t width = params.Width;
    const int32_t rowBytes = ZrImageParams::checkedBytesPerRow(eightBit ? 8 : 16, fourSamples ? 4 : 3, width);
    ZrImageBufferPtr result(new ZrImageBuffer(rowBytes));
    // The buffer is returned for an empty row too, so callers get a result object rather than
    // null.
    if (width <= 0) return result;

    const ZrColorTable& table = *params.ColorTable.get();
    const int32_t depth = params.BitsPerSample;

    // One bounds check for the whole row: its last pixel's byte must lie
    // inside the segment.
    const ZrImageBuffer& in = *segment.get();
    // Rounded up to whole bytes: 10 pixels at depth 2 need 27 / 8 = 3. The product is taken in 64
    // bits because width * 8 can exceed 32.
    const int64_t needed = (static_cast<int64_t>(width) * depth + 7) / 8;
    if (needed > in.getSize()) throw ZrParamRangeErr("ZrByteBufferRef::operator[]: index out of range error");

    const unsigned char* row = in.getData();
    unsigned char* out = result->getData();
    switch (depth) {
        case 1: resolveRow<1>(row, width, table, eightBit, fourSamples, out); break;
        case 2: resolveRow<2>(row, width, table, eightBit, fourSamples, out); break;
        case 4: resolveRow<4>(row, width, table, eightBit, fourSamples, out); break;
        // Depth 8 is the only one left here, since CheckResolvable has refused the others for rows
        // with pixels.
        default: resolveRow<8>(row, width, table, eightBit, fourSamples, out); break;
    }
    return result;
}

bool isPaddedRGB(const ZrImageParams& params) {
    return params.SamplesPerPixel == 4 && params.BitsPerSample == 8 && !params.hasSpecialLayout() &&
           params.Encoding != ZrImageParams::EncodingCMYK && params.Encoding != ZrImageParams::EncodingYCCK;
}

// Walking forwards, the writes do not overtake the reads, so out may equal in: pixel 1 is read
// from bytes 4 to 6 and written to bytes 3 to 5.
void dropFourthSample(const unsigned char* in, int64_t pixels, unsigned char* out) {
    for (int64_t i = 0; i < pixels; ++i, in += 4, out += 3) {
        out[0] = in[0];
        out[1] = in[1];
        out[2] = in[2];
    }
}
