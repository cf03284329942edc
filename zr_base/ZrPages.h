// Page helpers: anonymous private mappings, a mapped copy of a block, and
// changing or ending the protection of mapped pages. Nothing in the daemon
// calls them; they are kept for a caller that wants memory it can make
// read-only or inaccessible after filling it (a block that must not be
// written by accident, a guard page). Sizes are in bytes and are rounded up
// to whole pages by the kernel.
#ifndef PIXELD_ZR_BASE_ZRPAGES_H
#define PIXELD_ZR_BASE_ZRPAGES_H

#include <cstddef>

// Readable and writable anonymous private pages of at least bytes bytes,
// zero-filled; null on failure (bytes 0 included).
void* mapPages(size_t bytes);

// Maps pages as mapPages does, copies bytes bytes of block into them, then
// gives the new pages the protection (PROT_READ, PROT_WRITE, PROT_NONE ...);
// null on failure, with nothing left mapped.
void* mapPagesCopy(const void* block, size_t bytes, int protection);

// Gives the pages of a mapped block the protection: 0, or the errno value
// (EINVAL for a block that does not start on a page boundary).
int protectPages(void* block, size_t bytes, int protection);

// Unmaps the pages of a block: 0, or the errno value.
int unmapPages(void* block, size_t bytes);

#endif
