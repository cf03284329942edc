// The page-count wildcard over a whole directory: 20,000 names of a
// directory entry's full length against patterns as long as a path leaves
// room for (a 4,096-byte path less a short volume prefix and the directory).
// One iteration matches every name once; the figure is the CPU time of one
// count_pages request's matching.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "daemon/pixeldFileTasks.h"

namespace {

const int directoryNames = 20000;
const int nameBytes = 255;
const int patternBytes = 4080;

// Names of one repeated character, or random over a small alphabet.
std::vector<std::string> names(int length, const std::string& alphabet) {
    std::vector<std::string> out;
    std::mt19937 rng(20000);
    for (int k = 0; k < directoryNames; ++k) {
        std::string name;
        for (int i = 0; i < length; ++i) name += alphabet[rng() % alphabet.size()];
        out.push_back(name);
    }
    return out;
}

std::string repeated(const std::string& piece, int bytes) {
    std::string out;
    while (out.size() + piece.size() <= size_t(bytes)) out += piece;
    return out;
}

void matchDirectory(benchmark::State& state, const std::vector<std::string>& directory,
                    const std::string& pattern) {
    for (auto _ : state) {
        int count = 0;
        for (const std::string& name : directory) count += matchWildcard(name.c_str(), pattern.c_str());
        benchmark::DoNotOptimize(count);
    }
}

// The reported request: names of 200 letters, 2,000 times "*a".
void manyLettersOverShorterNames(benchmark::State& state) {
    matchDirectory(state, names(200, "abcdefghij"), repeated("*a", 4000));
}

// Names all stars, a pattern all stars: every pattern star meets a name
// star as itself, and no column of the table ever empties.
void starsOverStars(benchmark::State& state) {
    matchDirectory(state, names(nameBytes, "*"), std::string(patternBytes, '*'));
}

// As many letters as the name holds, each after a run of stars, over names
// that hold stars and letters: every column stays live.
void starRunsOverMixedNames(benchmark::State& state) {
    matchDirectory(state, names(nameBytes, "a*"), repeated(std::string(15, '*') + "?", patternBytes));
}

// The same over names of letters only: the pattern matches every name.
void starRunsOverLetters(benchmark::State& state) {
    matchDirectory(state, names(nameBytes, "a"), repeated(std::string(15, '*') + "a", patternBytes));
}

}  // namespace

BENCHMARK(manyLettersOverShorterNames)->Unit(benchmark::kMillisecond);
BENCHMARK(starsOverStars)->Unit(benchmark::kMillisecond);
BENCHMARK(starRunsOverMixedNames)->Unit(benchmark::kMillisecond);
BENCHMARK(starRunsOverLetters)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
