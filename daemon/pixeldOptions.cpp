#include "daemon/pixeldOptions.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "daemon/pixeldAccessList.h"
#include "daemon/pixeldConfig.h"
#include "daemon/pixeldLog.h"
#include "daemon/pixeldStartup.h"
#include "zr_base/ZrTrace.h"

bool verboseFlag = false;
bool crashAndBurnFlag = false;
bool expertFlag = false;
int32_t tableSize = 11;
int32_t serverPort = 8020;
ZrString volumePrefix;
std::string startupRefusal;

std::set<ZrString, ZrStringLess> processedOptions;

namespace {

// The local configuration file, which start-up reads first.
const char localConfigName[] = "pixeld.conf";

struct DaemonFile {
    dev_t directoryDevice;
    ino_t directoryInode;
    std::string name;
};

// Built during start-up; the children only read it.
std::vector<DaemonFile> daemonFiles;

// Splits at the last slash: "conf/a.conf" gives "conf" and "a.conf", "/a.conf" gives "/" and
// "a.conf", and a bare "a.conf" belongs to ".".
void recordDirectoryEntry(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    struct stat st;
    // Nothing is recorded for a path that ends in a slash or whose directory cannot be examined;
    // the file itself need not exist.
    if (name.empty() || stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    daemonFiles.push_back(DaemonFile{st.st_dev, st.st_ino, name});
}

}  // namespace

void recordDaemonFile(const char* path) {
    if (path == nullptr || path[0] == '\0') return;
    recordDirectoryEntry(path);
    char real[PATH_MAX];
    // For a link this adds a second entry, so that its target is matched too. For a plain file it
    // may just repeat the first.
    if (realpath(path, real) != nullptr) recordDirectoryEntry(real);
}

bool isDaemonFile(int directoryFd, const char* name) {
    struct stat st;
    if (fstat(directoryFd, &st) != 0) return true;  // unknown: take it as one
    for (const DaemonFile& f : daemonFiles)
        if (f.directoryDevice == st.st_dev && f.directoryInode == st.st_ino && f.name == name) return true;
    return false;
}

void refuseStartup(const std::string& reason) {
    logStartupWarning(reason.c_str(), 1);
    if (!startupRefusal.empty()) startupRefusal += '\n';
    startupRefusal += reason;
}

void setDefaultSettings() {
    verboseFlag = false;
    crashAndBurnFlag = false;
    expertFlag = false;
    tableSize = 11;
    serverPort = 8020;
    volumePrefix = ZrString("");
    startupRefusal.clear();
    daemonFiles.clear();
    recordDaemonFile(localConfigName);
    recordDaemonFile(systemConfigPath());
}

namespace {

// Names, values and host parts are held in 1024-byte buffers.
const size_t maxOptionText = 1023;

enum OptionKind {
    optFlag,
    optInt,
    optPort,
    optText,
    optConfigFile,
    optAddr,
    optLogFile,
    optLogLevel,
    optAddTag,
    optRemTag
};

// applyOption follows flag or number without a null check, so an optFlag row needs flag and an
// optInt row needs number. The other kinds leave both null and do their work in the switch.
struct OptionEntry {
    const char* name;
    OptionKind kind;
    bool recorded;    // false: every occurrence applies
    bool* flag;       // optFlag target
    int32_t* number;  // optInt target
};

// The built-in options, compared in this order.
const OptionEntry optionTable[] = {
    {"verbose", optFlag, true, &verboseFlag, nullptr},
    {"crashandburn", optFlag, true, &crashAndBurnFlag, nullptr},
    {"expert", optFlag, true, &expertFlag, nullptr},
    {"tablesize", optInt, true, nullptr, &tableSize},
    {"port", optPort, true, nullptr, nullptr},
    {"prefix", optText, true, nullptr, nullptr},
    {"configfile", optConfigFile, true, nullptr, nullptr},
    {"addr", optAddr, false, nullptr, nullptr},
    {"logfile", optLogFile, true, nullptr, nullptr},
    {"loglevel", optLogLevel, true, nullptr, nullptr},
    {"addtag", optAddTag, false, nullptr, nullptr},
    {"remtag", optRemTag, false, nullptr, nullptr},
};

// Option warnings: trace level 4, category 10, and standard error.
const int optionLevel = 4;

void optionMessage(const std::string& text) {
    logStartupWarning(text.c_str(), optionLevel);
}

const OptionEntry* findOption(const char* name) {
    for (const OptionEntry& e : optionTable)
        if (strcmp(name, e.name) == 0) return &e;
    return nullptr;
}

std::string quoted(const char* text) {
    return "'" + std::string(text) + "'";
}

void applyAddr(const char* value) {
    std::string text(value);
    std::string host = text;
    unsigned length = 32;
    size_t slash = text.find('/');
    if (slash != std::string::npos) {
        host = text.substr(0, slash);
        const char* lengthText = text.c_str() + slash + 1;
        bool takenAs32 = false;
        if (!parsePrefixLength(lengthText, length, takenAs32)) {
            optionMessage("addr: prefix length must be 0 to 32: " + quoted(value));
            return;
        }
        // Only narrows admission, but the operator asked for something else.
        if (takenAs32) optionMessage("addr: prefix length " + std::string(lengthText) + " taken as 32");
    }
    if (host.size() > maxOptionText) host.resize(maxOptionText);
    struct hostent* he = gethostbyname(host.c_str());
    if (he == nullptr || he->h_addrtype != AF_INET || he->h_length != 4 || he->h_addr_list[0] == nullptr) {
        char text2[maxOptionText + 64];
        snprintf(text2, sizeof text2, "hostname lookup failed: '%s', h_errno=%d", host.c_str(),
                 he == nullptr ? h_errno : 0);
        optionMessage(std::string("addr: ") + text2);
        return;
    }
    struct in_addr a;
    memcpy(&a, he->h_addr_list[0], sizeof a);
    addClientAccess(accessList, ntohl(a.s_addr), length);
}

// The number is read as "%d" reads it (blanks, a sign, digits), and only
// blanks may follow it: "32003x" and "32004.5" are no port, rather than a
// daemon on 32003 or 32004 that nobody asked for. Only a TCP port is taken:
// a wider value would bind what is left of it in 16 bits, and text without
// a number the default port.
void applyPort(const char* value) {
    const long highestPort = std::numeric_limits<uint16_t>::max();
    errno = 0;
    char* end = nullptr;
    const long number = strtol(value, &end, 10);
    const bool readToTheEnd = end != value && end[strspn(end, " \t\n\v\f\r")] == '\0';
    if (!readToTheEnd || errno == ERANGE || number < 1 || number > highestPort) {
        refuseStartup("port: " + quoted(value) + " is not a port number (1.." + std::to_string(highestPort) +
                      ")");
        return;
    }
    serverPort = static_cast<int32_t>(number);
}

// The number options other than the port, read with "%d": a value with no
// number leaves the setting as it was, and says so.
bool readNumber(const char* name, const char* value, int& number) {
    if (sscanf(value, "%d", &number) == 1) return true;
    optionMessage(std::string(name) + ": " + quoted(value) + " is not a number");
    return false;
}

void applyTagBit(const char* name, const char* value, bool set) {
    int n;
    if (!readNumber(name, value, n) || n < 0 || n >= traceCategoryCount) return;
    setTraceCategory(n, set);
}

// The words of an on/off option, in any case.
const struct {
    const char* word;
    bool on;
} flagWords[] = {
    {"1", true}, {"true", true}, {"yes", true}, {"on", true},
    {"0", false}, {"false", false}, {"no", false}, {"off", false},
};

// A flag without a value is on. Any value that is none of the words, the
// empty one included, is off and said: "expert='disabled'", meant as off,
// must not open file writes and deletes to every client.
bool flagValue(const char* name, const char* value) {
    if (value == nullptr) return true;
    for (const auto& w : flagWords)
        if (strcasecmp(value, w.word) == 0) return w.on;
    optionMessage(std::string(name) + ": " + quoted(value) + " is not on or off, taken as off");
    return false;
}

// A log file that cannot be opened as given leaves the log where it was.
void applyLogFile(const char* value) {
    std::string reason;
    FILE* f = openLogFile(value, reason);
    if (f != nullptr)
        setTraceFile(f);
    else
        logStartupWarning(("logfile: " + quoted(value) + ": " + reason).c_str(), 1);
    recordDaemonFile(value);
}

}  // namespace

bool applyOption(const char* name, const char* value, bool& noRecord) {
    noRecord = false;
    const OptionEntry* entry = findOption(name);
    if (entry == nullptr) return false;
    noRecord = !entry->recorded;

    if (entry->kind == optFlag) {
        *entry->flag = flagValue(name, value);
        return true;
    }
    bool present = value != nullptr && value[0] != '\0';
    if (!present) {
        optionMessage(std::string(name) + ": did not specify a value");
        return true;
    }
    switch (entry->kind) {
        case optInt: {
            int n;
            if (readNumber(name, value, n)) *entry->number = n;
            break;
        }
        case optPort: applyPort(value); break;
        case optText: volumePrefix = ZrString(value); break;
        case optConfigFile:
            recordDaemonFile(value);
            readConfigFile(value);
            break;
        case optAddr: applyAddr(value); break;
        case optLogFile: applyLogFile(value); break;
        case optLogLevel: {
            int n;
            if (readNumber(name, value, n)) setTraceLevel(n);
            break;
        }
        case optAddTag: applyTagBit(name, value, true); break;
        case optRemTag: applyTagBit(name, value, false); break;
        case optFlag: break;
    }
    return true;
}

bool setOption(const char* name, const char* value, int scope) {
    bool present = value != nullptr && value[0] != '\0';
    if (processedOptions.count(ZrString(name)) != 0) return false;

    bool noRecord = false;
    bool recognised = false;
    if (scope == optionScopeBuiltin || scope == optionScopeBoth)
        recognised = applyOption(name, value, noRecord);
    if (!recognised && (scope == optionScopePlatform || scope == optionScopeBoth))
        recognised = platformOptionHook(name, value, noRecord);

    std::string text;
    if (!recognised) {
        text = "Unrecognized Mirelith option " + quoted(name);
        if (present) text += " with value " + quoted(value);
        logStartupWarning(text.c_str(), optionLevel);
        return false;
    }
    if (!noRecord) processedOptions.insert(ZrString(name));
    text = "Mirelith option " + quoted(name);
    if (present) text += " with value " + quoted(value);
    text += " was processed";
    traceMessage(text.c_str(), 0, 4, 10);
    return true;
}

namespace {

// No option's name begins with a digit, so after an option that takes a
// value, "-5" is that value (a port refused as 0 is), not an option "5".
bool isOptionValue(const std::string& name, const char* argument) {
    if (argument[0] != '-') return true;
    const OptionEntry* entry = findOption(name.c_str());
    return isdigit(static_cast<unsigned char>(argument[1])) && entry != nullptr && entry->kind != optFlag;
}

}  // namespace

void readCmdlineArgs(int argc, char** argv) {
    traceMessage("readCmdlineArgs", argc, 4, 10);
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] != '-') continue;
        std::string name(argv[i] + 1);
        if (name.size() > maxOptionText) name.resize(maxOptionText);
        std::string value;
        bool hasValue = i + 1 < argc && isOptionValue(name, argv[i + 1]);
        if (hasValue) {
            value = argv[i + 1];
            if (value.size() > maxOptionText) value.resize(maxOptionText);
        }
        setOption(name.c_str(), hasValue ? value.c_str() : nullptr, optionScopeBoth);
        if (hasValue) ++i;  // a value that begins with '-' names no option
    }
}
