// Decode throughput of the TIFF and JPEG producers against the same decode
// done with bare library calls: a 300-dpi letter page (2550 x 3300) in
// CCITT Group 4 and a 2400 x 3000 colour JPEG, each pushed into a consumer
// that drops every row. The inputs are made once in a temporary directory.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <tiffio.h>
#include <unistd.h>

#include "image/ZrImageStream.h"
#include "image/ZrJPEGProducer.h"
#include "image/ZrTIFFProducer.h"

namespace {

// Ends the pipeline without copying or storing, so the timing covers the producer and the
// hand-over of rows.
class DropConsumer : public ZrImageConsumer {
public:
    ZrConsumerInterfacePtr setImageParameters(const ZrImageParams& p) override {
        CParams = p;
        return ZrConsumerInterfacePtr();
    }
    // Passing the pointer to DoNotOptimize keeps the access to each segment without reading its
    // pixels.
    void setPixels(const ZrImageSegmentPtr& s) override { benchmark::DoNotOptimize(s->getData()); }
    void imageComplete(int32_t) override {}
    void imageAbort(int32_t) override {}
};

// Owns the temporary directory and both input files: the constructor writes them and the
// destructor removes them.
struct Inputs {
    std::string dir, g4, jpeg;
    Inputs() {
        // Must be a writable array, as mkdtemp replaces the X characters in place.
        char templ[] = "/tmp/pixeld_bench_XXXXXX";
        dir = mkdtemp(templ);
        g4 = dir + "/page.tif";
        jpeg = dir + "/photo.jpg";
        makeG4();
        makeJpeg();
    }
    ~Inputs() {
        // The files go first because rmdir only removes an empty directory.
        std::remove(g4.c_str());
        std::remove(jpeg.c_str());
        rmdir(dir.c_str());
    }
    // Lines of "text": short black runs on white, with blank gaps.
    void makeG4() {
        const uint32_t w = 2550, h = 3300;
        TIFF* tif = TIFFOpen(g4.c_str(), "w");
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(1));
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(1));
        // With this setting a zero bit is white, so a cleared row is blank paper and the bits set
        // below are ink.
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_MINISWHITE));
        TIFFSetField(tif, TIFFTAG_COMPRESSION, uint16_t(COMPRESSION_CCITTFAX4));
        // The whole page is one strip, so the Group 4 coding runs through all 3300 rows without a
        // restart.
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, h);
        std::vector<unsigned char> row((w + 7) / 8);
        unsigned seed = 12345;
        for (uint32_t y = 0; y < h; ++y) {
            std::fill(row.begin(), row.end(), 0);
            // Ink appears in alternate bands of 30 rows and stays clear of the top and bottom
            // margins.
            if ((y / 30) % 2 == 0 && y > 150 && y < h - 150) {
                for (uint32_t x = 150; x + 150 < w; x += 7) {
                    // The unsigned arithmetic wraps by definition, and the fixed seed gives the
                    // same page each time. The test below takes the upper bits, which vary better
                    // than the low ones in this kind of generator.
                    seed = seed * 1103515245u + 12345u;
                    // Two times in three a run of two pixels is drawn. At x = 150 the mask is 0xC0
                    // >> 6 = 0x03 in byte 18; when x % 8 is 7 the second pixel is shifted out and
                    // the run is one pixel wide.
                    if ((seed >> 16) % 3) row[x / 8] |= uint8_t(0xC0 >> (x % 8));
                }
            }
            TIFFWriteScanline(tif, row.data(), y, 0);
        }
        TIFFClose(tif);
    }
    void makeJpeg() {
        const int w = 2400, h = 3000;
        jpeg_compress_struct c;
        jpeg_error_mgr err;
        // The error manager must be in place before jpeg_create_compress, which may already report
        // through it.
        c.err = jpeg_std_error(&err);
        jpeg_create_compress(&c);
        FILE* f = std::fopen(jpeg.c_str(), "wb");
        jpeg_stdio_dest(&c, f);
        c.image_width = w;
        c.image_height = h;
        c.input_components = 3;
        c.in_color_space = JCS_RGB;
        // The defaults depend on in_color_space, so that is set first; the quality comes after,
        // since this call would reset it.
        jpeg_set_defaults(&c);
        jpeg_set_quality(&c, 85, TRUE);
        jpeg_start_compress(&c, TRUE);
        std::vector<unsigned char> row(size_t(w) * 3);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                row[size_t(x) * 3] = uint8_t(x * 255 / w);
                row[size_t(x) * 3 + 1] = uint8_t(y * 255 / h);
                // Smooth ramps in red and green with a busy pattern in blue give the coder both
                // easy and hard blocks.
                row[size_t(x) * 3 + 2] = uint8_t((x ^ y) & 0xFF);
            }
            JSAMPROW r = row.data();
            jpeg_write_scanlines(&c, &r, 1);
        }
        // Writes the remaining compressed data to f, so the file can only be closed after this.
        jpeg_finish_compress(&c);
        jpeg_destroy_compress(&c);
        std::fclose(f);
    }
};

