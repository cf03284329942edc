#include "daemon/pixeldConfig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <expat.h>

#include "daemon/pixeldLog.h"
#include "daemon/pixeldOptions.h"
#include "zr_base/ZrFileHandle.h"

// The daemon the tests start is built with a file of its own
// (tests/CMakeLists.txt), so no test depends on the machine's /etc.
#ifndef PIXELD_SYSTEM_CONF
#define PIXELD_SYSTEM_CONF "/etc/pixeld.conf"
#endif

namespace {

const char rootElementName[] = "mirelith";

// Files being read right now, by device and inode, to cut configfile cycles.
std::vector<std::pair<dev_t, ino_t>> filesBeingRead;

// The state of one file's parse, the expat handlers' user data.
struct ConfigParse {
    const char* path;
    bool rootSeen;    // the document's root element was met
    bool insideRoot;  // inside an element "mirelith"
};

void configWarning(const char* path, const std::string& text, int level) {
    logStartupWarning(("configfile: '" + std::string(path) + "'" + text).c_str(), level);
}

void XMLCALL configStartElement(void* userData, const XML_Char* name, const XML_Char** atts) {
    ConfigParse& parse = *static_cast<ConfigParse*>(userData);
    if (!parse.rootSeen) {
        parse.rootSeen = true;
        if (strcmp(name, rootElementName) != 0)
            configWarning(parse.path,
                          std::string(": root element '") + name + "' is not '" + rootElementName + "'", 1);
    }
    if (!parse.insideRoot) {
        if (strcmp(name, rootElementName) == 0) parse.insideRoot = true;
        return;
    }
    if (atts == nullptr || atts[0] == nullptr) {
        setOption(name, nullptr, optionScopeBoth);
        return;
    }
    int scope;
    if (strcmp(name, "pixeld") == 0)
        scope = optionScopeBuiltin;
    else if (strcmp(name, "unix") == 0)
        scope = optionScopeBoth;
    else
        return;
    for (int i = 0; atts[i] != nullptr && atts[i + 1] != nullptr; i += 2)
        setOption(atts[i], atts[i + 1], scope);
}

void XMLCALL configEndElement(void* userData, const XML_Char* name) {
    ConfigParse& parse = *static_cast<ConfigParse*>(userData);
    if (strcmp(name, rootElementName) == 0) parse.insideRoot = false;
}

// Root's, the daemon's user's, and not writable by others; else said.
bool trustedConfigFile(const char* path, const struct stat& st) {
    const bool trustedOwner = st.st_uid == 0 || st.st_uid == geteuid();
    if (trustedOwner && (st.st_mode & S_IWOTH) == 0) return true;
    char text[128];
    if (!trustedOwner)
        snprintf(text, sizeof text, " skipped: owned by uid %u, not by root or the daemon's user (mode %04o)",
                 unsigned(st.st_uid), unsigned(st.st_mode & 07777));
    else
        snprintf(text, sizeof text, " skipped: writable by others (owner uid %u, mode %04o)",
                 unsigned(st.st_uid), unsigned(st.st_mode & 07777));
    configWarning(path, text, 1);
    return false;
}

bool alreadyBeingRead(const struct stat& st) {
    for (const auto& id : filesBeingRead)
        if (id.first == st.st_dev && id.second == st.st_ino) return true;
    return false;
}

using FileCloser = std::unique_ptr<FILE, int (*)(FILE*)>;
using ParserFreer = std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)>;

void parseConfigFile(const char* path, FILE* file) {
    ParserFreer parser(XML_ParserCreate(nullptr), XML_ParserFree);
    if (!parser) return;
    ConfigParse parse = {path, false, false};
    XML_SetUserData(parser.get(), &parse);
    XML_SetElementHandler(parser.get(), configStartElement, configEndElement);

    char block[2048];
    for (;;) {
        size_t n = fread(block, 1, sizeof block, file);
        bool final = n < sizeof block;
        if (XML_Parse(parser.get(), block, int(n), final) == XML_STATUS_ERROR) {
            char text[maxLogText + 1];
            snprintf(text, sizeof text, "XML Error : '%s' in file '%s' at line %d column %d",
                     XML_ErrorString(XML_GetErrorCode(parser.get())), path,
                     int(XML_GetCurrentLineNumber(parser.get())),
                     int(XML_GetCurrentColumnNumber(parser.get())));
            logStartupWarning(text, 1);
            logStartupWarning("config file processing stopped", 1);
            return;
        }
        if (final) return;
    }
}

void readConfig(const char* path, bool missingIsUsual) {
    // A FIFO or device named as a configuration file would block start-up;
    // it is skipped like a missing file, but said.
    FileCloser file(openRegularFile(path), fclose);
    if (!file) {
        if (errno == EINVAL)
            configWarning(path, " is not a regular file, skipped", 4);
        else if (errno != ENOENT || !missingIsUsual)
            configWarning(path, std::string(": ") + strerror(errno), 1);
        return;
    }
    struct stat st;
    if (fstat(fileno(file.get()), &st) != 0 || !trustedConfigFile(path, st)) return;
    if (alreadyBeingRead(st)) {
        configWarning(path, " is already being read, skipped", 4);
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
