// The server loop and the per-connection processes. Start-up opens the
// listening socket before the daemon detaches, so that a launch that cannot
// listen fails where it was launched. The loop serves on that socket, builds
// the decimation tables once, waits for connections with a 5-second
// wake-up, admits or refuses each peer by the access list and serves every
// admitted connection in a child process of its own, which reads and runs
// one request and exits. Children are bounded: at the cap the
// loop stops accepting and the backlog holds new connections. Finished
// children are reaped by the loop itself; the SIGCHLD handler only notes
// that one ended.
#ifndef PIXELD_DAEMON_SERVER_H
#define PIXELD_DAEMON_SERVER_H

#include "zr_base/ZrMutex.h"
#include "zr_base/ZrStream.h"

// Most children serving at the same time: a bound on a connection flood,
// set well above the connections that sit idle until the request bound,
// so that a few hundred silent clients cannot keep others waiting long.
const int maxChildren = 512;

// Posting it makes the loop exit with status 0 at its next shutdown test.
extern ZrCountingSemaphore shutdownSemaphore;

// Creates the listening socket (SO_REUSEADDR, every local interface,
// serverPort, backlog 128) for serverLoop. A failure is its perror text on
// standard error and the end of the process with status 255.
void openListeningSocket(const char* programName);

// Never returns; ends the process only through exit.
void serverLoop(const char* programName);

// Forks the child that serves the connection; returns in the server
// process. A null stream (the crashandburn option) serves nothing.
void handleConnection(ZrSocketStream* conn);

// Installs reapChildren for SIGCHLD.
void installChildReaper();

// Ignores SIGPIPE in the server, as the children do: a log pipe whose
// reader is gone costs log lines, not the daemon.
void ignoreBrokenPipes();

// SIGCHLD handler: only notes that a child ended (async-signal-safe).
void reapChildren(int signalNumber);

// Reaps every finished child and writes its cleanup line; the number reaped.
int collectFinishedChildren();

// Children forked and not yet reaped.
int activeChildren();

void perrorIf(bool flag, const char* text);
void perrorMessage(const char* text);

#endif