// The files are made on the first call and removed at program exit. The benchmarks call this
// before their timed loop, so writing the inputs is not measured.
Inputs& inputs() {
    static Inputs in;
    return in;
}

// The consumer is attached before startProducing so that it is there for whatever the producer
// sends. Each call adds another consumer, which is why callers pass a new producer every time.
void runPipeline(ZrFileProducer& producer) {
    producer.consumers.push_back(ZrConsumerInterfacePtr(new DropConsumer));
    producer.startProducing();
    producer.produce();
}

void BM_G4Page_TIFFProducer(benchmark::State& state) {
    const ZrString path(inputs().g4.c_str());
    for (auto _ : state) {
        ZrTIFFProducer producer(path);
        runPipeline(producer);
    }
}

// Reads row by row into one reused buffer, in ascending order as compressed strips require.
// Opening and closing the file are timed, as constructing the producer is in the benchmark above.
void BM_G4Page_BareLibtiff(benchmark::State& state) {
    const std::string& path = inputs().g4;
    for (auto _ : state) {
        TIFF* tif = TIFFOpen(path.c_str(), "rb");
        uint32_t h = 0;
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
        std::vector<unsigned char> row(size_t(TIFFScanlineSize(tif)));
        for (uint32_t y = 0; y < h; ++y) TIFFReadScanline(tif, row.data(), y, 0);
        benchmark::DoNotOptimize(row.data());
        TIFFClose(tif);
    }
}

void BM_ColourJPEG_JPEGProducer(benchmark::State& state) {
    const ZrString path(inputs().jpeg.c_str());
    for (auto _ : state) {
        ZrJPEGProducer producer(path);
        runPipeline(producer);
    }
}

void BM_ColourJPEG_BareLibjpeg(benchmark::State& state) {
    const std::string& path = inputs().jpeg;
    for (auto _ : state) {
        FILE* f = std::fopen(path.c_str(), "rb");
        jpeg_decompress_struct d;
        jpeg_error_mgr err;
        d.err = jpeg_std_error(&err);
        jpeg_create_decompress(&d);
        jpeg_stdio_src(&d, f);
        jpeg_read_header(&d, TRUE);
        // Has to stand between jpeg_read_header, which sets the default decoding parameters, and
        // jpeg_start_decompress, which acts on them. This method trades some accuracy for speed.
        d.dct_method = JDCT_IFAST;
        jpeg_start_decompress(&d);
        // The output dimensions are settled by jpeg_start_decompress, so the row cannot be sized
        // earlier; here it is 2400 * 3 = 7200 bytes.
        std::vector<unsigned char> row(size_t(d.output_width) * d.output_components);
        JSAMPROW r = row.data();
        while (d.output_scanline < d.output_height) jpeg_read_scanlines(&d, &r, 1);
        benchmark::DoNotOptimize(row.data());
        // Valid only once all scanlines have been read, which the loop above ensures by running
        // until output_scanline reaches output_height.
        jpeg_finish_decompress(&d);
        jpeg_destroy_decompress(&d);
        std::fclose(f);
    }
}

BENCHMARK(BM_G4Page_TIFFProducer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_G4Page_BareLibtiff)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColourJPEG_JPEGProducer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColourJPEG_BareLibjpeg)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
