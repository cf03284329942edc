/*
 * Checks the text the daemon's logging functions echo to stdout: the optional name and pid in
 * front, the cut of long messages, silence without verbose, and the escaping of control bytes. The
 * echo tests go through echoed(), which captures stdout around one call. They share the global
 * verboseFlag, which each leaves false.
 */
#include "daemon/pixeldLog.h"

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "daemon/pixeldOptions.h"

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

TEST(EscapeLogText, ControlBytes) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain text", "plain text"},
        {"a\nb", "a\\x0Ab"},
        {"\r\t\x1b[2J", "\\x0D\\x09\\x1B[2J"},
        {"del\x7f", "del\\x7F"},
        {"%s%n", "%s%n"},
        {"\xc3\xa9", "\xc3\xa9"},
        {"", ""},
    };
    // Bytes above 0x7F and percent signs pass unchanged.
    for (const Case& c : cases) EXPECT_EQ(escapeLogText(c.in.c_str()), c.out) << c.in;
    EXPECT_EQ(escapeLogText(nullptr), "");
}

TEST(EscapeLogText, FormatTextInClientDataIsNotInterpreted) {
    std::string out = echoed([] { logRequest("cmd \"%s\"", escapeLogText("%s%s%n").c_str()); });
    EXPECT_NE(out.find("cmd \"%s%s%n\""), std::string::npos) << out;
}

}  // namespace
