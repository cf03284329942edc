#include "image/ZrGIFEncoder.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "zr_base/ZrErr.h"
#include "zr_base/ZrStream.h"

const unsigned char gifApplicationId[11] = {'P', 'I', 'X', 'E', 'L', 'D', 'Z', 'R', '1', '.', '0'};
const unsigned char gifApplicationData[38] = {'p', 'i', 'x', 'e', 'l', 'd', ' ', 'd', 'o', 'c', 'u', 'm', 'e',
                                              'n', 't', ' ', 'i', 'm', 'a', 'g', 'e', ' ', 'r', 'e', 'd', 'u',
                                              'c', 't', 'i', 'o', 'n', ' ', 's', 'e', 'r', 'v', 'e', 'r'};

namespace {

const int hashSize = GifEncoder::HashSize;

// Empties the dictionary; children exist only for prefixes below nextCode.
void resetHash(GifEncoder& e) {
    std::memset(e.hashTable, 0xFF, sizeof e.hashTable);
    if (e.children)
        std::memset(e.children.get(), 0,
                    sizeof(uint16_t) * (static_cast<size_t>(e.nextCode) << e.childShift));
}

void putLE16(unsigned char*& p, int v) {
    *p++ = static_cast<unsigned char>(v & 0xFF);
    *p++ = static_cast<unsigned char>((v >> 8) & 0xFF);
}

// A write the stream refused: the file would lack bytes, so the encoding
// ends here. Kept out of line, off the path of the compressor's loops.
[[noreturn]] __attribute__((noinline, cold)) void failWrite() {
    throw ZrFileNoWriteErr("GifEncoder: unable to write to the output stream");
}

// Writes the block whole, or throws.
void writeChecked(ZrOStream* out, const unsigned char* bytes, int count) {
    if (out && out->write(reinterpret_cast<const char*>(bytes), count) != count) failWrite();
}

// A refused sub-block is noted, and thrown once the strip (or the end of
// the data) is done: nothing throws inside the code loops.
inline void writePacket(GifEncoder& e, ZrOStream* out) {
    e.packet[0] = static_cast<unsigned char>(e.packetCount);
    const int count = e.packetCount + 1;
    if (out && out->write(reinterpret_cast<const char*>(e.packet), count) != count) e.writeFailed = true;
    e.packetCount = 0;
}

// Emits one code at the current width, then adjusts the width. nextCode is
// the value the decision is taken on (before a new string is entered).
inline void putCode(GifEncoder& e, ZrOStream* out, int code) {
    e.bitBuffer |= static_cast<uint32_t>(code) << e.bitCount;
    e.bitCount += e.codeBits;
    while (e.bitCount >= 8) {
        e.packet[1 + e.packetCount++] = static_cast<unsigned char>(e.bitBuffer);
        e.bitBuffer >>= 8;
        e.bitCount -= 8;
        if (e.packetCount == 254) writePacket(e, out);
    }
    if (e.nextCode > e.maxCode || e.clearPending) {
        if (e.clearPending) {
            e.codeBits = e.initBits;
            e.maxCode = (1 << e.initBits) - 1;
            e.clearPending = 0;
        } else {
            ++e.codeBits;
            e.maxCode = e.codeBits == GifEncoder::MaxBits ? GifEncoder::CodeLimit : (1 << e.codeBits) - 1;
        }
    }
}

// A string not in the dictionary: emit the matched prefix, start a new
// string at p, and enter prefix + p at slot i (or clear a full table).
void missPixel(GifEncoder& e, ZrOStream* out, int p, int32_t key, int i) {
    putCode(e, out, e.prefix);
    e.prefix = p;
    if (e.nextCode < GifEncoder::CodeLimit) {
        if (e.children) {
            // An insertion that stopped at key 0's slot takes it over.
            if (e.hashTable[i] == 0) e.children[0] = 0;
            e.children[(static_cast<size_t>(key & 0xFFF) << e.childShift) | static_cast<size_t>(key >> 12)] =
                static_cast<uint16_t>(e.nextCode << e.childShift);
        }
        e.codeTable[i] = static_cast<uint16_t>(e.nextCode++);
        e.hashTable[i] = key;
    } else {
        resetHash(e);
        e.nextCode = e.clearCode + 2;
        e.clearPending = 1;
        putCode(e, out, e.clearCode);
    }
}

// Columns [c0, c1) of one row through the hash; src is the byte holding
// column c0. Slot i is (p << hashShift) XOR prefix; a collision probes
// backwards by hashSize - i, and a slot holding key 0 ends the probe as a
// miss, as the files the system has always written require.
template <int Shift>
void compressRun(GifEncoder& e, ZrOStream* out, const unsigned char* src, int c0, int c1) {
    const int mask = e.pixelMask;
    const int hashShift = e.hashShift;
    const int32_t* const hashTable = e.hashTable;
    const uint16_t* const codeTable = e.codeTable;
    const int base = c0 >> Shift;
    int prefix = e.prefix;
    for (int c = c0; c < c1; ++c) {
        int p;
        if (Shift == 0) {
            p = src[c - c0];
        } else if (Shift == 1) {
            const unsigned b = src[(c >> 1) - base];
            p = static_cast<int>((c & 1) ? (b & 0x0F) : (b >> 4));
        } else {
            const unsigned b = src[(c >> 3) - base];
            p = static_cast<int>((b >> (7 - (c & 7))) & 1);
        }
        p &= mask;
        const int32_t key = (p << 12) + prefix;
        int i = (p << hashShift) ^ prefix;
        int32_t slot = hashTable[i];
        if (slot == key) {
            prefix = codeTable[i];
            continue;
        }
        if (slot >= 0) {
            const int step = i == 0 ? 1 : hashSize - i;
            bool hit = false;
            for (;;) {
                i -= step;
                if (i < 0) i += hashSize;
                slot = hashTable[i];
                if (slot == key) {
                    hit = true;
                    break;
                }
                if (slot <= 0) break;
            }
            if (hit) {
                prefix = codeTable[i];
                continue;
            }
        }
        e.prefix = prefix;
        missPixel(e, out, p, key, i);
        prefix = p;
    }
    e.prefix = prefix;
}

// A pixel the child table has no entry for after the string prefix: the
// probes of the hash rule find the slot the new string goes into (they
// would find the string itself only if the two tables disagreed, which
// they do not; the hit is kept so the codes follow the hash in any case).
// Answers the next string's row in the child table.
__attribute__((noinline)) unsigned directMiss(GifEncoder& e, ZrOStream* out, int prefix, int p) {
    const int32_t* const hashTable = e.hashTable;
    const int32_t key = (p << 12) + prefix;
    int i = (p << e.hashShift) ^ prefix;
    int32_t slot = hashTable[i];
    if (slot == key) return static_cast<unsigned>(e.codeTable[i]) << e.childShift;
    if (slot >= 0) {
        const int step = i == 0 ? 1 : hashSize - i;
        for (;;) {
            i -= step;
            if (i < 0) i += hashSize;
            slot = hashTable[i];
            if (slot == key) return static_cast<unsigned>(e.codeTable[i]) << e.childShift;
            if (slot <= 0) break;
        }
    }
    e.prefix = prefix;
    missPixel(e, out, p, key, i);
    return static_cast<unsigned>(p) << e.childShift;
}

// Columns [c0, c1) of one row through the child table, which holds each
// child's code already shifted into its own row index, so a hit costs one
// OR and one load on the chain from pixel to pixel. At 4 bits a step takes
// a byte, high nibble first, with no test of the column's parity.
template <int Shift>
void compressDirect(GifEncoder& e, ZrOStream* out, const unsigned char* src, int c0, int c1) {
    const uint16_t* const children = e.children.get();
    const unsigned childShift = static_cast<unsigned>(e.childShift);
    const unsigned mask = static_cast<unsigned>(e.pixelMask);
    unsigned row = static_cast<unsigned>(e.prefix) << childShift;
    auto next = [&](unsigned p) {
        const unsigned child = children[row | p];
        if (__builtin_expect(child != 0, 1))
            row = child;
        else
            row = directMiss(e, out, static_cast<int>(row >> childShift), static_cast<int>(p));
    };
    if (Shift == 0) {
        for (int c = c0; c < c1; ++c) next(src[c - c0] & mask);
    } else if (Shift == 1) {
        int c = c0;
        if (c < c1 && (c & 1)) {
            next(*src++ & mask);
            ++c;
        }
        const unsigned pairMask = mask << 4 | mask;
        for (; c + 2 <= c1; c += 2) {
            const unsigned b = *src++ & pairMask;
            next(b >> 4);
            next(b & 0x0F);
        }
        if (c < c1) next((*src >> 4) & mask);
    } else {
        const int base = c0 >> 3;
        for (int c = c0; c < c1; ++c) next((src[(c >> 3) - base] >> (7 - (c & 7))) & 1 & mask);
    }
    e.prefix = static_cast<int>(row >> childShift);
}

int bitsPerPixel(int colorCount) {
    int bpp = colorCount > 1 ? static_cast<int>(std::lround(std::log2(static_cast<double>(colorCount)))) : 1;
    if (bpp < 1) bpp = 1;
    if (bpp > 8) bpp = 8;
    return bpp;
}

}  // namespace

