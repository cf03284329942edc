// The GIF codec below the pipeline: the packed raster's addressing, the
// encoder's bytes (header layout, golden file, strip-cut invariance,
// sub-blocks) checked by netpbm's and giflib's decoders, and the decoder fed
// files made by pamtogif and hand-made hostile ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "image/ZrGIFDecoder.h"
#include "image/ZrGIFEncoder.h"
#include "image/ZrGIFRaster.h"
#include "tests/support/FormatFixtures.h"
#include "tests/support/VectorStreams.h"
#include "zr_base/ZrErr.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// A palette whose red component is the index, and never grey, so a decoder's
// RGB output names the index.
void setTestPalette(GifImage& image, int entries) {
    for (int i = 0; i < 256; ++i) {
        // Entries from the count upwards stay black. The green formula is repeated in pamtogif and
        // rgbOf, and all three must change together or the colour comparisons fail.
        bool used = i < entries;
        image.red[i] = used ? i : 0;
        image.green[i] = used ? (i * 37 + 11) & 255 : 0;
        image.blue[i] = used ? 255 - i : 0;
    }
}

// Packs indexes (row-major, width x height) at bits per pixel into rows of
// gifRowBytes bytes, most significant pixel first.
Bytes packRaster(const std::vector<int>& idx, int width, int height, int bits) {
    const int rowBytes = gifRowBytes(width, bits);
    // Must start as zeros, because the pixels are ORed in below and the padding at the row ends is
    // not written.
    Bytes raster((size_t)rowBytes * height, 0);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            int v = idx[(size_t)y * width + x] & ((1 << bits) - 1);
            size_t bit = (size_t)x * bits;
            unsigned char& b = raster[(size_t)y * rowBytes + bit / 8];
            // Shifts the value to its place from the top of the byte. At 4 bits, pixel 3 starts at
            // bit 12: byte 1, shift 0, the low half. At 1 bit, pixel 9 is in byte 1 with shift 6,
            // mask 0x40. Depths of 1, 4 and 8 never straddle two bytes.
            b |= (unsigned char)(v << (8 - bits - bit % 8));
        }
    return raster;
}

std::vector<int> noise(int width, int height, int range, unsigned seed) {
    // The standard fixes the sequence of mt19937, and taking the remainder directly avoids the
    // library's distributions, whose results may differ between platforms. A seed therefore gives
    // the same raster everywhere.
    std::mt19937 rng(seed);
    std::vector<int> idx((size_t)width * height);
    for (auto& v : idx) v = (int)(rng() % range);
    return idx;
}

// What encodeRaster needs besides the pixels. The last two fields have defaults, so a test can
// name just the first four; -1 means no transparent index.
struct EncodeSetup {
    int width;
    int height;
    int bits;
    int colorCount;
    int transparent = -1;
    int background = 0;
};

// Encodes the raster as strips of the given sizes (cycled; empty: one strip).
// The record is the caller's when given (initialised), so that an encoding
// that throws can be released.
Bytes encodeRaster(const EncodeSetup& s, const Bytes& raster, const std::vector<int>& cuts = {},
                   VectorOStream* sink = nullptr, GifImage* record = nullptr) {
    VectorOStream local;
    VectorOStream& out = sink ? *sink : local;
    GifImage own;
    gifInitImage(own);
    GifImage& image = record ? *record : own;
    gifLayoutImage(image, s.width, s.height, s.bits);
    setTestPalette(image, s.colorCount);
    image.colorCount = s.colorCount;
    image.transparent = s.transparent;
    image.background = s.background;
    image.output = &out;
    gifStartEncoding(image);
    size_t pos = 0;
    for (size_t k = 0; pos < raster.size(); ++k) {
        size_t n = cuts.empty() ? raster.size() : (size_t)cuts[k % cuts.size()];
        n = std::min(n, raster.size() - pos);
        gifEncodeStrip(image, raster.data() + pos, (int)n);
        pos += n;
    }
    gifFinishEncoding(image);
    return out.bytes;
}

// Reads a binary PNM (P4, P5, P6) into RGB triples.
bool readPnmRgb(const std::string& text, int& width, int& height, Bytes& rgb) {
    const unsigned char* p = (const unsigned char*)text.data();
    const unsigned char* end = p + text.size();
    if (text.size() < 2 || p[0] != 'P') return false;
    const int kind = p[1] - '0';
    p += 2;
    // Reads one decimal header field after skipping blanks. It answers false when no digit
    // follows, which rejects the whole text.
    auto number = [&](int& v) {
        while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
        v = 0;
        if (p == end || *p < '0' || *p > '9') return false;
        while (p < end && *p >= '0' && *p <= '9') v = v * 10 + (*p++ - '0');
        return true;
    };
    int maxval = 1;
    // P4 has no maximum value in its header, so none is read and maxval keeps its 1. The other
    // kinds must state 255, which lets their samples be used without scaling.
    if (!number(width) || !number(height) || (kind != 4 && !number(maxval)) ||
        maxval != (kind == 4 ? 1 : 255))
        return false;
    // Steps over the single blank that ends the header; the next byte is already pixel data.
    ++p;
    rgb.assign((size_t)width * height * 3, 0);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            unsigned char* q = &rgb[((size_t)y * width + x) * 3];
            // giftopnm chooses its output format by the colours in the image, so the same test may
            // get any of the three kinds. For P5 and P6, p moves on with each pixel; for P4 it
            // stays at the start of the data and the row is computed from it.
            if (kind == 6) {
                if (end - p < 3) return false;
                q[0] = *p++;
                q[1] = *p++;
                q[2] = *p++;
            } else if (kind == 5) {
                if (p == end) return false;
                q[0] = q[1] = q[2] = *p++;
            } else if (kind == 4) {
                size_t rowBytes = (width + 7) / 8;
                const unsigned char* row = p + y * rowBytes;
                if (row + rowBytes > end) return false;
                // In a PBM a set bit is black, hence 0 for 1 and 255 for 0. The leftmost pixel is
                // the top bit.
                unsigned char v = ((row[x / 8] >> (7 - x % 8)) & 1) ? 0 : 255;
                q[0] = q[1] = q[2] = v;
            } else {
                return false;
            }
        }
    return true;
}

// What an independent decoder makes of a file, as RGB.
Bytes oracleRgb(const std::string& tool, const Bytes& gif, int& width, int& height) {
    TempDir dir;
    writeBytes(dir.file("in.gif"), gif);
    Bytes rgb;
    // With gif2rgb the size stays at -1 when the tool fails, and the returned bytes are empty, so
    // the caller's comparisons fail instead of using leftovers.
    width = height = -1;
    if (tool == "giftopnm") {
        std::string pnm = toolOutput("giftopnm " + dir.file("in.gif") + " 2>/dev/null");
        if (!readPnmRgb(pnm, width, height, rgb)) return Bytes();
        return rgb;
    }
    // gif2rgb writes bare RGB; the size comes from the screen descriptor.
    if (runTool("gif2rgb -1 -o " + dir.file("out.rgb") + " " + dir.file("in.gif") + " >/dev/null 2>&1") != 0)
        return Bytes();
    // GIF stores sizes low byte first: 300 is 0x2C, 0x01. Reading the screen size works for the
    // encoder's files, where the image covers the whole screen.
    width = gif[6] | (gif[7] << 8);
    height = gif[8] | (gif[9] << 8);
    return readBytes(dir.file("out.rgb"));
}

