// The page helpers: a mapped copy carries the block and the protection asked
// for (read from /proc/self/maps), protection changes and unmapping take
// effect, and misaligned or empty blocks are refused with their errno value.
#include "zr_base/ZrPages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The permission field ("r--p", "rw-p", ...) of the mapping holding address;
// empty when no mapping holds it.
std::string permissionsAt(const void* address) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(address);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long start = 0, end = 0;
        char perms[8] = {0};
        if (std::sscanf(line.c_str(), "%lx-%lx %7s", &start, &end, perms) == 3 && a >= start && a < end)
            return perms;
    }
    return "";
}

TEST(ZrPages, MappedCopiesProtectionAndUnmapping) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const struct Case {
        const char* name;
        size_t bytes;
        int protection;
        const char* permissions;
    } cases[] = {
        {"one byte, read-only", 1, PROT_READ, "r--p"},
        {"a page and a byte, read and write", page + 1, PROT_READ | PROT_WRITE, "rw-p"},
        {"three pages, no access", 3 * page, PROT_NONE, "---p"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> block(c.bytes);
        for (size_t i = 0; i < c.bytes; ++i) block[i] = static_cast<unsigned char>(i * 7 + 1);
        unsigned char* copy = static_cast<unsigned char*>(mapPagesCopy(block.data(), c.bytes, c.protection));
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(copy) % page, 0u);
        EXPECT_EQ(permissionsAt(copy), c.permissions);
        EXPECT_EQ(permissionsAt(copy + c.bytes - 1), c.permissions);  // the last page too

        // Made readable again, the copy holds the block.
        EXPECT_EQ(protectPages(copy, c.bytes, PROT_READ), 0);
        EXPECT_EQ(permissionsAt(copy + c.bytes - 1), "r--p");
        EXPECT_EQ(std::memcmp(copy, block.data(), c.bytes), 0);

        EXPECT_EQ(unmapPages(copy, c.bytes), 0);
        EXPECT_EQ(msync(copy, 1, MS_ASYNC), -1);  // no longer mapped
        EXPECT_EQ(errno, ENOMEM);
    }

    // Fresh pages are zero and writable.
    unsigned char* pages = static_cast<unsigned char*>(mapPages(2 * page));
    ASSERT_NE(pages, nullptr);
    EXPECT_EQ(permissionsAt(pages + page), "rw-p");
    EXPECT_EQ(pages[0], 0);
    EXPECT_EQ(pages[2 * page - 1], 0);
    pages[2 * page - 1] = 9;
    // A block that does not start on a page boundary is refused.
    EXPECT_EQ(protectPages(pages + 1, page, PROT_READ), EINVAL);
    EXPECT_EQ(unmapPages(pages + 1, page), EINVAL);
    EXPECT_EQ(unmapPages(pages, 2 * page), 0);
    // No bytes, no pages.
    EXPECT_EQ(mapPages(0), nullptr);
    EXPECT_EQ(mapPagesCopy(&page, 0, PROT_READ), nullptr);
}

}  // namespace
