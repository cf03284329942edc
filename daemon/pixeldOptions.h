// Daemon settings and the option table. Start-up stores the defaults, then
// applies options from the command line and the XML configuration files
// through setOption: the first setting of a name wins (a set of processed
// names lets later ones pass without effect), except "addr", "addtag" and
// "remtag", every occurrence of which applies. The settings are written only
// during start-up; every per-connection process inherits them.
#ifndef PIXELD_DAEMON_OPTIONS_H
#define PIXELD_DAEMON_OPTIONS_H

#include <cstdint>
#include <set>
#include <string>

#include "zr_base/ZrString.h"

// Daemon settings (defaults: off, off, off, 11, 8020, empty).
extern bool verboseFlag;       // stay in the foreground, echo log lines
extern bool crashAndBurnFlag;  // one connection-less child before the loop
extern bool expertFlag;        // lets the tasks that change files run
extern int32_t tableSize;      // largest factor of the decimation lookup tables
extern int32_t serverPort;     // listening TCP port
extern ZrString volumePrefix;  // put before every request path, no separator added

// Why start-up must stop, found while the options were applied: a port that
// is no port number, a configuration file that exists but is not read in
// full, a "configfile" that cannot be opened. One reason a line, each said
// on standard error when found; empty when nothing stops start-up, which
// otherwise exits once every option is read.
extern std::string startupRefusal;

// Says the reason as a start-up warning and adds it to startupRefusal.
void refuseStartup(const std::string& reason);

// Stores the defaults above (and no refusal); the first step of start-up.
// It also starts the list of the daemon's own files with the two
// configuration files that start-up always looks for.
void setDefaultSettings();

// The daemon's own files: every configuration file start-up reads or looks
// for ("pixeld.conf" in the working directory, even when it does not exist
// yet, the system file and every "configfile") and the log file. A request
// never creates, replaces or removes one of them. Each is kept as its
// directory's device and inode with its name (a file that does not exist
// yet has no inode of its own), for the path as given and, when it
// resolves, for the file that its links lead to.
void recordDaemonFile(const char* path);
// True when name in the directory open on directoryFd is one of them.
bool isDaemonFile(int directoryFd, const char* name);

// Names of the options already applied.
extern std::set<ZrString, ZrStringLess> processedOptions;

// Who may recognise an option given to setOption.
enum {
    optionScopeBuiltin = 0,   // attributes of <pixeld>
    optionScopePlatform = 1,  // the platform hook only
    optionScopeBoth = 2       // command line, <unix>, attribute-less elements
};

// Applies one option with the first-setting rule; value may be null. Returns
// whether the option was recognised (false also when it was already set).
bool setOption(const char* name, const char* value, int scope);

// The built-in table: recognises and applies one option; sets noRecord for
// the options every occurrence of which applies.
bool applyOption(const char* name, const char* value, bool& noRecord);

// Applies "-name [value]" arguments from left to right. The next argument
// is the value unless it begins with '-'; after an option that takes a
// value, '-' and a digit begin a value too ("-port -5").
void readCmdlineArgs(int argc, char** argv);

#endif
