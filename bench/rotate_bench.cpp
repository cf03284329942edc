// Quarter turns of the rotated producer: a 300-dpi bilevel letter page
// (2550 x 3300) and a 2400 x 3000 RGB image, each by 0 to 3 quarter turns,
// produced into a consumer that only counts the bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

#include "image/ZrImageRAM.h"
#include "image/ZrRotatedProducer.h"

namespace {

class CountingConsumer : public ZrImageConsumer {
public:
    ZrConsumerInterfacePtr setImageParameters(const ZrImageParams& params) override {
        CParams = params;
        return ZrConsumerInterfacePtr();
    }
    void setPixels(const ZrImageSegmentPtr& segment) override { bytes += segment->getSize(); }
    void imageComplete(int32_t) override {}
    void imageAbort(int32_t) override {}
    int64_t bytes = 0;
};

ZrNewPtr<ZrImage> makePage(int width, int height, int bits, int samples) {
    ZrNewPtr<ZrImage> image(imageRegister.NewImage(width, height, bits * samples, 300.0, "RAM", samples));
    std::mt19937 random(7);
    const size_t n = size_t(image->Raster->RowBytes) * size_t(height);
    // A scanned page is mostly white with dense text lines; noise in every
    // sixth band of rows stands for them.
    for (size_t i = 0; i < n; ++i) {
        const size_t row = i / size_t(image->Raster->RowBytes);
        image->Raster->Pixels[i] = (row / 40) % 6 == 0 ? uint8_t(random()) : 0;
    }
    return image;
}

void turn(benchmark::State& state, const ZrNewPtr<ZrImage>& page) {
    const int rot = int(state.range(0));
    int64_t bytes = 0;
    for (auto _ : state) {
        ZrRotatedProducer producer(page, rot, -1);
        ZrNewPtr<CountingConsumer> consumer(new CountingConsumer());
        producer.consumers.push_back(ZrConsumerInterfacePtr(consumer));
        producer.startProducing();
        producer.produce();
        bytes += consumer->bytes;
        benchmark::DoNotOptimize(consumer->bytes);
    }
    state.SetBytesProcessed(bytes);
}

void BM_RotateBilevelPage(benchmark::State& state) {
    static ZrNewPtr<ZrImage> page = makePage(2550, 3300, 1, 1);
    turn(state, page);
}

void BM_RotateRGB(benchmark::State& state) {
    static ZrNewPtr<ZrImage> page = makePage(2400, 3000, 8, 3);
    turn(state, page);
}

}  // namespace

BENCHMARK(BM_RotateBilevelPage)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RotateRGB)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