// The outcome of decodeGif. Its initial values, -1 for the result and the size, are replaced by
// what the decoder reports; pixels stays empty when no raster was read.
struct Decoded {
    int openResult = -1;
    int width = -1;
    int height = -1;
    int interlace = 0;
    int colorCount = 0;
    std::vector<int> red, green, blue;
    Bytes pixels;  // width x height indexes, rows unpadded
    size_t consumed = 0;
};

// Decodes the first image as the producer does: one row per strip, or an
// interlaced image into one window of the whole raster.
Decoded decodeGif(const Bytes& file, int chunk = 1 << 30) {
    VectorIStream in(file, chunk);
    GifImage image;
    gifInitImage(image);
    image.input = &in;
    Decoded d;
    d.openResult = gifOpenDecoder(image);
    d.width = image.width;
    d.height = image.height;
    // Damaged headers may claim huge sizes; those are only opened and closed.
    if (image.width > 0 && (size_t)image.rowBytes * image.height <= ((size_t)64 << 20)) {
        d.interlace = image.interlace;
        d.colorCount = image.colorCount;
        d.red.assign(image.red, image.red + 256);
        d.green.assign(image.green, image.green + 256);
        d.blue.assign(image.blue, image.blue + 256);
        const int rowBytes = image.rowBytes;
        Bytes raster((size_t)rowBytes * image.height, 0);
        // Interlaced rows come in four passes (0, 8, 16 and on, then 4, 12, then 2, 6, then 1, 3),
        // so one call needs a window that reaches every row. Otherwise the rows come in order and
        // one row per call is enough.
        if (image.interlace) {
            gifReadRows(image, raster.data(), (int)raster.size());
        } else {
            for (int y = 0; y < image.height; ++y)
                gifReadRows(image, raster.data() + (size_t)y * rowBytes, rowBytes);
        }
        // Drops the padding: with rows rounded up to 4 bytes, a width of 21 is stored in 24 bytes
        // and 21 of them are kept.
        for (int y = 0; y < image.height; ++y)
            d.pixels.insert(d.pixels.end(), raster.begin() + (size_t)y * rowBytes,
                            raster.begin() + (size_t)y * rowBytes + image.width);
    }
    // Called also when opening failed, and it must leave no decoder behind in either case.
    gifCloseDecoder(image);
    EXPECT_EQ(image.decoder, nullptr);
    // Taken after the close, so that bytes read while closing count too. The tests compare it with
    // the full file length, second image included.
    d.consumed = in.pos;
    return d;
}

Bytes decodedRgb(const Decoded& d) {
    Bytes rgb;
    // An index is a byte and each table has 256 entries, so even damaged data cannot index past
    // the tables.
    for (unsigned char v : d.pixels) {
        rgb.push_back((unsigned char)d.red[v]);
        rgb.push_back((unsigned char)d.green[v]);
        rgb.push_back((unsigned char)d.blue[v]);
    }
    return rgb;
}

// Offset of the image descriptor in a file of the encoder.
size_t descriptorOffset(const Bytes& gif) {
    // The low three bits of the flags give the table size: 0x80 gives 2 entries, 0xE3 gives 2 << 3
    // = 16. The 13 bytes before the table are the 6-byte signature and the 7-byte screen
    // descriptor.
    size_t entries = (size_t)2 << (gif[10] & 7);
    size_t p = 13 + 3 * entries;
    // The graphic control extension, 8 bytes, is there only when a transparent index was set.
    if (gif[p] == 0x21 && gif[p + 1] == 0xF9) p += 8;
    // Steps over the application extension: 2 introducer bytes, a length and 11 bytes of
    // identifier, a length and 38 bytes of data, and the closing 0 make 54.
    return p + 54;
}

// The data sub-block lengths after the minimum code size byte.
std::vector<int> subBlocks(const Bytes& gif) {
    std::vector<int> lengths;
    // The image descriptor is 10 bytes long and the minimum code size takes one more, so the first
    // length byte is at offset 11.
    size_t p = descriptorOffset(gif) + 11;
    while (p < gif.size() && gif[p] != 0) {
        lengths.push_back(gif[p]);
        p += gif[p] + 1;
    }
    return lengths;
}

Bytes pamtogif(const std::vector<int>& idx, int width, int height, const std::string& options) {
    // Colours: red = index so the RGB output names it.
    std::string ppm = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    // The tool builds a palette of its own, and its order need not follow these indexes. That is
    // why the tests compare colours and not index values.
    for (int v : idx) {
        ppm.push_back((char)v);
        ppm.push_back((char)((v * 37 + 11) & 255));
        ppm.push_back((char)(255 - v));
    }
    TempDir dir;
    writeBytes(dir.file("in.ppm"), Bytes(ppm.begin(), ppm.end()));
    // A failed run gives empty bytes; the callers check for that before they use the file.
    if (runTool("pamtogif " + options + " " + dir.file("in.ppm") + " > " + dir.file("out.gif") +
                " 2>/dev/null") != 0)
        return Bytes();
    return readBytes(dir.file("out.gif"));
}

Bytes rgbOf(const std::vector<int>& idx) {
    Bytes rgb;
    for (int v : idx) {
        rgb.push_back((unsigned char)v);
        rgb.push_back((unsigned char)((v * 37 + 11) & 255));
        rgb.push_back((unsigned char)(255 - v));
    }
    return rgb;
}

