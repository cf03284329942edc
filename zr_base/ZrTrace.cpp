/*
 * Writes trace lines to traceFile and holds the settings that choose them. The setters change
 * those settings under traceLock, and traceMessageLocked tests the gate and writes its line under
 * the same lock, so a line sees settled values. The lock is created by whichever of them first
 * needs it. Message text passes through escapeLogText on its way to the trace, and the failure
 * reporters at the end feed the trace too.
 */
#include "zr_base/ZrTrace.h"

#include <errno.h>
#include <pthread.h>
#include <unistd.h>

#include <assert.h>
#include <cstdlib>
#include <cstring>

#include "zr_base/ZrMutex.h"

FILE* traceFile = stdout;
int32_t traceLevel = 0;
// Category 0 only, from the start: the gate is tested before the lock
// exists, so the default cannot wait for the lock's creation.
uint32_t traceCategoryMask[2] = {1u, 0u};
ZrMutex* traceLock = nullptr;
bool traceLockCreated = false;
bool traceLockReady = false;
bool traceUsePid = false;

void createTraceLock() {
    if (!traceLockCreated) {
        traceLockCreated = true;
        traceLock = new ZrMutex();
        traceLockReady = true;
        return;
    }
    while (!traceLockReady) ZrThread::yield();
}

void writeTraceLine(const char* message, long value, int level, int category) {
    const uint32_t id =
        traceUsePid
            ? static_cast<uint32_t>(getpid())
            : static_cast<uint32_t>(reinterpret_cast<uintptr_t>(reinterpret_cast<void*>(pthread_self())));
    // The value is printed as the 32-bit word it was on the original host.
    const uint32_t word = static_cast<uint32_t>(static_cast<unsigned long>(value));
    // The low 32 bits are shown signed and in hex: -1 prints as "-1 / 0xFFFFFFFF", 4294967301 as
    // "5 / 0x5".
    fprintf(traceFile, "(0x%X/%d/%d)%s - %d / 0x%X\n", id, level, category, escapeLogText(message).c_str(),
            static_cast<int32_t>(word), word);
    // Flushed line by line, so an abort() soon after does not lose it.
    fflush(traceFile);
}

void traceMessageLocked(const char* message, long value, int level, int category) {
    if (!traceLockReady) createTraceLock();
    traceLock->lock();
    // The gate is asked with the lock held, so no setter can change the settings between the test
    // and the line.
    if (traceEnabled(level, category)) writeTraceLine(message, value, level, category);
    traceLock->unlock();
}

std::string escapeLogText(const char* text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    if (text == nullptr) return out;
    // Read as unsigned bytes, so that 0xE9 indexes hex with 14 and 9 rather than a negative
    // number. A newline becomes \x0A.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        // A backslash too: "\x0A" in a name must not read as an escaped newline.
        if (*p < 0x20 || *p > 0x7E || *p == '\\') {
            out += "\\x";
            out += hex[*p >> 4];
            out += hex[*p & 15];
        } else {
            out += static_cast<char>(*p);
        }
    }
    return out;
}

namespace {
// Runs a change of the trace state under the lock.
template <class F>
void underTraceLock(F change) {
    if (!traceLockReady) createTraceLock();
    traceLock->lock();
    // Must not throw: nothing would release the lock.
    change();
    traceLock->unlock();
}
}  // namespace

void setTraceFile(FILE* f) {
    underTraceLock([f] { traceFile = f; });
}

void setTraceLevel(int32_t level) {
    underTraceLock([level] { traceLevel = level; });
}

void setTraceCategory(int category, bool enabled) {
    if (category < 0 || category >= traceCategoryCount) return;
    // The low five bits pick the bit and the rest the word: category 33 is bit 1 of word 1.
    const uint32_t bit = 1u << (category & 31);
    underTraceLock([category, enabled, bit] {
        if (enabled)
            traceCategoryMask[category >> 5] |= bit;
        else
            traceCategoryMask[category >> 5] &= ~bit;
    });
}

void setTraceUsePid(bool usePid) {
    underTraceLock([usePid] { traceUsePid = usePid; });
}

void assertFailed(const char* expression, const char* file, int line, const char* function) {
    char text[2048];
    // Cut to 2047 characters if longer, and always terminated.
    snprintf(text, sizeof text, "'%s' failed at %s line %d (%s)", expression ? expression : "",
             file ? file : "", line, function ? function : "null");
    traceMessage(text, 1, 1, 0);
    abort();
}

void reportSuppressedError(const char* message) {
    traceMessage(message, 0, 1, 0);
    // Goes to stderr whatever the trace settings, and unescaped.
    fprintf(stderr, "%s\n", message ? message : "");
    fflush(stderr);
}

int removeFile(const char* path) {
    // Answers the errno value itself, such as ENOENT for a missing file, not -1.
    if (unlink(path) == 0) return 0;
    return errno;
}

void zrStandardAssertFailed(const char* expression, const char* file, unsigned line, const char* function) {
    // The C library's handler prints the failure and aborts, so this does not return.
    __assert_fail(expression, file, line, function);
}
