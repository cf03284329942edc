// Building the decimation tables with different sizes. Each case runs in a
// child process of its own, since the tables are built once per process.
#include "filters/ZrDecimation.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "filters/ZrVDecimateFilter.h"

namespace {

// Runs body in a forked child; answers its exit status and what it wrote to
// standard error.
int runInChild(const std::function<bool()>& body, std::string* errText)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 2);
        _exit(body() ? 0 : 1);
    }
    close(fds[1]);
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        errText->append(buf, (size_t)n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool fullWindowGives(int factor, int expected)
{
    const int width = 3 * factor;  // one output sample
    std::vector<uint32_t> row((width + 31) / 32, 0xFFFFFFFFu);
    std::vector<uint8_t> out(1);
    decimateBitsRow(row.data(), width, factor, out.data(), 8);
    return out[0] == expected;
}

} // namespace

TEST(DecimationTableSizes, BuiltOncePerProcess)
{
    struct Case {
        const char* name;
        std::function<bool()> body;
        const char* stderrText;
    } cases[] = {
        {"zero means 8",
         [] {
             initDecimationTables(0);
             return maxLookupFactor == 8 && decimationIndex[8] + 65536 == 87376;
         },
         ""},
        {"negative means 8, a second call changes nothing",
         [] {
             initDecimationTables(-3);
             uint8_t* t = decimationTable;
             initDecimationTables(11);
             return maxLookupFactor == 8 && decimationTable == t && fullWindowGives(8, 255) &&
                    fullWindowGives(9, 254);
         },
         ""},
        {"size 1: no lookup tables, factor 2 through expansion",
         [] {
             initDecimationTables(1);
             return maxLookupFactor == 1 && fullWindowGives(2, 254);
         },
         ""},
        {"size 2: one table",
         [] {
             initDecimationTables(2);
             return maxLookupFactor == 2 && decimationIndex[2] == 0 && fullWindowGives(2, 255) &&
                    fullWindowGives(3, 254);
         },
         ""},
        {"above 13 is capped",
         [] {
             initDecimationTables(20);
             return maxLookupFactor == 13 && fullWindowGives(13, 255) && fullWindowGives(14, 254);
         },
         "initDecimationTables(): tablesize 20 is above 13, using 13\n"},
        {"a decimation filter builds the default tables",
         [] {
             ZrVDecimateFilter f(4, 4);
             return maxLookupFactor == 8 && tapTable != nullptr;
         },
         ""},
    };
    for (const Case& c : cases) {
        std::string err;
        EXPECT_EQ(0, runInChild(c.body, &err)) << c.name;
        EXPECT_EQ(c.stderrText, err) << c.name;
    }
}