// The compressor written out plainly, one pixel and one output byte at a
// time: clear first, hash slot (p << 4) ^ prefix, probe backwards by
// 5003 - slot, a slot holding 0 ends the probe, 254-byte sub-blocks. Answers
// the data sub-blocks and the block terminator.
Bytes referenceLzw(const std::vector<int>& pixels, int minCodeSize) {
    const int hsize = 5003, clear = 1 << minCodeSize, end = clear + 1;
    // -1 marks an empty slot. Zero cannot do so, because it is a real key: the string of pixel 0
    // after prefix 0.
    std::vector<long> htab(hsize, -1);
    std::vector<int> codetab(hsize, 0);
    // For a minimum code size of 2, clear is 4, end is 5, the first new string gets code 6, and
    // codes start at 3 bits with 7 as the largest.
    int nBits = minCodeSize + 1, maxcode = (1 << nBits) - 1, freeEnt = clear + 2;
    bool clearFlag = false;
    unsigned long acc = 0;
    int accBits = 0;
    Bytes out, packet;
    auto flushPacket = [&]() {
        if (packet.empty()) return;
        out.push_back((unsigned char)packet.size());
        out.insert(out.end(), packet.begin(), packet.end());
        packet.clear();
    };
    auto charOut = [&](int c) {
        packet.push_back((unsigned char)c);
        if (packet.size() >= 254) flushPacket();
    };
    auto output = [&](int code) {
        // Keeps just the bits still waiting, then puts the new code above them, since GIF packs
        // codes from the low bit up. Clear (4) and then end (5) at 3 bits give 4 + (5 << 3) =
        // 0x2C.
        acc &= (1ul << accBits) - 1;
        acc |= (unsigned long)code << accBits;
        accBits += nBits;
        while (accBits >= 8) {
            charOut((int)(acc & 0xFF));
            acc >>= 8;
            accBits -= 8;
        }
        // The width changes after the code has been written, so a clear code still goes out at the
        // old width. The caller adds a string after its output call, so this test sees the strings
        // added before the current one, which keeps the width in step with a decoder.
        if (freeEnt > maxcode || clearFlag) {
            if (clearFlag) {
                nBits = minCodeSize + 1;
                maxcode = (1 << nBits) - 1;
                clearFlag = false;
            } else {
                ++nBits;
                // At 12 bits the limit is 4096 and not 4095: freeEnt can reach 4096 but not pass
                // it, so the width never grows to 13.
                maxcode = nBits == 12 ? 4096 : (1 << nBits) - 1;
            }
        }
        if (code == end) {
            // Writes out the last partial byte, padded with zero bits, before the final packet is
            // closed.
            while (accBits > 0) {
                charOut((int)(acc & 0xFF));
                acc >>= 8;
                accBits -= 8;
            }
            flushPacket();
        }
    };
    int ent = pixels.empty() ? 0 : pixels[0];
    output(clear);
    for (size_t k = 1; k < pixels.size(); ++k) {
        const int c = pixels[k];
        // The prefix is below 4096, so the pixel in the bits above it makes the key unique for
        // each pair. The slot is (255 << 4) ^ 4095 at its largest inputs and never exceeds 4095,
        // which is inside the table.
        const long fcode = ((long)c << 12) + ent;
        int i = (c << 4) ^ ent;
        if (htab[i] == fcode) {
            ent = codetab[i];
            continue;
        }
        if (htab[i] >= 0) {
            // Subtracting 5003 - slot is the same as adding the slot modulo 5003: home slot 16 is
            // followed by 32, then 48. Slot 0 would not move under that rule, so it steps by 1.
            int disp = i == 0 ? 1 : hsize - i;
            bool found = false;
            do {
                if ((i -= disp) < 0) i += hsize;
                // The key is compared before the loop condition looks at the slot, so key 0 can
                // still be found. For another key, a slot holding 0 ends the search and the
                // insertion below overwrites it; key 0 must then be entered again later.
                if (htab[i] == fcode) {
                    ent = codetab[i];
                    found = true;
                    break;
                }
            } while (htab[i] > 0);
            if (found) continue;
        }
        // No longer string is known: the current one is written, and the pixel that did not fit
        // starts the next.
        output(ent);
        ent = c;
        // While codes remain, the new string goes into the slot where the probe stopped. With the
        // table full it is not recorded; everything is forgotten and a clear code tells the
        // decoder to do the same.
        if (freeEnt < 4096) {
            codetab[i] = freeEnt++;
            htab[i] = fcode;
        } else {
            std::fill(htab.begin(), htab.end(), -1);
            freeEnt = clear + 2;
            // Set before the call, so that output writes the clear code at the old width and then
            // goes back to the starting width.
            clearFlag = true;
            output(clear);
        }
    }
    // The last string is still held in ent when the pixels run out, so it has to be written before
    // the end code.
    output(ent);
    output(end);
    out.push_back(0);
    return out;
}

}  // namespace

// ---------------------------------------------------------------- raster

TEST(GifRaster, AddressingAndStripWindow) {
    struct Case {
        int width, bits, rowBytes;
        int stripOffset, stripSize;
        int x, y;
        int expectRead;  // -1: refused
        int byteIndex;   // byte of the strip holding the pixel
        int mask;        // bits of that byte the pixel occupies
    };
    // Rows are rounded up to 4 bytes: 10 bytes become 12, 20 bits become 4 bytes and 36 bits
    // become 8. In the first three cases the strip covers bytes 12 to 23, which is row 1, so row 0
    // lies before it and row 2 after it. Without a limit, row 40 of 8 bytes starts at byte 320.
    const Case cases[] = {
        {10, 8, 12, 12, 12, 3, 1, 0x5A, 3, 0xFF}, {10, 8, 12, 12, 12, 3, 0, -1, 0, 0},
        {10, 8, 12, 12, 12, 0, 2, -1, 0, 0},      {20, 1, 4, 0, 0, 9, 0, 1, 1, 0x40},
        {9, 4, 8, 0, 0, 3, 0, 0xA, 1, 0x0F},      {9, 4, 8, 0, 0, 2, 0, 0xA, 1, 0xF0},
        {9, 4, 8, 0, 0, 0, 40, 0xA, 320, 0xF0},  // no limit: the whole raster
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("width " + std::to_string(c.width) + " bits " + std::to_string(c.bits) + " at " +
                     std::to_string(c.x) + "," + std::to_string(c.y));
        GifImage image;
        gifInitImage(image);
        gifLayoutImage(image, c.width, 50, c.bits);
        EXPECT_EQ(image.rowBytes, c.rowBytes);
        // 400 bytes hold 50 rows of 8 bytes, the largest raster among the cases that have no strip
        // limit.
        Bytes strip(c.stripSize ? c.stripSize : 400, 0);
        image.data = strip.data();
        image.stripSize = c.stripSize;
        image.stripOffset = c.stripOffset;
        // A refused case tries to store 0x5A, so a write that slipped through would show in the
        // strip, which must stay all zeros.
        int written = gifSetPixel(&image, c.x, c.y, c.expectRead < 0 ? 0x5A : c.expectRead);
        if (c.expectRead < 0) {
            EXPECT_EQ(written, -3);
            EXPECT_EQ(image.readPixel(&image, c.x, c.y), -1);
            EXPECT_EQ(std::count(strip.begin(), strip.end(), 0), (long)strip.size());
            continue;
        }
        EXPECT_EQ(written, 0);
        EXPECT_EQ(image.readPixel(&image, c.x, c.y), c.expectRead);
        // The value landed in exactly the expected bits.
        for (size_t i = 0; i < strip.size(); ++i)
            EXPECT_EQ(strip[i] & ~(i == (size_t)c.byteIndex ? c.mask : 0), 0) << "byte " << i;
        EXPECT_NE(strip[c.byteIndex] & c.mask, 0);
        // Neighbours in the byte are kept.
        strip[c.byteIndex] |= (unsigned char)~c.mask;
        // The other bits of the byte are now ones. With mask 0x0F the byte reads 0xFA and the
        // pixel must still be 0xA.
        EXPECT_EQ(image.readPixel(&image, c.x, c.y), c.expectRead);
    }
}

