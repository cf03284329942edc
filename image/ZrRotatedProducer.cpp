/*
 * Turns an in-memory image clockwise and pushes the result down the pipeline, one output row per
 * segment, top row first. The constructors choose between quarter turns (rotFactor 0 to 3) and a
 * free angle, and startProducing and produce branch on that choice. Quarter turns fix the output
 * geometry in PParams at construction, while a free angle settles its size in setupBresenham, so
 * startProducing must run before produce. From then on PParams describes the output and region the
 * source, which is why widths and heights cross over in the quarter-turn code. The source is
 * dropped once the last row has been passed on, so a turned run cannot be repeated on the same
 * producer.
 */
#include "image/ZrRotatedProducer.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "zr_base/ZrErr.h"
#include "zr_base/ZrTrace.h"

// Entry v holds the bits of v in mirrored order, for example 0x01 gives 0x80. The entries are zero
// until initBitReverseTable has run, so readers go through ensureBitReverseTable first.
unsigned char bitReverseTable[256];

namespace {

const char* const rotatedName = "ZrRotatedProducer";
const double pi = 3.14159265358979323846;

// Two flags because claiming the work and finishing it are separate events: a thread that finds
// the first one set must still wait for the second before reading the table.
std::atomic<int> bitReverseTableBuilding(0);
std::atomic<int> bitReverseTableBuilt(0);

void ensureBitReverseTable() {
    // The acquire load pairs with the release store below, so a thread that sees 1 also sees the
    // filled table.
    if (bitReverseTableBuilt.load(std::memory_order_acquire)) return;
    int expected = 0;
    // The exchange succeeds for one caller, which fills the table; later callers fall through to
    // the wait loop.
    if (bitReverseTableBuilding.compare_exchange_strong(expected, 1)) {
        initBitReverseTable();
        bitReverseTableBuilt.store(1, std::memory_order_release);
        return;
    }
    while (!bitReverseTableBuilt.load(std::memory_order_acquire)) {
        traceMessage("ZrThread::yield", 0, 5, 0);
        sched_yield();
    }
}

// C++ division truncates toward zero, so an inexact quotient of operands with different signs is
// lowered by one: -1 / 5 gives 0 and becomes -1.
int64_t floorDiv(int64_t a, int64_t m) {
    int64_t q = a / m;
    if ((a % m) != 0 && ((a < 0) != (m < 0))) --q;
    return q;
}

// The result lies in 0 to m - 1 for a positive m, for example -1 mod 5 gives 4; a negative m is
// not catered for.
int64_t floorMod(int64_t a, int64_t m) {
    int64_t r = a % m;
    return r < 0 ? r + m : r;
}

// Transposes an 8 x 8 bit block: in[i] is row i, most significant bit
// column 0; out[k] is column k, most significant bit row 0.
inline void transpose8(const uint8_t in[8], uint8_t out[8]) {
    // Row 0 ends up in the top byte, so the bit at row r, column c sits at position 63 - 8r - c.
    uint64_t x = 0;
    for (int i = 0; i < 8; ++i) x = (x << 8) | in[i];
    // A block of zeros is its own transpose, so blank areas of a page skip the swaps.
    if (x != 0) {
        uint64_t t;
        // Three rounds swap across the diagonal: single bits in 2 x 2 blocks, then 2 x 2 blocks in
        // 4 x 4 blocks, then the 4 x 4 quarters. In each, t marks the positions where the two
        // partners differ, and XORing it into both places exchanges them. For example in[0] = 0x01
        // (row 0, column 7) is bit 56, moves to 49, 35 and then 7, and comes out as out[7] = 0x80.
        t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAULL;
        x = x ^ t ^ (t << 7);
        t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCULL;
        x = x ^ t ^ (t << 14);
        t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ULL;
        x = x ^ t ^ (t << 28);
    }
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(x >> (56 - 8 * i));
}

// One output column of a byte-pixel band: pixel k of the band comes from
// src + k * step (step is +/- the pixel size).
template <int N>
inline void scatterColumn(const uint8_t* src, std::ptrdiff_t step, uint8_t* const* out, int32_t rows,
                          int32_t offset) {
    // The pixels read here are neighbours in one source row, while each write goes to a different
    // output row. The offset is in bytes, and N is fixed at compile time so that the inner copy
    // can be unrolled.
    for (int32_t k = 0; k < rows; ++k) {
        const uint8_t* s = src + k * step;
        uint8_t* d = out[k] + offset;
        for (int b = 0; b < N; ++b) d[b] = s[b];
    }
}

// As scatterColumn, for pixel sizes without a specialised loop; n is the pixel size in bytes.
inline void scatterColumnAny(const uint8_t* src, std::ptrdiff_t step, uint8_t* const* out, int32_t rows,
                             int32_t offset, int32_t n) {
    for (int32_t k = 0; k < rows; ++k) std::memcpy(out[k] + offset, src + k * step, size_t(n));
}

}  // namespace

