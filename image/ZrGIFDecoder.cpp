#include "image/ZrGIFDecoder.h"

#include <algorithm>
#include <cstring>

#include "zr_base/ZrStream.h"

namespace {

// Reads up to count bytes, going on after short transfers (sockets deliver
// what one recv gave); answers the number read. -1 and 0 are no data.
int readSome(ZrIStream* in, unsigned char* buffer, int count) {
    if (!in) return 0;
    int got = 0;
    while (got < count) {
        int r = in->read(reinterpret_cast<char*>(buffer) + got, count - got);
        if (r <= 0 || r > count - got) break;
        got += r;
    }
    return got;
}

bool readFully(ZrIStream* in, unsigned char* buffer, int count) {
    return readSome(in, buffer, count) == count;
}

// Skips data sub-blocks up to and including the empty one, starting with
// the count byte already read.
void skipBlocks(ZrIStream* in, int count) {
    unsigned char scratch[256];
    while (count > 0) {
        // The block's bytes and the next count byte in one read.
        if (!readFully(in, scratch, count + 1)) return;
        count = scratch[count];
    }
}

void skipBlocksFromStream(ZrIStream* in) {
    unsigned char c;
    if (readFully(in, &c, 1)) skipBlocks(in, c);
}

bool readColorMap(ZrIStream* in, unsigned char map[3][256], int entries) {
    unsigned char triples[3 * 256];
    if (!readFully(in, triples, 3 * entries)) return false;
    for (int i = 0; i < entries; ++i) {
        map[0][i] = triples[3 * i];
        map[1][i] = triples[3 * i + 1];
        map[2][i] = triples[3 * i + 2];
    }
    return true;
}

void resetTables(GifDecoder& d) {
    d.codeSize = d.setCodeSize + 1;
    d.maxCodeSize = 2 * d.clearCode;
    d.maxCode = d.clearCode + 2;
    d.fresh = 1;
}

void initLZW(GifDecoder& d, int minCodeSize) {
    d.setCodeSize = minCodeSize;
    d.clearCode = 1 << minCodeSize;
    d.endCode = d.clearCode + 1;
    for (int i = 0; i < d.clearCode; ++i) {
        d.prefix[i] = 0;
        d.suffix[i] = static_cast<uint8_t>(i);
        d.first[i] = static_cast<uint8_t>(i);
        d.length[i] = 1;
    }
    resetTables(d);
    d.bitBuffer = 0;
    d.bitCount = 0;
    d.blockPos = 0;
    d.blockLen = 0;
    d.pendingPos = 0;
    d.pendingLen = 0;
}

// Fetches the next data sub-block into block. False at the terminator or
// when the input fails (a short read is a failed one).
bool nextBlock(GifDecoder& d, ZrIStream* in) {
    const int count = d.nextCount;
    if (count == 0) return false;
    int got = readSome(in, d.block, count + 1);
    if (got < count) {
        d.nextCount = 0;
        return false;
    }
    d.blockPos = 0;
    d.blockLen = count;
    // A file that ends right after the data has no terminator: treat the
    // end of input as one.
    d.nextCount = got == count + 1 ? d.block[count] : 0;
    return true;
}

// Places up to n decoded pixels at dst; answers how many (fewer only when
// the data ended, which sets ended).
//
// Kept whole on purpose: this is the LZW loop every pixel of every GIF
// passes through, once per code. The decoder's state is copied into locals
// for the whole span so that it stays in registers, and written back once
// at the end; split into functions per step, that state would go through
// memory at every code.
int decodeSpan(GifDecoder& d, ZrIStream* in, unsigned char* __restrict dst, int n) {
    int produced = 0;
    if (d.pendingPos < d.pendingLen) {
        int k = d.pendingLen - d.pendingPos;
        if (k > n) k = n;
        std::memcpy(dst, d.pending + d.pendingPos, k);
        d.pendingPos += k;
        produced = k;
    }
    if (produced == n || d.ended) return produced;

    uint32_t acc = d.bitBuffer;
    int nbits = d.bitCount;
    int pos = d.blockPos;
    int len = d.blockLen;
    int codeSize = d.codeSize;
    int maxCode = d.maxCode;
    int maxCodeSize = d.maxCodeSize;
    int oldCode = d.oldCode;
    int fresh = d.fresh;
    const int clearCode = d.clearCode;
    const int endCode = d.endCode;
    uint16_t* const prefix = d.prefix;
    uint8_t* const suffix = d.suffix;
    uint8_t* const firstOf = d.first;
    uint16_t* const length = d.length;
    const unsigned char* block = d.block;

    while (produced < n) {
        while (nbits < codeSize) {
            if (pos == len) {
                if (!nextBlock(d, in)) {
                    d.ended = 1;
                    goto done;
                }
                pos = 0;
                len = d.blockLen;
            }
            acc |= static_cast<uint32_t>(block[pos++]) << nbits;
            nbits += 8;
        }
        int code = static_cast<int>(acc & ((1u << codeSize) - 1));
        acc >>= codeSize;
        nbits -= codeSize;

        if (code == clearCode) {
            codeSize = d.setCodeSize + 1;
            maxCodeSize = 2 * clearCode;
            maxCode = clearCode + 2;
            fresh = 1;
            continue;
        }
        if (code == endCode) {
            d.ended = 1;
            break;
        }
        if (fresh) {
            // The first code after a clear names a single pixel.
            if (code > clearCode) {
                d.ended = 1;
                break;
            }
            fresh = 0;
            oldCode = code;
            dst[produced++] = static_cast<unsigned char>(code);
            continue;
        }
        if (code > maxCode || (code == maxCode && maxCode >= GifDecoder::TableSize)) {
            d.ended = 1;  // past the next free code: corrupt data
            break;
        }
        if (maxCode < GifDecoder::TableSize) {
            // New string: the previous one plus the first pixel of this one
            // (of the previous one when this code is the entry being made).
            const int c = maxCode;
            prefix[c] = static_cast<uint16_t>(oldCode);
            suffix[c] = code == c ? firstOf[oldCode] : firstOf[code];
            firstOf[c] = firstOf[oldCode];
            length[c] = static_cast<uint16_t>(length[oldCode] + 1);
            ++maxCode;
            if (maxCode >= maxCodeSize && maxCodeSize < GifDecoder::TableSize) {
                maxCodeSize *= 2;
                ++codeSize;
            }
        }
        oldCode = code;

        // Expand the string backwards from its last pixel; its length bounds
        // the walk, so no chain can run away.
        const int strLen = length[code];
        unsigned char* out;
        if (strLen <= n - produced) {
            out = dst + produced;
            produced += strLen;
        } else {
            out = d.pending;
        }
        int c = code;
        for (int k = strLen - 1; k > 0; --k) {
            out[k] = suffix[c];
            c = prefix[c];
        }
        out[0] = suffix[c];
        if (out == d.pending) {
            const int k = n - produced;
            std::memcpy(dst + produced, d.pending, k);
            produced += k;
            d.pendingPos = k;
            d.pendingLen = strLen;
        }
    }

done:
    d.bitBuffer = acc;
    d.bitCount = nbits;
    d.blockPos = pos;
    d.blockLen = len;
    d.codeSize = codeSize;
    d.maxCode = maxCode;
    d.maxCodeSize = maxCodeSize;
    d.oldCode = oldCode;
    d.fresh = fresh;
    return produced;
}

// The interlace passes: the first row of each and its step.
const int passStart[4] = {0, 4, 2, 1};
const int passStep[4] = {8, 8, 4, 2};

// Moves to the next row; with interlace through the four passes, skipping
// passes whose first row lies past the height.
void advanceRow(GifImage& image, GifDecoder& d) {
    d.x = 0;
    if (!d.interlaced) {
        if (++d.y >= image.height) d.complete = 1;
        return;
    }
    d.y += passStep[d.pass];
    while (d.y >= image.height) {
        if (++d.pass >= 4) {
            d.complete = 1;
            return;
        }
        d.y = passStart[d.pass];
    }
}

// Reads the image descriptor's 9 bytes and the local map; answers false on
// a failed read. Lays the raster out when the image is the one to decode.
bool readImageHeader(GifImage& image, GifDecoder& d, bool decodeIt, unsigned char** mapOut) {
    unsigned char desc[9];
    if (!readFully(image.input, desc, 9)) return false;
    ++d.imageCount;
    const int width = desc[4] | (desc[5] << 8);
    const int height = desc[6] | (desc[7] << 8);
    const int flags = desc[8];
    d.imageSeen = 1;
    if (decodeIt) {
        gifLayoutImage(image, width, height, 8);
        d.interlaced = (flags & 0x40) ? 1 : 0;
        image.interlace = d.interlaced;
    }
    *mapOut = &d.globalMap[0][0];
    if (flags & 0x80) {
        if (!readColorMap(image.input, d.localMap, 2 << (flags & 7))) return false;
        *mapOut = &d.localMap[0][0];
    }
    return true;
}

// Block loop. First pass (opening): stops at the first image, which is
// started; answers 0, or -1 when none could be reached. Closing pass: skips
// everything up to the trailer or the end of input.
int blockLoop(GifImage& image, GifDecoder& d, bool opening) {
    ZrIStream* in = image.input;
    for (;;) {
        unsigned char c;
        if (!readFully(in, &c, 1)) return -1;
        if (c == 0x3B) return (d.imageCount < d.imageNumber || !d.imageSeen) ? -1 : 0;
        if (c == 0x21) {
            unsigned char label;
            if (!readFully(in, &label, 1)) return -1;
            skipBlocksFromStream(in);
            continue;
        }
        if (c != 0x2C) continue;  // stray byte between blocks

        const bool decodeIt = opening && d.imageCount + 1 == d.imageNumber;
        unsigned char* map = nullptr;
        if (!readImageHeader(image, d, decodeIt, &map)) {
            if (decodeIt) image.width = image.height = -1;
            return -1;
        }
        if (!decodeIt) {
            // Not the image asked for: its data are skipped by sub-blocks.
            unsigned char codeSize;
            if (!readFully(in, &codeSize, 1)) return -1;
            skipBlocksFromStream(in);
            continue;
        }
        if (image.width == 0 || image.height == 0) {
            image.width = image.height = -1;
            return -1;
        }
        for (int i = 0; i < 256; ++i) {
            image.red[i] = map[i];
            image.green[i] = map[256 + i];
            image.blue[i] = map[512 + i];
        }
        image.colorCount = 256;
        unsigned char minCodeSize;
        unsigned char count;
        if (!readFully(in, &minCodeSize, 1) || !readFully(in, &count, 1)) {
            d.ended = 1;
            d.nextCount = 0;
            return 0;
        }
        d.nextCount = count;
        if (minCodeSize > 11) {
            // The clear code would pass the tables: no pixel is decoded.
            d.ended = 1;
            return 0;
        }
        initLZW(d, minCodeSize);
        return 0;
    }
}

}  // namespace

