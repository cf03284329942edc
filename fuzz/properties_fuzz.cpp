// Properties text from the network: every properties request is read with
// this parser. The parsed list is also written back, and every value is
// taken in each of its modes, as the tasks do.
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzSupport.h"
#include "zr_base/ZrParameter.h"
#include "zr_base/ZrProperties.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzIStream in(data, size);
    ZrParameterList list;
    list.load(in);
    ZrNullOStream out;
    list.write(out);
    for (const auto& entry : list) {
        try {
            (void)entry.second.GetValueAsInt();
            (void)entry.second.GetValueAsFloat();
            (void)entry.second.GetValueAsBool();
            (void)entry.second.GetValueAsString();
        } catch (const ZrErr&) {}
    }
    return 0;
}