void initBitReverseTable() {
    for (int v = 0; v < 256; ++v) {
        unsigned r = 0;
        for (int b = 0; b < 8; ++b)
            if (v & (1 << b)) r |= 1u << (7 - b);
        bitReverseTable[v] = static_cast<unsigned char>(r);
    }
}

// Mirrors one row left to right. Source and destination must not overlap, since bytes are written
// at one end before those at the other have been read. Padding bytes beyond the pixels are left
// untouched.
void reverseScanline(const unsigned char* src, unsigned char* dst, const ZrImageParams& params) {
    const int32_t width = params.Width;
    if (params.BitsPerSample == 1 && params.SamplesPerPixel == 1) {
        // Without this, a width of 0 would read src[-1] below.
        if (width <= 0) return;
        ensureBitReverseTable();
        // Reversing the bytes and their bits leaves the source's padding in front of the pixels,
        // so everything must also move left by pad bits. With width 10, n is 2, rem 2, pad 6 and
        // mask 0xFC: dst[0] takes the two pixels of the last source byte, then six from the first,
        // and dst[1] takes the remaining two followed by zeros. With a width divisible by 8, pad
        // and mask are 0 and the bytes pass straight through.
        const int32_t n = (width + 7) / 8;
        const int rem = (width % 8) ? width % 8 : 8;
        const int pad = 8 - rem;
        const unsigned mask = (0xFF00u >> pad) & 0xFFu;
        unsigned cur = bitReverseTable[src[n - 1]];
        for (int32_t i = 0; i < n - 1; ++i) {
            const unsigned prev = cur;
            cur = bitReverseTable[src[n - 2 - i]];
            dst[i] = static_cast<unsigned char>((prev << pad) | ((cur & mask) >> rem));
        }
        // The last byte has no successor to borrow from, so its low pad bits become zero whatever
        // the source's padding held.
        dst[n - 1] = static_cast<unsigned char>(cur << pad);
        return;
    }
    if (params.BitsPerSample == 8 && params.SamplesPerPixel >= 1) {
        if (width <= 0) return;
        const int32_t spp = params.SamplesPerPixel;
        if (spp == 1) {
            for (int32_t x = 0; x < width; ++x) dst[x] = src[width - 1 - x];
        } else if (spp == 3) {
            const unsigned char* s = src + 3 * int64_t(width - 1);
            for (int32_t x = 0; x < width; ++x, s -= 3, dst += 3) {
                dst[0] = s[0];
                dst[1] = s[1];
                dst[2] = s[2];
            }
        } else {
            for (int32_t x = 0; x < width; ++x)
                std::memcpy(dst + int64_t(x) * spp, src + int64_t(width - 1 - x) * spp, size_t(spp));
        }
        return;
    }
    throw ZrNotImplementedErr("reverseScanline(): unsupported pixel format");
}

// ---------------------------------------------------------------- construction

ZrRotatedProducer::ZrRotatedProducer(const ZrNewPtr<ZrImage>& image, int factor, int bandRows)
    : ZrBitmapProducer(image),
      rotFactor(factor),
      rowsPerBand(8),
      freeAngle(false),
      angle(factor * pi / 2),
      outWidth(-1),
      outHeight(-1),
      wrapShift(0) {
    takeRowsPerBand(bandRows);
    // The cast turns a negative factor into a large value, so one comparison refuses both ends of
    // the range.
    if (static_cast<unsigned>(factor) > 3u)
        throw ZrParamRangeErr("ZrRotatedProducer: rotFactor must range from 0..3 inclusive");
    setQuarterGeometry();
}

