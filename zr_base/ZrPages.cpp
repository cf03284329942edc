/*
 * Thin wrappers over the kernel's mapping calls; the copying one builds on the other three,
 * filling its pages while they are still writable and unmapping them if protecting them fails.
 */
#include "zr_base/ZrPages.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>

void* mapPages(size_t bytes) {
    void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure as MAP_FAILED, which is not a null pointer.
    return pages == MAP_FAILED ? nullptr : pages;
}

void* mapPagesCopy(const void* block, size_t bytes, int protection) {
    void* pages = mapPages(bytes);
    if (pages == nullptr) return nullptr;
    std::memcpy(pages, block, bytes);
    if (protectPages(pages, bytes, protection) != 0) {
        unmapPages(pages, bytes);
        return nullptr;
    }
    return pages;
}

int protectPages(void* block, size_t bytes, int protection) {
    return mprotect(block, bytes, protection) == 0 ? 0 : errno;
}

int unmapPages(void* block, size_t bytes) {
    return munmap(block, bytes) == 0 ? 0 : errno;
}
