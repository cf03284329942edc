// An XML configuration file read by start-up. The options that would reach
// outside the process (another file to read, a log file to create) are
// marked as already set before each input, so the first-setting rule skips
// them; host names of "addr" are resolved by a stand-in that knows only
// numeric addresses, so no lookup leaves the machine. The input's memory
// file is made the harness's own and not writable by others (a memfd is
// 0777), as a configuration file must be to be read.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "daemon/pixeldAccessList.h"
#include "daemon/pixeldConfig.h"
#include "daemon/pixeldOptions.h"
#include "fuzz/FuzzSupport.h"

// Replaces the C library's resolver in this program only: a dotted
// address resolves to itself, anything else fails as an unknown host.
extern "C" struct hostent* gethostbyname(const char* name) {
    static struct in_addr address;
    static char* list[2] = {reinterpret_cast<char*>(&address), nullptr};
    static char* aliases[1] = {nullptr};
    static char hostName[64];
    static struct hostent entry;
    if (name == nullptr || inet_aton(name, &address) == 0) {
        h_errno = HOST_NOT_FOUND;
        return nullptr;
    }
    strncpy(hostName, name, sizeof hostName - 1);
    entry.h_name = hostName;
    entry.h_aliases = aliases;
    entry.h_addrtype = AF_INET;
    entry.h_length = 4;
    entry.h_addr_list = list;
    return &entry;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzMemoryFile file(data, size);
    if (!file.ok() || chmod(file.name(), 0600) != 0) return 0;
    setDefaultSettings();
    processedOptions.clear();
    for (const char* outside : {"configfile", "logfile", "verbose", "loglevel"})
        processedOptions.insert(ZrString(outside));
    initAccessList(accessList);
    readConfigFile(file.name());
    return 0;
}