ZrRotatedProducer::ZrRotatedProducer(const ZrNewPtr<ZrImage>& image, double degrees, int bandRows)
    : ZrBitmapProducer(image),
      rotFactor(-1),
      rowsPerBand(8),
      freeAngle(false),
      angle(0.0),
      outWidth(-1),
      outHeight(-1),
      wrapShift(0) {
    takeRowsPerBand(bandRows);
    if (!std::isfinite(degrees)) throw ZrParamRangeErr("ZrRotatedProducer: angle must be finite");
    // Into 0..360 in one step: repeated adding would never end for huge values.
    double d = std::fmod(degrees, 360.0);
    // fmod keeps the sign of its argument, so -90 arrives here as -90 and becomes 270.
    if (d < 0) d += 360.0;
    angle = d * pi / 180.0;
    // 360 is listed beside 0 so that angles just below a full turn match too: 359.995 finds 360,
    // and (360 / 90) % 4 gives factor 0.
    static const int quarters[] = {0, 90, 180, 270, 360};
    for (int k : quarters) {
        // An angle within 0.01 degrees of a quarter turn takes the exact path, which swaps the
        // sides and accepts 1-bit pixels; the free-angle path keeps the source's size and needs
        // whole-byte pixels.
        if (std::fabs(d - k) <= 0.01) {
            rotFactor = (k / 90) % 4;
            setQuarterGeometry();
            return;
        }
    }
    freeAngle = true;
}

// Here every angle, even 90, takes the free-angle path, because the caller sets the output size. A
// width or height of -1 stands for the source's own; shift is the column offset applied each time
// the walk crosses the source's top or bottom edge.
ZrRotatedProducer::ZrRotatedProducer(const ZrNewPtr<ZrImage>& image, double degrees, int width, int height,
                                     int shift)
    : ZrBitmapProducer(image),
      rotFactor(-1),
      rowsPerBand(8),
      freeAngle(true),
      angle(0.0),
      outWidth(width),
      outHeight(height),
      wrapShift(shift) {
    if (!std::isfinite(degrees)) throw ZrParamRangeErr("ZrRotatedProducer: angle must be finite");
    double d = std::fmod(degrees, 360.0);
    if (d < 0) d += 360.0;
    angle = d * pi / 180.0;
}

ZrRotatedProducer::~ZrRotatedProducer() {}

void ZrRotatedProducer::finishRows() {
    // Completion may send a staged reply to a slow reader: the turned image
    // and its share go before it.
    ZrBitmapProducer::finishRows();
    // Runs after all rows are out. With source empty, requireSource refuses any further start or
    // produce of a turned run.
    source.reset();
    sourceShare.release();
}

// Gives the output's parameters without building a producer. It must agree with
// setQuarterGeometry: a 100 x 50 image becomes 50 x 100 for factors 1 and 3, the resolutions swap
// with the sides, and the row size is worked out anew. Factors 0 and 2 change nothing.
ZrImageParams ZrRotatedProducer::turnedParams(const ZrImageParams& source, int factor) {
    if (static_cast<unsigned>(factor) > 3u)
        throw ZrParamRangeErr("ZrRotatedProducer: rotFactor must range from 0..3 inclusive");
    ZrImageParams turned = source;
    if (factor == 1 || factor == 3) {
        std::swap(turned.Width, turned.Height);
        std::swap(turned.XResolution, turned.YResolution);
        turned.BytesPerRow =
            ZrImageParams::checkedBytesPerRow(turned.BitsPerSample, turned.SamplesPerPixel, turned.Width);
    }
    return turned;
}

void ZrRotatedProducer::takeRowsPerBand(int value) {
    // -1 asks for the default of 8. The value matters to quarterTurnBytes; 1-bit images use bands
    // of at most 8 rows regardless.
    if (value == -1) value = 8;
    if (value < 1) throw ZrParamRangeErr("ZrRotatedProducer: rowsPerBand must be at least 1");
    rowsPerBand = value;
}

void ZrRotatedProducer::setQuarterGeometry() {
    // A half turn and no turn keep the sides, so PParams already fits the output.
    if (rotFactor != 1 && rotFactor != 3) return;
    const int32_t sourceWidth = PParams.Width;
    PParams.Width = PParams.Height;
    PParams.Height = sourceWidth;
    std::swap(PParams.XResolution, PParams.YResolution);
    // Without a source the row size stays as it was; setupSimple refuses such a producer before
    // any row is made.
    if (source)
        PParams.BytesPerRow =
            ZrImageParams::checkedBytesPerRow(PParams.BitsPerSample, PParams.SamplesPerPixel, PParams.Width);
}

