// The server loop's child reaper (collectFinishedChildren): every ended child
// is reaped once, with its exit or signal line.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "daemon/pixeldServer.h"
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

}  // namespace
