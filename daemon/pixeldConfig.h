// The XML configuration files of start-up: "pixeld.conf" in the working
// directory, then the system file, each read block by block with expat.
// Inside the root element "mirelith", the attributes of "pixeld" (built-in
// options only) and of "unix" (built-in options, then the platform hook) are
// options, and an element without attributes is a flag option named by the
// element. Options go through setOption, so the first setting wins.
#ifndef PIXELD_DAEMON_CONFIG_H
#define PIXELD_DAEMON_CONFIG_H

// Applies the options of one configuration file; a missing file is no error.
// A file that is already being read (a "configfile" cycle) is skipped with a
// log line.
void readConfigFile(const char* path);

// The configuration files of start-up, in order of precedence.
void readStartupConfigFiles(const char* localPath, const char* systemPath);

// The system configuration file: "/etc/pixeld.conf".
const char* systemConfigPath();

#endif
