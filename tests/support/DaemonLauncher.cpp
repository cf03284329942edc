#include "tests/support/DaemonLauncher.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace {}  // namespace

// Binding to port 0 lets the kernel choose an unused port, which getsockname reads back; 0 is
// returned if bind fails. Closing the socket gives the port up again, so it is not reserved for
// the daemon.
int DaemonLauncher::freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = 0;
    int port = 0;
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0) {
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    close(fd);
    return port;
}

// Arguments in cmdline are separated by NUL bytes; turning these into spaces lets one word span
// two arguments, as in "-port 80". Matching is by substring, so that word also finds "-port 8080".
// Processes with an empty cmdline are skipped.
std::vector<pid_t> DaemonLauncher::processesWith(const std::vector<std::string>& words) {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return found;
    while (struct dirent* e = readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::string cmdline = readFile(std::string("/proc/") + e->d_name + "/cmdline");
        for (char& c : cmdline)
            if (c == '\0') c = ' ';
        bool all = !cmdline.empty();
        for (const std::string& w : words) all = all && cmdline.find(w) != std::string::npos;
        if (all) found.push_back(pid_t(atoi(e->d_name)));
    }
    closedir(proc);
    return found;
}

namespace {

// A nonzero result, here a failed remove, ends the nftw walk early.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    return remove(path);
}

void makeDirs(const std::string& path) {
    for (size_t i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
}

#if defined(__x86_64__)
const uint32_t ownArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
const uint32_t ownArch = AUDIT_ARCH_AARCH64;
#else
const uint32_t ownArch = 0;  // no filter: a start with failing calls fails
#endif

// A filter that makes the calls fail with EIO; empty when none is asked
// for or none can be made here.
std::vector<struct sock_filter> failingFilter(const std::vector<long>& calls) {
    std::vector<struct sock_filter> filter;
    if (calls.empty() || ownArch == 0) return filter;
    filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ownArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
    };
    // Call i jumps over the comparisons after it and the allowing return.
    const size_t count = calls.size();
    for (size_t i = 0; i < count; ++i)
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(calls[i]),
                                  static_cast<uint8_t>(count - i), 0));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO));
    return filter;
}

// Puts the filter on this process and all it starts; false when the kernel
// takes none.
bool installFilter(std::vector<struct sock_filter>& filter) {
    struct sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Fields of /proc/<pid>/stat after the command name: state, ppid.
bool procState(const char* pidDir, char& state, int& ppid) {
    std::string text = DaemonLauncher::readFile(std::string("/proc/") + pidDir + "/stat");
    // The command name stands in parentheses and may itself hold spaces or ')', so only the last
    // ')' marks its end: "12 (a) b) S 1" gives state S and parent 1.
    size_t close = text.rfind(')');
    if (close == std::string::npos) return false;
    return sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2;
}

// The children of parent now in /proc that are in the asked state, into
// kids; false when /proc cannot be read.
bool scanChildren(pid_t parent, DaemonLauncher::ChildState wanted, std::vector<pid_t>& kids) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return false;
    while (struct dirent* e = readdir(proc)) {
        char state;
        int ppid;
        // A process may exit between readdir and the read of its stat file; procState then fails
        // and the entry is skipped.
        if (e->d_name[0] < '0' || e->d_name[0] > '9' || !procState(e->d_name, state, ppid) || ppid != parent)
            continue;
        const bool zombie = state == 'Z';
        if (wanted == DaemonLauncher::ChildState::any ||
            (wanted == DaemonLauncher::ChildState::zombie) == zombie)
            kids.push_back(pid_t(atoi(e->d_name)));
    }
    closedir(proc);
    return true;
}

// How many children of parent are in the asked state; -1 when /proc cannot
// be read.
int countChildren(pid_t parent, DaemonLauncher::ChildState wanted) {
    std::vector<pid_t> kids;
    return scanChildren(parent, wanted, kids) ? int(kids.size()) : -1;
}

}  // namespace

