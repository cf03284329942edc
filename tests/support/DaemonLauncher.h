// Starts the daemon for end-to-end tests (the product's code, built with
// <workdir>/etc-pixeld.conf as its system file, or another such build named
// in the options): a free loopback port,
// a temporary image volume and working directory, "-verbose" so the daemon
// stays in the foreground and its log lines land in a file the test reads.
// Sends raw request bytes over TCP and collects the reply up to the close.
// The destructor stops the daemon and removes every file it made.
#ifndef PIXELD_TESTS_SUPPORT_DAEMONLAUNCHER_H
#define PIXELD_TESTS_SUPPORT_DAEMONLAUNCHER_H

#include <sys/types.h>

#include <string>
#include <vector>

struct DaemonOptions {
    std::string program = PIXELD_TEST_DAEMON;  // the daemon binary to start
    bool expert = false;
    bool withPrefix = true;              // -prefix <volume>/
    std::vector<std::string> extraArgs;  // appended to the command line
    std::string localConfig;             // text of <workdir>/pixeld.conf, when not empty
    std::string systemConfig;            // text of <workdir>/etc-pixeld.conf, the test
                                         // daemon's system file, when not empty
    std::vector<long> failingCalls;      // system calls (SYS_...) that fail with EIO in
                                         // the daemon and its children (a seccomp filter)
};

class DaemonLauncher {
public:
    explicit DaemonLauncher(const DaemonOptions& options = DaemonOptions());
    ~DaemonLauncher();
    DaemonLauncher(const DaemonLauncher&) = delete;
    DaemonLauncher& operator=(const DaemonLauncher&) = delete;

    // Starts the daemon and waits until it is ready to accept connections.
    bool start();
    // Ends the daemon (and waits for it).
    void stop();
    bool running() const;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::string& volume() const { return volume_; }  // no trailing '/'
    const std::string& workDir() const { return workDir_; }
    std::string volumePath(const std::string& relative) const;

    // Files inside the volume.
    void writeVolumeFile(const std::string& relative, const std::string& bytes) const;
    bool volumeFileExists(const std::string& relative) const;
    std::string readVolumeFile(const std::string& relative) const;

    // The daemon's standard output and error so far.
    std::string log() const;
    // Waits (up to 20 s) until the log holds needle at least count times.
    bool waitForLog(const std::string& needle, int count = 1) const;
    int countInLog(const std::string& needle) const;

    // Sends the bytes, optionally shuts down the sending side, and reads
    // until the daemon closes. A connection that could not be made gives an
    // empty reply and sets *connected false.
    std::string request(const std::string& bytes, bool halfClose = true, const char* sourceAddress = nullptr,
                        bool* connected = nullptr) const;

    // Sends the pieces with a pause between them (so that they arrive
    // apart), shuts down the sending side and reads the reply.
    std::string requestInPieces(const std::vector<std::string>& pieces, int pauseMilliseconds = 200) const;

    // Children of the daemon that have ended and not been reaped.
    int zombieChildren() const;
    // Children of the daemon in any state.
    int liveChildren() const;

    // Which children childrenOf lists: all, only those ended and not yet
    // reaped, or only those not ended.
    enum class ChildState { any, zombie, notZombie };
    // The children of parent now in /proc (any process, not only a
    // launcher's daemon); empty when /proc cannot be read.
    static std::vector<pid_t> childrenOf(pid_t parent, ChildState wanted = ChildState::any);
    // The number after field (such as "VmRSS:") in /proc/<pid>/status; -1
    // when the process or the field is not there.
    static long statusField(pid_t pid, const char* field);
    // How many descriptors of the process are open on files that were in
    // directory and have no name left (unlinked, or made without one).
    static int unlinkedFilesOpen(pid_t pid, const std::string& directory);

    // Starts the program with its arguments (args[0] is the program) in
    // workDir, standard output and standard error appended to the two files
    // (one file when both paths are the same), the failing system calls
    // failing with EIO in it; the child's PID, -1 when fork fails.
    static pid_t spawn(const std::vector<std::string>& args, const std::string& workDir,
                       const std::string& outPath, const std::string& errPath,
                       const std::vector<long>& failingCalls = {});
    // Waits (up to 20 s) for the child to end; false when it is still
    // running.
    static bool waitForExit(pid_t child, int& status);

    static std::string readFile(const std::string& path);
    // A TCP port that was free a moment ago.
    static int freePort();
    // Processes whose command line holds every one of the words.
    static std::vector<pid_t> processesWith(const std::vector<std::string>& words);

    // A TCP connection to port on the loopback address with send and
    // receive timeouts of timeoutSeconds, bound to sourceAddress when one is
    // given; -1 when it cannot be made.
    static int connectLoopback(int port, int timeoutSeconds, const char* sourceAddress = nullptr);
    // Sends all the bytes, looping over short sends, never raising SIGPIPE;
    // false when a send fails.
    static bool sendAll(int fd, const std::string& bytes);
    // What arrives until the peer closes, an error or a receive timeout.
    static std::string readToClose(int fd);

private:
    bool startOnce();
    std::string exchange(const std::vector<std::string>& pieces, int pauseMilliseconds, bool halfClose,
                         const char* sourceAddress, bool* connected) const;

    DaemonOptions options_;
    std::string base_;
    std::string volume_;
    std::string workDir_;
    std::string logPath_;
    int port_;
    pid_t pid_;
};

#endif
