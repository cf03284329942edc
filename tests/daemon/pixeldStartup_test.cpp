// Start-up through the built daemon, detached and with -verbose: what stops a
// launch (a port that is no port number, a port that cannot be bound) ends
// it before anything listens, with its message on standard error and a
// non-zero status; what does not (an unrecognised option, a volume directory
// that is not there) is said on standard error whatever -verbose says.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/DaemonLauncher.h"
#include "tests/support/FormatFixtures.h"

namespace {

// A socket listening on a port of its own, so that the daemon cannot bind it.
class BusyPort {
public:
    BusyPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t len = sizeof a;
        if (bind(fd_, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 1) == 0 &&
            getsockname(fd_, reinterpret_cast<struct sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~BusyPort() { close(fd_); }
    BusyPort(const BusyPort&) = delete;
    BusyPort& operator=(const BusyPort&) = delete;
    int port() const { return port_; }

private:
    int fd_;
    int port_ = 0;
};

struct Case {
    const char* name;
    std::vector<std::string> args;  // "FREE" and "BUSY" stand for those ports, "DIR" for the directory
    const char* localConfig;        // ./pixeld.conf, when not null
    const char* systemConfig;       // the test daemon's system file, when not null
    bool stops;                     // the launch fails; else start-up goes on
    const char* message;            // the line on standard error ("" for none), "DIR" as above
};

struct Outcome {
    bool ended = false;  // the launching process ended by itself
    int status = -1;     // its wait status then
    std::string out, err;
    std::string message;       // the case's line, for this launch's ports and directory
    bool leftRunning = false;  // a daemon still ran after a launch that stopped
};

std::string substituted(std::string text, const std::string& dir, int freePort, int busyPort) {
    const std::pair<std::string, std::string> words[] = {
        {"FREE", std::to_string(freePort)}, {"BUSY", std::to_string(busyPort)}, {"DIR", dir}};
    for (const auto& w : words)
        for (size_t at = text.find(w.first); at != std::string::npos; at = text.find(w.first, at))
            text.replace(at, w.first.size(), w.second);
    return text;
}

// Runs one launch in a directory of its own; -verbose comes last, after the
// case's options, and every process it left is ended.
Outcome launch(const Case& c, bool verbose, int busyPort) {
    TempDir tmp;
    const std::string& dir = tmp.path();
    const int freePort = DaemonLauncher::freePort();
    if (c.localConfig != nullptr) std::ofstream(tmp.file("pixeld.conf")) << c.localConfig;
    if (c.systemConfig != nullptr) std::ofstream(tmp.file("etc-pixeld.conf")) << c.systemConfig;
    std::ofstream(tmp.file("file.txt")) << "x";

    // The directory is in every command line: the prefix names it.
    std::vector<std::string> args = {PIXELD_TEST_DAEMON};
    for (const std::string& a : c.args) args.push_back(substituted(a, dir, freePort, busyPort));
    if (verbose) args.push_back("-verbose");
    const std::string outPath = tmp.file("out.txt"), errPath = tmp.file("err.txt");
    const pid_t launcher = DaemonLauncher::spawn(args, dir, outPath, errPath);

    Outcome result;
    // A foreground daemon that goes on is stopped once it is ready.
    for (int i = 0; i < 400 && !result.ended; ++i) {
        result.ended = waitpid(launcher, &result.status, WNOHANG) == launcher;
        if (verbose && DaemonLauncher::readFile(outPath).find("ready to accept") != std::string::npos) break;
        usleep(50000);
    }
    if (!result.ended) {
        kill(launcher, SIGTERM);
        waitpid(launcher, nullptr, 0);
    }
    const std::vector<pid_t> daemons = DaemonLauncher::processesWith({dir});
    result.leftRunning = c.stops && !daemons.empty();
    for (pid_t daemon : daemons) kill(daemon, SIGTERM);
    // An ended process has no command line left, even before it is reaped.
    for (int i = 0; i < 100 && !DaemonLauncher::processesWith({dir}).empty(); ++i) usleep(50000);
    result.out = DaemonLauncher::readFile(outPath);
    result.err = DaemonLauncher::readFile(errPath);
    result.message = substituted(c.message, dir, freePort, busyPort);
    return result;
}

TEST(StartUp, FailuresEndTheLaunchAndProblemsReachStandardError) {
    BusyPort busy;
    ASSERT_NE(busy.port(), 0);
    const Case cases[] = {
        {"port in use",
         {"-port", "BUSY", "-prefix", "DIR/"},
         nullptr,
         nullptr,
         true,
         "bind: Address already in use"},
        {"port beyond 16 bits",
         {"-port", "89538", "-prefix", "DIR/"},
         nullptr,
         nullptr,
         true,
         "port: '89538' is not a port number (1..65535)"},
        {"port 65536",
         {"-port", "65536", "-prefix", "DIR/"},
         nullptr,
         nullptr,
         true,
         "port: '65536' is not a port number (1..65535)"},
        {"port 0",
         {"-port", "0", "-prefix", "DIR/"},
         nullptr,
         nullptr,
         true,
         "port: '0' is not a port number (1..65535)"},
        {"port that is no number",
         {"-port", "abc", "-prefix", "DIR/"},
         nullptr,
         nullptr,
         true,
         "port: 'abc' is not a port number (1..65535)"},
        {"refused port blocks later settings",
         {"-port", "abc", "-prefix", "DIR/"},
         "<mirelith><pixeld port='FREE'/></mirelith>",
         nullptr,
         true,
         "port: 'abc' is not a port number (1..65535)"},
        {"port in the local file",
         {"-prefix", "DIR/"},
         "<mirelith><pixeld port='70000'/></mirelith>",
         nullptr,
         true,
         "port: '70000' is not a port number (1..65535)"},
        {"port in the system file",
         {"-prefix", "DIR/"},
         nullptr,
         "<mirelith><unix port='-1'/></mirelith>",
         true,
         "port: '-1' is not a port number (1..65535)"},
        {"unrecognised option",
         {"-port", "FREE", "-bogus", "-prefix", "DIR/"},
         nullptr,
         nullptr,
         false,
         "Unrecognized Mirelith option 'bogus'"},
        {"unrecognised option in a file",
         {"-port", "FREE", "-prefix", "DIR/"},
         "<mirelith><pixeld bogus='1'/></mirelith>",
         nullptr,
         false,
         "Unrecognized Mirelith option 'bogus' with value '1'"},
        {"prefix directory missing",
         {"-port", "FREE", "-prefix", "DIR/missing/"},
         nullptr,
         nullptr,
         false,
         "prefix: directory 'DIR/missing/': No such file or directory"},
        {"prefix's directory part missing",
         {"-port", "FREE", "-prefix", "DIR/missing/img_"},
         nullptr,
         nullptr,
         false,
         "prefix: directory 'DIR/missing': No such file or directory"},
        {"prefix's directory part is a file",
         {"-port", "FREE", "-prefix", "DIR/file.txt/img_"},
         nullptr,
         nullptr,
         false,
         "prefix: directory 'DIR/file.txt': Not a directory"},
        {"prefix naming files in a directory",
         {"-port", "FREE", "-prefix", "DIR/img_"},
         nullptr,
         nullptr,
         false,
         ""},
    };
    for (const Case& c : cases)
        for (bool verbose : {false, true}) {
            const std::string name = std::string(c.name) + (verbose ? ", verbose" : ", detached");
            const Outcome result = launch(c, verbose, busy.port());
            if (c.stops) {
                EXPECT_TRUE(result.ended && WIFEXITED(result.status) && WEXITSTATUS(result.status) != 0)
                    << name << "\n"
                    << result.out;
                EXPECT_FALSE(result.leftRunning) << name;
            } else if (!verbose) {
                EXPECT_TRUE(result.ended && WIFEXITED(result.status) && WEXITSTATUS(result.status) == 0)
                    << name;
            } else {
                EXPECT_NE(result.out.find("ready to accept"), std::string::npos) << name << "\n"
                                                                                 << result.out;
            }
            EXPECT_EQ(result.err, result.message.empty() ? "" : result.message + "\n") << name;
        }
}

}  // namespace