// If mkdtemp fails, the base falls back to /tmp itself, which the destructor must then leave
// alone.
DaemonLauncher::DaemonLauncher(const DaemonOptions& options) : options_(options), port_(0), pid_(-1) {
    char templ[] = "/tmp/pixeld-test-XXXXXX";
    const char* made = mkdtemp(templ);
    base_ = made ? made : "/tmp";
    volume_ = base_ + "/vol";
    workDir_ = base_ + "/work";
    logPath_ = workDir_ + "/daemon.log";
    mkdir(volume_.c_str(), 0755);
    mkdir(workDir_.c_str(), 0755);
    if (!options_.localConfig.empty()) {
        std::ofstream out(workDir_ + "/pixeld.conf");
        out << options_.localConfig;
    }
    if (!options_.systemConfig.empty()) {
        std::ofstream out(workDir_ + "/etc-pixeld.conf");
        out << options_.systemConfig;
    }
}

DaemonLauncher::~DaemonLauncher() {
    stop();
    // FTW_DEPTH visits a directory after its contents, so it is empty when removed. FTW_PHYS
    // removes links themselves, so a link planted in the volume never leads the removal outside.
    if (base_ != "/tmp") nftw(base_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// A file that cannot be opened reads as an empty string, which lets callers poll a log that does
// not exist yet.
std::string DaemonLauncher::readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string DaemonLauncher::volumePath(const std::string& relative) const {
    return volume_ + "/" + relative;
}

void DaemonLauncher::writeVolumeFile(const std::string& relative, const std::string& bytes) const {
    std::string path = volumePath(relative);
    size_t slash = path.rfind('/');
    makeDirs(path.substr(0, slash));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// lstat does not follow links, so a dangling link counts as existing.
bool DaemonLauncher::volumeFileExists(const std::string& relative) const {
    struct stat st;
    return lstat(volumePath(relative).c_str(), &st) == 0;
}

std::string DaemonLauncher::readVolumeFile(const std::string& relative) const {
    return readFile(volumePath(relative));
}

std::string DaemonLauncher::log() const {
    return readFile(logPath_);
}

int DaemonLauncher::countInLog(const std::string& needle) const {
    std::string text = log();
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Polls 400 times at 50 ms, about 20 s, for at least count matches since the log was last emptied.
bool DaemonLauncher::waitForLog(const std::string& needle, int count) const {
    for (int i = 0; i < 400; ++i) {
        if (countInLog(needle) >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

bool DaemonLauncher::running() const {
    return pid_ > 0;
}

bool DaemonLauncher::startOnce() {
    port_ = freePort();
    if (truncate(logPath_.c_str(), 0) != 0) {
        // a first start: there is no log yet
    }
    std::vector<std::string> args = {options_.program, "-verbose", "-port", std::to_string(port_)};
    if (options_.withPrefix) {
        args.push_back("-prefix");
        args.push_back(volume_ + "/");
    }
    if (options_.expert) args.push_back("-expert");
    args.insert(args.end(), options_.extraArgs.begin(), options_.extraArgs.end());

    pid_t pid = spawn(args, workDir_, logPath_, logPath_, options_.failingCalls);
    if (pid < 0) return false;
    pid_ = pid;
    for (int i = 0; i < 400; ++i) {
        if (countInLog("ready to accept connections") > 0) return true;
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop();
    return false;
}

pid_t DaemonLauncher::spawn(const std::vector<std::string>& args, const std::string& workDir,
                            const std::string& outPath, const std::string& errPath,
                            const std::vector<long>& failingCalls) {
    std::vector<std::string> words = args;
    std::vector<char*> argv;
    for (std::string& a : words) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::vector<struct sock_filter> filter = failingFilter(failingCalls);
    pid_t pid = fork();
    if (pid != 0) return pid;
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int err = errPath == outPath ? out : open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(out, 1);
    dup2(err, 2);
    if (err != out) close(err);
    close(out);
    if (chdir(workDir.c_str()) != 0) _exit(126);
    if (!failingCalls.empty() && (filter.empty() || !installFilter(filter))) _exit(125);
    execv(argv[0], argv.data());
    _exit(127);
}

bool DaemonLauncher::waitForExit(pid_t child, int& status) {
    for (int i = 0; i < 400; ++i) {
        if (waitpid(child, &status, WNOHANG) == child) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

bool DaemonLauncher::start() {
    // Another process may take the free port before the daemon binds it.
    for (int attempt = 0; attempt < 5; ++attempt)
        if (startOnce()) return true;
    return false;
}

// Does nothing without a child, so repeated calls are harmless. The wait has no time limit and
// relies on the daemon ending on SIGTERM.
void DaemonLauncher::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

std::string DaemonLauncher::request(const std::string& bytes, bool halfClose, const char* sourceAddress,
                                    bool* connected) const {
    return exchange({bytes}, 0, halfClose, sourceAddress, connected);
}

std::string DaemonLauncher::requestInPieces(const std::vector<std::string>& pieces,
                                            int pauseMilliseconds) const {
    return exchange(pieces, pauseMilliseconds, true, nullptr, nullptr);
}

std::string DaemonLauncher::exchange(const std::vector<std::string>& pieces, int pauseMilliseconds,
                                     bool halfClose, const char* sourceAddress, bool* connected) const {
    if (connected) *connected = false;
    int fd = connectLoopback(port_, 30, sourceAddress);
    if (fd < 0) return std::string();
    if (connected) *connected = true;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMilliseconds));
        sendAll(fd, pieces[i]);
    }
    if (halfClose) shutdown(fd, SHUT_WR);
    std::string reply = readToClose(fd);
    close(fd);
    return reply;
}

int DaemonLauncher::connectLoopback(int port, int timeoutSeconds, const char* sourceAddress) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    // The limit applies to each send or receive, not to the whole exchange.
    struct timeval tv = {timeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (sourceAddress != nullptr) {
        struct sockaddr_in src;
        memset(&src, 0, sizeof src);
        src.sin_family = AF_INET;
        inet_pton(AF_INET, sourceAddress, &src.sin_addr);
        bind(fd, reinterpret_cast<struct sockaddr*>(&src), sizeof src);
    }
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool DaemonLauncher::sendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // send may accept only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error instead of a SIGPIPE that would end the test.
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += size_t(n);
    }
    return true;
}

std::string DaemonLauncher::readToClose(int fd) {
    std::string reply;
    char buffer[65536];
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        // Close, error and timeout all end the reply, so a cut reply is returned as far as it
        // came.
        if (n <= 0) break;
        reply.append(buffer, size_t(n));
    }
    return reply;
}

std::vector<pid_t> DaemonLauncher::childrenOf(pid_t parent, ChildState wanted) {
    std::vector<pid_t> kids;
    scanChildren(parent, wanted, kids);
    return kids;
}

// Matches field as a line prefix, so pass the colon too: with "VmRSS:", a line holding "1234 kB"
// gives 1234. Returns -1 if the process or field is absent.
long DaemonLauncher::statusField(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, strlen(field), field) == 0) return atol(line.c_str() + strlen(field));
    return -1;
}

int DaemonLauncher::unlinkedFilesOpen(pid_t pid, const std::string& directory) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(fds.c_str());
    if (!dir) return 0;
    int count = 0;
    const std::string inside = directory + "/", gone = " (deleted)";
    while (struct dirent* entry = readdir(dir)) {
        char target[4096];
        const ssize_t n = readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        const std::string link(target, size_t(n));
        count += link.compare(0, inside.size(), inside) == 0 && link.size() > gone.size() &&
                 link.compare(link.size() - gone.size(), gone.size(), gone) == 0;
    }
    closedir(dir);
    return count;
}

int DaemonLauncher::zombieChildren() const {
    return countChildren(pid_, ChildState::zombie);
}

// Applies no state filter, so children that have exited but are not yet reaped count too.
int DaemonLauncher::liveChildren() const {
    return countChildren(pid_, ChildState::any);
}
