// GIF codec benchmarks: encoding and decoding a 637x825 16-grey page and a
// 2400x3000 256-colour image with the system's codec, one row per strip as
// the GIF consumer and producer drive it, and the same pixels through
// giflib's encoder and decoder in the same run (when giflib is installed).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "image/ZrGIFDecoder.h"
#include "image/ZrGIFEncoder.h"
#include "image/ZrGIFRaster.h"
#include "zr_base/ZrStream.h"

#ifdef HAVE_GIFLIB
#include <gif_lib.h>
#endif

namespace {

typedef std::vector<unsigned char> Bytes;

// One byte per pixel, each an index into the three colour tables. A row takes rowBytes, which may
// exceed width, so rows must be addressed by rowBytes. The tables have 256 entries even when
// colors is smaller.
struct Picture {
    int width;
    int height;
    int colors;
    int rowBytes;
    Bytes rows;  // 8-bit indexes, rows of rowBytes
    int red[256], green[256], blue[256];
};

// A scanned-looking page: white paper with a little noise, lines of
// "words" (dark blocks with soft edges), a grey figure, 16 grey levels.
Picture makePage() {
    Picture p;
    p.width = 637;
    p.height = 825;
    p.colors = 16;
    p.rowBytes = gifRowBytes(p.width, 8);
    // Index 15 is white, so any bytes past the width start out as paper too.
    p.rows.assign((size_t)p.rowBytes * p.height, 15);
    std::mt19937 rng(637);
    for (int y = 0; y < p.height; ++y) {
        unsigned char* row = &p.rows[(size_t)y * p.rowBytes];
        const int line = y % 22;
        // Of each 22 rows, rows 6 to 17 carry text, which leaves ten blank rows between lines.
        const bool textLine = y > 60 && y < 560 && line >= 6 && line < 18;
        for (int x = 0; x < p.width; ++x) {
            int v = 15;
            if (textLine && x > 50 && x < 590) {
                // Divides the line into cells 7 pixels wide, in a cycle of 11: eight cells of word
                // (56 pixels) and three of gap (21 pixels). The row term shifts the pattern by two
                // cells from line to line, so the gaps do not stand in columns.
                const int word = (x / 7 + (y / 22) * 13) % 11;
                // One pixel in five inside a word stays white. The first and last rows of a line
                // are mid-grey, the others nearly black.
                if (word < 8 && ((x * 31 + y * 17) % 5) != 0) v = (line == 6 || line == 17) ? 8 : 1;
            }
            // Overwrites the paper with flat tiles of 28 by 45 pixels. The level rises by one per
            // tile and wraps: the bottom right corner is 15 + 3 = 18, which becomes 2.
            if (y >= 600 && y < 780 && x >= 100 && x < 540) v = ((x - 100) / 28 + (y - 600) / 45) % 16;
            // Darkens about one pixel in fifty by a level, stopping at 0 so the index never goes
            // negative.
            if (rng() % 50 == 0) v = v > 0 ? v - 1 : 0;
            row[x] = (unsigned char)v;
        }
    }
    // Spreads 16 levels over the full range, as 15 * 17 = 255. Entries past the sixteenth are
    // black and no pixel uses them.
    for (int i = 0; i < 256; ++i) p.red[i] = p.green[i] = p.blue[i] = i < 16 ? i * 17 : 0;
    return p;
}

// A photograph-like colour image: smooth gradients and shapes with a
// dithering noise over 256 palette entries.
Picture makeColour() {
    Picture p;
    p.width = 2400;
    p.height = 3000;
    p.colors = 256;
    p.rowBytes = gifRowBytes(p.width, 8);
    p.rows.assign((size_t)p.rowBytes * p.height, 0);
    std::mt19937 rng(2400);
    for (int y = 0; y < p.height; ++y) {
        unsigned char* row = &p.rows[(size_t)y * p.rowBytes];
        for (int x = 0; x < p.width; ++x) {
            // Stays between 0 and 1, so the index on the next line is at most 200 + 3 = 203.
            double s = 0.5 + 0.25 * std::sin(x * 0.004) + 0.25 * std::cos(y * 0.003 + x * 0.001);
            int v = (int)(s * 200) + (int)(rng() % 4);
            // In about a third of the 300 by 400 tiles the gradient gives way to diagonal bands
            // with indexes 200 to 255, which have long equal runs and compress quite differently
            // from the noisy areas.
            if (((x / 300) + (y / 400)) % 3 == 0) v = 200 + ((x + y) / 64) % 56;
            row[x] = (unsigned char)(v & 255);
        }
    }
    for (int i = 0; i < 256; ++i) {
        p.red[i] = i;
        // Since 7 is odd, multiplying modulo 256 gives each entry a different green.
        p.green[i] = (i * 7) & 255;
        p.blue[i] = 255 - i;
    }
    return p;
}

// Built on the first call and kept. The benchmarks receive this function and not the picture
// itself, so a run that selects only some of them builds only the pictures it needs.
const Picture& page() {
    static const Picture p = makePage();
    return p;
}

const Picture& colour() {
    static const Picture p = makeColour();
    return p;
}

// Collects the encoded file in memory, so no disk access enters the timing. The vector forms of
// write end in the pointer form, the one place where blocks are appended; seek reports failure.
class SinkStream : public ZrOStream {
public:
    int close() override { return 0; }
    int flush() override { return 0; }
    int putChar(char c) override {
        bytes.push_back((unsigned char)c);
        return 1;
    }
    int putChar(unsigned char c) override {
        bytes.push_back(c);
        return 1;
    }
    int write(const std::vector<char>& b) override { return write(b.data(), (int)b.size()); }
    int write(const std::vector<char>& b, int offset, int count) override {
        return write(b.data() + offset, count);
    }
    int write(const char* b, int count) override {
        bytes.insert(bytes.end(), (const unsigned char*)b, (const unsigned char*)b + count);
        return count;
    }
    long seek(long, int) override { return -1; }
    bool isOpen() override { return true; }
    Bytes bytes;
};

// Serves a file from memory, starting at pos and moving forward only. At the end getChar returns
// -1 while read returns 0.
class SourceStream : public ZrIStream {
public:
    explicit SourceStream(const Bytes& b) : bytes(b) {}
    int close() override { return 0; }
    int flush() override { return 0; }
    int getChar(char& c) override {
        if (pos >= bytes.size()) return -1;
        // The character goes out through the parameter and the status through the return value, so
        // a byte such as 0xFF cannot be taken for the end.
        c = (char)bytes[pos++];
        return 1;
    }
    int read(std::vector<char>& b) override { return read(b.data(), (int)b.size()); }
    int read(std::vector<char>& b, int offset, int count) override { return read(b.data() + offset, count); }
    int read(char* b, int count) override {
        // Clips the request to what remains, so the last read may be short and later ones return
        // 0.
        size_t n = std::min((size_t)count, bytes.size() - pos);
        std::memcpy(b, bytes.data() + pos, n);
        pos += n;
        return (int)n;
    }
    long seek(long, int) override { return -1; }
    bool isOpen() override { return true; }
    bool waitForInput(unsigned long) override { return true; }
    // A reference, not a copy: the vector must outlive the stream and must not change while it is
    // read.
    const Bytes& bytes;
    size_t pos = 0;
};

// Layout, palette and output are all in place before gifStartEncoding, and gifFinishEncoding comes
// after the last row. The stream stays with the caller, who must clear it between files.
void encodeOurs(const Picture& p, SinkStream& out) {
    GifImage image;
    gifInitImage(image);
    gifLayoutImage(image, p.width, p.height, 8);
    image.colorCount = p.colors;
    // A raw copy of the whole table, which relies on GifImage storing its colours as int arrays of
    // no more than 256 entries.
    std::memcpy(image.red, p.red, sizeof image.red);
    std::memcpy(image.green, p.green, sizeof image.green);
    std::memcpy(image.blue, p.blue, sizeof image.blue);
    image.output = &out;
    gifStartEncoding(image);
    for (int y = 0; y < p.height; ++y) gifEncodeStrip(image, &p.rows[(size_t)y * p.rowBytes], p.rowBytes);
    gifFinishEncoding(image);
}

Bytes encodedOurs(const Picture& p) {
    SinkStream out;
    encodeOurs(p, out);
    return out.bytes;
}

void BM_EncodeOurs(benchmark::State& state, const Picture& (*picture)()) {
    const Picture& p = picture();
    SinkStream out;
    // Reserved before timing, and clear keeps the capacity, so growing the buffer does not distort
    // the encoder's figures.
    out.bytes.reserve(p.rows.size());
    for (auto _ : state) {
        out.bytes.clear();
        encodeOurs(p, out);
        benchmark::DoNotOptimize(out.bytes.data());
    }
    // Counts pixels at one byte each, without row padding, so the figures compare directly with
    // the giflib ones.
    state.SetBytesProcessed((int64_t)state.iterations() * p.width * p.height);
    // The size of the last file written. BM_EncodeGiflib reports the same counter, which lets
    // compression be weighed against speed.
    state.counters["fileBytes"] = (double)out.bytes.size();
}

void BM_DecodeOurs(benchmark::State& state, const Picture& (*picture)()) {
    const Picture& p = picture();
    const Bytes file = encodedOurs(p);
    Bytes row(p.rowBytes);
    for (auto _ : state) {
        // A new stream per iteration starts again at the first byte; the encoded file itself is
        // made once, outside the loop.
        SourceStream in(file);
        GifImage image;
        gifInitImage(image);
        image.input = &in;
        gifOpenDecoder(image);
        // The buffer was sized from the picture but the count comes from the decoded image, so the
        // two row sizes must agree. They describe the same picture, as the file was encoded from
        // it.
        for (int y = 0; y < image.height; ++y) gifReadRows(image, row.data(), image.rowBytes);
        gifCloseDecoder(image);
        benchmark::DoNotOptimize(row.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * p.width * p.height);
}

#ifdef HAVE_GIFLIB
// Appends to the vector given to EGifOpen as user data. Returning the full count tells giflib that
// everything was written.
int giflibWrite(GifFileType* gif, const GifByteType* data, int count) {
    Bytes* out = static_cast<Bytes*>(gif->UserData);
    out->insert(out->end(), data, data + count);
    return count;
}

// The read position lives here because giflib passes its callback nothing but the user data
// pointer.
struct GiflibSource {
    const Bytes* bytes;
    size_t pos;
};

// Copies no more than is left, so a short count tells giflib that the data has ended.
int giflibRead(GifFileType* gif, GifByteType* data, int count) {
    GiflibSource* s = static_cast<GiflibSource*>(gif->UserData);
    size_t n = std::min((size_t)count, s->bytes->size() - s->pos);
    std::memcpy(data, s->bytes->data() + s->pos, n);
    s->pos += n;
    return (int)n;
}

void encodeGiflib(const Picture& p, Bytes& out, Bytes& line) {
    int error = 0;
    GifFileType* gif = EGifOpen(&out, giflibWrite, &error);
    GifColorType colors[256];
    for (int i = 0; i < 256; ++i) {
        colors[i].Red = (GifByteType)p.red[i];
        colors[i].Green = (GifByteType)p.green[i];
        colors[i].Blue = (GifByteType)p.blue[i];
    }
    // The number of colours must be a power of two, which 16 and 256 are. giflib copies the map
    // for the screen descriptor, so this one remains ours to free at the end.
    ColorMapObject* map = GifMakeMapObject(p.colors, colors);
    // Finds the smallest depth that covers the palette: 4 for 16 colours, 8 for 256.
    int bits = 1;
    while ((1 << bits) < p.colors) ++bits;
    EGifPutScreenDesc(gif, p.width, p.height, bits, 0, map);
    EGifPutImageDesc(gif, 0, 0, p.width, p.height, false, nullptr);
    for (int y = 0; y < p.height; ++y) {
        // giflib may change the line it is given; the source stays as it is.
        std::memcpy(line.data(), &p.rows[(size_t)y * p.rowBytes], p.width);
        EGifPutLine(gif, line.data(), p.width);
    }
    EGifCloseFile(gif, &error);
    GifFreeMapObject(map);
}

void BM_EncodeGiflib(benchmark::State& state, const Picture& (*picture)()) {
    const Picture& p = picture();
    Bytes out;
    out.reserve(p.rows.size());
    // Scratch space for one line, allocated once outside the loop and overwritten by encodeGiflib
    // for every row.
    Bytes line(p.width);
    for (auto _ : state) {
        out.clear();
        encodeGiflib(p, out, line);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * p.width * p.height);
    state.counters["fileBytes"] = (double)out.size();
}

void BM_DecodeGiflib(benchmark::State& state, const Picture& (*picture)()) {
    const Picture& p = picture();
    const Bytes file = encodedOurs(p);  // the same file as our decoder reads
    Bytes line(p.width);
    for (auto _ : state) {
        GiflibSource source{&file, 0};
        int error = 0;
        GifFileType* gif = DGifOpen(&source, giflibRead, &error);
        GifRecordType type;
        bool done = false;
        // Walks the records until the first image is decoded; later records are not read.
        while (!done && DGifGetRecordType(gif, &type) == GIF_OK) {
            if (type == IMAGE_DESC_RECORD_TYPE) {
                DGifGetImageDesc(gif);
                for (int y = 0; y < gif->Image.Height; ++y) DGifGetLine(gif, line.data(), gif->Image.Width);
                done = true;
            } else if (type == EXTENSION_RECORD_TYPE) {
                int code;
                GifByteType* ext;
                // An extension is a chain of blocks. The loop below must follow it to the null
                // pointer before the next record type can be read.
                DGifGetExtension(gif, &code, &ext);
                while (ext) DGifGetExtensionNext(gif, &ext);
            } else {
                // A terminator or any other record ends the walk, so a file without an image does
                // not loop forever.
                done = true;
            }
        }
        DGifCloseFile(gif, &error);
        benchmark::DoNotOptimize(line.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * p.width * p.height);
}
#endif

}  // namespace

BENCHMARK_CAPTURE(BM_EncodeOurs, page_637x825_16grey, page)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncodeOurs, colour_2400x3000_256, colour)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecodeOurs, page_637x825_16grey, page)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecodeOurs, colour_2400x3000_256, colour)->Unit(benchmark::kMillisecond);
#ifdef HAVE_GIFLIB
BENCHMARK_CAPTURE(BM_EncodeGiflib, page_637x825_16grey, page)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncodeGiflib, colour_2400x3000_256, colour)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecodeGiflib, page_637x825_16grey, page)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecodeGiflib, colour_2400x3000_256, colour)->Unit(benchmark::kMillisecond);
#endif

BENCHMARK_MAIN();
