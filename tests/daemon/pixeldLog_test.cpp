#include "daemon/pixeldLog.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/pixeldOptions.h"
#include "image/ZrDecodeLimits.h"
#include "tests/support/DaemonLauncher.h"
#include "tests/support/FormatFixtures.h"
#include "zr_base/ZrTrace.h"

namespace {

// Takes a plain function pointer, so the lambdas passed in cannot capture; a row's whole message
// has to stand inside its lambda. The flag is set to false afterwards, not restored.
std::string echoed(void (*write)()) {
    verboseFlag = true;
    testing::internal::CaptureStdout();
    write();
    std::string out = testing::internal::GetCapturedStdout();
    verboseFlag = false;
    return out;
}

TEST(LogMessage, EchoForms) {
    struct Case {
        void (*write)();
        std::string expected;
    };
    // The prefix needs a name and a usable number: "pid" with 42 gives "pid=42 ", while "pid" with
    // -1, or a null name with 7, gives none. A text of 3000 characters comes out as 1023 and the
    // newline.
    const Case cases[] = {
        {[] { logMessage("text", "pid", 42, 42, 1); }, "pid=42 text\n"},
        {[] { logMessage("text", "pid", -1, 0, 1); }, "text\n"},
        {[] { logMessage("text", nullptr, 7, 0, 1); }, "text\n"},
        {[] { logLine("Connect from host %s", "127.0.0.1"); }, "Connect from host 127.0.0.1\n"},
        {[] { logMessage(std::string(3000, 'x').c_str(), nullptr, -1, 0, 1); },
         std::string(1023, 'x') + "\n"},
        {[] { logLine("%s", std::string(3000, 'y').c_str()); }, std::string(1023, 'y') + "\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(echoed(c.write), c.expected);
}

// Each text is escaped once, as its line is written: the same bytes in the
// trace file, in the echo and on standard error.
TEST(LogMessage, EveryLineEscapesItsTextOnce) {
    FILE* trace = tmpfile();
    ASSERT_NE(trace, nullptr);
    setTraceFile(trace);
    setTraceLevel(1);
    setTraceCategory(10, true);
    testing::internal::CaptureStderr();
    const std::string echo = echoed([] { logStartupWarning("name a\\b\nFORGED \\x0A\xc2\x9b", 1); });
    const std::string warning = testing::internal::GetCapturedStderr();
    setTraceFile(stdout);
    setTraceLevel(0);
    setTraceCategory(10, false);
    rewind(trace);
    char written[256] = {};
    ASSERT_NE(fgets(written, sizeof written, trace), nullptr);
    fclose(trace);

    const std::string escaped = "name a\\x5Cb\\x0AFORGED \\x5Cx0A\\xC2\\x9B";
    EXPECT_EQ(echo, escaped + "\n");
    EXPECT_EQ(warning, escaped + "\n");
    EXPECT_NE(std::string(written).find(")" + escaped + " - 0 / 0x0\n"), std::string::npos) << written;
}

TEST(LogMessage, RequestLinesCarryThePid) {
    std::string out = echoed([] { logRequest("unknown cmd"); });
    EXPECT_EQ(out, "pid=" + std::to_string(getpid()) + " unknown cmd\n");
}

TEST(LogMessage, NothingWithoutVerboseOrTrace) {
    verboseFlag = false;
    testing::internal::CaptureStdout();
    logLine("quiet");
    logTimestamp("tag");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(logWanted(1));
}

TEST(LogMessage, TimestampLine) {
    std::string out = echoed([] { logTimestamp("process"); });
    EXPECT_EQ(out.rfind("process=", 0), 0u) << out;
    EXPECT_NE(out.find(" systime = "), std::string::npos) << out;
}

TEST(EscapeLogText, FormatTextInClientDataIsNotInterpreted) {
    std::string out = echoed([] { logRequest("cmd \"%s\"", "%s%s%n"); });
    EXPECT_NE(out.find("cmd \"%s%s%n\""), std::string::npos) << out;
}

// Lines of the text that start with the prefix.
int linesStartingWith(const std::string& text, const std::string& prefix) {
    std::istringstream lines(text);
    int n = 0;
    for (std::string line; std::getline(lines, line);) n += line.rfind(prefix, 0) == 0;
    return n;
}

// A file name holding a newline reaches the log through the message of a
// failed palette read: it stays inside its own line in the trace file and
// in the echo.
TEST(LogLines, AFileNameCannotForgeALine) {
    const std::string name = "x\nFORGED Refused connect from 6.6.6.6.jpg";
    DaemonOptions options;
    options.extraArgs = {"-logfile", "trace.txt", "-loglevel", "1"};
    DaemonLauncher daemon(options);
    TempDir tmp;
    const std::string ppm = tmp.file("colour.ppm");
    writePnm(ppm, {"P6", "64 64", "255"}, colourPattern(64, 64));
    ASSERT_EQ(runTool("cjpeg " + ppm + " > '" + daemon.volumePath(name) + "'"), 0);
    daemon.writeVolumeFile("colormap/" + name, "not a palette");
    ASSERT_TRUE(dateAhead(daemon.volumePath("colormap/" + name)));
    ASSERT_TRUE(daemon.start());

    const std::string request =
        "#v2\nmethod=reduce\ninputpath=x\\nFORGED Refused connect from 6.6.6.6.jpg\n"
        "xratio=2\nyratio=2\nbrightness=0\n\x04";
    EXPECT_FALSE(daemon.request(request).empty());
    const std::string tracePath = daemon.workDir() + "/trace.txt";
    std::string trace;
    for (int i = 0; i < 200 && trace.find("failed to read colormap") == std::string::npos; ++i) {
        usleep(50000);
        trace = DaemonLauncher::readFile(tracePath);
    }
    ASSERT_NE(trace.find("Bad Magic number"), std::string::npos) << trace;
    EXPECT_NE(trace.find("x\\x0AFORGED Refused connect"), std::string::npos) << trace;
    EXPECT_EQ(linesStartingWith(trace, "FORGED"), 0) << trace;
    EXPECT_EQ(linesStartingWith(daemon.log(), "FORGED"), 0) << daemon.log();
}

// A name that holds a backslash, a literal "\x0A", U+202E (which turns the
// rest of a terminal line around) and an 8-bit terminal control is shown
// with each of them escaped once, in the trace file as in the echo.
TEST(LogLines, APathIsShownWithItsBytesEscapedOnce) {
    const std::string name = "r\\x0A\\\xe2\x80\xae\xc2\x9b.tif";
    const std::string shown = "r\\x5Cx0A\\x5C\\xE2\\x80\\xAE\\xC2\\x9B.tif";
    DaemonOptions options;
    options.extraArgs = {"-logfile", "trace.txt", "-loglevel", "1", "-addtag", "10"};
    DaemonLauncher daemon(options);
    daemon.writeVolumeFile(name, "x");
    ASSERT_TRUE(daemon.start());

    EXPECT_NE(daemon.request("mt '" + name + "'"), "");
    const std::string line = "Get Mtime for: " + daemon.volume() + "/" + shown + " - ";
    const std::string echoed = "Get Mtime for: " + daemon.volume() + "/" + shown + "\n";
    ASSERT_TRUE(daemon.waitForLog(echoed)) << daemon.log();
    const std::string trace = DaemonLauncher::readFile(daemon.workDir() + "/trace.txt");
    EXPECT_NE(trace.find(line), std::string::npos) << trace;
    EXPECT_NE(trace.find("args \"'" + shown + "'\""), std::string::npos) << trace;
}

// An image that could not be opened is logged with why, on the line after.
TEST(LogLines, ImageFailuresSayWhy) {
    DaemonLauncher daemon;
    TempDir tmp;
    daemon.writeVolumeFile("notes.txt", "shopping list\n");
    daemon.writeVolumeFile("huge.pgm", "P5\n40000 40000\n255\n");
    const std::string ppm = tmp.file("small.ppm");
    writePnm(ppm, {"P6", "16 16", "255"}, colourPattern(16, 16));
    ASSERT_EQ(runTool("cjpeg -progressive " + ppm + " > " + tmp.file("small.jpg")), 0);
    std::vector<unsigned char> claimed = readBytes(tmp.file("small.jpg"));
    ASSERT_TRUE(claimProgressiveJpegSize(claimed, 65500, 65500));
    writeBytes(daemon.volumePath("huge.jpg"), claimed);
    ASSERT_EQ(mkdir(daemon.volumePath("docs").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(daemon.volumePath("pipe").c_str(), 0644), 0);
    ASSERT_EQ(symlink("/dev/null", daemon.volumePath("null").c_str()), 0);
    ASSERT_TRUE(daemon.start());

    const std::string cap = std::to_string(ZrDecodeLimits::defaultMaxPixels);
    struct Case {
        const char* path;
        std::string reason;
    };
    const Case cases[] = {
        {"none.tif", "No such file or directory"},
        {"notes.txt", "not an image of a known format"},
        {"huge.pgm", "image of 40000x40000 pixels is past the cap of " + cap + " pixels"},
        {"huge.jpg", "image of 65500x65500 pixels is past the cap of " + cap + " pixels"},
        {"docs", "is a directory"},
        {"docs/", "is a directory"},
        {"pipe", "not a regular file"},
        {"null", "not a regular file"},  // a device, through root's link
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string opened = "file '" + daemon.volume() + "/" + c.path + "' could not be opened\n";
        EXPECT_EQ(daemon.request(std::string("df ") + c.path + " 0 80 0 0"), "");
        ASSERT_TRUE(daemon.waitForLog(opened)) << daemon.log();
        const std::string log = daemon.log();
        const size_t next = log.find(opened) + opened.size();
        const std::string line = log.substr(next, log.find('\n', next) - next);
        EXPECT_NE(line.find(" reason: " + c.reason), std::string::npos) << line;
    }
}

// A client that leaves while its reply is being sent, by a reset or by a
// plain close (its kernel then resets at the next segment): the child says
// so, whatever the encoder was doing, and not what errno held by then.
TEST(LogLines, AClientThatLeavesMidReplyIsSaidSo) {
    DaemonLauncher daemon;
    // Noise, so that no encoder makes the reply small enough to sit whole
    // in the socket buffers.
    const int side = 4000;
    std::vector<unsigned char> noise(size_t(side) * side);
    std::mt19937 generator(33);
    for (unsigned char& byte : noise) byte = static_cast<unsigned char>(generator());
    writePnm(daemon.volumePath("noise.pgm"), {"P5", std::to_string(side) + " " + std::to_string(side), "255"},
             noise);
    ASSERT_TRUE(daemon.start());

    const std::string closedLine = "write error: the client closed the connection\n";
    int left = 0;
    for (const char* type : {"GIF", "TIFF", "JPEG"}) {
        for (const bool reset : {true, false}) {
            SCOPED_TRACE(std::string(type) + (reset ? " reset" : " closed"));
            const int fd = DaemonLauncher::connectLoopback(daemon.port(), 30);
            ASSERT_GE(fd, 0);
            const int small = 4096;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            ASSERT_TRUE(DaemonLauncher::sendAll(
                fd, std::string("#v2\nmethod=decimate\ninputpath=noise.pgm\nrsize=1\ndpi=0\nbrightness=0\n") +
                        "outputtype=" + type + "\n\x04"));
            // The reply has begun.
            char first[100];
            EXPECT_GT(recv(fd, first, sizeof first, MSG_WAITALL), 0);
            if (reset) {
                const struct linger abort = {1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            }
            close(fd);
            EXPECT_TRUE(daemon.waitForLog(closedLine, ++left)) << daemon.log();
        }
    }
    EXPECT_EQ(daemon.countInLog("exception '"), 0) << daemon.log();
    EXPECT_EQ(daemon.countInLog("complete "), 0) << daemon.log();
}

}  // namespace
