// One stored image file decoded by the producer of one format (FUZZ_FORMAT,
// set per target by the build), into a consumer that keeps nothing. Inputs
// of odd length go through the path form the daemon uses (a sniffed file
// opened by name, with a page number for TIFF), inputs of even length
// through the stream form, so both readers of every format are covered and
// a crashing input replays the same way.
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzSupport.h"
#include "image/ZrFactories.h"

#ifndef FUZZ_FORMAT
#error "FUZZ_FORMAT names the format under test"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setFuzzDecodeLimits();
    const ZrString format(FUZZ_FORMAT);
    try {
        // The sources outlive the producer that reads them.
        FuzzIStream in(data, size);
        FuzzMemoryFile file(data, size);
        ZrFileProducerPtr producer;
        if (size % 2 == 1) {
            if (!file.ok()) return 0;
            producer = newFileProducer(ZrString(file.name()), format, int(size / 2 % 3));
        } else {
            producer = newFileProducerOnStream(&in, format);
        }
        if (producer) runProducer(*producer);
    } catch (const ZrErr&) {}
    return 0;
}
