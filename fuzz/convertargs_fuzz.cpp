// The argument text of a command request (at most 256 bytes after the code,
// NUL-terminated as the reader leaves it) converted by every task of the
// table into its parameter list.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "daemon/pixeldRequest.h"
#include "daemon/pixeldTask.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool built = false;
    if (!built) {
        buildTaskTable();
        built = true;
    }
    char args[maxCommandArgs + 1];
    const size_t n = size < size_t(maxCommandArgs) ? size : size_t(maxCommandArgs);
    memcpy(args, data, n);
    args[n] = '\0';
    for (auto& entry : taskTable) {
        try {
            ZrParameterList list = entry.second->convertArgs(args);
            for (const auto& p : list) (void)p.second.GetValueAsString();
        } catch (const ZrErr&) {}
    }
    return 0;
}