int gifStartEncoding(GifImage& image) {
    if (image.width < 0 || image.width > 65535 || image.height < 0 || image.height > 65535) {
        char text[96];
        std::snprintf(text, sizeof text, "%d x %d", image.width, image.height);
        ZrString message("gifStartEncoding(): image size out of range for GIF: ");
        message += ZrString(text);
        throw ZrParamRangeErr(message);
    }
    gifReleaseEncoder(image);
    GifEncoder* e = new GifEncoder;
    image.encoder = e;

    const int bpp = bitsPerPixel(image.colorCount);
    const int minCodeSize = bpp < 2 ? 2 : bpp;
    const int entries = 1 << bpp;

    unsigned char header[6 + 7 + 3 * 256 + 8 + 54 + 10 + 1];
    unsigned char* p = header;
    std::memcpy(p, "GIF89a", 6);
    p += 6;
    putLE16(p, image.width);
    putLE16(p, image.height);
    *p++ = static_cast<unsigned char>(0x80 | ((bpp - 1) << 5) | (bpp - 1));
    *p++ = static_cast<unsigned char>(image.background);
    *p++ = 0;
    for (int i = 0; i < entries; ++i) {
        *p++ = static_cast<unsigned char>(image.red[i]);
        *p++ = static_cast<unsigned char>(image.green[i]);
        *p++ = static_cast<unsigned char>(image.blue[i]);
    }
    if (image.transparent >= 0) {
        const unsigned char gce[8] = {
            0x21, 0xF9, 0x04, 0x01, 0x00, 0x00, static_cast<unsigned char>(image.transparent), 0x00};
        std::memcpy(p, gce, sizeof gce);
        p += sizeof gce;
    }
    *p++ = 0x21;
    *p++ = 0xFF;
    *p++ = 0x0B;
    std::memcpy(p, gifApplicationId, sizeof gifApplicationId);
    p += sizeof gifApplicationId;
    *p++ = 0x26;
    std::memcpy(p, gifApplicationData, sizeof gifApplicationData);
    p += sizeof gifApplicationData;
    *p++ = 0x00;
    *p++ = 0x2C;
    putLE16(p, 0);
    putLE16(p, 0);
    putLE16(p, image.width);
    putLE16(p, image.height);
    // The rows are always sent in order; the flag only mirrors the record.
    *p++ = image.interlace ? 0x40 : 0x00;
    *p++ = static_cast<unsigned char>(minCodeSize);
    writeChecked(image.output, header, static_cast<int>(p - header));

    e->width = image.width;
    e->height = image.height;
    e->x = 0;
    e->y = 0;
    e->pixelsLeft = static_cast<int64_t>(image.width) * image.height;
    e->interlaced = image.interlace;
    e->packetCount = 0;
    e->writeFailed = false;
    e->bitBuffer = 0;
    e->bitCount = 0;
    e->initBits = minCodeSize + 1;
    e->clearCode = 1 << minCodeSize;
    e->endCode = e->clearCode + 1;
    e->nextCode = e->clearCode + 2;
    e->clearPending = 0;
    e->codeBits = e->initBits;
    e->maxCode = (1 << e->initBits) - 1;
    e->prefix = -2;
    e->hashShift = 4;
    e->pixelMask = e->clearCode - 1;
    // Pixels below 16 keep the children of all 4096 codes within 128 KiB,
    // and every code shifted into its row still fits an entry.
    static_assert(((GifEncoder::CodeLimit - 1) << 4) <= 0xFFFF, "a shifted code fits 16 bits");
    e->childShift = minCodeSize;
    if (minCodeSize <= 4)
        e->children.reset(new uint16_t[static_cast<size_t>(GifEncoder::CodeLimit) << minCodeSize]());

    image.data = nullptr;
    image.stripSize = 0;
    image.stripOffset = 0;
    return 0;
}

