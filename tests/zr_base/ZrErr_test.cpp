#include "zr_base/ZrErr.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>

#include "zr_base/ZrString.h"

namespace {

TEST(ZrErr, HierarchyAndMessages) {
    const struct Case {
        const char* name;
        std::function<void()> raise;
        bool isParam, isFile, isMem;
    } cases[] = {
        {"ZrErr", [] { throw ZrErr("plain"); }, false, false, false},
        {"ZrThreadErr", [] { throw ZrThreadErr("plain"); }, false, false, false},
        {"ZrNotImplementedErr", [] { throw ZrNotImplementedErr("plain"); }, false, false, false},
        {"ZrParamErr", [] { throw ZrParamErr("plain"); }, true, false, false},
        {"ZrParamRangeErr", [] { throw ZrParamRangeErr("plain"); }, true, false, false},
        {"ZrParamIllegalErr", [] { throw ZrParamIllegalErr("plain"); }, true, false, false},
        {"ZrParamFormatErr", [] { throw ZrParamFormatErr("plain"); }, true, false, false},
        {"ZrFileNoReadErr", [] { throw ZrFileNoReadErr("plain"); }, false, true, false},
        {"ZrFileNoWriteErr", [] { throw ZrFileNoWriteErr("plain"); }, false, true, false},
        {"ZrFileBadFormatErr", [] { throw ZrFileBadFormatErr("plain"); }, false, true, false},
        {"ZrFileNoOpenErr", [] { throw ZrFileNoOpenErr("plain"); }, false, true, false},
        {"ZrBadNULLMemErr", [] { throw ZrBadNULLMemErr("plain"); }, false, false, true},
        {"ZrInvalidMemErr", [] { throw ZrInvalidMemErr("plain"); }, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.raise();
            ADD_FAILURE() << "nothing thrown";
        } catch (const ZrErr& e) {
            EXPECT_STREQ(e.message.c_str(), "plain");
            EXPECT_EQ(dynamic_cast<const ZrParamErr*>(&e) != nullptr, c.isParam);
            EXPECT_EQ(dynamic_cast<const ZrMemErr*>(&e) != nullptr, c.isMem);
            const ZrFileErr* f = dynamic_cast<const ZrFileErr*>(&e);
            EXPECT_EQ(f != nullptr, c.isFile);
            if (f) {
                EXPECT_EQ(f->code, -1);
            }
        }
    }
}

TEST(ZrErr, MessageBuiltWithAppendedPath) {
    ZrString text("ZrColorTable::ReadTable(): Could not open file for reading: ");
    text += ZrString("/vol/a.ctb");
    try {
        throw ZrFileNoReadErr(text);
    } catch (const ZrErr& e) {
        EXPECT_STREQ(e.message.c_str(),
                     "ZrColorTable::ReadTable(): Could not open file for reading: /vol/a.ctb");
    }
}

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
        if (c.right) s += ZrString(c.right);
        EXPECT_EQ(s.size(), c.size);
        EXPECT_STREQ(s.c_str(), c.text);
        EXPECT_EQ(s.back(), '\0');
        EXPECT_TRUE(s == c.text);
    }
    ZrString twice("ab");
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
    EXPECT_EQ(findLastChar(path, '/'), path + 8);
    EXPECT_EQ(findLastChar("a.tif", '/'), nullptr);
}

}  // namespace
