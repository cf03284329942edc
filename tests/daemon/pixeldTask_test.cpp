#include "daemon/pixeldTask.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zr_base/ZrErr.h"

namespace {

// Expected entry of a converted list: its mode and its text.
struct Key {
    const char* name;
    int mode;
    const char* text;
};

// Matches by name, so the order of the entries is free; the size check is what exposes an extra
// entry that no lookup would ask for. A missing entry ends this helper through ASSERT_NE before p
// is read, but the caller's loop still goes on to its next case.
void expectList(const ZrParameterList& list, const std::vector<Key>& keys, const std::string& what) {
    EXPECT_EQ(list.size(), keys.size()) << what;
    for (const Key& k : keys) {
        const ZrParameter* p = list.find(ZrString(k.name));
        ASSERT_NE(p, nullptr) << what << ": " << k.name;
        EXPECT_EQ(p->mode, k.mode) << what << ": " << k.name;
        // Values are compared in their text form, which is why a brightness of 1.5 is expected as
        // 1.500000 and a flag given as 1 as true.
        EXPECT_STREQ(p->GetValueAsString().c_str(), k.text) << what << ": " << k.name;
    }
}

const int S = ZrParameter::ModeString, I = ZrParameter::ModeInt, F = ZrParameter::ModeFloat,
          B = ZrParameter::ModeBool;

TEST(ExtractQuoted, Cases) {
    struct Case {
        const char* source;
        const char* quoted;  // null: none found
        const char* rest;    // text after the closing quote
        // Buffer size passed to extractQuoted, terminator included: with 4, 'abcdef' is cut to
        // abc, and the end pointer still lands behind the closing quote.
        size_t size;
    };
    const Case cases[] = {
        {"'a b.tif' 2 100", "a b.tif", " 2 100", 257},
        {"\"it's.tif\" 1", "it's.tif", " 1", 257},
        {"'say \"hi\".tif' x", "say \"hi\".tif", " x", 257},
        {"x 'q' \"r\"", "q", " \"r\"", 257},
        {"''", "", "", 257},
        {"plain words", nullptr, nullptr, 257},
        {"'unclosed", nullptr, nullptr, 257},
        {"'abcdef'", "abc", "", 4},
    };
    for (const Case& c : cases) {
        char target[257];
        const char* end = nullptr;
        char* r = extractQuoted(c.source, target, c.size, &end);
        if (c.quoted == nullptr) {
            EXPECT_EQ(r, nullptr) << c.source;
            continue;
        }
        ASSERT_EQ(r, target) << c.source;
        EXPECT_STREQ(target, c.quoted) << c.source;
        EXPECT_STREQ(end, c.rest) << c.source;
    }
}

TEST(TaskTable, KeysAndSharedObjects) {
    // Must come before the lookups below, which read the table it fills. The nine keys and seven
    // further short names in the cases make up the 16 entries.
    buildTaskTable();
    EXPECT_EQ(taskTable.size(), 16u);
    struct Case {
        const char* key;
        const char* sameAs;
        bool expert;
    };
    const Case cases[] = {
        {"decimate", "df", false},   {"reduce", "df", false},      {"decimate_size", "ds", false},
        {"thumbnail", "tn", false},  {"count_pages", "cp", false}, {"get_mtime", "mt", false},
        {"delete_file", "rm", true}, {"unique_file", "uf", true},  {"put_file", "put_file", true},
    };
    for (const Case& c : cases) {
        pixeldTask* t = findTask(c.key);
        ASSERT_NE(t, nullptr) << c.key;
        // Comparing pointers proves that both names lead to one object, not to two equal ones.
        EXPECT_EQ(t, findTask(c.sameAs)) << c.key;
        EXPECT_EQ(t->requiresExpert(), c.expert) << c.key;
    }
    EXPECT_EQ(findTask("zz"), nullptr);
    // Names are matched with their case: df is known, DF is not.
    EXPECT_EQ(findTask("DF"), nullptr);
    EXPECT_NE(findTask("df"), findTask("ds"));
}

// What each code's reader waits for: its leading fields, a closed quote.
TEST(CommandFields, ArrivedAsTheTaskReadsThem) {
    buildTaskTable();
    struct Case {
        const char* code;
        const char* args;
        bool arrived;
    };
    const Case cases[] = {
        {"ds", "", false},
        {"ds", "docs/pa", false},
        {"ds", "docs/page001.tif 0 80 0", false},
        {"ds", "docs/page001.tif 0 80 0 0", true},
        {"df", "docs/page001.tif\t0 80 0 1 GIF", true},
        {"df", "'docs/a b.tif' 0 80 0", false},
        {"df", "'docs/a b.tif' 0 80 0 0", true},
        {"df", "'docs/a b.tif 0 80 0 0", false},  // the quote is still open
        {"tn", "photo.jpg 120 120", false},
        {"tn", "photo.jpg 120 120 0 0", true},
        {"mt", "", false},
        {"mt", "page.tif", true},
        {"mt", "'docs/pa", false},
        {"rm", "'docs/page001.tif'", true},
        {"cp", "'docs/*", false},
        {"cp", "'docs/*'", true},
        {"cp", "docs/*", true},  // no quote to wait for: refused as today
        {"uf", "", true},
    };
    for (const Case& c : cases) {
        const pixeldTask* task = findTask(c.code);
        ASSERT_NE(task, nullptr) << c.code;
        EXPECT_EQ(commandFieldsArrived(c.args, task->commandFields()), c.arrived) << c.code << " " << c.args;
    }
}

TEST(ConvertArgs, ImageTasks) {
    decimateTask decimate;
    decimateSizeTask size;
    thumbnailTask thumb;
    struct Case {
        pixeldTask* task;
        const char* args;
        std::vector<Key> keys;
    };
    // An unquoted path ends at the first blank, so "my page.tif 2" gives the path my and then has
    // page.tif where a number is due; rsize becomes 0 and dpi 80. Trailing fields that the text
    // does not reach are absent from the list, and a rotation of -1 is left out too, while 0 is
    // kept.
    const Case cases[] = {
        {&decimate,
         "'dir/a b.tif' 2 100 0.0 0 GIF 1",
         {{"inputpath", S, "dir/a b.tif"},
          {"rsize", I, "2"},
          {"dpi", I, "100"},
          {"brightness", F, "0.000000"},
          {"method", S, "decimate"},
          {"rotation", I, "0"},
          {"outputtype", S, "GIF"},
          {"dopadding", B, "true"}}},
        {&decimate,
         "'a.tif' 2 100 0.0",
         {{"inputpath", S, "a.tif"},
          {"rsize", I, "2"},
          {"dpi", I, "100"},
          {"brightness", F, "0.000000"},
          {"method", S, "decimate"}}},
        {&decimate,
         "a.tif 3 200 1.5 -1 JPEG 0",
         {{"inputpath", S, "a.tif"},
          {"rsize", I, "3"},
          {"dpi", I, "200"},
          {"brightness", F, "1.500000"},
          {"method", S, "decimate"},
          {"outputtype", S, "JPEG"},
          {"dopadding", B, "false"}}},
        {&decimate,
         "my page.tif 2",
         {{"inputpath", S, "my"},
          {"rsize", I, "0"},
          {"dpi", I, "80"},
          {"brightness", F, "0.000000"},
          {"method", S, "decimate"}}},
        // Ending early: the v2 defaults, never stray values.
        {&decimate,
         "",
         {{"inputpath", S, ""},
          {"rsize", I, "0"},
          {"dpi", I, "80"},
          {"brightness", F, "0.000000"},
          {"method", S, "decimate"}}},
        {&decimate,
         "'a.tif' x",
         {{"inputpath", S, "a.tif"},
          {"rsize", I, "0"},
          {"dpi", I, "80"},
          {"brightness", F, "0.000000"},
          {"method", S, "decimate"}}},
        {&size,
         "\"b.tif\" 4 300 0.5 1",
         {{"inputpath", S, "b.tif"},
          {"rsize", I, "4"},
          {"dpi", I, "300"},
          {"brightness", F, "0.500000"},
          {"method", S, "decimate"},
          {"rotation", I, "1"}}},
        {&thumb,
         "'t.tif' 100 120 0.0 2 TIFF",
         {{"inputpath", S, "t.tif"},
          {"outwidth", I, "100"},
          {"outheight", I, "120"},
          {"brightness", F, "0.000000"},
          {"method", S, "thumbnail"},
          {"rotation", I, "2"},
          {"outputtype", S, "TIFF"}}},
        {&thumb,
         "t.tif 100",
         {{"inputpath", S, "t.tif"},
          {"outwidth", I, "100"},
          {"outheight", I, "0"},
          {"brightness", F, "0.000000"},
          {"method", S, "thumbnail"}}},
    };
    for (const Case& c : cases) expectList(c.task->convertArgs(c.args), c.keys, c.args);
}

TEST(ConvertArgs, FileTasks) {
    countPagesTask cp;
    getMtimeTask mt;
    deleteFileTask rm;
    uniqueFileTask uf;
    struct Case {
        pixeldTask* task;
        const char* args;
        std::vector<Key> keys;
    };
    const Case cases[] = {
        {&cp, "'docs/page###.tif'", {{"inputpath", S, "docs/page###.tif"}}},
        {&cp, "docs/*.tif", {}},
        {&mt, "'a b.tif'", {{"inputpath", S, "a b.tif"}}},
        {&mt, "a.tif b.tif", {{"inputpath", S, "a.tif"}}},
        {&mt, "", {}},
        {&rm, "  x.tif", {{"inputpath", S, "x.tif"}}},
        {&uf, "'ignored'", {}},
    };
    for (const Case& c : cases) expectList(c.task->convertArgs(c.args), c.keys, c.args);
}

TEST(ConvertArgs, PutFileRefusesTheCommandForm) {
    putFileTask put;
    // Caught by hand because EXPECT_THROW would not let the message be compared.
    try {
        put.convertArgs("x");
        FAIL() << "no error";
    } catch (const ZrParamErr& e) {
        EXPECT_STREQ(e.message.c_str(), "convertArgs: this operation is not available under v1 protocol");
    }
}

}  // namespace
