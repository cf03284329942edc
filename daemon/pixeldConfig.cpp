/*
 * Reads XML configuration files and hands each option to setOption as soon as the parser reports
 * its element. readConfigFile opens a file, makes sure that it is not already being read further
 * up the call chain, and feeds it to expat in blocks. The two element handlers share one flag with
 * it, which tells whether the parser is inside the root element. The list of files being read
 * works as a stack across nested calls and is not guarded for use by several threads.
 */
#include "daemon/pixeldConfig.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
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

// Files being read right now, by device and inode, to cut configfile cycles.
std::vector<std::pair<dev_t, ino_t>> filesBeingRead;

void XMLCALL configStartElement(void* userData, const XML_Char* name, const XML_Char** atts) {
    bool& insideRoot = *static_cast<bool*>(userData);
    // Until the root element opens, everything is ignored, and the root's own attributes are not
    // read as options.
    if (!insideRoot) {
        if (strcmp(name, "mirelith") == 0) insideRoot = true;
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
    bool& insideRoot = *static_cast<bool*>(userData);
    if (strcmp(name, "mirelith") == 0) insideRoot = false;
}

}  // namespace

const char* systemConfigPath() {
    return PIXELD_SYSTEM_CONF;
}

void readConfigFile(const char* path) {
    // A FIFO or device named as a configuration file would block start-up;
    // it is skipped like a missing file, but said.
    FILE* f = openRegularFile(path);
    // errno must be looked at before any other call can change it.
    if (f == nullptr) {
        if (errno == EINVAL)
            logMessage(("configfile: '" + escapeLogText(path) + "' is not a regular file, skipped").c_str(),
                       nullptr, -1, 0, 4);
        return;
    }
    struct stat st;
    memset(&st, 0, sizeof st);
    if (fstat(fileno(f), &st) == 0) {
        // Device and inode identify the file itself, so another path or a link to it is recognised
        // too.
        for (const auto& id : filesBeingRead)
            if (id.first == st.st_dev && id.second == st.st_ino) {
                logMessage(
                    ("configfile: '" + escapeLogText(path) + "' is already being read, skipped").c_str(),
                    nullptr, -1, 0, 4);
                fclose(f);
                return;
            }
    }
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (parser == nullptr) {
        fclose(f);
        return;
    }
    // Pushed only after the last early return, so that each push meets the pop_back below. Nested
    // reads remove their own entries first, which leaves this one at the end.
    filesBeingRead.emplace_back(st.st_dev, st.st_ino);
    bool insideRoot = false;
    XML_SetUserData(parser, &insideRoot);
    XML_SetElementHandler(parser, configStartElement, configEndElement);

    char block[2048];
    for (;;) {
        size_t n = fread(block, 1, sizeof block, f);
        // A short block marks the end. A file of exactly 4096 bytes takes a third, empty block to
        // tell expat that the document is complete.
        bool final = n < sizeof block;
        // Options from elements before the error have already been applied and stay in force.
        if (XML_Parse(parser, block, int(n), final) == XML_STATUS_ERROR) {
            char text[maxLogText + 1];
            snprintf(text, sizeof text, "XML Error : '%s' in file '%s' at line %d column %d",
                     XML_ErrorString(XML_GetErrorCode(parser)), escapeLogText(path).c_str(),
                     int(XML_GetCurrentLineNumber(parser)), int(XML_GetCurrentColumnNumber(parser)));
            logMessage(text, nullptr, -1, 0, 1);
            logMessage("config file processing stopped", nullptr, -1, 0, 1);
            break;
        }
        if (final) break;
    }
    filesBeingRead.pop_back();
    XML_ParserFree(parser);
    fclose(f);
}

void readStartupConfigFiles(const char* localPath, const char* systemPath) {
    readConfigFile(localPath);
    readConfigFile(systemPath);
}