void ZrRotatedProducer::requireSource(const char* who) const {
    if (!source || !region) {
        ZrString message(who);
        message += ": no source image specified";
        throw ZrErr(message);
    }
}

// ---------------------------------------------------------------- dispatch

void ZrRotatedProducer::startProducing() {
    // Tested first because rotFactor is -1 for a free angle and would otherwise fall into the
    // quarter-turn branch.
    if (freeAngle)
        setupBresenham();
    else if (rotFactor == 0)
        ZrBitmapProducer::startProducing();
    else
        setupSimple();
}

void ZrRotatedProducer::produce() {
    if (freeAngle)
        execBresenham();
    else
        execSimple();
}

// ---------------------------------------------------------------- quarter turns

void ZrRotatedProducer::setupSimple() {
    traceMessage("ZrRotatedProducer::setupSimple()", producerID, 1, 0);
    // Checked before the run state moves, so a refused start leaves the state as it was.
    requireSource("ZrRotatedProducer::setupSimple()");
    setRunState(RunStarting, rotatedName);
    traceMessage("ZrRotatedProducer::setupSimple() rs", producerID, 5, 0);
    // The hints hold because both the quarter-turn and half-turn loops emit complete rows with
    // rising y.
    PropagateParams(ZrImageParams::HintRowsInOrder | ZrImageParams::HintWholeRows);
    setRunState(RunStarted, rotatedName);
    traceMessage("ZrRotatedProducer::setupSimple() done", producerID, 1, 0);
}

void ZrRotatedProducer::execSimple() {
    // Factor 0 was started by the base class in startProducing, so the base class must also
    // produce it.
    if (rotFactor == 0) {
        ZrBitmapProducer::produce();
        return;
    }
    traceMessage("ZrRotatedProducer::execSimple()", producerID, 1, 0);
    setRunState(RunProducing, rotatedName);
    requireSource("ZrRotatedProducer::execSimple()");
    const int32_t bpp = PParams.BitsPerSample * PParams.SamplesPerPixel;
    if (rotFactor == 2) {
        halfTurn();
    } else if (bpp == 1) {
        // Quarter turns handle single-bit pixels and whole-byte pixels, 16-bit samples included;
        // 2- and 4-bit pixels are refused. The half turn above has its own, narrower check.
        quarterTurnBits();
    } else if (bpp > 0 && bpp % 8 == 0) {
        quarterTurnBytes(bpp / 8);
    } else {
        throw ZrNotImplementedErr("ZrRotatedProducer: unsupported pixel format");
    }
    // The source is released before completion is announced, and both come before the state
    // becomes RunComplete.
    finishRows();
    PropagateComplete();
    traceMessage("ZrRotatedProducer: simple complete", producerID, 1, 0);
    setRunState(RunComplete, rotatedName);
}

void ZrRotatedProducer::halfTurn() {
    const int32_t h = PParams.Height;
    const int32_t rowBytes = PParams.BytesPerRow;
    const bool bits = PParams.BitsPerSample == 1 && PParams.SamplesPerPixel == 1;
    const bool bytes = PParams.BitsPerSample == 8 && PParams.SamplesPerPixel >= 1;
    if (!bits && !bytes) throw ZrNotImplementedErr("reverseScanline(): unsupported pixel format");
    // reverseScanline reads and writes the pixels of a whole row.
    const int64_t pixelBytes =
        (int64_t(PParams.Width) * PParams.BitsPerSample * PParams.SamplesPerPixel + 7) / 8;
    // Covers the output row, the source row and the row count once, so the loop below can use
    // plain pointers.
    if (pixelBytes > rowBytes || pixelBytes > region->rowBytes || h > region->height)
        throw ZrParamRangeErr("ZrByteBufferRef::operator[]: index out of range error");
    for (int32_t y = 0; y < h; ++y) {
        ZrImageBufferPtr segment = rowPool.take(rowBytes, int32_t(pixelBytes));
        segment->setOrigin(ZrPoint(0, y));
        traceMessage("simple rotated producer - scanline", y, 6, 0);
        // The source is read from its last row up, and reverseScanline mirrors each row; the two
        // together make the half turn. Rows without pixels are still passed on.
        if (pixelBytes > 0)
            reverseScanline(region->data + int64_t(region->height - 1 - y) * region->rowBytes,
                            segment->getData(), PParams);
        PropagatePixels(segment);
    }
}