TEST(GifRaster, LayoutDepths) {
    struct Case {
        int bits, depthCode;
        bool hasAccess;
        int rowBytes;
    };
    // Depth 2 gets a code and a row size but no pixel reader, so a caller must check readPixel
    // before it uses that depth.
    const Case cases[] = {{1, 0, true, 4}, {2, 1, false, 4}, {4, 2, true, 4}, {8, 3, true, 8}};
    for (const Case& c : cases) {
        GifImage image;
        gifInitImage(image);
        // A value set beforehand shows that the layout call resets it; a transparent index has to
        // be assigned after the layout.
        image.transparent = 7;
        gifLayoutImage(image, 5, 3, c.bits);
        EXPECT_EQ(image.depthCode, c.depthCode);
        EXPECT_EQ(image.readPixel != nullptr, c.hasAccess);
        EXPECT_EQ(image.transparent, -1);
        EXPECT_EQ(image.rowBytes, c.rowBytes);
        EXPECT_EQ(image.stripSize, 0);
    }
}

// ---------------------------------------------------------------- encoder

TEST(GifEncoder, HeaderLayout) {
    struct Case {
        int colorCount, transparent, entries, flags, minCodeSize;
    };
    // The low three flag bits give the table size (3 for 16 entries, 7 for 256) and the top bit
    // says that a global table follows. Two colours still get a minimum code size of 2, the
    // smallest that GIF allows.
    const Case cases[] = {
        {2, -1, 2, 0x80, 2},  {2, 1, 2, 0x80, 2},      {16, -1, 16, 0xE3, 4},
        {16, 3, 16, 0xE3, 4}, {256, -1, 256, 0xE7, 8}, {256, 200, 256, 0xE7, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("colours " + std::to_string(c.colorCount) + " transparent " +
                     std::to_string(c.transparent));
        // Width 300 needs both size bytes, 0x2C and 0x01, so swapped bytes would be noticed. The
        // background is the last index, which differs from the default 0.
        EncodeSetup setup{300, 2, 8, c.colorCount, c.transparent, c.colorCount - 1};
        Bytes gif = encodeRaster(setup, packRaster(noise(300, 2, c.colorCount, 5), 300, 2, 8));
        ASSERT_GT(gif.size(), 100u);
        EXPECT_EQ(std::string(gif.begin(), gif.begin() + 6), "GIF89a");
        EXPECT_EQ(gif[6], 300 & 255);
        EXPECT_EQ(gif[7], 300 >> 8);
        EXPECT_EQ(gif[8], 2);
        EXPECT_EQ(gif[9], 0);
        EXPECT_EQ(gif[10], c.flags);
        EXPECT_EQ(gif[11], c.colorCount - 1);
        EXPECT_EQ(gif[12], 0);
        for (int i = 0; i < c.entries; ++i) {
            EXPECT_EQ(gif[13 + 3 * i], i);
            EXPECT_EQ(gif[14 + 3 * i], (i * 37 + 11) & 255);
            EXPECT_EQ(gif[15 + 3 * i], 255 - i);
        }
        size_t p = 13 + 3 * c.entries;
        if (c.transparent >= 0) {
            // The extension has a data length of 4, a packed byte with just the transparency bit
            // set, a zero delay, the transparent index and a terminator. It comes between the
            // colour table and the application extension.
            const Bytes gce = {0x21, 0xF9, 0x04, 0x01, 0x00, 0x00, (unsigned char)c.transparent, 0x00};
            EXPECT_EQ(Bytes(gif.begin() + p, gif.begin() + p + 8), gce);
            p += 8;
        }
        EXPECT_EQ(gif[p], 0x21);
        EXPECT_EQ(gif[p + 1], 0xFF);
        EXPECT_EQ(gif[p + 2], 0x0B);
        EXPECT_EQ(0, std::memcmp(&gif[p + 3], gifApplicationId, 11));
        EXPECT_EQ(gif[p + 14], 0x26);
        EXPECT_EQ(0, std::memcmp(&gif[p + 15], gifApplicationData, 38));
        EXPECT_EQ(gif[p + 53], 0x00);
        p += 54;
        // The image starts at (0, 0) and covers the screen. Its flags byte is 0, meaning no local
        // table and no interlace, and the minimum code size follows directly.
        const Bytes desc = {0x2C, 0, 0, 0, 0, 300 & 255, 300 >> 8, 2, 0, 0x00, (unsigned char)c.minCodeSize};
        EXPECT_EQ(Bytes(gif.begin() + p, gif.begin() + p + 11), desc);
        EXPECT_EQ(gif.back(), 0x3B);
        EXPECT_EQ(gif[gif.size() - 2], 0x00);
    }
}

TEST(GifEncoder, GoldenOnePixelFile) {
    VectorOStream out;
    GifImage image;
    gifInitImage(image);
    gifLayoutImage(image, 1, 1, 1);
    image.colorCount = 2;
    image.background = 1;
    image.red[1] = image.green[1] = image.blue[1] = 255;
    image.output = &out;
    gifStartEncoding(image);
    // One pixel at 1 bit still takes a 4-byte row, and the strip is passed with its padding.
    const unsigned char row[4] = {0, 0, 0, 0};
    gifEncodeStrip(image, row, 4);
    gifFinishEncoding(image);

    Bytes golden = {'G', 'I', 'F', '8', '9', 'a', 1,   0,   1,    0,    0x80,
                    1,   0,   0,   0,   0,   255, 255, 255, 0x21, 0xFF, 0x0B};
    golden.insert(golden.end(), gifApplicationId, gifApplicationId + 11);
    golden.push_back(0x26);
    golden.insert(golden.end(), gifApplicationData, gifApplicationData + 38);
    // The data are clear (4), pixel 0 and end (5) at 3 bits each: 4 + (5 << 6) = 0x144, stored low
    // byte first as 0x44, 0x01. Before them stand the code size 2 and the sub-block length 2.
    const Bytes tail = {0x00, 0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B};
    golden.insert(golden.end(), tail.begin(), tail.end());
    EXPECT_EQ(out.bytes, golden);
    // Finishing also releases the encoder state, so the caller has nothing left to free.
    EXPECT_EQ(image.encoder, nullptr);
    EXPECT_EQ(out.putChars, 0);
}

TEST(GifEncoder, SameBytesWhateverTheStripCuts) {
    struct Case {
        int width, height, bits, colorCount;
    };
    // The widths leave padding at the row ends, except for 512: 37 pixels at 8 bits use 37 of 40
    // bytes. The case with 5 colours has a count that is not a power of two.
    const Case cases[] = {
        {37, 23, 1, 2}, {37, 23, 4, 16}, {37, 23, 8, 256}, {29, 31, 8, 5}, {512, 64, 8, 256}, {13, 200, 4, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " bits " +
                     std::to_string(c.bits));
        EncodeSetup setup{c.width, c.height, c.bits, c.colorCount};
        const Bytes raster = packRaster(noise(c.width, c.height, std::min(c.colorCount, 1 << c.bits), 11),
                                        c.width, c.height, c.bits);
        const Bytes whole = encodeRaster(setup, raster);
        // With one byte per strip, cuts fall inside rows, between pixels of a run and within the
        // padding. The encoder has to carry its place in the row and its current string from one
        // call to the next.
        EXPECT_EQ(encodeRaster(setup, raster, {1}), whole);
        EXPECT_EQ(encodeRaster(setup, raster, {gifRowBytes(c.width, c.bits)}), whole);
        for (unsigned seed = 1; seed <= 4; ++seed) {
            std::mt19937 rng(seed);
            // The 97 lengths of 1 to 300 bytes are used in a cycle, so the cuts fall at varying
            // places within the rows.
            std::vector<int> cuts(97);
            for (auto& n : cuts) n = 1 + (int)(rng() % 300);
            EXPECT_EQ(encodeRaster(setup, raster, cuts), whole) << "seed " << seed;
        }
    }
}

// Files decoded by netpbm's and giflib's own decoders give back the pixels;
// noise fills the dictionary, so clears at 12 bits are in the data.
TEST(GifEncoder, IndependentDecodersReadTheFiles) {
    struct Case {
        int width, height, bits, colorCount, range;
        int transparent;
        const char* tool;
    };
    const Case cases[] = {
        {512, 512, 8, 256, 256, -1, "giftopnm"},
        {512, 512, 8, 256, 256, -1, "gif2rgb"},
        {77, 41, 1, 2, 2, -1, "giftopnm"},
        {77, 41, 4, 16, 16, 5, "giftopnm"},
        {77, 41, 8, 256, 256, -1, "gif2rgb"},
        {300, 200, 8, 8, 3, -1, "giftopnm"},  // long runs: long strings
        {1, 1, 8, 2, 2, -1, "giftopnm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + std::to_string(c.width) + "x" + std::to_string(c.height) +
                     " bits " + std::to_string(c.bits));
        std::vector<int> idx = noise(c.width, c.height, c.range, 3);
        // The case with range 3 swaps its noise for runs of 700 equal pixels, so that strings grow
        // long instead of the table filling with short ones.
        if (c.range == 3)
            for (size_t i = 0; i < idx.size(); ++i) idx[i] = (int)((i / 700) % 3);
        EncodeSetup setup{c.width, c.height, c.bits, c.colorCount, c.transparent};
        VectorOStream out;
        const Bytes gif = encodeRaster(setup, packRaster(idx, c.width, c.height, c.bits), {}, &out);
        EXPECT_EQ(out.putChars, 0);
        int w, h;
        const Bytes rgb = oracleRgb(c.tool, gif, w, h);
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
        EXPECT_TRUE(rgb == rgbOf(idx));
        // Every data sub-block but the last holds 254 bytes.
        std::vector<int> blocks = subBlocks(gif);
        ASSERT_FALSE(blocks.empty());
        // i + 1 is compared, and not size() - 1 computed, to leave out the last block, which holds
        // the remainder and may be shorter.
        for (size_t i = 0; i + 1 < blocks.size(); ++i) EXPECT_EQ(blocks[i], 254) << "block " << i;
        // And our own decoder agrees.
        Decoded d = decodeGif(gif);
        // Compares index values directly, which is possible here because the encoder stores the
        // palette in the order it was given.
        EXPECT_EQ(d.pixels, Bytes(idx.begin(), idx.end()));
    }
}

// The optimised encoder writes exactly the bytes of the plain compressor,
// including where the probe stops at a slot holding key 0 (strings of two
// zeros) and across dictionary clears.
TEST(GifEncoder, DataMatchTheReferenceCompressor) {
    struct Case {
        int width, height, bits, colorCount, range;
        unsigned seed;
    };
    const Case cases[] = {
        {512, 512, 8, 256, 256, 1}, {300, 300, 8, 256, 3, 2}, {200, 150, 4, 16, 16, 3},
        {640, 100, 1, 2, 2, 4},     {333, 77, 8, 256, 2, 5},  {256, 256, 8, 4, 4, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " range " +
                     std::to_string(c.range));
        std::vector<int> idx = noise(c.width, c.height, c.range, c.seed);
        // Runs of zeros make the key 0 appear early.
        for (size_t i = 0; i < idx.size(); i += 97)
            for (size_t k = i; k < std::min(idx.size(), i + 9); ++k) idx[k] = 0;
        EncodeSetup setup{c.width, c.height, c.bits, c.colorCount};
        // Strips of 53 bytes match none of the row sizes, so this run covers cuts within rows as
        // well as the compressor.
        const Bytes gif = encodeRaster(setup, packRaster(idx, c.width, c.height, c.bits), {53});
        const size_t data = descriptorOffset(gif) + 11;
        // The reference needs the code size that the encoder chose; it is the byte just before the
        // first sub-block.
        const int minCodeSize = gif[data - 1];
        // The range leaves out the final 0x3B but keeps the 0 that ends the sub-blocks, which
        // referenceLzw also writes.
        EXPECT_EQ(Bytes(gif.begin() + data, gif.end() - 1), referenceLzw(idx, minCodeSize));
    }
}

// At 4 bits and below the encoder looks strings up in a direct table of
// children: on thousands of random rasters of few colours, cut into random
// strips, its data are still those of the hash-and-probe compressor. Runs of
// zeros and repeated patterns make long strings, clears, and the key 0
// placed away from its home slot and then taken over by an insertion.
TEST(GifEncoder, DirectLookupMatchesTheHashRule) {
    std::mt19937 rng(2026);
    for (int n = 0; n < 3000; ++n) {
        const int storage[] = {1, 4, 8};
        const int bits = storage[rng() % 3];
        // At 1 bit there are 2 colours; at 4 and 8 bits, 2, 4, 8 or 16. The code size therefore
        // stays at 4 or below, even for 8-bit storage.
        const int colorCount = bits == 1 ? 2 : 2 << (rng() % 4);
        const int width = 1 + (int)(rng() % 300), height = 1 + (int)(rng() % 80);
        const int range = 1 + (int)(rng() % colorCount);
        std::vector<int> idx((size_t)width * height);
        const int period = 1 + (int)(rng() % 64);
        const unsigned zeros = rng() % 64;  // in 1024: from rare to frequent
        for (size_t i = 0; i < idx.size(); ++i) {
            const unsigned kind = rng() % 1024;
            // Of 1024 draws, the first zeros values give a 0, those up to 256 follow the repeating
            // pattern and the rest are random. About a quarter of the pixels are thus regular or
            // zero, mixed with noise.
            idx[i] = kind < zeros ? 0 : kind < 256 ? (int)((i % period) % range) : (int)(rng() % range);
        }
        SCOPED_TRACE("raster " + std::to_string(n) + ": " + std::to_string(width) + "x" +
                     std::to_string(height) + " bits " + std::to_string(bits) + " colours " +
                     std::to_string(colorCount));
        std::vector<int> cuts(1 + rng() % 20);
        for (auto& c : cuts) c = 1 + (int)(rng() % 200);
        EncodeSetup setup{width, height, bits, colorCount};
        const Bytes gif = encodeRaster(setup, packRaster(idx, width, height, bits), cuts);
        const size_t data = descriptorOffset(gif) + 11;
        const int minCodeSize = gif[data - 1];
        // Stops at the first mismatch. The trace above names the raster, and the fixed seed makes
        // it come out the same on the next run.
        ASSERT_EQ(Bytes(gif.begin() + data, gif.end() - 1), referenceLzw(idx, minCodeSize));
    }
}

TEST(GifEncoder, IndexesAreMaskedToTheCodeRange) {
    // 8-bit samples with a 16-colour table: 200 must not become a code.
    const int width = 40, height = 10;
    // Values go up to 255 although the table has 16 colours. Index 200 must be coded as 200 & 15 =
    // 8; unmasked, it would lie above the clear code 16 and the end code 17.
    std::vector<int> idx = noise(width, height, 256, 9);
    EncodeSetup setup{width, height, 8, 16};
    const Bytes gif = encodeRaster(setup, packRaster(idx, width, height, 8));
    std::vector<int> masked(idx);
    for (auto& v : masked) v &= 15;
    int w, h;
    EXPECT_TRUE(oracleRgb("giftopnm", gif, w, h) == rgbOf(masked));
}

TEST(GifEncoder, FinishBeforeAnyPixel) {
    struct Case {
        int width, height;
    };
    // A width or height of 0 is accepted by the encoder and gives a complete file; negative sizes
    // are refused in the test below.
    const Case cases[] = {{3, 2}, {0, 5}, {4, 0}};
    for (const Case& c : cases) {
        VectorOStream out;
        GifImage image;
        gifInitImage(image);
        gifLayoutImage(image, c.width, c.height, 8);
        image.colorCount = 2;
        image.output = &out;
        gifStartEncoding(image);
        // A null pointer is fine with a length of 0, and such a strip does not start the pixel
        // data.
        gifEncodeStrip(image, nullptr, 0);
        gifFinishEncoding(image);
        // Clear (4) and end (5) at 3 bits: one byte 0x2C.
        const Bytes tail = {0x02, 0x01, 0x2C, 0x00, 0x3B};
        // Checked first because the next line steps back 5 bytes from the end.
        ASSERT_GE(out.bytes.size(), tail.size());
        EXPECT_EQ(Bytes(out.bytes.end() - 5, out.bytes.end()), tail);
    }
}

TEST(GifEncoder, RefusesSizesPastSixteenBits) {
    struct Case {
        int width, height;
    };
    // GIF stores each size in two bytes, so 65535 is the largest and 65536 the first that does not
    // fit.
    const Case cases[] = {{70000, 1}, {1, 65536}, {-1, 4}};
    for (const Case& c : cases) {
        VectorOStream out;
        GifImage image;
        gifInitImage(image);
        gifLayoutImage(image, c.width, c.height, 8);
        image.colorCount = 256;
        image.output = &out;
        EXPECT_THROW(gifStartEncoding(image), ZrParamRangeErr);
        // The size is checked before the first byte goes out and before any state is made, so a
        // caught exception leaves nothing to undo.
        EXPECT_TRUE(out.bytes.empty());
        EXPECT_EQ(image.encoder, nullptr);
    }
}

// A file the stream did not take whole is no file: a write refused in the
// header, in the data, in the trailer, or a failed flush, throws.
TEST(GifEncoder, AWriteTheStreamRefusesIsThrown) {
    const EncodeSetup setup{300, 200, 8, 256};
    const Bytes raster = packRaster(noise(setup.width, setup.height, 256, 7), setup.width, setup.height, 8);
    const size_t whole = encodeRaster(setup, raster).size();
    struct Case {
        const char* name;
        size_t refuseAfter;
        bool failFlush;
    } cases[] = {
        {"header", 10, false},
        {"data", whole / 2, false},
        {"trailer", whole - 1, false},
        {"flush", whole, true},
    };
    for (const Case& c : cases) {
        VectorOStream out;
        out.refuseAfter = c.refuseAfter;
        out.failFlush = c.failFlush;
        GifImage image;
        gifInitImage(image);
        EXPECT_THROW(encodeRaster(setup, raster, {4096}, &out, &image), ZrFileNoWriteErr) << c.name;
        gifReleaseEncoder(image);
    }
}

TEST(GifEncoder, WithoutEncoderNothingHappens) {
    VectorOStream out;
    GifImage image;
    gifInitImage(image);
    gifLayoutImage(image, 4, 4, 8);
    image.output = &out;
    const unsigned char row[4] = {1, 2, 3, 4};
    // gifStartEncoding was not called, so there is no encoder state. The strip, finish and release
    // calls must all accept that, which lets cleanup code call them without checking.
    gifEncodeStrip(image, row, 4);
    gifFinishEncoding(image);
    gifReleaseEncoder(image);
    EXPECT_TRUE(out.bytes.empty());
}

// ---------------------------------------------------------------- decoder

TEST(GifDecoder, PamtogifFiles) {
    struct Case {
        int width, height, range;
        const char* options;
        const char* version;
    };
    // A comment is an extension, which calls for version 89a; the plain files are 87a. Both
    // versions must open.
    std::vector<Case> cases = {
        {40, 30, 7, "", "87a"}, {40, 30, 200, "-comment 'first extension'", "89a"},
        {1, 1, 2, "", "87a"},   {333, 17, 256, "", "87a"},
        {64, 64, 2, "", "87a"},
    };
    // Small heights leave some interlace passes empty: the second pass starts at row 4 and needs
    // at least 5 rows, and only at 9 rows does the first pass get a second row.
    for (int h = 1; h <= 9; ++h) cases.push_back({13, h, 5, "-interlace", "87a"});
    cases.push_back({50, 100, 30, "-interlace", "87a"});
    cases.push_back({50, 100, 30, "-interlace -comment x", "89a"});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " " + c.options);
        std::vector<int> idx = noise(c.width, c.height, c.range, c.height * 7 + c.width);
        const Bytes gif = pamtogif(idx, c.width, c.height, c.options);
        ASSERT_GT(gif.size(), 13u);
        EXPECT_EQ(std::string(gif.begin() + 3, gif.begin() + 6), c.version);
        int w, h;
        const Bytes expected = oracleRgb("giftopnm", gif, w, h);
        ASSERT_EQ(expected, rgbOf(idx));
        // The same file is decoded with a very large chunk and with one of 3, and the result must
        // not depend on it.
        for (int chunk : {1 << 30, 3}) {
            Decoded d = decodeGif(gif, chunk);
            EXPECT_EQ(d.openResult, 0);
            EXPECT_EQ(d.width, c.width);
            EXPECT_EQ(d.height, c.height);
            // The count is 256 whatever the size of the table in the file, even for the image with
            // 2 colours.
            EXPECT_EQ(d.colorCount, 256);
            EXPECT_EQ(d.interlace, std::string(c.options).find("interlace") != std::string::npos ? 1 : 0);
            EXPECT_TRUE(decodedRgb(d) == expected) << "chunk " << chunk;
            EXPECT_EQ(d.consumed, gif.size());
        }
    }
}

