#include "daemon/pixeldLog.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "daemon/pixeldOptions.h"
#include "zr_base/ZrMutex.h"
#include "zr_base/ZrTrace.h"

namespace {

const int logCategory = 10;

bool traceWanted(int level) {
    return traceEnabled(level, logCategory);
}

}  // namespace

bool logWanted(int level) {
    return verboseFlag || traceWanted(level);
}

void logMessage(const char* text, const char* tag, int value, int traceValue, int level) {
    if (!logWanted(level)) return;
    char line[maxLogText + 1];
    snprintf(line, sizeof line, "%s", escapeLogText(text).c_str());

    if (traceWanted(level)) traceMessageLocked(line, traceValue, level, logCategory);
    if (verboseFlag) {
        if (tag != nullptr && value >= 0)
            printf("%s=%d %s\n", tag, value, line);
        else
            printf("%s\n", line);
        fflush(stdout);
    }
}

void logStartupWarning(const char* text, int level) {
    logMessage(text, nullptr, -1, 0, level);
    fprintf(stderr, "%.*s\n", maxLogText, text);
    fflush(stderr);
}

void logTimestamp(const char* tag) {
    if (!logWanted(1)) return;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    double now = double(tv.tv_sec) + double(tv.tv_usec) / 1e6;
    char text[64];
    snprintf(text, sizeof text, "systime = %f", now);
    logMessage(text, tag, int(tv.tv_usec), int(tv.tv_usec), 1);
}

namespace {

// One formatted line of at most maxLogText characters, logged at level 1.
__attribute__((format(printf, 4, 0))) void logFormatted(const char* tag, int value, int traceValue,
                                                        const char* format, va_list ap) {
    char text[maxLogText + 1];
    vsnprintf(text, sizeof text, format, ap);
    logMessage(text, tag, value, traceValue, 1);
}

}  // namespace

void logLine(const char* format, ...) {
    if (!logWanted(1)) return;
    va_list ap;
    va_start(ap, format);
    logFormatted(nullptr, -1, 0, format, ap);
    va_end(ap);
}

void logRequest(const char* format, ...) {
    if (!logWanted(1)) return;
    int pid = int(getpid());
    va_list ap;
    va_start(ap, format);
    logFormatted("pid", pid, pid, format, ap);
    va_end(ap);
}
