// Runs a pass at every processor level this host has (up to the one in use
// at start-up, which PIXELD_CPU may cap) and expects each to give the bytes
// of the portable level. Header only: the zr_base tests use it as well.
#ifndef PIXELD_TESTS_SUPPORT_CPULEVELS_H
#define PIXELD_TESTS_SUPPORT_CPULEVELS_H

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "zr_base/ZrCpu.h"

// run() answers the pass's output bytes; the level in use afterwards is
// the start-up one again.
template <class Run>
void expectEveryCpuLevelGivesThePortableBytes(Run run) {
    limitCpuLevel(ZrCpuLevel::portable);
    const std::vector<uint8_t> portable = run();
    for (ZrCpuLevel level : {ZrCpuLevel::avx2, ZrCpuLevel::avx512vbmi}) {
        if (limitCpuLevel(level) != level) break;
        SCOPED_TRACE(testing::Message() << "processor level " << static_cast<int>(level));
        EXPECT_EQ(run(), portable);
    }
    limitCpuLevel(ZrCpuLevel::avx512vbmi);
}

#endif
