/*
 * Settles one processor level for the process and keeps it in the atomic cpuLevelInUse. The
 * start-up level is hostCpuLevel() passed through cappedCpuLevel(); a function-local static holds
 * it, so it stays fixed and bounds what limitCpuLevel() can store. settleCpuLevel() copies it into
 * the atomic if nothing is there yet.
 */
#include "zr_base/ZrCpu.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

std::atomic<int> cpuLevelInUse{-1};

namespace {

// The host's level capped by PIXELD_CPU, worked out once.
ZrCpuLevel startUpLevel() {
    static const ZrCpuLevel level = [] {
        const char* setting = std::getenv("PIXELD_CPU");
        ZrCpuLevel capped = ZrCpuLevel::portable;
        if (!cappedCpuLevel(hostCpuLevel(), setting, &capped))
            std::fprintf(stderr, "PIXELD_CPU: unknown value '%s' ignored (portable, avx2 or native)\n",
                         setting);
        return capped;
    }();
    return level;
}

// Settled while the program starts, before any thread or child exists.
const ZrCpuLevel settledAtStartUp = settleCpuLevel();

}  // namespace

ZrCpuLevel hostCpuLevel() {
#if defined(__x86_64__) || defined(__i386__)
    // The detection is run first: this may run before the runtime's own
    // initialiser.
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx2")) return ZrCpuLevel::portable;
    // All three AVX-512 features are needed: a processor with F and BW but no VBMI answers avx2.
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vbmi"))
        return ZrCpuLevel::avx512vbmi;
    return ZrCpuLevel::avx2;
#else
    return ZrCpuLevel::portable;
#endif
}

bool cappedCpuLevel(ZrCpuLevel host, const char* setting, ZrCpuLevel* level) {
    *level = host;
    if (setting == nullptr || *setting == '\0' || std::strcmp(setting, "native") == 0) return true;
    ZrCpuLevel cap;
    if (std::strcmp(setting, "portable") == 0)
        cap = ZrCpuLevel::portable;
    else if (std::strcmp(setting, "avx2") == 0)
        cap = ZrCpuLevel::avx2;
    else
        return false;
    // The cap lowers and never raises: "avx2" brings an avx512vbmi host down to avx2 but leaves a
    // portable host portable.
    if (cap < host) *level = cap;
    return true;
}

ZrCpuLevel settleCpuLevel() {
    const ZrCpuLevel level = startUpLevel();
    int unset = -1;
    // Exchanges only from -1, so a level already stored by limitCpuLevel() survives, and the load
    // below answers that one.
    cpuLevelInUse.compare_exchange_strong(unset, static_cast<int>(level), std::memory_order_relaxed);
    return static_cast<ZrCpuLevel>(cpuLevelInUse.load(std::memory_order_relaxed));
}

ZrCpuLevel limitCpuLevel(ZrCpuLevel most) {
    const ZrCpuLevel top = startUpLevel();
    const ZrCpuLevel level = most < top ? most : top;
    cpuLevelInUse.store(static_cast<int>(level), std::memory_order_relaxed);
    return level;
}
