#include "daemon/pixeldAccessList.h"

#include <cctype>

ClientAccessList accessList(1, ClientAccessEntry{0x7F000001u, 0xFFFFFFFFu});

namespace {

uint32_t prefixMask(unsigned length)
{
    if (length == 0)
        return 0;
    if (length >= 32)
        return 0xFFFFFFFFu;
    return ~((uint32_t(1) << (32 - length)) - 1);
}

}  // namespace

void initAccessList(ClientAccessList& list)
{
    list.clear();
    list.push_back(ClientAccessEntry{0x7F000001u, 0xFFFFFFFFu});
}

void addClientAccess(ClientAccessList& list, uint32_t address, unsigned prefixLength)
{
    if (prefixLength > 32)
        prefixLength = 32;
    list.push_back(ClientAccessEntry{address, prefixMask(prefixLength)});
}

bool checkClientAccess(const ClientAccessList& list, uint32_t peer)
{
    for (const ClientAccessEntry& e : list)
        if ((peer & e.mask) == (e.address & e.mask))
            return true;
    return false;
}

bool parsePrefixLength(const char* text, unsigned& length)
{
    unsigned value = 0;
    int digits = 0;
    for (const char* p = text; *p; ++p) {
        if (!isdigit(static_cast<unsigned char>(*p)) || ++digits > 2)
            return false;
        value = value * 10 + unsigned(*p - '0');
    }
    if (digits == 0 || value > 32)
        return false;
    length = value;
    return true;
}
