// The memory budget of a request: image sizes in bytes, the bound on images
// made along a chain, and shares that add up, refuse past the budget and
// give their bytes back. The machine budget: its rule, and a ledger shared
// with forked children that refuses past it and gets back what an ended
// child held.
#include "image/ZrDecodeLimits.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/FormatFixtures.h"
#include "tests/support/OwnProcess.h"
#include "zr_base/ZrErr.h"

namespace {

const int64_t budget = ZrDecodeLimits::requestMemoryBudget;

TEST(ZrDecodeLimits, ImageBytesPadRowsTo32Bits) {
    struct Case {
        // Each row is rounded up to 32 bits before it is multiplied by the height: 33 bits become
        // 8 bytes, and two such rows make 16. An empty image is 0 bytes, but a negative side, a
        // depth of 65 or an overflowing product gives -1.
        int64_t width, height, bits, bytes;
    } cases[] = {
        {1, 1, 1, 4},   {33, 2, 1, 16},
        {3, 5, 24, 60}, {32768, 32768, 8, int64_t(1) << 30},
        {0, 7, 8, 0},   {0xFFFFFFFFLL, 0xFFFFFFFFLL, 64, -1},  // beyond 63 bits
        {-1, 1, 8, -1}, {1, 1, 65, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ZrDecodeLimits::imageBytes(c.width, c.height, c.bits), c.bytes)
            << c.width << "x" << c.height << "x" << c.bits;
}

TEST(ZrDecodeLimits, IntermediateImagesByPixelsAndBytes) {
    struct Case {
        const char* name;
        int64_t width, height, bits;
        // Two separate bounds apply. The 40000 x 30000 image needs only 150,000,000 bytes at 1
        // bit, well inside the budget, and is refused for its 1.2 billion pixels. An empty image
        // does not fit either, although imageBytes accepts it as 0 bytes.
        bool fits;
    } cases[] = {
        {"66000 x 16 colour", 66000, 16, 24, true},
        {"one pixel", 1, 1, 1, true},
        {"empty", 0, 5, 8, false},
        {"a billion and more pixels of 1 bit", 40000, 30000, 1, false},
        {"the whole budget of grey", 16384, 32768, 8, true},
        {"a row past the budget of grey", 16384, 32769, 8, false},
        {"a side beyond 31 bits", int64_t(1) << 31, 1, 1, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ZrDecodeLimits::fitsIntermediate(c.width, c.height, c.bits), c.fits) << c.name;
}

TEST(ZrBudgetShare, SharesAddUpAndGiveBack) {
    const int64_t before = ZrBudgetShare::held();
    ZrBudgetShare first;
    first.resize(budget / 2, "first");
    {
        ZrBudgetShare second;
        second.resize(budget / 4, "second");
        EXPECT_EQ(ZrBudgetShare::held(), before + budget / 2 + budget / 4);
        // A share past what is left is refused and keeps what it had.
        try {
            second.resize(budget / 2 + 1, "second grown");
            ADD_FAILURE() << "grown past the budget";
        } catch (const ZrMemErr& e) {
            EXPECT_NE(std::string(e.message.c_str()).find("second grown of"), std::string::npos)
                << e.message.c_str();
        }
        EXPECT_EQ(second.size(), budget / 4);
        // Growing to exactly what is left is allowed.
        second.resize(budget / 2 - before, "second grown");
        EXPECT_EQ(ZrBudgetShare::held(), budget);
        second.resize(1, "second shrunk");
    }
    EXPECT_EQ(ZrBudgetShare::held(), before + budget / 2);

    ZrBudgetShare moved(std::move(first));
    EXPECT_EQ(first.size(), 0);
    EXPECT_EQ(ZrBudgetShare::held(), before + budget / 2);
    ZrBudgetShare assigned;
    assigned.resize(10, "assigned");
    assigned = std::move(moved);
    EXPECT_EQ(ZrBudgetShare::held(), before + budget / 2);
    assigned.release();
    EXPECT_EQ(ZrBudgetShare::held(), before);

    ZrBudgetShare refused;
    EXPECT_THROW(refused.resize(budget + 1, "more than the budget"), ZrMemErr);
    EXPECT_EQ(ZrBudgetShare::held(), before);
}

TEST(ZrBudgetShare, ASizeThatDidNotComputeIsNamedSo) {
    ZrBudgetShare refused;
    try {
        refused.resize(-1, "image to turn");
        ADD_FAILURE() << "a negative size was taken";
    } catch (const ZrMemErr& e) {
        const std::string text = e.message.c_str();
        EXPECT_NE(text.find("image to turn of a size beyond range exceeds the memory budget"),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("-1"), std::string::npos) << text;
    }
    EXPECT_EQ(refused.size(), 0);
}

TEST(ZrMachineBudget, HalfOfTheMemoryOrOfTheCgroupLimit) {
    const int64_t gib = int64_t(1) << 30;
    struct Case {
        int64_t physical, cgroup, budget;
    } cases[] = {
        {16 * gib, 0, 8 * gib},
        {16 * gib, 4 * gib, 2 * gib},
        {16 * gib, 64 * gib, 8 * gib},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ZrMachineBudget::fromMemory(c.physical, c.cgroup), c.budget)
            << c.physical << " " << c.cgroup;
    EXPECT_GT(ZrMachineBudget::forThisMachine(), 0);
}

// The cgroup limit read from a fake tree: /proc/self/cgroup and the files
// below /sys/fs/cgroup, each under the case's own root.
TEST(ZrMachineBudget, CgroupLimitIsTheLowestOfBothVersionsAndEveryAncestor) {
    const int64_t gib = int64_t(1) << 30;
    const std::string gibText = std::to_string(gib);
    const std::string v1NoLimit = "9223372036854771712";
    struct File {
        const char* path;  // below the root
        std::string text;
    };
    struct Case {
        const char* name;
        const char* cgroups;  // /proc/self/cgroup
        std::vector<File> files;
        int64_t limit;
    } cases[] = {
        {"version 2 only, the parent's",
         "0::/app/worker\n",
         {{"sys/fs/cgroup/app/worker/memory.max", "max\n"}, {"sys/fs/cgroup/app/memory.max", gibText + "\n"}},
         gib},
        {"version 1 only",
         "4:memory:/lxc/box\n1:cpu:/lxc/box\n0::/\n",
         {{"sys/fs/cgroup/memory/lxc/box/memory.limit_in_bytes", std::to_string(2 * gib) + "\n"},
          {"sys/fs/cgroup/memory/lxc/memory.limit_in_bytes", v1NoLimit + "\n"},
          {"sys/fs/cgroup/memory/memory.limit_in_bytes", v1NoLimit + "\n"}},
         2 * gib},
        {"version 1 with other controllers on the hierarchy",
         "3:cpuacct,memory:/job\n",
         {{"sys/fs/cgroup/memory/job/memory.limit_in_bytes", std::to_string(3 * gib)}},
         3 * gib},
        {"both, version 2 lower",
         "4:memory:/box\n0::/box\n",
         {{"sys/fs/cgroup/memory/box/memory.limit_in_bytes", std::to_string(3 * gib)},
          {"sys/fs/cgroup/box/memory.max", std::to_string(2 * gib)}},
         2 * gib},
        {"both, version 1 lower",
         "0::/box\n4:memory:/box\n",
         {{"sys/fs/cgroup/memory/box/memory.limit_in_bytes", gibText},
          {"sys/fs/cgroup/box/memory.max", std::to_string(2 * gib)}},
         gib},
        {"no limit in either",
         "4:memory:/box\n0::/box\n",
         {{"sys/fs/cgroup/memory/box/memory.limit_in_bytes", v1NoLimit},
          {"sys/fs/cgroup/memory/memory.limit_in_bytes", v1NoLimit},
          {"sys/fs/cgroup/box/memory.max", "max"}},
         0},
        {"a parent lower than its child",
         "4:memory:/a/b/c\n",
         {{"sys/fs/cgroup/memory/a/b/c/memory.limit_in_bytes", std::to_string(4 * gib)},
          {"sys/fs/cgroup/memory/a/b/memory.limit_in_bytes", v1NoLimit},
          {"sys/fs/cgroup/memory/a/memory.limit_in_bytes", gibText}},
         gib},
        {"a controller that is not memory",
         "2:cpu:/box\n",
         {{"sys/fs/cgroup/memory/box/memory.limit_in_bytes", gibText}},
         0},
    };
    for (const Case& c : cases) {
        TempDir root;
        std::vector<File> files = c.files;
        files.push_back({"proc/self/cgroup", c.cgroups});
        for (const File& f : files) {
            const std::string path = root.file(f.path);
            std::filesystem::create_directories(path.substr(0, path.rfind('/')));
            std::ofstream(path) << f.text;
        }
        EXPECT_EQ(ZrMachineBudget::cgroupMemoryLimit(root.path()), c.limit) << c.name;
    }
}

// What the ledger's slots hold together, and how many are taken.
int64_t slotBytes(int* taken = nullptr) {
    int64_t sum = 0;
    if (taken) *taken = 0;
    for (const ZrMachineBudget::Slot& slot : ZrMachineBudget::ledger()->slots) {
        sum += slot.bytes.load();
        if (taken && slot.pid.load() != 0) ++*taken;
    }
    return sum;
}

// Forks a child that makes a share of bytes and ends with 0 when it was
// taken (and given back), 1 when it was refused for the machine; a child
// told to hold writes a byte to holding and waits to be killed.
pid_t childTaking(int64_t bytes, int holding = -1) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    ZrBudgetShare share;
    try {
        share.resize(bytes, "child's image");
    } catch (const ZrMemErr& e) {
        _exit(std::string(e.message.c_str()).find("exceeds the machine memory budget") != std::string::npos
                  ? 1
                  : 2);
    }
    if (holding < 0) {
        share.release();
        _exit(0);
    }
    const char ready = 'r';
    if (write(holding, &ready, 1) != 1) _exit(3);
    for (;;) pause();
}

int exitCode(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// In a process of its own, so that the ledger it makes outlives no test.
void ledgerAcrossChildren() {
    const int64_t machine = 100 << 20;
    ASSERT_TRUE(ZrMachineBudget::share(machine));
    const ZrMachineBudget::Ledger& ledger = *ZrMachineBudget::ledger();

    // The owner's shares count only in the owner.
    ZrBudgetShare own;
    own.resize(90 << 20, "the server's own");
    EXPECT_EQ(ledger.total.load(), 0);

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = childTaking(60 << 20, ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    EXPECT_EQ(ledger.total.load(), 60 << 20);
    EXPECT_EQ(slotBytes(), 60 << 20);

    // Within the request's budget, past the machine's with the holder's.
    std::vector<pid_t> ended;
    for (int64_t bytes : {int64_t(60) << 20, int64_t(40) << 20}) {
        ended.push_back(childTaking(bytes));
        EXPECT_EQ(exitCode(ended.back()), bytes == 60 << 20 ? 1 : 0) << bytes;
    }
    EXPECT_EQ(ledger.total.load(), 60 << 20);

    // Killed while holding: its bytes come back once it is reaped.
    kill(holder, SIGKILL);
    int status;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    ended.push_back(holder);
    for (pid_t pid : ended) ZrMachineBudget::childEnded(pid);
    int taken = -1;
    EXPECT_EQ(slotBytes(&taken), 0);
    EXPECT_EQ(taken, 0);
    EXPECT_EQ(ledger.total.load(), 0);
    EXPECT_EQ(exitCode(childTaking(machine)), 0);
    close(ready[0]);
    close(ready[1]);
}

TEST(ZrMachineBudget, LedgerRefusesPastTheBudgetAndGetsBackWhatAnEndedChildHeld) {
    EXPECT_TRUE(passesInOwnProcess(ledgerAcrossChildren));
}

// Children that grow and shrink shares at the same time, then end without
// giving their last shares back: the total never passes the budget, always
// equals what the slots hold once they are still, and is zero once every
// ended child is reaped.
void childrenRacing() {
    const int64_t machine = 1000;
    ASSERT_TRUE(ZrMachineBudget::share(machine));
    const ZrMachineBudget::Ledger& ledger = *ZrMachineBudget::ledger();
    const int children = 12;
    std::vector<pid_t> pids;
    for (int c = 0; c < children; ++c) {
        const pid_t pid = fork();
        if (pid == 0) {
            srand(unsigned(c + 1));
            ZrBudgetShare shares[3];
            for (int step = 0; step < 20000; ++step) {
                ZrBudgetShare& share = shares[rand() % 3];
                try {
                    share.resize(rand() % 200, "racing");
                } catch (const ZrMemErr&) {}
                if (ledger.total.load() > machine) _exit(1);
            }
            _exit(0);  // the shares are never given back
        }
        pids.push_back(pid);
    }
    int64_t most = 0;
    for (int i = 0; i < 2000; ++i) most = std::max(most, ledger.total.load());
    for (pid_t pid : pids) EXPECT_EQ(exitCode(pid), 0);
    EXPECT_LE(most, machine);
    EXPECT_EQ(ledger.total.load(), slotBytes());
    for (pid_t pid : pids) ZrMachineBudget::childEnded(pid);
    int taken = 0;
    EXPECT_EQ(slotBytes(&taken), 0);
    EXPECT_EQ(taken, 0);
    EXPECT_EQ(ledger.total.load(), 0);
}

TEST(ZrMachineBudget, RacingChildrenNeverPassTheBudgetAndLeakNothing) {
    EXPECT_TRUE(passesInOwnProcess(childrenRacing));
}

}  // namespace
