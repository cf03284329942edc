// Start-up through the built daemon, detached and with -verbose: what stops a
// launch (a port that is no port number, a port that cannot be bound, a
// configuration file that exists but is not read in full) ends it before
// anything listens, with its message on standard error and status 255;
// what does not (an option, an element or a log file it cannot use, a
// volume directory that is not there) is said on standard error whatever
// -verbose says. Then what the detached daemon keeps of its launcher: the
// standard streams, even when their reader is gone, and no other descriptor.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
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

// The owner a test gives a file to play another user.
const uid_t otherUser = 1000;

// What a case lays out in the launch's directory once its files are
// written: modes, owners and links on the way to a configuration file.
using Arrange = void (*)(const std::string& dir);

void setMode(const std::string& path, mode_t mode) {
    EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
}
void giveAway(const std::string& path) {
    EXPECT_EQ(lchown(path.c_str(), otherUser, otherUser), 0) << path;
}
void makeDirectory(const std::string& path, mode_t mode) {
    EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    setMode(path, mode);
}
// ./pixeld.conf moved to DIR/<sub>/pixeld.conf, and a link in its place.
void localFileThroughLink(const std::string& dir, const std::string& sub) {
    const std::string local = dir + "/pixeld.conf", moved = dir + "/" + sub + "/pixeld.conf";
    EXPECT_EQ(rename(local.c_str(), moved.c_str()), 0);
    EXPECT_EQ(symlink(moved.c_str(), local.c_str()), 0);
}
// DIR/open/sub/x.conf, a root's file in a root's 0755 directory below
// DIR/open.
void configfileBelow(const std::string& dir, mode_t openMode) {
    makeDirectory(dir + "/open", openMode);
    makeDirectory(dir + "/open/sub", 0755);
    std::ofstream(dir + "/open/sub/x.conf") << "<mirelith><pixeld bogus='1'/></mirelith>";
}

