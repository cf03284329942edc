// The whole bilevel pipeline in process, as a T1 or T2 request runs it in a
// child but without the socket: the TIFF producer on the G4 page, the
// reduction engine's chain for ratio 4 (or 16) and the GIF consumer into
// memory. Leptonica does the same work its usual way: pixRead, then
// pixScaleToGray4 (or 16), then pixWriteMem as GIF.
//
// The page is the bench corpus's page300.tif (PIXELD_BENCH_PAGE names
// another file); without it the corpus is made in a temporary directory
// with bench/make_corpus.sh.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/DecimatedReply.h"

#ifdef HAVE_LEPTONICA
#include <leptonica/allheaders.h>
#endif

namespace {

struct Page {
    std::string path, corpus;
    Page() {
        if (const char* given = std::getenv("PIXELD_BENCH_PAGE")) {
            path = given;
            return;
        }
        char templ[] = "/tmp/pixeld_pipeline_XXXXXX";
        corpus = mkdtemp(templ);
        std::string script(__FILE__);
        script = script.substr(0, script.rfind('/')) + "/make_corpus.sh";
        const std::string command = "bash '" + script + "' '" + corpus + "' > /dev/null 2>&1";
        if (std::system(command.c_str()) != 0) std::fprintf(stderr, "make_corpus.sh failed\n");
        path = corpus + "/page300.tif";
    }
    ~Page() {
        if (!corpus.empty()) {
            const std::string command = "rm -rf '" + corpus + "'";
            if (std::system(command.c_str()) != 0)
                std::fprintf(stderr, "could not remove %s\n", corpus.c_str());
        }
    }
};

const std::string& pagePath() {
    static Page page;
    return page.path;
}

void pixeldPipeline(benchmark::State& state) {
    const long ratio = state.range(0);
    size_t size = 0;
    for (auto _ : state) {
        // "df page 0 80 0 0 GIF" (19 for 1/16).
        const std::vector<unsigned char> reply = decimatedReply(pagePath(), ratio == 4 ? 80.0f : 19.0f);
        size = reply.size();
        benchmark::DoNotOptimize(reply.data());
    }
    state.counters["gif_bytes"] = (double)size;
    state.SetLabel(ratio == 4 ? "pixeld T1 in process" : "pixeld T2 in process");
}

#ifdef HAVE_LEPTONICA
void leptonicaPipeline(benchmark::State& state) {
    const std::string& path = pagePath();
    const int ratio = (int)state.range(0);
    size_t size = 0;
    for (auto _ : state) {
        PIX* page = pixRead(path.c_str());
        PIX* grey = ratio == 4 ? pixScaleToGray4(page) : pixScaleToGray16(page);
        l_uint8* data = nullptr;
        pixWriteMem(&data, &size, grey, IFF_GIF);
        benchmark::DoNotOptimize(data);
        lept_free(data);
        pixDestroy(&grey);
        pixDestroy(&page);
    }
    state.counters["gif_bytes"] = (double)size;
    state.SetLabel(ratio == 4 ? "Leptonica T1 in process" : "Leptonica T2 in process");
}
#endif

}  // namespace

BENCHMARK(pixeldPipeline)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);
#ifdef HAVE_LEPTONICA
BENCHMARK(leptonicaPipeline)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);
#endif

BENCHMARK_MAIN();
