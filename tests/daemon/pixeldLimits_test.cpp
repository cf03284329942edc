// The limits of a serving process, set in a forked child as the server sets
// them: the address space a margin above the memory budget (where the build
// limits it) so that a large allocation fails as std::bad_alloc, and the CPU
// time, whose end the child reports with a line and its exit.
#include "daemon/pixeldLimits.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "daemon/pixeldOptions.h"
#include "tests/support/FormatFixtures.h"

namespace {

// Where allocations go, so that the compiler cannot leave them out.
char* volatile allocated = nullptr;

// Runs body in a child with the limits applied; its exit status, or 128 +
// the signal that ended it.
template <class Body>
int inLimitedChild(Body body) {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (!applyChildLimits()) _exit(90);
        _exit(body());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(pixeldLimits, AddressSpaceAndCpuLimitsOfTheChild) {
    const int status = inLimitedChild([] {
        struct rlimit as, cpu;
        if (getrlimit(RLIMIT_AS, &as) != 0 || getrlimit(RLIMIT_CPU, &cpu) != 0) return 91;
        if (cpu.rlim_cur != rlim_t(childCpuSeconds) || cpu.rlim_max <= cpu.rlim_cur) return 92;
        if (!childAddressSpaceLimited()) return as.rlim_cur == RLIM_INFINITY ? 0 : 93;
        if (as.rlim_cur != rlim_t(childAddressSpaceBytes)) return 94;
        // More than the whole limit cannot be had: the allocation fails
        // inside the child, as an exception the request level catches.
        try {
            allocated = new char[size_t(childAddressSpaceBytes)];
            return 95;
        } catch (const std::bad_alloc&) {}
        // The budget itself still can.
        allocated = new char[size_t(ZrDecodeLimits::requestMemoryBudget)];
        delete[] allocated;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST(pixeldLimits, CpuLimitEndsTheChildWithALine) {
    TempDir dir;
    const std::string out = dir.file("out.txt");
    const bool verbose = verboseFlag;
    verboseFlag = true;
    const int status = inLimitedChild([&out] {
        if (!freopen(out.c_str(), "w", stdout)) return 91;
        // One second instead of the real limit, then spin until it ends us.
        struct rlimit cpu;
        getrlimit(RLIMIT_CPU, &cpu);
        cpu.rlim_cur = 1;
        setrlimit(RLIMIT_CPU, &cpu);
        for (volatile unsigned long spin = 0;; spin = spin + 1) {}
        return 92;
    });
    verboseFlag = verbose;
    EXPECT_EQ(status, 1);
    const std::vector<unsigned char> text = readBytes(out);
    const std::string line(text.begin(), text.end());
    EXPECT_EQ(line.find("pid="), 0u) << line;
    EXPECT_NE(line.find(" CPU time limit reached\n"), std::string::npos) << line;
}

}  // namespace
