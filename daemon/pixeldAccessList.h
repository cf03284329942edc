// Client access list of the server loop: address/mask pairs in host byte
// order. A peer is served when it agrees with some entry in every bit of that
// entry's mask. The list always holds the local host; the "addr" option adds
// entries while options are read at start-up, and the list is read-only once
// the server loop runs (every child sees it as it was then).
#ifndef PIXELD_DAEMON_ACCESSLIST_H
#define PIXELD_DAEMON_ACCESSLIST_H

#include <cstdint>
#include <vector>

struct ClientAccessEntry {
    uint32_t address;  // host byte order: 127.0.0.1 is 0x7F000001
    uint32_t mask;
};

typedef std::vector<ClientAccessEntry> ClientAccessList;

// Process-wide list, holding 127.0.0.1/32 from static initialisation.
extern ClientAccessList accessList;

// Empties the list and appends the built-in entry 127.0.0.1/32.
void initAccessList(ClientAccessList& list);

// Appends (address, mask of prefixLength bits); lengths above 32 become 32.
void addClientAccess(ClientAccessList& list, uint32_t address, unsigned prefixLength);

// True when the peer (host byte order) matches some entry.
bool checkClientAccess(const ClientAccessList& list, uint32_t peer);

// Reads the prefix length after the '/' of an "addr" value: decimal digits
// with an optional '-'. Lengths above 32 and any with a '-' ("-0" too) give
// 32 (the address alone), and set takenAs32 so that the caller can say so.
// False for anything without digits or with other characters (an empty
// text, a '+', blanks, trailing junk), so that a typo never turns into the
// length 0 that admits every peer.
bool parsePrefixLength(const char* text, unsigned& length, bool& takenAs32);

#endif
