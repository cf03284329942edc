/*
 * Checks that a string's size includes its closing NUL through construction and appending, that
 * both orderings used as map and set keys agree with strcmp, and that the last occurrence of a
 * character is found or null returned.
 */
#include "zr_base/ZrString.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace {

TEST(ZrString, NulCountsInTheSize) {
    const struct Case {
        const char* left;
        const char* right;
        const char* text;
        size_t size;
    } cases[] = {
        {"", nullptr, "", 1},
        {"a", "b", "ab", 3},
        {"abc", "", "abc", 4},
        {"", "", "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ZrString s(c.left);
        // A null right side means no append at all, which is different from appending an empty
        // string.
        if (c.right) s += ZrString(c.right);
        EXPECT_EQ(s.size(), c.size);
        EXPECT_STREQ(s.c_str(), c.text);
        EXPECT_EQ(s.back(), '\0');
        EXPECT_TRUE(s == c.text);
    }
    ZrString twice("ab");
    // The source lies in the string's own storage, which may move while growing. "ab" doubles to
    // "abab", then its tail "bab" is added: 7 characters and the NUL make 8.
    twice += twice;
    twice += twice.c_str() + 1;
    EXPECT_STREQ(twice.c_str(), "ababbab");
    EXPECT_EQ(twice.size(), 8u);
    ZrString fromNull(static_cast<const char*>(nullptr));
    EXPECT_EQ(fromNull.size(), 1u);
    EXPECT_TRUE(ZrString("ab") == ZrString("ab"));
    EXPECT_FALSE(ZrString("ab") == ZrString("abc"));
}

TEST(ZrString, OrderedContainersUseCStringOrder) {
    // Bytes from 0x80 sort after ASCII, as strcmp does; signed char order
    // would put them first.
    const char* keys[] = {"\xC3\xA9t\xC3\xA9", "zebra", "ab", "abc", "A", ""};
    const char* sorted[] = {"", "A", "ab", "abc", "zebra", "\xC3\xA9t\xC3\xA9"};
    std::map<ZrString, int> byOperator;
    std::set<ZrString, ZrStringLess> byComparator;
    for (const char* k : keys) {
        byOperator[k] = 1;
        byComparator.insert(k);
    }
    int i = 0;
    for (const auto& kv : byOperator) EXPECT_STREQ(kv.first.c_str(), sorted[i++]);
    i = 0;
    for (const auto& k : byComparator) EXPECT_STREQ(k.c_str(), sorted[i++]);
}

TEST(ZrString, FindLastChar) {
    const char* path = "/vol/img/a.tif";
    // The slashes are at 0, 4 and 8.
    EXPECT_EQ(findLastChar(path, '/'), path + 8);
    EXPECT_EQ(findLastChar("a.tif", '/'), nullptr);
}

}  // namespace
