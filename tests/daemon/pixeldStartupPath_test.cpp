/*
 * Checks how a start-up path is split into components and how a walk along such a path ends. One
 * test compares the queue left by pushComponentsInFront as text. The other gives the same paths to
 * openLogFile and readConfigFile, which must agree on which of them leads to a file. The settings
 * are globals, so they are reset before each configuration read and once more at the end.
 */
#include "daemon/pixeldStartupPath.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "daemon/pixeldConfig.h"
#include "daemon/pixeldLog.h"
#include "daemon/pixeldOptions.h"
#include "tests/support/FormatFixtures.h"

namespace {

// The brackets keep the component boundaries visible; an empty component would show as "[]".
std::string joined(const std::deque<std::string>& components) {
    std::string text;
    for (const std::string& component : components) text += "[" + component + "]";
    return text;
}

TEST(StartupPath, ComponentsGoInFrontOfThoseLeft) {
    struct Case {
        const char* path;
        const char* components;  // then the one already there, "[rest]"
    };
    // A slash after a name becomes ".", so "a/" is not the same as "a". Leading and doubled
    // slashes add nothing, and ".." is kept for the walk to resolve.
    const Case cases[] = {
        {"", "[rest]"},
        {"/", "[rest]"},
        {"//", "[rest]"},
        {"a", "[a][rest]"},
        {"/a//b", "[a][b][rest]"},
        {"a/", "[a][.][rest]"},
        {"/a//", "[a][.][rest]"},
        {"./a/../b/.", "[.][a][..][b][.][rest]"},
    };
    for (const Case& c : cases) {
        std::deque<std::string> components = {"rest"};
        pushComponentsInFront(c.path, components);
        EXPECT_EQ(joined(components), c.components) << c.path;
    }
}

// A name of slashes alone, or a link to one, leaves no component to walk:
// both walks end in the root directory, which neither opens. Such a link on
// the way restarts the walk at "/".
TEST(StartupPath, BothWalksEndInTheRootAlike) {
    TempDir tmp;
    const std::string dir = tmp.path();
    ASSERT_EQ(symlink("/", tmp.file("root").c_str()), 0);
    ASSERT_EQ(symlink("//", tmp.file("slashes").c_str()), 0);
    std::ofstream(tmp.file("x.conf")) << "<mirelith><pixeld port='9100'/></mirelith>";
    struct Case {
        std::string path;
        bool found;  // else both say what "/" is
    };
    const Case cases[] = {
        {"/", false},
        {"//", false},
        {dir + "/root", false},
        {dir + "/slashes", false},
        {dir + "/slashes/." + dir + "/x.conf", true},
    };
    for (const Case& c : cases) {
        std::string reason;
        FILE* log = openLogFile(c.path.c_str(), reason);  // appends nothing
        EXPECT_EQ(log != nullptr, c.found) << c.path;
        EXPECT_EQ(reason, c.found ? "" : "Is a directory") << c.path;
        if (log != nullptr) fclose(log);

        // Every path starts from the defaults, so port 9100 can only come from x.conf, and 8020
        // means nothing was read.
        setDefaultSettings();
        processedOptions.clear();
        testing::internal::CaptureStderr();
        readConfigFile(c.path.c_str());
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(said, c.found ? "" : "configfile: '" + c.path + "' is not a regular file, skipped\n")
            << c.path;
        EXPECT_EQ(startupRefusal, "") << c.path;
        EXPECT_EQ(serverPort, c.found ? 9100 : 8020) << c.path;
    }
    // Leaves no port 9100 behind for tests that run later in this process.
    setDefaultSettings();
    processedOptions.clear();
}

}  // namespace
