// Start-up of the daemon: defaults, command line and configuration files,
// the refusal of settings it cannot serve with, the child reaper, the
// machine budget's ledger, the listening socket, leaving the terminal, the
// two start-up log lines, the random seed, the task table and finally the
// server loop, which never returns. pixeld_main.cpp only calls pixeldMain.
#ifndef PIXELD_DAEMON_STARTUP_H
#define PIXELD_DAEMON_STARTUP_H

// Seed of the random generator; every child starts from the same sequence.
const unsigned randomSeed = 10032;

// The whole daemon; never returns in practice.
int pixeldMain(int argc, char** argv);

// Descriptors inherited beyond the standard streams closed, SIGPIPE
// ignored, options, configuration files, reaper, the machine budget's
// ledger, listening socket and (unless verbose) detaching: the launching
// process exits 0 once the socket listens and a new session carries on as
// the daemon, the ledger's owner, with the same standard streams. A port
// that is no port number, a ledger that cannot be mapped or a socket that
// cannot listen ends the launch with its message on standard error and
// status 255, and so does a configuration file that exists but is not read
// in full (pixeldConfig.h); every other problem of start-up (an option, the
// log file, a volume directory that is not there, a prefix naming a
// directory without its '/') is said on standard error, and start-up goes on.
int platformInit(int argc, char** argv);

// Hook for platform-specific options after the built-in table: recognises none.
bool platformOptionHook(const char* name, const char* value, bool& noRecord);

// Called just before the server loop exits on the shutdown semaphore.
void shutdownHook();

#endif
