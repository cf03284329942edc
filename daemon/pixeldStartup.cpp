#include "daemon/pixeldStartup.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon/pixeldConfig.h"
#include "daemon/pixeldLog.h"
#include "daemon/pixeldOptions.h"
#include "daemon/pixeldPath.h"
#include "daemon/pixeldServer.h"
#include "daemon/pixeldTask.h"
#include "image/ZrDecodeLimits.h"
#include "zr_base/ZrTrace.h"

bool platformOptionHook(const char*, const char*, bool& noRecord) {
    noRecord = false;
    return false;
}

void shutdownHook() {}

namespace {

// The status of a start-up that cannot serve, as a failed bind ends it.
const int startupFailureStatus = 255;

// A setting that would serve on the wrong port or with options other than
// the operator's ends the launch here, before anything listens; its reasons
// are already on standard error.
void refuseBadSettings() {
    if (startupRefusal.empty()) return;
    exit(startupFailureStatus);
}

// A prefix whose directory is not there would fail every request: said once
// now, and start-up goes on.
void checkVolumeDirectory() {
    const std::string root = volumeRoot(std::string(volumePrefix.c_str()));
    struct stat st;
    const int error = stat(root.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (error == 0) return;
    const std::string text = "prefix: directory '" + root + "': " + strerror(error);
    logStartupWarning(text.c_str(), 1);
}

// Closes the descriptors first..last, where the kernel cannot do it at once
// one by one up to the descriptor limit.
void closeDescriptors(unsigned first, unsigned last) {
    if (first > last || close_range(first, last, 0) == 0) return;
    struct rlimit limit;
    const unsigned long highest = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                                      ? static_cast<unsigned long>(limit.rlim_cur)
                                      : 65536UL;
    for (unsigned long fd = first; fd <= last && fd < highest; ++fd) close(static_cast<int>(fd));
}

// A prefix naming a directory without its slash ("/srv/vol") serves
// "/srv/voldocs/..." for "docs/...": said once, and start-up goes on, since
// a prefix may name the start of file names too.
void checkPrefixSlash() {
    const std::string prefix(volumePrefix.c_str());
    struct stat st;
    if (prefix.empty() || prefix.back() == '/' || stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    const std::string text = "prefix '" + prefix +
                             "' is a directory: request paths are appended to it as they stand; end it with '/'";
    logStartupWarning(text.c_str(), 1);
}

// Whatever the launcher held open beyond the standard streams (a pipe of
// the calling shell's) would stay open in the detached daemon and every
// child, and whoever waits for its end would wait for ever. Closed once the
// options, the configuration files and the log file are open, so that
// "/dev/fd/N" still names the caller's descriptor there. The standard
// streams stay: the operator chose where they go; so does the log file.
void closeInheritedDescriptors() {
    const unsigned firstInherited = STDERR_FILENO + 1;
    const int logFd = traceFile != nullptr ? fileno(traceFile) : -1;
    if (logFd < static_cast<int>(firstInherited)) {
        closeDescriptors(firstInherited, ~0U);
        return;
    }
    closeDescriptors(firstInherited, static_cast<unsigned>(logFd) - 1);
    closeDescriptors(static_cast<unsigned>(logFd) + 1, ~0U);
}

// The ledger of what all children hold of the machine memory budget, made
// before anything listens: a launch that cannot make it fails where it was
// launched, as one that cannot bind does.
void shareMachineBudget(const char* programName) {
    if (ZrMachineBudget::share(ZrMachineBudget::forThisMachine())) return;
    const int error = errno;
    const std::string text = std::string(programName) + ": Can't map the machine memory budget";
    logStartupWarning(text.c_str(), 1);
    errno = error;
    perror("mmap");
    exit(startupFailureStatus);
}

void leaveTerminal() {
    // O_NOCTTY keeps the open itself from acquiring a controlling terminal.
    int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
    if (tty >= 0) {
        ioctl(tty, TIOCNOTTY, nullptr);
        close(tty);
    }
    fflush(nullptr);  // buffered text must not be written twice
    pid_t pid = fork();
    if (pid != 0) exit(0);  // the launching process, and a failed fork
    // setsid fails for a process group leader, which a freshly forked child is not.
    setsid();               // no controlling terminal from now on
}

}  // namespace

int platformInit(int argc, char** argv) {
    ignoreBrokenPipes();
    setTraceUsePid(true);

    readCmdlineArgs(argc, argv);
    readStartupConfigFiles("pixeld.conf", systemConfigPath());
    closeInheritedDescriptors();
    refuseBadSettings();
    checkVolumeDirectory();
    checkPrefixSlash();
    installChildReaper();
    shareMachineBudget(argv[0]);
    // Bound and listening before the launching process ends: its exit
    // status tells whether the daemon serves. The detached child inherits it.
    openListeningSocket(argv[0]);
    if (verboseFlag) return 0;
    leaveTerminal();
    ZrMachineBudget::ownedByThisProcess();
    return 0;
}

int pixeldMain(int argc, char** argv) {
    setDefaultSettings();
    platformInit(argc, argv);
    // The libraries read what a request names from this root on.
    setVolumeRoot(volumeRoot(std::string(volumePrefix.c_str())));

    char text[maxLogText + 1];
    snprintf(text, sizeof text, "           Listening on port: %d", int(serverPort));
    logMessage(text, nullptr, -1, 0, 1);
    snprintf(text, sizeof text, "Image Volume Pathname Prefix: %s", volumePrefix.c_str());
    logMessage(text, nullptr, -1, 0, 1);

    srandom(randomSeed);
    buildTaskTable();
    serverLoop(argv[0]);
    return 0;
}
