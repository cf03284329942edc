/*
 * Throws the error classes and catches them as const ZrErr references, the way a general handler
 * would. In the table-driven test each row supplies a callable that throws and flags for the
 * expected family; dynamic_cast on the caught object then tells parameter, file and memory errors
 * apart. The other test checks that a message assembled in a ZrString reaches the handler whole.
 */
#include "zr_base/ZrErr.h"

#include <gtest/gtest.h>

#include <functional>

#include "zr_base/ZrString.h"

namespace {

TEST(ZrErr, HierarchyAndMessages) {
    const struct Case {
        const char* name;
        // Each throw sits in its own callable, so the object is thrown as its exact class and rows
        // of different classes fit in one array.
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
            // Reached only when raise() returns normally; without it, a row that throws nothing
            // would pass.
            ADD_FAILURE() << "nothing thrown";
        } catch (const ZrErr& e) {
            EXPECT_STREQ(e.message.c_str(), "plain");
            EXPECT_EQ(dynamic_cast<const ZrParamErr*>(&e) != nullptr, c.isParam);
            EXPECT_EQ(dynamic_cast<const ZrMemErr*>(&e) != nullptr, c.isMem);
            const ZrFileErr* f = dynamic_cast<const ZrFileErr*>(&e);
            EXPECT_EQ(f != nullptr, c.isFile);
            if (f) {
                // A file error built from a message alone carries the code -1.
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

}  // namespace
