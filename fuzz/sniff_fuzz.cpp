// Format sniffing of the first bytes of a stored file.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "fuzz/FuzzSupport.h"
#include "image/ZrSniff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (size == 0 || file == nullptr) {
        if (file != nullptr) fclose(file);
        (void)sniffFileFormat(ZrFilePtr());
        return 0;
    }
    ZrFilePtr holder(file, ZrString("fuzz-input"));
    (void)sniffFileFormat(holder);
    return 0;
}
