#include "daemon/pixeldAccessList.h"

#include <cctype>

ClientAccessList accessList(1, ClientAccessEntry{0x7F000001u, 0xFFFFFFFFu});

namespace {

uint32_t prefixMask(unsigned length) {
    // Length 0 needs its own branch, since shifting a 32-bit value by 32 is undefined. Length 24
    // gives ~0xFF, or 0xFFFFFF00.
    if (length == 0) return 0;
    if (length >= 32) return 0xFFFFFFFFu;
    return ~((uint32_t(1) << (32 - length)) - 1);
}

}  // namespace

void initAccessList(ClientAccessList& list) {
    list.clear();
    list.push_back(ClientAccessEntry{0x7F000001u, 0xFFFFFFFFu});
}

void addClientAccess(ClientAccessList& list, uint32_t address, unsigned prefixLength) {
    if (prefixLength > 32) prefixLength = 32;
    list.push_back(ClientAccessEntry{address, prefixMask(prefixLength)});
}

bool checkClientAccess(const ClientAccessList& list, uint32_t peer) {
    for (const ClientAccessEntry& e : list)
        if ((peer & e.mask) == (e.address & e.mask)) return true;
    return false;
}

bool parsePrefixLength(const char* text, unsigned& length, bool& takenAs32) {
    const char* p = text;
    const bool negative = *p == '-';
    if (negative) ++p;
    if (*p == '\0') return false;
    unsigned value = 0;
    for (; *p; ++p) {
        if (!isdigit(static_cast<unsigned char>(*p))) return false;
        if (value <= 32)  // stays far from overflow: anything above 32 is 32
            value = value * 10 + unsigned(*p - '0');
    }
    // A length written with a minus sign, "-0" included, is above 32 like
    // any other: never the length 0 that admits every peer.
    takenAs32 = negative || value > 32;
    length = takenAs32 ? 32 : value;
    return true;
}