void gifEncodeStrip(GifImage& image, const unsigned char* data, int size) {
    GifEncoder* e = image.encoder;
    if (!e || size <= 0 || !data) return;
    // The encoder only reads through the window.
    image.stripOffset += image.stripSize;
    image.data = const_cast<unsigned char*>(data);
    image.stripSize = size;

    const int depth = image.depthCode;
    if (depth != 0 && depth != 2 && depth != 3) return;
    const int shift = 3 - depth;  // log2 of the pixels per byte
    ZrOStream* out = image.output;
    const int64_t offset = image.stripOffset;

    if (e->prefix == -2) {
        // The data begin with a clear code and the first pixel as prefix.
        if (e->pixelsLeft <= 0) return;
        const int c = e->x + image.xOrigin;
        const int64_t i = gifStripIndex(&image, c, e->y + image.yOrigin);
        if (i < 0) return;
        int p = data[i];
        if (shift == 1)
            p = (c & 1) ? (p & 0x0F) : (p >> 4);
        else if (shift == 3)
            p = (p >> (7 - (c & 7))) & 1;
        e->prefix = p & e->pixelMask;
        resetHash(*e);
        putCode(*e, out, e->clearCode);
        --e->pixelsLeft;
        if (++e->x == e->width) {
            e->x = 0;
            ++e->y;
        }
    }

    // Row by row: the columns of the current row whose bytes the strip holds.
    while (e->pixelsLeft > 0) {
        const int c0 = e->x + image.xOrigin;
        const int64_t rowStart = static_cast<int64_t>(e->y + image.yOrigin) * image.rowBytes - offset;
        const int64_t first = rowStart + (c0 >> shift);
        if (first < 0 || first >= size) break;
        const int64_t lastColumn = ((size - rowStart) << shift) - image.xOrigin;
        const int x1 = lastColumn < e->width ? static_cast<int>(lastColumn) : e->width;
        const int c1 = x1 + image.xOrigin;
        const unsigned char* src = data + first;
        const bool direct = e->children != nullptr;
        if (shift == 0)
            direct ? compressDirect<0>(*e, out, src, c0, c1) : compressRun<0>(*e, out, src, c0, c1);
        else if (shift == 1)
            direct ? compressDirect<1>(*e, out, src, c0, c1) : compressRun<1>(*e, out, src, c0, c1);
        else
            direct ? compressDirect<3>(*e, out, src, c0, c1) : compressRun<3>(*e, out, src, c0, c1);
        e->pixelsLeft -= x1 - e->x;
        if (x1 < e->width) {
            e->x = x1;
            break;
        }
        e->x = 0;
        ++e->y;
    }
    if (e->writeFailed) failWrite();
}