void ZrRotatedProducer::quarterTurnBytes(int32_t bytesPerPixel) {
    const int32_t w = PParams.Width;   // = source height
    const int32_t h = PParams.Height;  // = source width
    const int32_t rowBytes = PParams.BytesPerRow;
    // Several output rows are filled together so that each visit to a source row uses a run of
    // adjacent pixels. One output row at a time would touch a distant source row for every pixel.
    // A larger band holds more row buffers at once.
    const int32_t band = rowsPerBand;
    if (int64_t(w) * bytesPerPixel > rowBytes || w > region->height || h > region->width)
        throw ZrParamRangeErr("ZrByteBufferRef::operator[]: index out of range error");
    const int64_t srcStride = region->rowBytes;
    const uint8_t* const base = region->data;

    std::vector<ZrImageBufferPtr> segments(static_cast<size_t>(band));
    std::vector<uint8_t*> out(static_cast<size_t>(band));
    for (int32_t y0 = 0; y0 < h; y0 += band) {
        // The last band may be shorter, for example 10 rows in bands of 8 give 8 and then 2.
        const int32_t rows = std::min(band, h - y0);
        for (int32_t k = 0; k < rows; ++k) {
            segments[k] = rowPool.take(rowBytes, w * bytesPerPixel);
            segments[k]->setOrigin(ZrPoint(0, y0 + k));
            out[k] = segments[k]->getData();
        }
        // One quarter turn: output row y is source column y, read from the
        // last source row up; three: source column Ws-1-y, first row down.
        const uint8_t* src;
        std::ptrdiff_t rowStep, pixelStep;
        // For a source of two rows, a b c over d e f, w is 2 and h is 3. One turn starts at d and
        // steps up, giving rows d a, e b, f c; three turns start at c and step down, giving c f, b
        // e, a d.
        if (rotFactor == 1) {
            src = base + int64_t(w - 1) * srcStride + int64_t(y0) * bytesPerPixel;
            rowStep = -srcStride;
            pixelStep = bytesPerPixel;
        } else {
            src = base + int64_t(h - 1 - y0) * bytesPerPixel;
            rowStep = srcStride;
            pixelStep = -bytesPerPixel;
        }
        uint8_t* const* o = out.data();
        switch (bytesPerPixel) {
            case 1:
                for (int32_t x = 0; x < w; ++x, src += rowStep) scatterColumn<1>(src, pixelStep, o, rows, x);
                break;
            case 3:
                for (int32_t x = 0; x < w; ++x, src += rowStep)
                    scatterColumn<3>(src, pixelStep, o, rows, 3 * x);
                break;
            case 4:
                for (int32_t x = 0; x < w; ++x, src += rowStep)
                    scatterColumn<4>(src, pixelStep, o, rows, 4 * x);
                break;
            default:
                for (int32_t x = 0; x < w; ++x, src += rowStep)
                    scatterColumnAny(src, pixelStep, o, rows, x * bytesPerPixel, bytesPerPixel);
                break;
        }
        // Rows are filled column by column, so none is complete until the loops above end. The
        // reset gives up this method's hold on each row.
        for (int32_t k = 0; k < rows; ++k) {
            PropagatePixels(segments[k]);
            segments[k].reset();
        }
    }
}

