#include "daemon/pixeldConfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <expat.h>

#include "daemon/pixeldLog.h"
#include "daemon/pixeldOptions.h"
#include "daemon/pixeldStartupPath.h"
#include "zr_base/ZrFileHandle.h"

// The daemon the tests start is built with a file of its own
// (tests/CMakeLists.txt), so no test depends on the machine's /etc.
#ifndef PIXELD_SYSTEM_CONF
#define PIXELD_SYSTEM_CONF "/etc/pixeld.conf"
#endif

namespace {

const char rootElementName[] = "mirelith";
const char whereOptionsGo[] = "options are read from <pixeld> and <unix> inside <mirelith>";

// Files being read right now, by device and inode, to cut configfile cycles.
std::vector<std::pair<dev_t, ino_t>> filesBeingRead;

// The state of one file's parse, the expat handlers' user data.
struct ConfigParse {
    const char* path;
    XML_Parser parser;
    bool rootSeen;    // the document's root element was met
    bool insideRoot;  // inside an element "mirelith"
};

std::string configText(const char* path, const std::string& text) {
    return "configfile: '" + std::string(path) + "'" + text;
}

void configWarning(const char* path, const std::string& text, int level) {
    logStartupWarning(configText(path, text).c_str(), level);
}

void attributesNotRead(const char* path, const XML_Char* name) {
    configWarning(path, ": the attributes of <" + std::string(name) + "> are not read: " + whereOptionsGo, 1);
}

void XMLCALL configStartElement(void* userData, const XML_Char* name, const XML_Char** atts) {
    ConfigParse& parse = *static_cast<ConfigParse*>(userData);
    const bool hasAttributes = atts != nullptr && atts[0] != nullptr;
    if (!parse.rootSeen) {
        parse.rootSeen = true;
        if (strcmp(name, rootElementName) != 0) {
            // Nothing of it is an option: the rest would only add noise.
            refuseStartup(configText(parse.path, ": root element '" + std::string(name) + "' is not '" +
                                                     rootElementName + "'"));
            XML_StopParser(parse.parser, XML_FALSE);
            return;
        }
    }
    if (!parse.insideRoot) {
        if (strcmp(name, rootElementName) == 0) parse.insideRoot = true;
        if (hasAttributes) attributesNotRead(parse.path, name);
        return;
    }
    if (!hasAttributes) {
        setOption(name, nullptr, optionScopeBoth);
        return;
    }
    int scope;
    if (strcmp(name, "pixeld") == 0) {
        scope = optionScopeBuiltin;
    } else if (strcmp(name, "unix") == 0) {
        scope = optionScopeBoth;
    } else {
        attributesNotRead(parse.path, name);
        return;
    }
    for (int i = 0; atts[i] != nullptr && atts[i + 1] != nullptr; i += 2)
        setOption(atts[i], atts[i + 1], scope);
}

void XMLCALL configEndElement(void* userData, const XML_Char* name) {
    ConfigParse& parse = *static_cast<ConfigParse*>(userData);
    if (strcmp(name, rootElementName) == 0) parse.insideRoot = false;
}

// Why someone other than root and the daemon's user could have chosen what
// st describes ("" when nobody could), after what names it. Others may
// write a directory further up when it is sticky: they can then neither
// rename nor remove an entry of root's in it.
std::string distrustOf(const std::string& what, const struct stat& st, bool othersMayWriteWhenSticky) {
    const bool othersWrite =
        (st.st_mode & S_IWOTH) != 0 && !(othersMayWriteWhenSticky && (st.st_mode & S_ISVTX) != 0);
    char text[128];
    if (!trustedOwner(st.st_uid))
        snprintf(text, sizeof text, "owned by uid %u, not by root or the daemon's user (mode %04o)",
                 unsigned(st.st_uid), unsigned(st.st_mode & 07777));
    else if (othersWrite)
        snprintf(text, sizeof text, "writable by others%s (owner uid %u, mode %04o)",
                 othersMayWriteWhenSticky ? " and not sticky" : "", unsigned(st.st_uid),
                 unsigned(st.st_mode & 07777));
    else
        return "";
    return what + text;
}

std::string joinedName(const std::string& directory, const std::string& name) {
    return directory == "/" ? "/" + name : directory + "/" + name;
}

std::string parentName(const std::string& directory) {
    const size_t slash = directory.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : directory.substr(0, slash);
}

// The walk to a configuration file: its name taken one component at a
// time from "/" (a relative one after the working directory's own path),
// each opened without following a link. Every directory in which a name is
// looked up, and every link met, is judged where it is used, and the file
// is opened in the directory that was judged. A lookup of "." or ".." is
// not judged: where it leads is fixed by the directories above.
class ConfigPathWalk {
public:
    // Answers the file, or an invalid descriptor with errno set (ENOENT:
    // there is none; EINVAL: not a regular file) and no distrust, or with
    // errno 0 and the distrust of a link that is not followed.
    ZrFd open(const char* path) {
        if (!startAt(path)) return ZrFd();
        for (;;) {
            if (at_.components.empty()) return failed(EINVAL);  // "/" itself, or a link to it
            const std::string name = at_.components.front();
            at_.components.pop_front();
            const bool last = at_.components.empty();
            ZrFd entry(openat(at_.directory.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            struct stat st;
            if (!entry || fstat(entry.get(), &st) != 0) return failed(errno);
            const bool link = S_ISLNK(st.st_mode);
            if (name != "." && name != "..") judgeDirectory(last && !link);
            if (link) {
                if (!trustedOwner(st.st_uid)) return refusedLink(name, st.st_uid);
                if (--at_.linksLeft < 0) return failed(ELOOP);
                // What the operator's shell opened: only the file is judged.
                if (last && namesADescriptor(entry.get())) return openFile(name, 0);
                if (!at_.followLink(entry.get())) return failed(errno);
                continue;
            }
            if (last) return openFile(name, O_NOFOLLOW);
            if (!S_ISDIR(st.st_mode)) return failed(ENOTDIR);
            at_.directory = std::move(entry);
            if (name == "..")
                at_.walked = parentName(at_.walked);
            else if (name != ".")
                at_.walked = joinedName(at_.walked, name);
        }
    }

    // The first reason the way to the file is not trusted; empty when it is.
    const std::string& distrust() const { return distrust_; }

private:
    bool startAt(const char* path) {
        if (path[0] == '\0') {
            failed(ENOENT);
            return false;
        }
        pushComponentsInFront(path, at_.components);
        if (path[0] != '/') {
            std::unique_ptr<char, void (*)(void*)> cwd(getcwd(nullptr, 0), free);
            if (!cwd) {
                workingDirectoryUnknown(path);
                return false;
            }
            pushComponentsInFront(cwd.get(), at_.components);
        }
        if (at_.restartAtRoot()) return true;
        failed(errno);
        return false;
    }

    // A working directory with no path from "/" (one unreachable from this
    // root) cannot be judged: a file in it is not read.
    void workingDirectoryUnknown(const char* path) {
        struct stat st;
        if (fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            failed(errno);
            return;
        }
        distrust_ = "the working directory has no path from '/'";
        errno = 0;
    }

    void judgeDirectory(bool holdsTheFile) {
        if (!distrust_.empty()) return;
        struct stat st;
        if (fstat(at_.directory.get(), &st) != 0)
            distrust_ = "directory '" + at_.walked + "': " + strerror(errno);
        else
            distrust_ = distrustOf("directory '" + at_.walked + "' ", st, !holdsTheFile);
    }

    ZrFd refusedLink(const std::string& name, uid_t owner) {
        distrust_ = "link '" + joinedName(at_.walked, name) + "' belongs to uid " + std::to_string(owner) +
                    ", not followed";
        errno = 0;
        return ZrFd();
    }

    ZrFd openFile(const std::string& name, int extraFlags) {
        ZrFd file(openRegularFileAt(at_.directory.get(), name.c_str(), extraFlags));
        if (!file) failed(errno);
        return file;
    }

    // A name that leads to nothing is as absent as anywhere, whatever the
    // directories on the way.
    ZrFd failed(int error) {
        distrust_.clear();
        errno = error;
        return ZrFd();
    }

    StartupWalk at_;
    std::string distrust_;
};

bool alreadyBeingRead(const struct stat& st) {
    for (const auto& id : filesBeingRead)
        if (id.first == st.st_dev && id.second == st.st_ino) return true;
    return false;
}

using FileCloser = std::unique_ptr<FILE, int (*)(FILE*)>;
using ParserFreer = std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)>;

void parseConfigFile(const char* path, FILE* file) {
    ParserFreer parser(XML_ParserCreate(nullptr), XML_ParserFree);
    if (!parser) {
        refuseStartup(configText(path, ": cannot make an XML parser"));
        return;
    }
    ConfigParse parse = {path, parser.get(), false, false};
    XML_SetUserData(parser.get(), &parse);
    XML_SetElementHandler(parser.get(), configStartElement, configEndElement);

    char block[2048];
    for (;;) {
        size_t n = fread(block, 1, sizeof block, file);
        bool final = n < sizeof block;
        if (XML_Parse(parser.get(), block, int(n), final) == XML_STATUS_ERROR) {
            if (XML_GetErrorCode(parser.get()) == XML_ERROR_ABORTED) return;  // refused already
            char text[maxLogText + 1];
            snprintf(text, sizeof text, "XML Error : '%s' in file '%s' at line %d column %d",
                     XML_ErrorString(XML_GetErrorCode(parser.get())), path,
                     int(XML_GetCurrentLineNumber(parser.get())),
                     int(XML_GetCurrentColumnNumber(parser.get())));
            refuseStartup(text);
            logStartupWarning("config file processing stopped", 1);
            return;
        }
        if (final) return;
    }
}

// A file that exists and is not read in full ends start-up: a daemon on
// the defaults, or on half its options, would serve the working directory
// on port 8020 to whoever the defaults admit.
void readConfig(const char* path, bool startupFile) {
    ConfigPathWalk walk;
    ZrFd fd(walk.open(path));
    if (!fd) {
        const int error = errno;
        // A FIFO or device named as a configuration file would block
        // start-up: it counts as absent, but is said.
        if (!walk.distrust().empty())
            refuseStartup(configText(path, " skipped: " + walk.distrust()));
        else if (error == EINVAL)
            configWarning(path, " is not a regular file, skipped", 4);
        else if (error != ENOENT || !startupFile)
            refuseStartup(configText(path, std::string(": ") + strerror(error)));
        return;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
        refuseStartup(configText(path, std::string(": ") + strerror(errno)));
        return;
    }
    // The rule for the file itself first, then for its way.
    std::string distrust = distrustOf("", st, false);
    if (distrust.empty()) distrust = walk.distrust();
    if (!distrust.empty()) {
        refuseStartup(configText(path, " skipped: " + distrust));
        return;
    }
    if (alreadyBeingRead(st)) {
        configWarning(path, " is already being read, skipped", 4);
        return;
    }
    FileCloser file(fileStreamOf(std::move(fd), "rb"), fclose);
    if (!file) {
        refuseStartup(configText(path, std::string(": ") + strerror(errno)));
        return;
    }
    filesBeingRead.emplace_back(st.st_dev, st.st_ino);
    parseConfigFile(path, file.get());
    filesBeingRead.pop_back();
}

}  // namespace

const char* systemConfigPath() {
    return PIXELD_SYSTEM_CONF;
}

void readConfigFile(const char* path) {
    readConfig(path, false);
}

void readStartupConfigFiles(const char* localPath, const char* systemPath) {
    readConfig(localPath, true);
    readConfig(systemPath, true);
}
