#include "daemon/pixeldServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "daemon/pixeldAccessList.h"
#include "daemon/pixeldConnection.h"
#include "daemon/pixeldLimits.h"
#include "daemon/pixeldLog.h"
#include "daemon/pixeldOptions.h"
#include "daemon/pixeldRequest.h"
#include "daemon/pixeldStartup.h"
#include "filters/ZrDecimation.h"
#include "image/ZrDecodeLimits.h"
#include "zr_base/ZrErr.h"
#include "zr_base/ZrTrace.h"

static_assert(maxChildren <= ZrMachineBudget::slotCount, "a ledger slot for every child");

ZrCountingSemaphore shutdownSemaphore;

namespace {

volatile sig_atomic_t childEnded = 0;
int childCount = 0;
int listenFd = -1;

void backOff() {
    struct timespec t = {0, 200 * 1000 * 1000};
    nanosleep(&t, nullptr);
}

// One signal's disposition; no other signal is blocked while a handler runs.
void setSignalHandler(int signalNumber, void (*handler)(int), int flags = 0) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sa.sa_flags = flags;
    sigemptyset(&sa.sa_mask);
    sigaction(signalNumber, &sa, nullptr);
}

// The child's signal state: defaults, nothing blocked, and no SIGPIPE, so a
// client that hangs up makes a write error instead of killing the child.
void childSignalState() {
    setSignalHandler(SIGCHLD, SIG_DFL);
    ignoreBrokenPipes();
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

[[noreturn]] void serveInChild(ZrSocketStream* conn) {
    childSignalState();
    applyChildLimits();
    if (listenFd >= 0) close(listenFd);
    beginRequestPhase(*conn);
    try {
        process(conn);
    } catch (const ZrErr& e) {
        logRequest("exception '%s'", e.message.c_str());
    } catch (const ZrString& s) {
        logRequest("exception '%s'", s.c_str());
    } catch (const std::exception& e) {
        logRequest("exception '%s'", e.what());
    } catch (...) {
        logRequest("exception '%s'", "unknown");
    }
    closeGracefully(*conn);
    delete conn;
    fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
    exit(0);  // the leak check runs at exit
#else
    // The reply is out and the log flushed; exit() would only run the
    // libraries' and statics' destructors, faulting their pages back in.
    _exit(0);
#endif
}

void formatPeer(uint32_t peer, char* text, size_t size) {
    snprintf(text, size, "%u.%u.%u.%u", (peer >> 24) & 255u, (peer >> 16) & 255u, (peer >> 8) & 255u,
             peer & 255u);
}

}  // namespace

void openListeningSocket(const char* programName) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        logLine("%s: Can't create socket", programName);
        perrorIf(true, "socket");
        exit(-1);
    }
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) perrorMessage("setsockopt");
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(uint16_t(serverPort));
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        // Several daemons may share a host: say which port is taken.
        char what[32];
        snprintf(what, sizeof what, "bind: port %d", int(serverPort));
        perrorIf(true, what);
        exit(-1);
    }
    if (listen(fd, 128) != 0) {
        perrorIf(true, "listen");
        exit(-1);
    }
    // A connection that goes away between select and accept must not block the loop.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    listenFd = fd;
}

namespace {

void acceptOne() {
    struct sockaddr_in peerAddr;
    socklen_t len = sizeof peerAddr;
    int fd = accept(listenFd, reinterpret_cast<struct sockaddr*>(&peerAddr), &len);
    if (fd < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) return;
        perrorIf(true, "accept");
        logLine("accept failed: %s", strerror(errno));
        backOff();
        return;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    ZrSocketStream* conn = new ZrSocketStream(fd);
    uint32_t peer = ntohl(peerAddr.sin_addr.s_addr);
    char peerText[16];
    formatPeer(peer, peerText, sizeof peerText);
    if (checkClientAccess(accessList, peer)) {
        logLine("Connect from host %s", peerText);
        handleConnection(conn);
    } else {
        logLine("Refused connect from %s", peerText);
        delete conn;
    }
}

}  // namespace

void perrorIf(bool flag, const char* text) {
    if (flag) perror(text);
}

void perrorMessage(const char* text) {
    perror(text);
}

void reapChildren(int) {
    childEnded = 1;
}

void installChildReaper() {
    setSignalHandler(SIGCHLD, reapChildren, SA_RESTART);
}

void ignoreBrokenPipes() {
    setSignalHandler(SIGPIPE, SIG_IGN);
}

int activeChildren() {
    return childCount;
}

int collectFinishedChildren() {
    childEnded = 0;
    int reaped = 0;
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        ++reaped;
        if (childCount > 0) --childCount;
        ZrMachineBudget::childEnded(pid);
        if (verboseFlag) {
            printf("pid=%d cleanup\n", int(pid));
            fflush(stdout);
        }
        if (traceEnabled(3, 10)) {
            bool exited = WIFEXITED(status);
            int value = exited ? WEXITSTATUS(status) : WIFSIGNALED(status) ? WTERMSIG(status) : -1;
            char text[64];
            snprintf(text, sizeof text, "cleanup(): pid=0x%X %s", unsigned(pid), exited ? "exited" : "died");
            traceMessage(text, value, 3, 10);
        }
    }
    return reaped;
}

void handleConnection(ZrSocketStream* conn) {
    if (conn == nullptr) {
        logLine("crashandburn: no connection to serve");
        return;
    }
    fflush(nullptr);  // else each child writes the buffered text again
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        logLine("fork failed: %s", strerror(errno));
        delete conn;
        backOff();
        return;
    }
    if (pid == 0) serveInChild(conn);
    ++childCount;
    conn->close();
    delete conn;
}

void serverLoop(const char* programName) {
    if (crashAndBurnFlag) handleConnection(nullptr);
    if (listenFd < 0) openListeningSocket(programName);  // start-up opens it before detaching
    // Built once, before the first fork: every child inherits them ready-made.
    initDecimationTables(tableSize);
    // The zone is read once here, so no child opens and parses it again to
    // print a modification time.
    tzset();
    logLine("Initialization completed - ready to accept connections");

    // SIGCHLD is let through only while the loop waits, so a child that ends
    // at any other moment still wakes the next wait.
    sigset_t blocked, waiting;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGCHLD);
    sigprocmask(SIG_BLOCK, &blocked, &waiting);
    sigdelset(&waiting, SIGCHLD);

    for (;;) {
        collectFinishedChildren();
        fd_set readSet;
        FD_ZERO(&readSet);
        bool accepting = childCount < maxChildren;
        if (accepting) FD_SET(listenFd, &readSet);
        struct timespec timeout = {5, 0};
        int ready = pselect(listenFd + 1, &readSet, nullptr, nullptr, &timeout, &waiting);
        if (ready == 1 && accepting && FD_ISSET(listenFd, &readSet)) acceptOne();
        if (shutdownSemaphore.tryWait() == 0) {
            shutdownHook();
            exit(0);
        }
    }
}