// A file of the encoder rewritten with a local colour table (and a wrong
// global one), and followed by a second image.
TEST(GifDecoder, LocalTableAndSecondImage) {
    const int width = 21, height = 9;
    std::vector<int> idx = noise(width, height, 16, 4);
    EncodeSetup setup{width, height, 8, 16};
    const Bytes gif = encodeRaster(setup, packRaster(idx, width, height, 8));
    const size_t desc = descriptorOffset(gif);

    // Keeps the 13 header bytes, whose flags still announce 16 global entries. That is why exactly
    // 48 filler bytes have to follow.
    Bytes local(gif.begin(), gif.begin() + 13);
    for (int i = 0; i < 16 * 3; ++i) local.push_back(0x77);  // global table that must not be used
    // Copies the extensions and the first 9 descriptor bytes, up to but not including the flags
    // byte, which is replaced next.
    local.insert(local.end(), gif.begin() + 13 + 48, gif.begin() + desc + 9);
    // The top bit announces a local table and the low bits 3 give 2 << 3 = 16 entries. The true
    // palette then follows as that table.
    local.push_back(0x83);  // local table of 16 entries
    local.insert(local.end(), gif.begin() + 13, gif.begin() + 13 + 48);
    local.insert(local.end(), gif.begin() + desc + 10, gif.end() - 1);  // code size, data

    // Second image: the noise again, after a graphic control extension; its
    // code size would break an LZW decoder (12), so it must be skipped.
    const Bytes second = {0x21, 0xF9, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2C, 0,    0,    0,
                          0,    2,    0,    2,    0,    0x00, 12,   3,    0xFF, 0xFF, 0xFF, 0x00};
    local.insert(local.end(), second.begin(), second.end());
    local.push_back(0x3B);

    int w, h;
    const Bytes expected = oracleRgb("giftopnm", local, w, h);
    ASSERT_EQ(expected, rgbOf(idx));
    Decoded d = decodeGif(local);
    EXPECT_EQ(d.width, width);
    EXPECT_TRUE(decodedRgb(d) == expected);
    // Closing the decoder must leave the stream at the end of the file, past the second image,
    // although just the first one was decoded.
    EXPECT_EQ(d.consumed, local.size());
}

