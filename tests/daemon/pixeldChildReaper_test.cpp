// The server loop's child reaper (collectFinishedChildren): every ended child
// is reaped once, with its exit or signal line, and what it held of the
// machine memory budget is free again.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/pixeldServer.h"
#include "image/ZrDecodeLimits.h"
#include "tests/support/OwnProcess.h"
#include "zr_base/ZrTrace.h"

namespace {

TEST(ChildReaper, ReapsEveryEndedChildWithItsLine) {
    char path[] = "/tmp/pixeld-reaper-XXXXXX";
    int fd = mkstemp(path);
    FILE* trace = fdopen(fd, "w");
    setTraceFile(trace);
    setTraceLevel(3);
    setTraceCategory(10, true);

    pid_t exited = fork();
    if (exited == 0) _exit(3);
    pid_t killed = fork();
    if (killed == 0) {
        pause();
        _exit(0);
    }
    kill(killed, SIGKILL);
    // Both have ended once waitid sees them; WNOWAIT leaves them to the reaper.
    siginfo_t info;
    ASSERT_EQ(waitid(P_PID, id_t(exited), &info, WEXITED | WNOWAIT), 0);
    ASSERT_EQ(waitid(P_PID, id_t(killed), &info, WEXITED | WNOWAIT), 0);

    EXPECT_EQ(collectFinishedChildren(), 2);
    EXPECT_EQ(collectFinishedChildren(), 0);
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // nothing left to reap

    setTraceFile(stdout);
    setTraceLevel(0);
    setTraceCategory(10, false);
    fclose(trace);
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    unlink(path);
    char line[128];
    snprintf(line, sizeof line, "/3/10)cleanup(): pid=0x%X exited - 3 / 0x3\n", unsigned(exited));
    EXPECT_NE(text.find(line), std::string::npos) << text;
    snprintf(line, sizeof line, "/3/10)cleanup(): pid=0x%X died - 9 / 0x9\n", unsigned(killed));
    EXPECT_NE(text.find(line), std::string::npos) << text;
}

// In a process of its own, which makes the ledger and is the only one to
// reap its children.
void reapingKilledHolders() {
    ASSERT_TRUE(ZrMachineBudget::share(int64_t(1) << 30));
    const ZrMachineBudget::Ledger& ledger = *ZrMachineBudget::ledger();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    std::vector<pid_t> holders;
    for (int i = 0; i < 3; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            ZrBudgetShare share;
            share.resize(int64_t(100) << 20, "held");
            const char byte = 'h';
            if (write(ready[1], &byte, 1) != 1) _exit(1);
            for (;;) pause();
        }
        holders.push_back(pid);
        char byte;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
    }
    EXPECT_EQ(ledger.total.load(), int64_t(300) << 20);
    for (pid_t pid : holders) kill(pid, SIGKILL);
    siginfo_t info;
    for (pid_t pid : holders) ASSERT_EQ(waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(collectFinishedChildren(), 3);
    EXPECT_EQ(ledger.total.load(), 0);
    for (const ZrMachineBudget::Slot& slot : ledger.slots) EXPECT_EQ(slot.pid.load(), 0);
    close(ready[0]);
    close(ready[1]);
}

TEST(ChildReaper, KilledChildrenLeaveNothingOfTheMachineBudget) {
    EXPECT_TRUE(passesInOwnProcess(reapingKilledHolders));
}

}  // namespace
