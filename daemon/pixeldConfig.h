// The XML configuration files of start-up: "pixeld.conf" in the working
// directory, then the system file, each read block by block with expat.
// Inside the root element "mirelith", the attributes of "pixeld" (built-in
// options only) and of "unix" (built-in options, then the platform hook) are
// options, and an element without attributes is a flag option named by the
// element; the attributes of any other element are said, not read. Options
// go through setOption, so the first setting wins.
//
// A file is read only when it belongs to root or to the daemon's effective
// user and others may not write it, as sshd and cron hold their own files:
// whoever else could have written it would choose the daemon's peers, port
// and log file (the working directory is wherever the operator's shell
// stood). A group-writable file stays readable, for an operators' group.
// Its way is held to the same: every directory in which its name is looked
// up belongs to root or the daemon's user, its own directory is not
// writable by others (who could move a file of root's into it), one further
// up only when sticky, as /tmp is; a link is followed only when root's or
// the daemon's user's. /dev/fd/N and /proc/self/fd/N are the operator's own
// descriptor: only the file it holds is judged.
//
// A file that exists but is not read in full (passed over for its owner,
// mode or way, an XML error, another root element) and a "configfile" that
// cannot be opened end start-up (refuseStartup); a missing start-up file,
// and any that is not a regular file, counts as absent.
#ifndef PIXELD_DAEMON_CONFIG_H
#define PIXELD_DAEMON_CONFIG_H

// Applies the options of one configuration file, named by "configfile": a
// file that cannot be opened ends start-up, one that is not a regular file
// is skipped, and said. A file that is already being read (a "configfile"
// cycle) is skipped, and said.
void readConfigFile(const char* path);

// The configuration files of start-up, in order of precedence; as
// readConfigFile, except that a missing one, the usual case, is no warning.
void readStartupConfigFiles(const char* localPath, const char* systemPath);

// The system configuration file: "/etc/pixeld.conf".
const char* systemConfigPath();

#endif
