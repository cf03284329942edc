// The processor level of the vector paths. Three passes have a faster form
// for newer processors (the 1-bit decimation's permutes, the 8-bit column
// pass and the byte-buffer sum); each asks cpuLevel() which to run. The
// level is the host's, detected once, capped by the environment variable
// PIXELD_CPU ("portable", "avx2" or "native"), read once at start-up, so
// that the lesser paths can be run on any machine, in the daemons a test
// starts as well (they inherit the variable). An unknown value is named on
// standard error and ignored.
#ifndef PIXELD_ZR_BASE_ZRCPU_H
#define PIXELD_ZR_BASE_ZRCPU_H

#include <atomic>

// In increasing order: each level has everything of the ones below it.
enum class ZrCpuLevel : int {
    portable,    // the build's baseline instruction set
    avx2,        // AVX2
    avx512vbmi,  // AVX-512 F, BW and VBMI
};

// What the processor has, whatever PIXELD_CPU says.
ZrCpuLevel hostCpuLevel();

// The host's level capped by a PIXELD_CPU value: null, "" and "native"
// leave it, "portable" and "avx2" cap it. False, with the host's level, for
// any other value.
bool cappedCpuLevel(ZrCpuLevel host, const char* setting, ZrCpuLevel* level);

// Slow path of cpuLevel: the first call settles the level.
ZrCpuLevel settleCpuLevel();

// The level in use, -1 until settled (before start-up's own initialisers
// have run). Read on every row, so a plain load.
extern std::atomic<int> cpuLevelInUse;

inline ZrCpuLevel cpuLevel() {
    const int level = cpuLevelInUse.load(std::memory_order_relaxed);
    return level >= 0 ? static_cast<ZrCpuLevel>(level) : settleCpuLevel();
}

// Runs the vector paths at no more than `most` (never above the level
// settled at start-up); answers the level now in use. For tests that
// compare each path with the portable one in one process:
// limitCpuLevel(ZrCpuLevel::avx512vbmi) goes back to the start-up level.
ZrCpuLevel limitCpuLevel(ZrCpuLevel most);

#endif
