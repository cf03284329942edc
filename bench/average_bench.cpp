// Block averaging by 4 of a 2400x3000 RGB page and a 2550x3300 8-bit grey
// page: the filter fed sealed rows directly, the same through a producer's
// PropagatePixels (which seals every input row), and the floor, a plain
// loop doing the same averaging on one raw buffer.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "filters/ZrBlockAverageFilter.h"
#include "image/ZrImageParams.h"
#include "image/ZrImageStream.h"

namespace {

// The sample count per pixel is spp. The index into pages is the benchmark argument, so reordering
// the array changes what each registered run measures.
struct Page {
    int32_t width, height, spp;
};
const Page pages[] = {{2400, 3000, 3}, {2550, 3300, 1}};
// Neither width has to divide evenly: 2400 / 4 = 600, but 2550 / 4 = 637 with two columns left
// over.
const int ratio = 4;

// BytesPerRow comes from the checked helper, and makeRows allocates and fills by that figure, so
// the filter and its input agree on the row length even if it differs from width * spp.
ZrImageParams paramsOf(const Page& page) {
    ZrImageParams p;
    p.Width = page.width;
    p.Height = page.height;
    p.XResolution = p.YResolution = 300.0;
    p.BitsPerSample = 8;
    p.SamplesPerPixel = page.spp;
    p.MinIsBlack = 1;
    p.Encoding = page.spp == 1 ? ZrImageParams::EncodingGrey : ZrImageParams::EncodingRGB;
    p.BytesPerRow = ZrImageParams::checkedBytesPerRow(8, page.spp, page.width);
    return p;
}

// Keeps bits 24 to 31 of a 64-bit product, giving scattered but repeatable bytes: i = 1 yields
// 0x9E, and i = 2 yields 0x3C, because the carry above bit 31 is cut off by the cast.
unsigned char pixel(int64_t i) {
    return static_cast<unsigned char>((i * 2654435761u) >> 24);
}

class Sink : public ZrImageConsumer {
public:
    ZrConsumerInterfacePtr setImageParameters(const ZrImageParams& p) override {
        CParams = p;
        return ZrConsumerInterfacePtr();
    }
    // Adding up the segment sizes gives each run a result that depends on every segment delivered,
    // which the benchmarks then hand to DoNotOptimize.
    void setPixels(const ZrImageSegmentPtr& s) override { bytes += s->getSize(); }
    void imageComplete(int32_t) override {}
    void imageAbort(int32_t) override {}
    int64_t bytes = 0;
};

// Opens the inherited Propagate calls to the benchmark, which must call start once, then send for
// each row, then complete.
class Source : public ZrImageProducer {
public:
    void start(const ZrImageParams& p) {
        PParams = p;
        PropagateParams(3);
    }
    void send(ZrImageBufferPtr& row) { PropagatePixels(row); }
    void complete() { PropagateComplete(); }
};

std::vector<ZrImageBufferPtr> makeRows(const ZrImageParams& p) {
    std::vector<ZrImageBufferPtr> rows;
    for (int32_t y = 0; y < p.Height; ++y) {
        ZrImageBufferPtr r(new ZrImageBuffer(p.BytesPerRow));
        // The index runs on from row to row, and is widened to 64 bits before the multiplication
        // in pixel, where a 32-bit product would overflow.
        for (int32_t i = 0; i < p.BytesPerRow; ++i) r->getData()[i] = pixel(int64_t(y) * p.BytesPerRow + i);
        r->origin = ZrPoint(0, y);
        // The checksum is set after the bytes are final; BM_BlockAverageFilter passes these rows
        // on without sealing them again.
        r->setChecksum();
        rows.push_back(r);
    }
    return rows;
}

void BM_BlockAverageFilter(benchmark::State& state) {
    const Page& page = pages[state.range(0)];
    const ZrImageParams p = paramsOf(page);
    // Rows are made before the timed loop and reused, so only filter construction and averaging
    // are measured.
    std::vector<ZrImageBufferPtr> rows = makeRows(p);
    for (auto _ : state) {
        ZrImageFilterPtr filter(new ZrBlockAverageFilter(ratio, 8, page.spp));
        // The filter's consumer list takes over the sink; the raw pointer is for reading the count
        // and is valid only while the filter lives.
        Sink* sink = new Sink;
        filter->consumers.push_back(ZrImageConsumerPtr(sink));
        filter->setImageParameters(p);
        for (const ZrImageBufferPtr& r : rows) filter->setPixels(ZrImageSegmentPtr(r));
        filter->imageComplete(0);
        benchmark::DoNotOptimize(sink->bytes);
    }
    // Throughput counts input bytes, not the smaller output.
    state.SetBytesProcessed(int64_t(state.iterations()) * p.BytesPerRow * p.Height);
}

void BM_BlockAverageThroughProducer(benchmark::State& state) {
    const Page& page = pages[state.range(0)];
    const ZrImageParams p = paramsOf(page);
    std::vector<ZrImageBufferPtr> rows = makeRows(p);
    for (auto _ : state) {
        Source source;
        ZrImageFilterPtr filter(new ZrBlockAverageFilter(ratio, 8, page.spp));
        Sink* sink = new Sink;
        filter->consumers.push_back(ZrImageConsumerPtr(sink));
        // The chain is source, filter, sink, and must be linked before start sends the parameters
        // down it.
        source.consumers.push_back(filter);
        source.start(p);
        for (ZrImageBufferPtr& r : rows) source.send(r);
        source.complete();
        benchmark::DoNotOptimize(sink->bytes);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * p.BytesPerRow * p.Height);
}

// The floor: the same truncating block mean over one contiguous raster.
void BM_PlainLoop(benchmark::State& state) {
    const Page& page = pages[state.range(0)];
    const int s = page.spp;
    const int64_t stride = int64_t(page.width) * s;
    std::vector<unsigned char> in(size_t(stride * page.height));
    for (size_t i = 0; i < in.size(); ++i) in[i] = pixel(int64_t(i));
    // Integer division drops incomplete blocks, so for the 2550-wide page the last two columns are
    // never read.
    const int ow = page.width / ratio, oh = page.height / ratio;
    std::vector<unsigned char> out(size_t(ow) * s * oh);
    for (auto _ : state) {
        for (int oy = 0; oy < oh; ++oy) {
            for (int ox = 0; ox < ow; ++ox) {
                for (int k = 0; k < s; ++k) {
                    // At most 16 * 255 = 4080, far inside the range of unsigned.
                    unsigned sum = 0;
                    for (int dy = 0; dy < ratio; ++dy) {
                        const unsigned char* row = in.data() + (int64_t(oy) * ratio + dy) * stride;
                        // Stepping by s keeps to one channel: for RGB with ox = 1, dx = 2, k = 1
                        // the index is (4 + 2) * 3 + 1 = 19.
                        for (int dx = 0; dx < ratio; ++dx) sum += row[(int64_t(ox) * ratio + dx) * s + k];
                    }
                    out[(size_t(oy) * ow + ox) * s + k] = static_cast<unsigned char>(sum / (ratio * ratio));
                }
            }
        }
        // Together with ClobberMemory this makes the compiler treat the output as read, so the
        // loop cannot be dropped.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * stride * page.height);
}

}  // namespace

// Argument 0: 2400x3000 RGB; 1: 2550x3300 grey.
BENCHMARK(BM_BlockAverageFilter)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockAverageThroughProducer)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainLoop)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