void gifFinishEncoding(GifImage& image) {
    GifEncoder* e = image.encoder;
    if (!e) return;
    ZrOStream* out = image.output;
    // No pixel ever read: the data still form a valid (empty) code stream.
    putCode(*e, out, e->prefix < 0 ? e->clearCode : e->prefix);
    putCode(*e, out, e->endCode);
    while (e->bitCount > 0) {
        e->packet[1 + e->packetCount++] = static_cast<unsigned char>(e->bitBuffer);
        e->bitBuffer >>= 8;
        e->bitCount -= 8;
        if (e->packetCount == 254) writePacket(*e, out);
    }
    // The last sub-block, the block terminator and the trailer in one write.
    int n = 0;
    if (e->packetCount > 0) {
        e->packet[0] = static_cast<unsigned char>(e->packetCount);
        n = e->packetCount + 1;
    }
    e->packet[n] = 0x00;
    e->packet[n + 1] = 0x3B;
    const bool written =
        !e->writeFailed &&
        (!out || (out->write(reinterpret_cast<const char*>(e->packet), n + 2) == n + 2 && out->flush() == 0));
    gifReleaseEncoder(image);
    if (!written) failWrite();
}

void gifReleaseEncoder(GifImage& image) {
    delete image.encoder;
    image.encoder = nullptr;
}