int gifOpenDecoder(GifImage& image) {
    gifReleaseDecoder(image);
    GifDecoder* d = new GifDecoder;
    std::memset(d, 0, sizeof *d);
    d->imageNumber = 1;
    image.decoder = d;
    image.width = -1;
    image.height = -1;

    unsigned char sig[6];
    if (!readFully(image.input, sig, 6) || std::memcmp(sig, "GIF", 3) != 0 ||
        (std::memcmp(sig + 3, "87a", 3) != 0 && std::memcmp(sig + 3, "89a", 3) != 0))
        return -1;
    unsigned char screen[7];
    if (!readFully(image.input, screen, 7)) return -1;
    const int flags = screen[4];
    if ((flags & 0x80) && !readColorMap(image.input, d->globalMap, 2 << (flags & 7))) return -1;
    if (blockLoop(image, *d, true) < 0 || image.width < 0) {
        image.width = image.height = -1;
        return -1;
    }
    return 0;
}

void gifReadRows(GifImage& image, unsigned char* data, int size) {
    GifDecoder* d = image.decoder;
    if (!d || !data || size <= 0 || image.width <= 0) return;
    image.stripOffset += image.stripSize;
    image.data = data;
    image.stripSize = size;

    const int64_t offset = image.stripOffset;
    while (!d->complete && !d->ended) {
        const int64_t rowStart = static_cast<int64_t>(d->y) * image.rowBytes - offset;
        const int64_t first = rowStart + d->x;
        if (first < 0 || first >= size) break;
        const int64_t avail = size - rowStart;
        const int x1 = avail < image.width ? static_cast<int>(avail) : image.width;
        const int want = x1 - d->x;
        const int got = decodeSpan(*d, image.input, data + first, want);
        d->x += got;
        if (got < want) break;
        if (d->x < image.width) break;
        advanceRow(image, *d);
    }
}

int gifWholeRows(const GifImage& image) {
    const GifDecoder* d = image.decoder;
    if (!d) return 0;
    if (d->complete) return image.height;
    if (!d->interlaced) return d->y;
    // The earlier passes are whole, and the current one above y; the first
    // row missing is y or the first row of a later pass.
    int whole = d->y;
    for (int pass = d->pass + 1; pass < 4; ++pass) whole = std::min(whole, passStart[pass]);
    return std::min(whole, image.height);
}

void gifCloseDecoder(GifImage& image) {
    GifDecoder* d = image.decoder;
    if (!d) return;
    if (image.width > 0) {
        // Rest of the image data, then everything up to the trailer.
        skipBlocks(image.input, d->nextCount);
        d->nextCount = 0;
        blockLoop(image, *d, false);
    }
    gifReleaseDecoder(image);
}

void gifReleaseDecoder(GifImage& image) {
    delete image.decoder;
    image.decoder = nullptr;
}
