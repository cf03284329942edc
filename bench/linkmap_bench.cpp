// A whole link-map request in process, as "df <page> 0 80 0 0 GIF" runs it in
// a child but without the socket (tests/support/DecimatedReply.h): the TIFF
// producer on the 300-dpi G4 page, the reduction engine's chain for ratio 4
// with the page's link map read from map/<page>.txt, and the GIF consumer
// into memory. One iteration is one request, the map file read afresh.
//
// The maps, every one in page pixels over the 2550x3300 page:
//   thinRectsRequest/N  N copies of 635 one-pixel-wide, full-height rectangles,
//                       one every 4 columns (250 copies: 158,750 lines, 3.7 MB)
//   sharedLeftsRequest  158,750 rectangles on the same 635 left edges, each
//                       ending at a column and a row of its own (250 a left)
// The label carries an FNV-1a hash of the reply, so that two trees can be
// compared for identical replies as well as for time.
//
// The page is the bench corpus's page300.tif (PIXELD_BENCH_PAGE names
// another file); without it the corpus is made in a temporary directory
// with bench/make_corpus.sh.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <stdlib.h>

#include "tests/support/DecimatedReply.h"

namespace {

const int pageWidth = 2550, pageHeight = 3300;
const int leftEdges = 635, leftStep = 4;
const int sharedLeftCopies = 250;

// A directory of its own holding the page under each map's name.
class MapVolume {
public:
    MapVolume() {
        char templ[] = "/tmp/pixeld_linkmap_XXXXXX";
        dir = mkdtemp(templ);
        std::filesystem::create_directory(dir + "/map");
        if (const char* given = std::getenv("PIXELD_BENCH_PAGE")) {
            source = given;
            return;
        }
        std::string script(__FILE__);
        script = script.substr(0, script.rfind('/')) + "/make_corpus.sh";
        const std::string command = "bash '" + script + "' '" + dir + "/corpus' > /dev/null 2>&1";
        if (std::system(command.c_str()) != 0) std::fprintf(stderr, "make_corpus.sh failed\n");
        source = dir + "/corpus/page300.tif";
    }
    ~MapVolume() { std::filesystem::remove_all(dir); }

    // The page as name.tif with the map text as map/name.txt; the page's path.
    std::string add(const std::string& name, const std::string& mapText) {
        const std::string page = dir + "/" + name + ".tif";
        std::filesystem::copy_file(source, page, std::filesystem::copy_options::overwrite_existing);
        std::ofstream(dir + "/map/" + name + ".txt") << mapText;
        return page;
    }

private:
    std::string dir, source;
};

MapVolume& volume() {
    static MapVolume v;
    return v;
}

std::string rectLine(int x1, int y1, int x2, int y2) {
    return "rect link " + std::to_string(x1) + "," + std::to_string(y1) + " " + std::to_string(x2) + "," +
           std::to_string(y2) + "\n";
}

std::string thinRects(int copies) {
    std::string text;
    for (int copy = 0; copy < copies; ++copy)
        for (int k = 0; k < leftEdges; ++k) text += rectLine(leftStep * k, 0, leftStep * k, pageHeight - 1);
    return text;
}

// Rights up to 60 page columns past the left, bottoms from a staircase over
// the left edges times the copy's share of it, so that the union of the
// map leaves part of the page uncovered. Fixed multipliers keep the map the
// same on every run.
std::string sharedLefts() {
    std::string text;
    const int steps = 97;
    for (int copy = 0; copy < sharedLeftCopies; ++copy)
        for (int k = 0; k < leftEdges; ++k) {
            const int left = leftStep * k;
            const int right = left + leftStep * ((copy * 7919 + k * 104729) % 16);
            const int stair = (pageHeight - 1) * (k % steps + 1) / steps;
            const int bottom = stair * (copy + 1) / sharedLeftCopies;
            text += rectLine(left, 0, std::min(right, pageWidth - 1), bottom);
        }
    return text;
}

uint64_t fnv1a(const std::vector<unsigned char>& bytes) {
    uint64_t hash = 1469598103934665603ull;
    for (unsigned char b : bytes) hash = (hash ^ b) * 1099511628211ull;
    return hash;
}

void linkmapRequest(benchmark::State& state, const std::string& page) {
    std::vector<unsigned char> reply;
    for (auto _ : state) {
        reply = decimatedReply(page, 80.0f);
        benchmark::DoNotOptimize(reply.data());
    }
    char label[64];
    std::snprintf(label, sizeof label, "reply fnv1a %016" PRIx64, fnv1a(reply));
    state.SetLabel(label);
    state.counters["gif_bytes"] = double(reply.size());
}

void thinRectsRequest(benchmark::State& state) {
    const int copies = static_cast<int>(state.range(0));
    linkmapRequest(state, volume().add("thin" + std::to_string(copies), thinRects(copies)));
}

void sharedLeftsRequest(benchmark::State& state) {
    linkmapRequest(state, volume().add("shared", sharedLefts()));
}

}  // namespace

BENCHMARK(thinRectsRequest)->Arg(1)->Arg(20)->Arg(250)->Unit(benchmark::kMillisecond);
BENCHMARK(sharedLeftsRequest)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