TEST(GifDecoder, HeaderEdgeCases) {
    // Four-entry global table, one 4x2 image.
    const int width = 4, height = 2;
    const std::vector<int> idx = {0, 1, 2, 3, 3, 2, 1, 0};
    EncodeSetup setup{width, height, 8, 4};
    const Bytes good = encodeRaster(setup, packRaster(idx, width, height, 8));

    struct Case {
        const char* name;
        Bytes file;
        bool opens;
    };
    Bytes v87(good);
    v87[4] = '7';
    Bytes v88(good);
    v88[4] = '8';
    Bytes notGif(good);
    notGif[0] = 'J';
    // The cut at 13 + 12 is right after the table of four 3-byte entries, so the trailer comes
    // before any image.
    Bytes trailerFirst(good.begin(), good.begin() + 13 + 12);
    trailerFirst.push_back(0x3B);
    trailerFirst.insert(trailerFirst.end(), good.begin() + 13 + 12, good.end());
    // Ends 5 bytes before the descriptor, inside the application extension.
    Bytes endsEarly(good.begin(), good.begin() + descriptorOffset(good) - 5);
    Bytes zeroWidth(good);
    // The descriptor holds the width at offset 5 and the height at offset 7. Their high bytes are
    // already 0 in this small image, so clearing one byte makes the size 0.
    zeroWidth[descriptorOffset(good) + 5] = 0;
    Bytes zeroHeight(good);
    zeroHeight[descriptorOffset(good) + 7] = 0;
    Bytes shortDescriptor(good.begin(), good.begin() + descriptorOffset(good) + 4);
    const Case cases[] = {
        {"89a", good, true},
        {"87a", v87, true},
        {"88a", v88, false},
        {"not GIF", notGif, false},
        {"trailer first", trailerFirst, false},
        {"ends before descriptor", endsEarly, false},
        {"width 0", zeroWidth, false},
        {"height 0", zeroHeight, false},
        {"short descriptor", shortDescriptor, false},
        {"empty", Bytes(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Decoded d = decodeGif(c.file);
        EXPECT_EQ(d.width > 0, c.opens);
        EXPECT_EQ(d.openResult, c.opens ? 0 : -1);
        if (!c.opens) {
            // A failed open reports -1 as the width, so width > 0 is a valid test for success, and
            // decodeGif relies on it.
            EXPECT_EQ(d.width, -1);
            continue;
        }
        EXPECT_EQ(d.pixels, Bytes(idx.begin(), idx.end()));
        EXPECT_EQ(d.red[3], 3);
        EXPECT_EQ(d.blue[3], 252);
        // The file has four entries; the rest of the 256 must be black, so an index above the
        // table still gives a defined colour.
        for (int i = 4; i < 256; ++i) EXPECT_EQ(d.red[i] + d.green[i] + d.blue[i], 0);
    }
}

TEST(GifDecoder, StripsOfOneRowKeepThePendingPixel) {
    const std::vector<int> idx = {0, 1, 2, 3, 3, 2, 1, 0};
    const Bytes gif = encodeRaster(EncodeSetup{4, 2, 8, 4}, packRaster(idx, 4, 2, 8));
    VectorIStream in(gif);
    GifImage image;
    gifInitImage(image);
    image.input = &in;
    ASSERT_EQ(gifOpenDecoder(image), 0);
    unsigned char row0[4] = {9, 9, 9, 9}, row1[4] = {9, 9, 9, 9};
    // Row 1 is passed with a length of 0. The check after the next read shows that it was not
    // touched and that no pixel was lost.
    gifReadRows(image, row1, 0);  // a 0-byte strip changes nothing
    gifReadRows(image, row0, 4);
    EXPECT_EQ(Bytes(row0, row0 + 4), Bytes({0, 1, 2, 3}));
    EXPECT_EQ(Bytes(row1, row1 + 4), Bytes({9, 9, 9, 9}));
    // Goes on at the fifth pixel: what the decoder had already taken from the stream for the first
    // call must not be dropped between calls.
    gifReadRows(image, row1, 4);
    EXPECT_EQ(Bytes(row1, row1 + 4), Bytes({3, 2, 1, 0}));
    gifCloseDecoder(image);
}

// Hand-made image data: after a clear, codes that the table cannot hold.
TEST(GifDecoder, CorruptDataEndsTheImage) {
    // Header of a 4x2 image, 4 colours, code size 2: codes are 3 bits at first.
    const Bytes good = encodeRaster(EncodeSetup{4, 2, 8, 4}, packRaster({0, 1, 2, 3, 3, 2, 1, 0}, 4, 2, 8));
    const size_t data = descriptorOffset(good) + 11;
    auto withCodes = [&](const std::vector<int>& codes, int minCodeSize = 2) {
        // Copies the file up to the byte before the code size, so that each case can choose its
        // own.
        Bytes f(good.begin(), good.begin() + data - 1);
        f.push_back((unsigned char)minCodeSize);
        // Pack 3-bit codes (all these tests stay below the first width change).
        Bytes packed;
        uint32_t acc = 0;
        int n = 0;
        for (int c : codes) {
            // Packs from the low bit up, as GIF requires. The codes 4, 1, 7, 0 give 4 + (1 << 3) +
            // (7 << 6) = 0x1CC, stored as 0xCC, 0x01.
            acc |= (uint32_t)c << n;
            n += 3;
            while (n >= 8) {
                packed.push_back((unsigned char)acc);
                acc >>= 8;
                n -= 8;
            }
        }
        if (n > 0) packed.push_back((unsigned char)acc);
        // Without codes this length is itself 0 and ends the data, and the 0 added below then
        // stands alone before the trailer. The decoder must still get through to the end of the
        // file.
        f.push_back((unsigned char)packed.size());
        f.insert(f.end(), packed.begin(), packed.end());
        f.push_back(0);
        f.push_back(0x3B);
        return f;
    };
    struct Case {
        const char* name;
        Bytes file;
        Bytes pixels;
    };
    const Case cases[] = {
        // clear, 1 -> pixel 1; then 7 is past the next free code (6).
        {"code past next free", withCodes({4, 1, 7, 0}), {1, 0, 0, 0, 0, 0, 0, 0}},
        // clear then a table code where a literal must come.
        {"table code after clear", withCodes({4, 6, 1}), {0, 0, 0, 0, 0, 0, 0, 0}},
        // clear, 3, then 6 (the entry being made: 3 3), then end code early.
        {"early end code", withCodes({4, 3, 6, 5}), {3, 3, 3, 0, 0, 0, 0, 0}},
        // minimum code size 12: the clear code would not fit the tables.
        {"code size 12", withCodes({4, 1}, 12), {0, 0, 0, 0, 0, 0, 0, 0}},
        // no codes at all: the data end at once.
        {"no data", withCodes({}), {0, 0, 0, 0, 0, 0, 0, 0}},
        // repeated clears are accepted.
        {"clear clear", withCodes({4, 4, 2, 5}), {2, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Decoded d = decodeGif(c.file);
        ASSERT_EQ(d.width, 4);
        EXPECT_EQ(d.pixels, c.pixels);
        // A bad code ends the pixels but not the reading: the rest of the data and the trailer are
        // still consumed.
        EXPECT_EQ(d.consumed, c.file.size());
    }
    // Truncated inside the data: what was decoded stays, nothing more.
    Bytes truncated(good.begin(), good.begin() + data + 2);
    // The file stops after the sub-block length and a single byte of codes. Opening succeeds
    // because the header and the descriptor are complete.
    Decoded d = decodeGif(truncated);
    EXPECT_EQ(d.width, 4);
    EXPECT_EQ(d.pixels.size(), 8u);
}

// Random damage to valid files: the decoder must end every time without
// touching memory outside its tables and strips (checked under the
// sanitizer build).
TEST(GifDecoder, SurvivesMutatedFiles) {
    std::vector<Bytes> seeds;
    // The three starting files cover a small table, a full table and an interlaced image by
    // another encoder. The loop takes them in turn.
    seeds.push_back(encodeRaster(EncodeSetup{64, 48, 8, 16}, packRaster(noise(64, 48, 16, 1), 64, 48, 8)));
    seeds.push_back(encodeRaster(EncodeSetup{61, 20, 8, 256}, packRaster(noise(61, 20, 256, 2), 61, 20, 8)));
    seeds.push_back(pamtogif(noise(30, 25, 9, 3), 30, 25, "-interlace"));
    std::mt19937 rng(20261221);
    int opened = 0;
    for (int round = 0; round < 600; ++round) {
        Bytes f = seeds[round % seeds.size()];
        ASSERT_FALSE(f.empty());
        const int kind = (int)(rng() % 4);
        if (kind == 0) {
            // The new length may be 0, so an empty file is among the inputs.
            f.resize(rng() % f.size());
        } else if (kind == 1) {
            for (int k = 1 + (int)(rng() % 8); k > 0; --k) f[rng() % f.size()] = (unsigned char)rng();
        } else if (kind == 2) {
            // Damage near the header, where sizes and table flags live.
            size_t span = std::min<size_t>(f.size(), 64);
            f[rng() % span] = (unsigned char)rng();
            const size_t flagsAt = 13 + rng() % 8;
            if (flagsAt < f.size()) f[flagsAt] ^= (unsigned char)(1u << (rng() % 8));
        } else {
            size_t at = rng() % f.size();
            Bytes junk(1 + rng() % 40);
            for (auto& b : junk) b = (unsigned char)rng();
            f.insert(f.begin() + at, junk.begin(), junk.end());
        }
        // The chunk varies from 1 to 300 as well, so that damage is met at different positions
        // within a read.
        Decoded d = decodeGif(f, 1 + (int)(rng() % 300));
        if (d.width > 0) {
            ++opened;
            // Empty pixels mean that the damaged header claimed more than 64 MiB and decodeGif
            // skipped the raster. Otherwise the full size is expected, however early the data
            // ended.
            if (!d.pixels.empty()) {
                EXPECT_EQ(d.pixels.size(), (size_t)d.width * d.height);
            }
        }
        EXPECT_LE(d.consumed, f.size());
    }
    // Makes sure that enough of the 600 damaged files still open. If nearly all were refused at
    // the header, the pixel decoding would hardly be tested.
    EXPECT_GT(opened, 100);
}
