/*
 * Turns pixels into colour indexes through a lazily filled inverse map held in the histogram
 * cells. Both mapping passes reduce a pixel to its cell; a zero cell makes fillInverseMap work out
 * the whole update box around it, first cutting the palette down to candidates and then picking
 * the nearest one for each cell. Later pixels that fall in the same box just read the stored
 * answer. The passes share the engine state behind cinfo->cquantize, so the cells must be zero or
 * hold entries for the current colormap when a pass begins. The dithered pass also needs the two
 * tables built at the end and error rows that carry over from one call to the next.
 */
#include <cstring>

#include "filters/ZrQuantizerEngine.h"

namespace zrquant {

namespace {

// Candidates for the update box whose lowest cell centre is (minR, minG,
// minB): every colour whose least distance to the box does not exceed the
// smallest greatest distance of any colour.
int findNearbyColors(j_decompress_ptr cinfo, int minR, int minG, int minB, JSAMPLE* list) {
    // Must be 1..256: minDist and the caller's candidate list have 256 places, and an index has to
    // fit in one byte.
    const int n = cinfo->actual_number_of_colors;
    // The centres of the box's last cells.
    const int maxR = minR + ((1 << boxRedShift) - (1 << redShift));
    const int maxG = minG + ((1 << boxGreenShift) - (1 << greenShift));
    const int maxB = minB + ((1 << boxBlueShift) - (1 << blueShift));
    // Midpoints decide which end of the box is farther from a colour lying inside its range. For
    // the first box red runs from 4 to 28 with midpoint 16, so red 10 is farthest from 28 and adds
    // (-18 * 2)^2 = 1296 to hi.
    const int cR = (minR + maxR) >> 1, cG = (minG + maxG) >> 1, cB = (minB + maxB) >> 1;
    int32_t minDist[256];
    int32_t minMaxDist = farAway;

    for (int i = 0; i < n; ++i) {
        int32_t lo, hi, t;
        int x = cinfo->colormap[0][i];
        if (x < minR) {
            t = (x - minR) * scaleRed;
            lo = t * t;
            t = (x - maxR) * scaleRed;
            hi = t * t;
        } else if (x > maxR) {
            t = (x - maxR) * scaleRed;
            lo = t * t;
            t = (x - minR) * scaleRed;
            hi = t * t;
        } else {
            // Inside the red range some point of the box matches exactly, so this axis adds
            // nothing to the least distance; the green and blue branches leave lo unchanged for
            // the same reason.
            lo = 0;
            t = (x <= cR ? x - maxR : x - minR) * scaleRed;
            hi = t * t;
        }

        x = cinfo->colormap[1][i];
        if (x < minG) {
            t = (x - minG) * scaleGreen;
            lo += t * t;
            t = (x - maxG) * scaleGreen;
            hi += t * t;
        } else if (x > maxG) {
            t = (x - maxG) * scaleGreen;
            lo += t * t;
            t = (x - minG) * scaleGreen;
            hi += t * t;
        } else {
            t = (x <= cG ? x - maxG : x - minG) * scaleGreen;
            hi += t * t;
        }

        x = cinfo->colormap[2][i];
        if (x < minB) {
            t = (x - minB) * scaleBlue;
            lo += t * t;
            t = (x - maxB) * scaleBlue;
            hi += t * t;
        } else if (x > maxB) {
            t = (x - maxB) * scaleBlue;
            lo += t * t;
            t = (x - minB) * scaleBlue;
            hi += t * t;
        } else {
            t = (x <= cB ? x - maxB : x - minB) * scaleBlue;
            hi += t * t;
        }

        minDist[i] = lo;
        // The colour holding this minimum is at most this far from any point of the box, so a
        // colour whose least distance is larger cannot be nearest anywhere in it.
        if (hi < minMaxDist) minMaxDist = hi;
    }

    int count = 0;
    // With n at least 1 the list is never empty, because the colour that set minMaxDist has lo <=
    // hi and passes. Indexes come out ascending, so on a tie the lower palette index wins later.
    for (int i = 0; i < n; ++i)
        if (minDist[i] <= minMaxDist) list[count++] = static_cast<JSAMPLE>(i);
    return count;
}

// The nearest candidate of every cell of the update box, by incremental
// distances; an earlier candidate keeps a tie.
void findBestColors(j_decompress_ptr cinfo, int minR, int minG, int minB, int count, const JSAMPLE* list,
                    JSAMPLE* best) {
    // One cell's width on each axis, in weighted distance.
    const int stepR = (1 << redShift) * scaleRed, stepG = (1 << greenShift) * scaleGreen,
              stepB = (1 << blueShift) * scaleBlue;
    int32_t bestDist[boxCells];
    for (int i = 0; i < boxCells; ++i) bestDist[i] = farAway;

    for (int i = 0; i < count; ++i) {
        const int color = list[i];
        int32_t incR = (minR - cinfo->colormap[0][color]) * scaleRed;
        int32_t dist0 = incR * incR;
        int32_t incG = (minG - cinfo->colormap[1][color]) * scaleGreen;
        dist0 += incG * incG;
        int32_t incB = (minB - cinfo->colormap[2][color]) * scaleBlue;
        dist0 += incB * incB;
        // Turns each weighted offset d into the first difference of its square: (d + step)^2 - d^2
        // = 2 * d * step + step^2. With minR 4 and red 10, d is -12 and the square 144; the
        // difference is -12 * 32 + 256 = -128, giving 16, which is ((12 - 10) * 2)^2 for the next
        // cell centre.
        incR = incR * (2 * stepR) + stepR * stepR;
        incG = incG * (2 * stepG) + stepG * stepG;
        incB = incB * (2 * stepB) + stepB * stepB;

        int32_t* bd = bestDist;
        JSAMPLE* bc = best;
        int32_t xr = incR;
        for (int ir = 0; ir < boxRed; ++ir) {
            int32_t dist1 = dist0;
            int32_t xg = incG;
            for (int ig = 0; ig < boxGreen; ++ig) {
                int32_t dist2 = dist1;
                int32_t xb = incB;
                for (int ib = 0; ib < boxBlue; ++ib) {
                    if (dist2 < *bd) {
                        *bd = dist2;
                        *bc = static_cast<JSAMPLE>(color);
                    }
                    dist2 += xb;
                    // Differences of successive squares grow by a constant 2 * step^2, so moving
                    // one cell takes two additions and no multiplication by the offset. Green and
                    // red advance the same way in the outer loops.
                    xb += 2 * stepB * stepB;
                    ++bd;
                    ++bc;
                }
                dist1 += xg;
                xg += 2 * stepG * stepG;
            }
            dist0 += xr;
            xr += 2 * stepR * stepR;
        }
    }
}

// Fills the update box holding cell (r, g, b) with colour index + 1.
void fillInverseMap(j_decompress_ptr cinfo, int r, int g, int b) {
    quantizerState* s = stateOf(cinfo);
    // Dropping the low bits gives the box number, so any cell of a box leads to the same fill. Red
    // cell 13 is in box 3, which covers cells 12..15 and has its first centre at 3 * 32 + 4 = 100.
    r >>= boxRedLog;
    g >>= boxGreenLog;
    b >>= boxBlueLog;
    // The centre of the box's first cell.
    const int minR = (r << boxRedShift) + ((1 << redShift) >> 1);
    const int minG = (g << boxGreenShift) + ((1 << greenShift) >> 1);
    const int minB = (b << boxBlueShift) + ((1 << blueShift) >> 1);

    JSAMPLE candidates[256];
    JSAMPLE best[boxCells];
    const int count = findNearbyColors(cinfo, minR, minG, minB, candidates);
    findBestColors(cinfo, minR, minG, minB, count, candidates, best);

    r <<= boxRedLog;
    g <<= boxGreenLog;
    b <<= boxBlueLog;
    const JSAMPLE* bp = best;
    for (int ir = 0; ir < boxRed; ++ir)
        for (int ig = 0; ig < boxGreen; ++ig) {
            histCell* c = cellAt(s->histogram, r + ir, g + ig, b);
            // The added 1 keeps zero free to mean "not filled yet". Index 255 is stored as 256,
            // which is why the cell must be wider than a byte. The order red, green, blue must
            // match the one in which findBestColors wrote best.
            for (int ib = 0; ib < boxBlue; ++ib) *c++ = static_cast<histCell>(*bp++ + 1);
        }
}

}  // namespace

void mapPixelsNoDither(j_decompress_ptr cinfo, JSAMPARRAY inputRows, JSAMPARRAY outputRows, int rowCount) {
    quantizerState* s = stateOf(cinfo);
    const JDIMENSION width = cinfo->output_width;
    // Returns before the row pointers are read, so an empty call needs no valid rows.
    if (rowCount <= 0 || width == 0) return;
    histCell** hist = s->histogram;
    const size_t stride = cinfo->scale_num;
    const size_t step = cinfo->scale_denom;
    // Rounds the row up to a multiple of 4: width 5 gives 5 + 3 = 8, while width 8 stays 8 because
    // the outer % 4 turns a padding of 4 into 0.
    const size_t outStride = size_t(width) + (4 - width % 4) % 4;
    const JSAMPLE* in = inputRows[0];
    JSAMPLE* out = outputRows[0];
    for (int row = 0; row < rowCount; ++row) {
        const JSAMPLE* p = in + size_t(row) * stride;
        JSAMPLE* q = out + size_t(row) * outStride;
        for (JDIMENSION col = width; col > 0; --col) {
            const int r = p[0] >> redShift, g = p[1] >> greenShift, b = p[2] >> blueShift;
            histCell* c = cellAt(hist, r, g, b);
            // The fill writes through the same histogram that c points into, so *c is valid right
            // after it and need not be looked up again.
            if (*c == 0) fillInverseMap(cinfo, r, g, b);
            *q++ = static_cast<JSAMPLE>(*c - 1);
            p += step;
        }
    }
}

void mapPixelsDithered(j_decompress_ptr cinfo, JSAMPARRAY inputRows, JSAMPARRAY outputRows, int rowCount) {
    quantizerState* s = stateOf(cinfo);
    histCell** hist = s->histogram;
    const JDIMENSION width = cinfo->output_width;
    const JSAMPLE* limit = cinfo->sample_range_limit;
    const int* errorLimit = s->errorLimit;
    const JSAMPROW map0 = cinfo->colormap[0];
    const JSAMPROW map1 = cinfo->colormap[1];
    const JSAMPROW map2 = cinfo->colormap[2];
    if (width == 0) return;

    for (int row = 0; row < rowCount; ++row) {
        const JSAMPLE* in = inputRows[row];
        JSAMPLE* out = outputRows[row];
        int dir, dir3;
        fsError* err;
        // Rows alternate direction, and the flag lives in the engine state so that the alternation
        // continues across calls. Rows must therefore arrive in image order.
        if (s->onOddRow) {
            in += (width - 1) * 3;
            out += width - 1;
            dir = -1;
            dir3 = -3;
            // The error row has one spare entry at each end, width + 2 in all, three values each.
            // err starts on the spare entry behind the first pixel, so err[dir3] is the current
            // column in either direction.
            err = s->fsErrors + (width + 1) * 3;
            s->onOddRow = false;
        } else {
            dir = 1;
            dir3 = 3;
            err = s->fsErrors;
            s->onOddRow = true;
        }
        int cur0 = 0, cur1 = 0, cur2 = 0;
        int below0 = 0, below1 = 0, below2 = 0;
        int prev0 = 0, prev1 = 0, prev2 = 0;

        for (JDIMENSION col = width; col > 0; --col) {
            // Sixteenths from the left neighbour and the row above, rounded.
            cur0 = (cur0 + err[dir3 + 0] + 8) >> 4;
            cur1 = (cur1 + err[dir3 + 1] + 8) >> 4;
            cur2 = (cur2 + err[dir3 + 2] + 8) >> 4;
            // The weights add up to 16 sixteenths of errors within -255..255, so the rounded sum
            // stays inside the table's index range. The table then holds the correction to at most
            // 32 either way.
            cur0 = errorLimit[cur0];
            cur1 = errorLimit[cur1];
            cur2 = errorLimit[cur2];
            cur0 = limit[cur0 + in[0]];
            cur1 = limit[cur1 + in[1]];
            cur2 = limit[cur2 + in[2]];
            const int r = cur0 >> redShift, g = cur1 >> greenShift, b = cur2 >> blueShift;
            histCell* c = cellAt(hist, r, g, b);
            if (*c == 0) fillInverseMap(cinfo, r, g, b);
            const int code = *c - 1;
            *out = static_cast<JSAMPLE>(code);
            // The error is measured from the corrected, clamped value, so what earlier pixels
            // passed on is included in what this one passes on.
            cur0 -= map0[code];
            cur1 -= map1[code];
            cur2 -= map2[code];

            // 7/16 ahead, 3/16 below-behind, 5/16 below, 1/16 below-ahead.
            int next = cur0;
            // Writes the entry of the column just left behind, whose old value was already used;
            // this lets one buffer serve both the row above and the row below. prev0 gathers the
            // share for the current column and below0 the 1/16 for the next one.
            err[0] = static_cast<fsError>(prev0 + cur0 * 3);
            prev0 = below0 + cur0 * 5;
            below0 = next;
            cur0 *= 7;
            next = cur1;
            err[1] = static_cast<fsError>(prev1 + cur1 * 3);
            prev1 = below1 + cur1 * 5;
            below1 = next;
            cur1 *= 7;
            next = cur2;
            err[2] = static_cast<fsError>(prev2 + cur2 * 3);
            prev2 = below2 + cur2 * 5;
            below2 = next;
            cur2 *= 7;

            in += dir3;
            out += dir;
            err += dir3;
        }
        // The last column's entry is still waiting in prev0..prev2, as no further pixel will add
        // its 3/16; without this store the next row would read a stale error there.
        err[0] = static_cast<fsError>(prev0);
        err[1] = static_cast<fsError>(prev1);
        err[2] = static_cast<fsError>(prev2);
    }
}

// |e| <= 15: e; 16..47: 16 + (|e| - 16) / 2; from 48 on: 32 (signs kept).
void buildErrorLimit(j_decompress_ptr cinfo) {
    quantizerState* s = stateOf(cinfo);
    int* table = static_cast<int*>(poolSmall(cinfo, 511 * sizeof(int)));
    // Moves the pointer to the middle of the 511 entries so that negative errors index it
    // directly.
    table += 255;
    s->errorLimit = table;
    int in = 0, out = 0;
    for (; in < 16; ++in, ++out) {
        table[in] = out;
        table[-in] = -out;
    }
    // out rises only when in becomes even: 16 and 17 give 16, 18 gives 17, 47 gives 31. It leaves
    // the loop at 32, the value the last loop repeats.
    for (; in < 48; ++in, out += (in & 1) ? 0 : 1) {
        table[in] = out;
        table[-in] = -out;
    }
    for (; in <= 255; ++in) {
        table[in] = out;
        table[-in] = -out;
    }
}

// The clamp of a sample plus a limited error, when no decoder made one.
void buildRangeLimit(j_decompress_ptr cinfo) {
    quantizerState* s = stateOf(cinfo);
    JSAMPLE* table = static_cast<JSAMPLE*>(poolSmall(cinfo, 3 * 256));
    std::memset(table, 0, 256);
    for (int i = 0; i < 256; ++i) table[256 + i] = static_cast<JSAMPLE>(i);
    std::memset(table + 512, 255, 256);
    // Pointing at the middle third allows indexes -256..511: -5 reads 0, 100 reads 100 and 260
    // reads 255.
    s->rangeLimit = table + 256;
    // mapPixelsDithered reads the table through this field, so it must be set before that pass
    // runs.
    cinfo->sample_range_limit = s->rangeLimit;
}

}  // namespace zrquant