// Turns 1-bit images in 8 x 8 blocks: one byte from each of eight source rows is transposed into
// one byte for each of up to eight output rows.
void ZrRotatedProducer::quarterTurnBits() {
    const int32_t w = PParams.Width;   // = source height
    const int32_t h = PParams.Height;  // = source width
    const int32_t rowBytes = PParams.BytesPerRow;
    const int32_t outBytes = (w + 7) / 8;
    if (outBytes > rowBytes || w > region->height || int64_t(h + 7) / 8 > region->rowBytes)
        throw ZrParamRangeErr("ZrByteBufferRef::operator[]: index out of range error");
    const int64_t srcStride = region->rowBytes;
    const uint8_t* const base = region->data;

    ZrImageBufferPtr segments[8];
    uint8_t* out[8];
    uint8_t gathered[8];
    uint8_t turned[8];
    // Bands are the source's byte columns: with three quarter turns the
    // first band is the partial column at the source's right edge.
    int32_t first = 8;
    // Keeps every band inside one source byte column when walking from the right edge. With h = 10
    // the first band has 2 rows, from source columns 9 and 8 in byte 1; the next has 8 rows, from
    // columns 7 to 0 in byte 0.
    if (rotFactor == 3 && h % 8) first = h % 8;
    for (int32_t y0 = 0; y0 < h;) {
        const int32_t rows = std::min(y0 == 0 ? first : 8, h - y0);
        for (int32_t k = 0; k < rows; ++k) {
            segments[k] = rowPool.take(rowBytes, outBytes);
            segments[k]->setOrigin(ZrPoint(0, y0 + k));
            out[k] = segments[k]->getData();
        }
        const int32_t column = rotFactor == 1 ? y0 : h - 1 - y0;  // source column of band row 0
        const uint8_t* srcColumn = base + column / 8;
        for (int32_t xb = 0; xb < outBytes; ++xb) {
            // Output pixels 8xb.. come from source rows Hs-1-x (one turn) or x.
            for (int i = 0; i < 8; ++i) {
                const int32_t x = xb * 8 + i;
                // Output columns past the width have no source row; zeros here keep the read in
                // bounds and leave the padding bits of the last byte clear.
                if (x >= w) {
                    gathered[i] = 0;
                    continue;
                }
                const int32_t srcRow = rotFactor == 1 ? w - 1 - x : x;
                gathered[i] = srcColumn[int64_t(srcRow) * srcStride];
            }
            transpose8(gathered, turned);
            if (rotFactor == 1) {
                // y0 is a multiple of 8 for one turn, so band row k is bit column k of the byte.
                // In a short last band the remaining entries are source padding and are dropped.
                for (int32_t k = 0; k < rows; ++k) out[k][xb] = turned[k];
            } else {
                // Source columns fall as k rises, so the entries are taken backwards: starting at
                // column 9, k = 0 uses turned[1] and k = 1 uses turned[0].
                for (int32_t k = 0; k < rows; ++k) out[k][xb] = turned[(column - k) & 7];
            }
        }
        for (int32_t k = 0; k < rows; ++k) {
            PropagatePixels(segments[k]);
            segments[k].reset();
        }
        y0 += rows;
    }
}

// ---------------------------------------------------------------- free angle

void ZrRotatedProducer::setupBresenham() {
    requireSource("ZrRotatedProducer::setupBresenham()");
    if (region->width <= 0 || region->height <= 0)
        throw ZrParamRangeErr("ZrRotatedProducer::setupBresenham(): source image is empty");
    if (region->bitsPerPixel == 0 || region->bitsPerPixel % 8 != 0)
        throw ZrParamRangeErr("ZrRotatedProducer::setupBresenham(): bit-depth must be an even multiple of 8");
    // The resolved size is stored in the members because execBresenham reads it from there.
    if (outWidth == -1) outWidth = region->width;
    if (outHeight == -1) outHeight = region->height;
    if (outWidth < 1 || outHeight < 1)
        throw ZrParamRangeErr("ZrRotatedProducer::setupBresenham(): output size out of range");
    // Worked out before the state or PParams change, since it can refuse a row that is too large.
    const int32_t rowBytes =
        ZrImageParams::checkedBytesPerRow(PParams.BitsPerSample, PParams.SamplesPerPixel, outWidth);
    setRunState(RunStarting, rotatedName);
    PParams.Width = outWidth;
    PParams.Height = outHeight;
    PParams.BytesPerRow = rowBytes;
    PropagateParams(ZrImageParams::HintRowsInOrder | ZrImageParams::HintWholeRows);
    setRunState(RunStarted, rotatedName);
}

