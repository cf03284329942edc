// Trace facility, assertion reporters and a file helper.
//
// One process-wide trace file, a level threshold and a 64-bit category mask
// decide which trace lines are written. Hundreds of trace sites sit on
// per-row paths, so the gate (level, category, file) is inline here and is
// tested before any lock is taken or any text formatted: a disabled trace
// costs two integer compares. Lines that pass the gate are written under
// the one trace lock and flushed at once, so they survive a following abort.
// Every line is written with its message escaped (escapeLogText), so no
// text put into a message (a file name, a library's module name) can end its
// line early, forge another or reach the reader's terminal as a control.
#ifndef PIXELD_ZR_BASE_ZRTRACE_H
#define PIXELD_ZR_BASE_ZRTRACE_H

#include <cstdint>
#include <cstdio>
#include <string>

class ZrMutex;

// Process-wide trace state (a forked child inherits the parent's values).
// Change it under traceLock (see the set* helpers below).
extern FILE* traceFile;                // standard output before main; null disables
extern int32_t traceLevel;             // highest level written; 0 writes nothing
extern uint32_t traceCategoryMask[2];  // bit n%32 of word n/32 enables category n
constexpr int32_t traceCategoryCount = 64;
extern ZrMutex* traceLock;  // made on first use, never destroyed
extern bool traceLockCreated;
extern bool traceLockReady;
extern bool traceUsePid;  // lines carry the process ID, else the thread ID

// Makes the trace lock once; a second caller waits until it is ready.
void createTraceLock();

// Formats and writes one line, the message escaped, and flushes traceFile.
// The caller holds traceLock and has tested the gate.
void writeTraceLine(const char* message, long value, int level, int category);

// Slow path of traceMessage: takes the lock, tests again and writes.
void traceMessageLocked(const char* message, long value, int level, int category);

inline bool traceEnabled(int level, int category) {
    // Level first: with the default level 0 nothing gets past it.
    if (level > traceLevel) return false;
    const uint32_t c = static_cast<uint32_t>(category);  // negative -> huge
    if (c >= static_cast<uint32_t>(traceCategoryCount)) return false;
    return ((traceCategoryMask[c >> 5] >> (c & 31u)) & 1u) != 0 && traceFile != nullptr;
}

// Writes "(0x%X/%d/%d)%s - %d / 0x%X\n" when the gate lets the line through;
// never fails.
inline void traceMessage(const char* message, long value, int level, int category) {
    if (traceEnabled(level, category)) traceMessageLocked(message, value, level, category);
}

// traceMessage in category 0.
inline void traceMessageDefault(const char* message, long value, int level) {
    traceMessage(message, value, level, 0);
}

// Trace values are often addresses.
inline long traceAddress(const void* p) {
    return static_cast<long>(reinterpret_cast<intptr_t>(p));
}

// Copy of a text with a backslash and every byte outside 0x20..0x7E written
// as \xHH (upper-case hex), printable ASCII as it is; null gives "". Each
// text is escaped once, where its line is written: escaping the copy again
// would escape its backslashes.
std::string escapeLogText(const char* text);

// Locked changes of the trace state (the daemon's options).
void setTraceFile(FILE* f);
void setTraceLevel(int32_t level);
void setTraceCategory(int category, bool enabled);  // ignored outside 0..63
void setTraceUsePid(bool usePid);

// Writes "'%s' failed at %s line %d (%s)" as a level-1 category-0 trace
// line and aborts the process.
[[noreturn]] void assertFailed(const char* expression, const char* file, int line, const char* function);

// Reports an error that cannot be thrown (a destructor running while
// another exception propagates, or below a counted pointer's destructor):
// a level-1 category-0 trace line and a line on standard error.
void reportSuppressedError(const char* message);

// Removes a file; 0 on success, else the errno value.
int removeFile(const char* path);

// Reports in the platform's standard assertion form and aborts; active in
// every build, whatever NDEBUG says.
[[noreturn]] void zrStandardAssertFailed(const char* expression, const char* file, unsigned line,
                                         const char* function);

#define ZR_ASSERT(expr) \
    ((expr) ? static_cast<void>(0) : zrStandardAssertFailed(#expr, __FILE__, __LINE__, __PRETTY_FUNCTION__))

// Assertion of the reduction engine: reports through the trace facility.
#define ZR_TRACE_ASSERT(expr) \
    ((expr) ? static_cast<void>(0) : assertFailed(#expr, __FILE__, __LINE__, __PRETTY_FUNCTION__))

#endif
