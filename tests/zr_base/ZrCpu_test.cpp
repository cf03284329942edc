/*
 * Checks how a processor level is chosen: the host's level, lowered by an environment setting and
 * later by limitCpuLevel. The level in use is state of the whole process, so the second test lifts
 * its own limit before it ends.
 */
#include "zr_base/ZrCpu.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace {

TEST(ZrCpu, EnvironmentValueCapsTheHostLevel) {
    const ZrCpuLevel portable = ZrCpuLevel::portable, avx2 = ZrCpuLevel::avx2, top = ZrCpuLevel::avx512vbmi;
    const struct Case {
        ZrCpuLevel host;
        const char* setting;
        bool known;
        ZrCpuLevel level;
    } cases[] = {
        {top, nullptr, true, top},          {top, "", true, top},
        {top, "native", true, top},         {top, "avx2", true, avx2},
        {top, "portable", true, portable},  {avx2, "portable", true, portable},
        {portable, "avx2", true, portable}, {avx2, "native", true, avx2},
        {top, "AVX2", false, top},          {avx2, "avx512", false, avx2},
        {top, "portable ", false, top},
    };
    for (const Case& c : cases) {
        ZrCpuLevel level = ZrCpuLevel::portable;
        // An unknown setting answers false but still sets the host's level, and names must match
        // exactly: "AVX2" and "portable " with a blank are unknown.
        EXPECT_EQ(cappedCpuLevel(c.host, c.setting, &level), c.known) << (c.setting ? c.setting : "null");
        EXPECT_EQ(level, c.level) << (c.setting ? c.setting : "null");
    }
}

TEST(ZrCpu, LevelInUseIsTheHostsCappedByTheEnvironment) {
    ZrCpuLevel expected = ZrCpuLevel::portable;
    cappedCpuLevel(hostCpuLevel(), std::getenv("PIXELD_CPU"), &expected);
    EXPECT_EQ(cpuLevel(), expected);
    // A limit lowers the level, and never raises it above the start-up one.
    EXPECT_EQ(limitCpuLevel(ZrCpuLevel::portable), ZrCpuLevel::portable);
    EXPECT_EQ(cpuLevel(), ZrCpuLevel::portable);
    // Asking for the highest level undoes the limit above, yet goes no further than the start-up
    // level.
    EXPECT_EQ(limitCpuLevel(ZrCpuLevel::avx512vbmi), expected);
    EXPECT_EQ(cpuLevel(), expected);
}

}  // namespace
