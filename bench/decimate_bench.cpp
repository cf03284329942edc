// Decimation of a 2550 x 3300 bilevel page (a letter page at 300 dpi) to
// grey: by 4 and by 16, across then down as the reduction engine chains the
// two decimation filters, once over the kernels alone and once through the
// filter chain with its per-row segments. Leptonica's pixScaleToGray4 and
// pixScaleToGray16 run on the same page for comparison.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "filters/ZrDecimation.h"
#include "filters/ZrHDecimateFilter.h"
#include "filters/ZrVDecimateFilter.h"
#include "image/ZrImageParams.h"
#include "image/ZrImageStream.h"

#ifdef HAVE_LEPTONICA
#include <leptonica/allheaders.h>
#endif

namespace {

const int pageWidth = 2550;
const int pageHeight = 3300;
// Rounded up to whole 32-bit words, because decimateKernels reads the page as words: 2581 / 32 =
// 80 words, or 320 bytes.
const int strideBytes = (pageWidth + 31) / 32 * 4;

// Lines of text-like strokes between white margins and line gaps,
// big-endian bit order as it leaves a TIFF decoder.
const std::vector<uint8_t>& page() {
    // Filled on the first call and shared afterwards, so the kernels, the chain and Leptonica all
    // see the same bits. The fixed seed keeps them the same from run to run.
    static std::vector<uint8_t> bytes;
    if (bytes.empty()) {
        bytes.assign((size_t)strideBytes * pageHeight, 0);
        std::mt19937 rng(2550);
        for (int y = 300; y < pageHeight - 300; ++y) {
            // Each 50 rows hold 32 rows of strokes and 18 blank ones.
            if ((y % 50) >= 32) continue;
            uint8_t* row = bytes.data() + (size_t)y * strideBytes;
            // About one pixel in four is set. The leftmost pixel is the top bit of its byte: x =
            // 300 falls in byte 37 with mask 0x80 >> 4 = 0x08.
            for (int x = 300; x < pageWidth - 300; ++x)
                if ((rng() & 3) == 0) row[x >> 3] |= (uint8_t)(0x80u >> (x & 7));
        }
    }
    return bytes;
}

// Both decimation benchmarks call this ahead of their timed loop, which keeps the table set-up out
// of the results.
void tables() {
    initDecimationTables(11);
}

// Kernels alone: each row across at depth 8 into a band, every band of
// 18 * f rows down at depth 4, packed.
void decimateKernels(benchmark::State& state) {
    tables();
    const int f = (int)state.range(0);
    const std::vector<uint8_t>& src = page();
    const int ow = decimatedLength(pageWidth, f);
    const int oh = decimatedLength(pageHeight, f);
    // Groups overlap by 2 * f input rows: at f = 4 each takes 72 rows but the next starts only 64
    // further on. The buffer down has room for 16 output rows, so a full group must not yield more
    // than that.
    const int group = 18 * f, step = 16 * f;
    // Four bits per pixel, rounded up to 32-bit words: 10 pixels would need (40 + 31) / 32 * 4 = 8
    // bytes.
    const int outStride = (ow * 4 + 31) / 32 * 4;
    std::vector<uint8_t> across((size_t)ow * pageHeight), down((size_t)ow * 16), out((size_t)outStride * oh);
    for (auto _ : state) {
        const uint32_t* words = reinterpret_cast<const uint32_t*>(src.data());
        // The source stride is given in words, hence the division by 4, while the output stride is
        // ow bytes, one per reduced pixel. All rows go across before any go down.
        decimateBitsLookup(words, strideBytes / 4, pageWidth, pageHeight, f, across.data(), ow, 8);
        // The loop ends when the output rows are complete, not when the input runs out, so each
        // pass must yield at least one row.
        for (int y0 = 0, j = 0; j < oh; y0 += step) {
            // Shortens a group at the foot of the page: one starting at row 3264 with f = 4 has 36
            // rows left, not 72.
            const int n = std::min(group, pageHeight - y0);
            const int m = decimatedLength(n, f);
            // The same kernel works down the columns here: neighbouring samples lie ow bytes apart
            // and neighbouring columns one byte apart.
            decimateRow8(across.data() + (size_t)y0 * ow, ow, 1, n, ow, f, down.data(), ow, 1, 4);
            packDecimatedRow(ow, m, down.data(), ow, out.data() + (size_t)j * outStride, outStride, 4, 0);
            j += m;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetLabel("ours, kernels");
}

// Splits the page into one buffer per row in the constructor, so run measures sending and
// filtering and not the copying. The same rows are sent again on every run.
class PageSource : public ZrImageProducer {
public:
    PageSource() {
        PParams.Width = pageWidth;
        PParams.Height = pageHeight;
        PParams.XResolution = PParams.YResolution = 300.0;
        PParams.BitsPerSample = 1;
        PParams.SamplesPerPixel = 1;
        PParams.BytesPerRow = strideBytes;
        const std::vector<uint8_t>& src = page();
        for (int y = 0; y < pageHeight; ++y) {
            ZrImageBufferPtr row(new ZrImageBuffer(strideBytes));
            memcpy(row.get()->getData(), src.data() + (size_t)y * strideBytes, strideBytes);
            // Each row carries its own position, since every buffer holds just one line.
            row.get()->origin = ZrPoint(0, y);
            rows.push_back(row);
        }
    }
    void run() {
        PropagateParams(3);
        for (ZrImageBufferPtr& row : rows) PropagatePixels(row);
        PropagateComplete();
    }
    std::vector<ZrImageBufferPtr> rows;
};

class DiscardConsumer : public ZrImageConsumer {
public:
    ZrConsumerInterfacePtr setImageParameters(const ZrImageParams& p) override {
        CParams = p;
        return ZrConsumerInterfacePtr();
    }
    void setPixels(const ZrImageSegmentPtr& segment) override { bytes += segment.get()->getSize(); }
    void imageComplete(int32_t) override {}
    void imageAbort(int32_t) override {}
    int64_t bytes = 0;
};

// The filter chain: one new segment per row at each stage.
void decimateChain(benchmark::State& state) {
    tables();
    const int f = (int)state.range(0);
    PageSource source;
    for (auto _ : state) {
        // The depths, 8 after the horizontal stage and 4 after the vertical one, match those in
        // decimateKernels, so the two results can be compared.
        ZrImageFilterPtr h(new ZrHDecimateFilter(f, 8));
        ZrImageFilterPtr v(new ZrVDecimateFilter(f, 4));
        DiscardConsumer* sink = new DiscardConsumer;
        ZrImageConsumerPtr sinkPtr(sink);
        // The source outlives each iteration. Without this, the previous chain would stay attached
        // and receive the page as well.
        source.consumers.clear();
        source.consumers.push_back(h);
        h->consumers.push_back(v);
        v->consumers.push_back(sinkPtr);
        source.run();
        benchmark::DoNotOptimize(sink->bytes);
    }
    source.consumers.clear();
    state.SetLabel("ours, filter chain");
}

#ifdef HAVE_LEPTONICA
// Builds the image once and keeps it for the life of the process, so callers must not destroy what
// they get.
PIX* leptonicaPage() {
    static PIX* pix = nullptr;
    if (!pix) {
        pix = pixCreate(pageWidth, pageHeight, 1);
        l_uint32* data = pixGetData(pix);
        const int wpl = pixGetWpl(pix);
        const std::vector<uint8_t>& src = page();
        for (int y = 0; y < pageHeight; ++y)
            for (int w = 0; w < wpl; ++w) {
                // Leptonica keeps the leftmost pixel in the top bit of each 32-bit word.
                // Assembling the word by shifts gives that on any host: bytes 01 02 03 04 become
                // 0x01020304.
                const uint8_t* b = src.data() + (size_t)y * strideBytes + 4 * w;
                data[y * wpl + w] = (l_uint32)b[0] << 24 | (l_uint32)b[1] << 16 | (l_uint32)b[2] << 8 | b[3];
            }
    }
    return pix;
}

void leptonicaScaleToGray(benchmark::State& state) {
    PIX* src = leptonicaPage();
    const int f = (int)state.range(0);
    for (auto _ : state) {
        // Any factor other than 4 runs the 1/16 reduction, so a new Arg needs its own case here
        // and in the label.
        PIX* grey = f == 4 ? pixScaleToGray4(src) : pixScaleToGray16(src);
        benchmark::DoNotOptimize(grey);
        pixDestroy(&grey);
    }
    state.SetLabel(f == 4 ? "Leptonica pixScaleToGray4" : "Leptonica pixScaleToGray16");
}
#endif

}  // namespace

BENCHMARK(decimateKernels)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(decimateChain)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);
#ifdef HAVE_LEPTONICA
BENCHMARK(leptonicaScaleToGray)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);
#endif

BENCHMARK_MAIN();