struct Case {
    const char* name;
    std::vector<std::string> args;  // "FREE" and "BUSY" stand for those ports, "DIR" for the directory
    const char* localConfig;        // ./pixeld.conf, when not null
    const char* systemConfig;       // the test daemon's system file, when not null
    bool stops;                     // the launch fails; else start-up goes on
    const char* message;            // the lines on standard error ("" for none), "DIR" as above
    Arrange arrange = nullptr;      // run before the launch
    bool givesAway = false;         // arrange gives files to otherUser, which needs root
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
    if (c.arrange != nullptr) c.arrange(dir);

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
    // The resolver's code for a name it cannot resolve depends on the
    // machine's name service: only its presence is checked.
    result.err =
        std::regex_replace(DaemonLauncher::readFile(errPath), std::regex("h_errno=[0-9]+"), "h_errno=N");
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
         "bind: port BUSY: Address already in use"},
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
        {"negative port",
         {"-port", "-5", "-prefix", "DIR/"},
         nullptr,
         nullptr,
         true,
         "port: '-5' is not a port number (1..65535)"},
        {"port with a tail",
         {"-port", "32003x", "-prefix", "DIR/"},
         nullptr,
         nullptr,
         true,
         "port: '32003x' is not a port number (1..65535)"},
        {"port with a fraction",
         {"-port", "32004.5", "-prefix", "DIR/"},
         nullptr,
         nullptr,
         true,
         "port: '32004.5' is not a port number (1..65535)"},
        {"port with a tail in a file",
         {"-prefix", "DIR/"},
         "<mirelith><pixeld port='32003x'/></mirelith>",
         nullptr,
         true,
         "port: '32003x' is not a port number (1..65535)"},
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
        {"local file writable by its group",
         {"-port", "FREE", "-prefix", "DIR/"},
         "<mirelith><pixeld bogus='1'/></mirelith>",
         nullptr,
         false,
         "Unrecognized Mirelith option 'bogus' with value '1'",
         [](const std::string& dir) { setMode(dir + "/pixeld.conf", 0664); }},
        {"local file writable by others",
         {"-port", "FREE", "-prefix", "DIR/"},
         "<mirelith><pixeld bogus='1'/></mirelith>",
         nullptr,
         true,
         "configfile: 'pixeld.conf' skipped: writable by others (owner uid 0, mode 0666)",
         [](const std::string& dir) { setMode(dir + "/pixeld.conf", 0666); }},
        {"local file of another user",
         {"-port", "FREE", "-prefix", "DIR/"},
         "<mirelith><pixeld bogus='1'/></mirelith>",
         nullptr,
         true,
         "configfile: 'pixeld.conf' skipped: owned by uid 1000, not by root or the daemon's user (mode 0644)",
         [](const std::string& dir) { giveAway(dir + "/pixeld.conf"); },
         true},
        // Anyone may move a file of root's (an upload, say) into a directory
        // others may write, sticky or not.
        {"root's local file in a directory others may write",
         {"-port", "FREE", "-prefix", "DIR/"},
         "<mirelith><pixeld bogus='1'/></mirelith>",
         nullptr,
         true,
         "configfile: 'pixeld.conf' skipped: directory 'DIR' writable by others (owner uid 0, mode 0777)",
         [](const std::string& dir) { setMode(dir, 0777); }},
        {"root's local file in a sticky directory others may write",
         {"-port", "FREE", "-prefix", "DIR/"},
         "<mirelith><pixeld bogus='1'/></mirelith>",
         nullptr,
         true,
         "configfile: 'pixeld.conf' skipped: directory 'DIR' writable by others (owner uid 0, mode 1777)",
         [](const std::string& dir) { setMode(dir, 01777); }},
        {"root's system file in a directory others may write",
         {"-port", "FREE", "-prefix", "DIR/"},
         nullptr,
         "<mirelith><pixeld bogus='1'/></mirelith>",
         true,
         "configfile: 'etc-pixeld.conf' skipped: directory 'DIR' writable by others (owner uid 0, mode 0777)",
         [](const std::string& dir) { setMode(dir, 0777); }},
        {"root's local file in a root's 0755 directory below /tmp",
         {"-port", "FREE", "-prefix", "DIR/"},
         "<mirelith><pixeld bogus='1'/></mirelith>",
         nullptr,
         false,
         "Unrecognized Mirelith option 'bogus' with value '1'",
         [](const std::string& dir) { setMode(dir, 0755); }},
        {"no local file in a directory others may write",
         {"-port", "FREE", "-prefix", "DIR/"},
         nullptr,
         nullptr,
         false,
         "",
         [](const std::string& dir) { setMode(dir, 0777); }},
        {"root's local file through another user's link",
         {"-port", "FREE", "-prefix", "DIR/"},
         "<mirelith><pixeld bogus='1'/></mirelith>",
         nullptr,
         true,
         "configfile: 'pixeld.conf' skipped: link 'DIR/pixeld.conf' belongs to uid 1000, not followed",
         [](const std::string& dir) {
             makeDirectory(dir + "/real", 0755);
             localFileThroughLink(dir, "real");
             giveAway(dir + "/pixeld.conf");
         },
         true},
        {"root's link to a file in another user's directory",
         {"-port", "FREE", "-prefix", "DIR/"},
         "<mirelith><pixeld bogus='1'/></mirelith>",
         nullptr,
         true,
         "configfile: 'pixeld.conf' skipped: directory 'DIR/u' owned by uid 1000, not by root or the daemon's "
         "user (mode 0755)",
         [](const std::string& dir) {
             makeDirectory(dir + "/u", 0755);
             localFileThroughLink(dir, "u");
             giveAway(dir + "/u");
         },
         true},
        {"root's link to a file in a root's directory",
         {"-port", "FREE", "-prefix", "DIR/"},
         "<mirelith><pixeld bogus='1'/></mirelith>",
         nullptr,
         false,
         "Unrecognized Mirelith option 'bogus' with value '1'",
         [](const std::string& dir) {
             makeDirectory(dir + "/real", 0755);
             localFileThroughLink(dir, "real");
         }},
        {"configfile below a directory others may write",
         {"-port", "FREE", "-prefix", "DIR/", "-configfile", "DIR/open/sub/x.conf"},
         nullptr,
         nullptr,
         true,
         "configfile: 'DIR/open/sub/x.conf' skipped: directory 'DIR/open' writable by others and not sticky "
         "(owner uid 0, mode 0777)",
         [](const std::string& dir) { configfileBelow(dir, 0777); }},
        {"configfile below a sticky directory others may write",
         {"-port", "FREE", "-prefix", "DIR/", "-configfile", "DIR/open/sub/x.conf"},
         nullptr,
         nullptr,
         false,
         "Unrecognized Mirelith option 'bogus' with value '1'",
         [](const std::string& dir) { configfileBelow(dir, 01777); }},
        {"configfile below another user's directory",
         {"-port", "FREE", "-prefix", "DIR/", "-configfile", "DIR/open/sub/x.conf"},
         nullptr,
         nullptr,
         true,
         "configfile: 'DIR/open/sub/x.conf' skipped: directory 'DIR/open' owned by uid 1000, not by root or "
         "the daemon's user (mode 0755)",
         [](const std::string& dir) {
             configfileBelow(dir, 0755);
             giveAway(dir + "/open");
         },
         true},
        {"local file that is a link to a device",
         {"-port", "FREE", "-prefix", "DIR/"},
         nullptr,
         nullptr,
         false,
         "configfile: 'pixeld.conf' is not a regular file, skipped",
         [](const std::string& dir) { EXPECT_EQ(symlink("/dev/null", (dir + "/pixeld.conf").c_str()), 0); }},
        {"configfile that is a device",
         {"-port", "FREE", "-prefix", "DIR/", "-configfile", "/dev/null"},
         nullptr,
         nullptr,
         false,
         "configfile: '/dev/null' is not a regular file, skipped"},
        {"option without a value",
         {"-port", "FREE", "-prefix", "DIR/", "-tablesize"},
         nullptr,
         nullptr,
         false,
         "tablesize: did not specify a value"},
        {"number option that is no number",
         {"-port", "FREE", "-prefix", "DIR/", "-tablesize", "abc"},
         nullptr,
         nullptr,
         false,
         "tablesize: 'abc' is not a number"},
        {"host that cannot be resolved",
         {"-port", "FREE", "-prefix", "DIR/", "-addr", "no.such.host.invalid"},
         nullptr,
         nullptr,
         false,
         "addr: hostname lookup failed: 'no.such.host.invalid', h_errno=N"},
        {"log file that cannot be opened",
         {"-port", "FREE", "-prefix", "DIR/", "-logfile", "DIR/missing/f.log"},
         nullptr,
         nullptr,
         false,
         "logfile: 'DIR/missing/f.log': No such file or directory"},
        {"configfile that cannot be read",
         {"-port", "FREE", "-prefix", "DIR/", "-configfile", "DIR/missing.conf"},
         nullptr,
         nullptr,
         true,
         "configfile: 'DIR/missing.conf': No such file or directory"},
        {"XML error in a file",
         {"-port", "FREE", "-prefix", "DIR/"},
         "<mirelith><pixeld tablesize='8'/></mirelit>",
         nullptr,
         true,
         "XML Error : 'mismatched tag' in file 'pixeld.conf' at line 1 column 35\n"
         "config file processing stopped"},
        {"root element other than mirelith",
         {"-port", "FREE", "-prefix", "DIR/"},
         "<config><pixeld tablesize='8'/></config>",
         nullptr,
         true,
         "configfile: 'pixeld.conf': root element 'config' is not 'mirelith'"},
        {"attributes of the root element",
         {"-port", "FREE", "-prefix", "DIR/"},
         "<mirelith tablesize='8'/>",
         nullptr,
         false,
         "configfile: 'pixeld.conf': the attributes of <mirelith> are not read: options are read from <pixeld> "
         "and <unix> inside <mirelith>"},
        {"attributes of an element not known",
         {"-port", "FREE", "-prefix", "DIR/"},
         "<mirelith><foo tablesize='8'/></mirelith>",
         nullptr,
         false,
         "configfile: 'pixeld.conf': the attributes of <foo> are not read: options are read from <pixeld> "
         "and <unix> inside <mirelith>"},
        {"flag that is neither on nor off",
         {"-port", "FREE", "-prefix", "DIR/", "-expert", "maybe"},
         nullptr,
         nullptr,
         false,
         "expert: 'maybe' is not on or off, taken as off"},
        {"addr prefix length past 32",
         {"-port", "FREE", "-prefix", "DIR/", "-addr", "127.0.0.9/33"},
         nullptr,
         nullptr,
         false,
         "addr: prefix length 33 taken as 32"},
        {"addr prefix length with a sign",
         {"-port", "FREE", "-prefix", "DIR/", "-addr", "127.0.0.9/-1"},
         nullptr,
         nullptr,
         false,
         "addr: prefix length -1 taken as 32"},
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
        {"prefix naming a directory without its slash",
         {"-port", "FREE", "-prefix", "DIR"},
         nullptr,
         nullptr,
         false,
         "prefix 'DIR' is a directory: request paths are appended to it as they stand; end it with '/'"},
        {"prefix naming files in a directory",
         {"-port", "FREE", "-prefix", "DIR/img_"},
         nullptr,
         nullptr,
         false,
         ""},
    };
    for (const Case& c : cases)
        for (bool verbose : {false, true}) {
            if (c.givesAway && geteuid() != 0) continue;
            const std::string name = std::string(c.name) + (verbose ? ", verbose" : ", detached");
            const Outcome result = launch(c, verbose, busy.port());
            if (c.stops) {
                EXPECT_TRUE(result.ended && WIFEXITED(result.status) && WEXITSTATUS(result.status) == 255)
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

// A daemon launched without -verbose, so that it detaches, by a shell
// command in a directory of its own; the destructor ends whatever daemon the
// launch left. "PIXELD" in the command stands for the daemon with a port
// and the directory as its prefix.
class DetachedLaunch {
public:
    DetachedLaunch() : dir(tmp.path()), port(DaemonLauncher::freePort()) {
        std::ofstream(tmp.file("alive.tif")) << "x";
    }
    ~DetachedLaunch() { stop(); }
    // Ends whatever daemon the launches left.
    void stop() const {
        for (pid_t daemon : DaemonLauncher::processesWith({dir + "/"})) kill(daemon, SIGTERM);
        for (int i = 0; i < 100 && !DaemonLauncher::processesWith({dir + "/"}).empty(); ++i) usleep(50000);
    }
    DetachedLaunch(const DetachedLaunch&) = delete;
    DetachedLaunch& operator=(const DetachedLaunch&) = delete;

    // Runs the command; true when the shell ended with status 0 (a shell
    // that waits for ever is ended after the wait's bound).
    bool run(const std::string& command) {
        std::string text = command;
        const std::string daemon =
            std::string(PIXELD_TEST_DAEMON) + " -port " + std::to_string(port) + " -prefix " + dir + "/";
        text.replace(text.find("PIXELD"), 6, daemon);
        const pid_t shell =
            DaemonLauncher::spawn({"/bin/sh", "-c", text}, dir, file("out.txt"), file("err.txt"));
        int status = 0;
        if (DaemonLauncher::waitForExit(shell, status)) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        kill(shell, SIGKILL);
        waitpid(shell, nullptr, 0);
        return false;
    }
    // True when the daemon counts the file the directory holds.
    bool answers() const {
        const int fd = DaemonLauncher::connectLoopback(port, 30);
        if (fd < 0) return false;
        DaemonLauncher::sendAll(fd, "cp 'alive.tif'");
        shutdown(fd, SHUT_WR);
        const std::string reply = DaemonLauncher::readToClose(fd);
        close(fd);
        return reply == "1\n";
    }
    // Waits (up to 20 s) until the file holds the text.
    bool waitFor(const std::string& path, const std::string& text) const {
        for (int i = 0; i < 400; ++i) {
            if (DaemonLauncher::readFile(path).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    std::string file(const std::string& name) const { return tmp.file(name); }

    TempDir tmp;
    const std::string dir;
    const int port;
};

// Where the log lands. The seen cases: a directory of the volume belongs to
// a user, whose link at the log's name leads to a file of root's, or who
// put a file or a FIFO of theirs (held open) at the name first; refused, the
// log stays on standard output and their file keeps its bytes. A name of
// the kernel's descriptor links is the caller's own descriptor, whoever
// owns the file it holds.
TEST(DetachedDaemon, LogFileIsReachedOnlyThroughTrustedLinksAndFiles) {
    if (geteuid() != 0) GTEST_SKIP() << "files of another owner need root";
    struct LogCase {
        const char* name;
        const char* logfile;   // "DIR" stands for the directory
        const char* redirect;  // of the shell's command
        const char* landsIn;   // the file the log's lines are in
        const char* warning;   // on standard error ("" for none), "DIR" as above
    };
    const LogCase cases[] = {
        {"another user's link at the log's name", "DIR/w/pixeld.log", "", "out.txt",
         "logfile: 'DIR/w/pixeld.log': link 'DIR/w/pixeld.log' belongs to uid 1000, not followed"},
        {"another user's file at the log's name", "DIR/w/user.log", "", "out.txt",
         "logfile: 'DIR/w/user.log': owned by uid 1000, not by root or the daemon's user"},
        {"another user's FIFO at the log's name", "DIR/w/fifo", "", "out.txt",
         "logfile: 'DIR/w/fifo': owned by uid 1000, not by root or the daemon's user"},
        {"standard output, root's link", "/dev/stdout", "", "out.txt", ""},
        {"the caller's descriptor 3", "/dev/fd/3", " 3>>caller.log", "caller.log", ""},
        {"the caller's descriptor 3 under /proc", "/proc/self/fd/3", " 3>>caller.log", "caller.log", ""},
    };
    for (const LogCase& c : cases) {
        DetachedLaunch launch;
        const std::string rootFile = launch.file("root.txt"), userDir = launch.file("w");
        std::ofstream(rootFile) << "root's own\n";
        ASSERT_EQ(mkdir(userDir.c_str(), 0755), 0);
        ASSERT_EQ(symlink(rootFile.c_str(), (userDir + "/pixeld.log").c_str()), 0);
        std::ofstream(userDir + "/user.log") << "user's own\n";
        ASSERT_EQ(mkfifo((userDir + "/fifo").c_str(), 0644), 0);
        for (const char* entry : {"/pixeld.log", "/user.log", "/fifo", ""})
            ASSERT_EQ(lchown((userDir + entry).c_str(), otherUser, otherUser), 0);
        // The caller's own file may be a user's: the daemon takes the
        // descriptor it was handed.
        std::ofstream(launch.file("caller.log")) << "";
        ASSERT_EQ(chown(launch.file("caller.log").c_str(), otherUser, otherUser), 0);
        const int fifoReader = open((userDir + "/fifo").c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(fifoReader, 0);
        const std::string logfile = substituted(c.logfile, launch.dir, 0, 0);
        ASSERT_TRUE(launch.run("PIXELD -logfile " + logfile + " -loglevel 1 -addtag 10" + c.redirect))
            << c.name;

        EXPECT_TRUE(launch.waitFor(launch.file(c.landsIn), "ready to accept connections")) << c.name;
        EXPECT_EQ(DaemonLauncher::readFile(rootFile), "root's own\n") << c.name;
        EXPECT_EQ(DaemonLauncher::readFile(userDir + "/user.log"), "user's own\n") << c.name;
        char byte;
        EXPECT_LE(read(fifoReader, &byte, 1), 0) << c.name;
        close(fifoReader);
        const std::string warning = substituted(c.warning, launch.dir, 0, 0);
        EXPECT_EQ(DaemonLauncher::readFile(launch.file("err.txt")), warning.empty() ? "" : warning + "\n")
            << c.name;
    }
}

// A restart adds its lines to the previous run's, and a log truncated
// under the daemon (as logrotate's copytruncate does) is written from its
// new end, with no hole before.
TEST(DetachedDaemon, LogFileIsAppendedTo) {
    DetachedLaunch launch;
    const std::string log = launch.file("pixeld.log");
    std::ofstream(log) << "before\n";
    const std::string start = "PIXELD -logfile " + log + " -loglevel 1 -addtag 10";
    ASSERT_TRUE(launch.run(start));
    ASSERT_TRUE(launch.waitFor(log, "ready to accept connections"));
    launch.stop();
    ASSERT_TRUE(launch.run(start));
    const auto readyLines = [&log] {
        const std::string text = DaemonLauncher::readFile(log);
        int n = 0;
        for (size_t at = text.find("ready to accept"); at != std::string::npos;
             at = text.find("ready to accept", at + 1))
            ++n;
        return n;
    };
    for (int i = 0; i < 400 && readyLines() < 2; ++i) usleep(50000);
    EXPECT_EQ(readyLines(), 2);
    const std::string bothRuns = DaemonLauncher::readFile(log);
    EXPECT_EQ(bothRuns.rfind("before\n", 0), 0u) << bothRuns;

    ASSERT_EQ(truncate(log.c_str(), 0), 0);
    EXPECT_TRUE(launch.answers());
    ASSERT_TRUE(launch.waitFor(log, "Connect from host"));
    const std::string truncated = DaemonLauncher::readFile(log);
    EXPECT_EQ(truncated.rfind("(0x", 0), 0u) << truncated;
    EXPECT_EQ(truncated.find('\0'), std::string::npos);
}

TEST(DetachedDaemon, LogPipeWithoutReaderCostsLinesNotTheDaemon) {
    DetachedLaunch launch;
    // head ends after the first line, and the shell after head.
    ASSERT_TRUE(launch.run("PIXELD -loglevel 1 -addtag 10 | head -1 >first.txt"));
    EXPECT_NE(DaemonLauncher::readFile(launch.file("first.txt")).find("Listening on port"),
              std::string::npos);
    // Each connection is logged before it is served, into the closed pipe.
    EXPECT_TRUE(launch.answers());
    EXPECT_TRUE(launch.answers());
}

TEST(DetachedDaemon, KeepsNoDescriptorOfItsCallerBeyondTheStandardStreams) {
    DetachedLaunch launch;
    // The substitution returns when its pipe, the launcher's fd 3, is closed
    // everywhere; the standard streams go elsewhere.
    EXPECT_TRUE(launch.run("x=$(PIXELD 3>&1 >/dev/null 2>&1)"));
    EXPECT_TRUE(launch.answers());
}

}  // namespace