void ZrRotatedProducer::execBresenham() {
    setRunState(RunProducing, rotatedName);
    requireSource("ZrRotatedProducer::execBresenham()");
    const int64_t ws = region->width;
    const int64_t hs = region->height;
    const int32_t pixelBytes = static_cast<int32_t>(region->bitsPerPixel / 8);
    const int32_t w = outWidth;
    const int32_t h = outHeight;
    const int32_t rowBytes = PParams.BytesPerRow;
    if (ws <= 0 || hs <= 0 || pixelBytes <= 0 || int64_t(w) * pixelBytes > rowBytes)
        throw ZrParamRangeErr("ZrByteBufferRef::operator[]: index out of range error");

    // Row addresses are looked up per pixel, because a slanted walk changes source row often.
    std::vector<const uint8_t*> rowStarts(static_cast<size_t>(hs));
    for (int64_t r = 0; r < hs; ++r) rowStarts[size_t(r)] = region->data + r * region->rowBytes;

    // Positions advance in fixed point with 20 fraction bits. The steps hold magnitudes and the
    // signs are kept apart, so the accumulators stay non-negative and shift and mask work simply.
    // At 60 degrees cosStep is 524288, half of one, so the column moves on every second output
    // pixel.
    const int64_t one = int64_t(1) << 20;
    const int64_t fraction = one - 1;
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    const int64_t cosStep = static_cast<int64_t>(std::fabs(c) * double(one));
    const int64_t sinStep = static_cast<int64_t>(std::fabs(s) * double(one));
    // One pixel right in the output moves by (cos, -sin) in the source, one row down by (sin,
    // cos). The walk starts at source pixel (0, 0), so the image turns about that corner and not
    // its centre.
    const int64_t alongCol = c >= 0 ? 1 : -1;
    const int64_t alongRow = s > 0 ? -1 : 1;
    const int64_t downCol = s >= 0 ? 1 : -1;
    const int64_t downRow = c >= 0 ? 1 : -1;
    const int64_t shift = wrapShift;

    // Each move is at most one pixel, so wrapping is a cheap test first.
    auto wrap = [ws, hs, shift](int64_t& col, int64_t& row) {
        if (col < 0 || col >= ws) col = floorMod(col, ws);
        if (row < 0 || row >= hs) {
            // q counts the source heights crossed, negative when going up. With ws = 10, hs = 5
            // and shift = 3, column 8 at row -1 gives q = -1, so the row becomes 4 and the column
            // 8 + 3 = 11, wrapped to 1. The source thus repeats as tiles, each row of tiles offset
            // by shift.
            const int64_t q = floorDiv(row, hs);
            row -= q * hs;
            if (shift != 0) col = floorMod(col - q * shift, ws);
        }
    };

    int64_t startCol = 0, startRow = 0, startAccCol = 0, startAccRow = 0;
    for (int32_t y = 0; y < h; ++y) {
        ZrImageBufferPtr segment = rowPool.take(rowBytes, w * pixelBytes);
        segment->setOrigin(ZrPoint(0, y));
        uint8_t* out = segment->getData();
        // Each row walks from its own left-edge pixel with fresh accumulators; the startAcc pair
        // carries the fraction from one row to the next.
        int64_t col = startCol, row = startRow, accCol = 0, accRow = 0;
        for (int32_t x = 0; x < w; ++x, out += pixelBytes) {
            std::memcpy(out, rowStarts[size_t(row)] + col * pixelBytes, size_t(pixelBytes));
            accCol += cosStep;
            // The step is at most one and the accumulator stays below it, so the shift yields 0 or
            // 1.
            col += alongCol * (accCol >> 20);
            accCol &= fraction;
            accRow += sinStep;
            row += alongRow * (accRow >> 20);
            accRow &= fraction;
            // Must follow every move, because the next copy uses col and row as indexes unchecked.
            wrap(col, row);
        }
        PropagatePixels(segment);
        // The left edge moves at right angles to the rows, so sine and cosine change places here.
        startAccCol += sinStep;
        startCol += downCol * (startAccCol >> 20);
        startAccCol &= fraction;
        startAccRow += cosStep;
        startRow += downRow * (startAccRow >> 20);
        startAccRow &= fraction;
        wrap(startCol, startRow);
    }
    finishRows();
    PropagateComplete();
    setRunState(RunComplete, rotatedName);
}

// ---------------------------------------------------------------- helpers

ZrNewPtr<ZrImage> readImage(const ZrNewPtr<ZrFileProducer>& producer) {
    // A null producer gives a null image; errors thrown while producing pass through to the
    // caller.
    if (!producer) return ZrNewPtr<ZrImage>();
    ZrBitmapConsumerPtr consumer(new ZrBitmapConsumer());
    // The consumer must be attached before startProducing so that it receives the parameters as
    // well as the rows. It stays in the producer's list afterwards.
    producer->consumers.push_back(ZrConsumerInterfacePtr(consumer));
    producer->startProducing();
    producer->produce();
    return consumer->getImage();
}

// Angles near a quarter turn are made exact by the constructor. Others keep the source's width and
// height, with areas outside the turned image filled by its repeats.
ZrNewPtr<ZrImage> rotateImage(double degrees, const ZrNewPtr<ZrImage>& source) {
    return readImage(ZrNewPtr<ZrFileProducer>(new ZrRotatedProducer(source, degrees, -1)));
}
