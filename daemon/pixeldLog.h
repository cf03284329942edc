// The daemon's one log routine. Every log line of start-up, the server loop,
// request reading and the tasks goes through logMessage: to the trace
// facility in category 10 (when its level and mask let it through) and, with
// the "verbose" option, echoed to standard output. Lines about a request carry
// the tag "pid" with the serving process's ID. Text that comes from a client
// is put into a line as it stands, never used as a format: each line is
// escaped once (escapeLogText) where it is written, the trace line, the echo
// and standard error alike, so no text can forge a line or reach a terminal
// as a control.
#ifndef PIXELD_DAEMON_LOG_H
#define PIXELD_DAEMON_LOG_H

#include <cstdio>
#include <string>

// Longest log text; longer texts are cut.
const int maxLogText = 1023;

// One log line: text, optional tag (echoed as "tag=value " when value >= 0),
// value, the value of the trace line, and the level.
void logMessage(const char* text, const char* tag, int value, int traceValue, int level);

// A start-up problem that does not stop start-up (an option, a
// configuration file, the log file or the volume directory it cannot use as
// given): logged like logMessage without a tag, and written to standard
// error whatever verbose says, so that it reaches whoever launched the
// daemon, even one that detaches. Every such warning goes through here.
void logStartupWarning(const char* text, int level);

// Opens the log file for appending (created with 0666 less the umask, never
// emptied). Its name is followed through a link, in a directory on the way
// as in its last component, only when the link belongs to root or to the
// daemon's own user, and a file already there (a FIFO too) is taken only
// when one of them owns it: whoever may write a directory on the way can
// neither steer the daemon's writes to another file nor plant the file
// they are written to. The kernel's links to a descriptor (/dev/stdout,
// /dev/fd/N, /proc/self/fd/N) give the caller's own descriptor, whoever
// owns it. A "." or ".." or a trailing "/" after a file fails as "Not a
// directory". Opened without blocking, so a FIFO with no reader is refused
// instead of waited for; the stream then blocks as any other. Answers the
// stream, or null with why in reason.
FILE* openLogFile(const char* path, std::string& reason);

// "systime = %f" of the time of day under the tag, microseconds as the value.
void logTimestamp(const char* tag);

// True when a line of this level would be written anywhere; tested before
// any formatting.
bool logWanted(int level);

// Formatted line without tag, value -1, trace value 0, level 1.
void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Formatted line about the current request: tag "pid", the process ID as
// value and trace value, level 1.
void logRequest(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif
