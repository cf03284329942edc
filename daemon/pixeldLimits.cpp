#include "daemon/pixeldLimits.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>

#include "daemon/pixeldOptions.h"

#if defined(__SANITIZE_ADDRESS__)
#define PIXELD_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || __has_feature(thread_sanitizer)
#define PIXELD_SANITIZED_BUILD 1
#endif
#endif

namespace {

// The CPU limit's signal: a fixed line, then the end. Only calls that are
// safe in a signal handler: the request may be anywhere, even in malloc.
void cpuLimitReached(int) {
    if (verboseFlag) {
        char line[64] = "pid=";
        char digits[16];
        int n = 0;
        for (unsigned pid = unsigned(getpid()); n == 0 || pid != 0; pid /= 10)
            digits[n++] = char('0' + pid % 10);
        size_t at = strlen(line);
        while (n > 0) line[at++] = digits[--n];
        const char text[] = " CPU time limit reached\n";
        memcpy(line + at, text, sizeof text);
        ssize_t ignored = write(STDOUT_FILENO, line, at + sizeof text - 1);
        static_cast<void>(ignored);
    }
    _exit(1);
}

// Lowers the soft and hard limit to value, within the hard limit in force.
bool lowerLimit(int resource, rlim_t soft, rlim_t hard) {
    struct rlimit now;
    if (getrlimit(resource, &now) != 0) return false;
    if (now.rlim_max != RLIM_INFINITY && hard > now.rlim_max) hard = now.rlim_max;
    if (soft > hard) soft = hard;
    struct rlimit wanted = {soft, hard};
    return setrlimit(resource, &wanted) == 0;
}

}  // namespace

bool childAddressSpaceLimited() {
#ifdef PIXELD_SANITIZED_BUILD
    return false;
#else
    return true;
#endif
}

bool applyChildLimits() {
    bool set = true;
    if (childAddressSpaceLimited()) {
        const rlim_t bytes = rlim_t(childAddressSpaceBytes);
        set = lowerLimit(RLIMIT_AS, bytes, bytes) && set;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = cpuLimitReached;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGXCPU, &sa, nullptr);
    // The signal comes at the soft limit; the hard one, a little later,
    // kills a process that could not end itself.
    set = lowerLimit(RLIMIT_CPU, rlim_t(childCpuSeconds), rlim_t(childCpuSeconds + 5)) && set;
    return set;
}
