// Colour quantisation of a 600x750 photograph-like RGB image: the full
// median-cut path (palette choice and mapping of the buffered image) and
// the streamed mapping onto a cached 256-colour palette, row by row through
// the quantize filter as a cached GIF request runs it.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "filters/ZrQuantizeFilter.h"
#include "filters/ZrQuantizer.h"
#include "image/ZrImageRAM.h"
#include "image/ZrImageStream.h"

namespace {

const int width = 600, height = 750;

// Smooth colour fields, edges and sensor-like noise.
ZrImagePtr photo() {
    // The fourth argument is bits per pixel for all three samples together, 3 x 8 = 24.
    ZrImagePtr image(imageRegister.NewImage(width, height, 24, 300.0, "RAM", 3));
    ZrImageRegion* r = image->GetRegion();
    uint32_t state = 99;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // The product wraps modulo 2^32 by the rules of unsigned arithmetic, and the fixed
            // seed gives the same image on each run, so timings stay comparable.
            state = state * 1103515245u + 12345u;
            // Four bits of the state, 0 to 15, shifted to the range -8 to 7. One value serves all
            // three channels of the pixel.
            const int noise = int((state >> 16) & 15) - 8;
            const double fx = double(x) / width, fy = double(y) / height;
            int c[3] = {int(128 + 100 * std::sin(6.0 * fx + 2.0 * fy)) + noise,
                        int(120 + 90 * std::cos(4.0 * fy - 3.0 * fx)) + noise,
                        int(((x / 40 + y / 50) % 3) * 70 + 40 * fx) + noise};
            // Rows are stepped by rowBytes, not width * 3, so padding at a row's end would do no
            // harm.
            uint8_t* p = r->data + size_t(y) * r->rowBytes + size_t(x) * 3;
            // Clamping matters for the third channel: at x = 0, y = 0 it is the noise alone, and
            // -8 would wrap to 248 in a byte.
            for (int i = 0; i < 3; ++i) p[i] = uint8_t(c[i] < 0 ? 0 : c[i] > 255 ? 255 : c[i]);
        }
    image->FreeRegion(r);
    delete r;
    return image;
}

class Discard : public ZrImageConsumer {
public:
    ZrConsumerInterfacePtr setImageParameters(const ZrImageParams& p) override {
        CParams = p;
        return ZrConsumerInterfacePtr();
    }
    void setPixels(const ZrImageSegmentPtr&) override {}
    void imageComplete(int32_t) override {}
    void imageAbort(int32_t) override {}
};

class Rows : public ZrImageProducer {
public:
    void run(const ZrImageParams& p, const ZrImage& image) {
        PParams = p;
        PropagateParams(3);
        ZrImage& img = const_cast<ZrImage&>(image);
        ZrImageRegion* r = img.GetRegion();
        for (int y = 0; y < height; ++y) {
            // Each row gets a buffer of its own, so the allocation and the copy are part of the
            // measured time.
            ZrImageBufferPtr row(new ZrImageBuffer(r->rowBytes));
            std::memcpy(row->getData(), r->data + size_t(y) * r->rowBytes, size_t(r->rowBytes));
            row->origin = ZrPoint(0, y);
            PropagatePixels(row);
        }
        img.FreeRegion(r);
        delete r;
        PropagateComplete();
    }
};

void BM_FullQuantize256(benchmark::State& state) {
    const ZrImagePtr image = photo();
    // The quantizer is built anew in each round, so no round can profit from a palette found in an
    // earlier one.
    for (auto _ : state) {
        ZrColorQuantizer q(256);
        ZrColorTablePtr palette = q.computePalette(image);
        ZrImagePtr mapped = q.mapToPalette(image, palette);
        benchmark::DoNotOptimize(mapped.get());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(width) * height);
}
BENCHMARK(BM_FullQuantize256)->Unit(benchmark::kMillisecond);

void BM_MapOntoCachedPalette(benchmark::State& state) {
    const ZrImagePtr image = photo();
    ZrColorTablePtr palette;
    {
        // The palette is chosen once before the timed loop, which leaves only the mapping to be
        // measured.
        ZrColorQuantizer q(256);
        palette = q.computePalette(image);
    }
    ZrImageParams p;
    p.Width = width;
    p.Height = height;
    p.BitsPerSample = 8;
    p.SamplesPerPixel = 3;
    p.Encoding = ZrImageParams::EncodingRGB;
    p.BytesPerRow = ZrImageParams::checkedBytesPerRow(8, 3, width);
    p.ColorTable = palette;
    for (auto _ : state) {
        Rows source;
        ZrImageFilterPtr filter(new ZrQuantizeFilter(256));
        // The chain is linked from its end before run, because run starts propagating at once.
        filter->consumers.push_back(ZrConsumerInterfacePtr(new Discard));
        source.consumers.push_back(filter);
        source.run(p, *image.get());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(width) * height);
}
BENCHMARK(BM_MapOntoCachedPalette)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
