/*
 * Hands small parameter lists to convertShortKeys and compares what each list holds afterwards.
 * Every case is a table row: listOf turns its entries into a ZrParameterList, the conversion
 * changes that list in place, and the checks look names up in the result. Expected values are
 * compared as text, so the rows also fix how a number or a boolean is spelled. A second table
 * holds lists whose conversion has to throw.
 */
#include "daemon/pixeldRequest.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zr_base/ZrErr.h"

namespace {

struct Entry {
    const char* name;
    const char* value;  // null: a name without a value
};

// A null value takes the set() path and gives a parameter that has a name but no value; an empty
// string would still go through setString as a value.
ZrParameterList listOf(const std::vector<Entry>& entries) {
    ZrParameterList list;
    for (const Entry& e : entries) {
        if (e.value)
            list.setString(ZrString(e.name), ZrString(e.value));
        else
            list.set(ZrParameter(ZrString(e.name)));
    }
    return list;
}

TEST(ConvertShortKeys, DerivesLongKeysAndMethod) {
    struct Case {
        const char* name;
        std::vector<Entry> request;
        std::vector<Entry> expected;  // the value texts after conversion
        std::vector<const char*> absent;
    };
    // Values come out in one spelling: br sent as 0.5 is read back from brightness as 0.500000,
    // and pd sent as yes from dopadding as true.
    const Case cases[] = {
        {"file path alone",
         {{"fp", "a.tif"}},
         {{"inputpath", "a.tif"},
          {"brightness", "0.000000"},
          {"rotation", "0"},
          {"dopadding", "false"},
          {"rsize", "0"},
          {"dpi", "80"},
          {"method", "decimate"},
          {"fp", "a.tif"}},
         {"outwidth", "xratio", "imagenum"}},
        {"width and ratio make a thumbnail",
         {{"fp", "a.tif"}, {"w", "100"}, {"dr", "4"}},
         {{"method", "thumbnail"}, {"outwidth", "100"}, {"xratio", "4"}, {"yratio", "4"}},
         {"outheight"}},
        {"height alone makes a thumbnail", {{"h", "50"}}, {{"method", "thumbnail"}, {"outheight", "50"}}, {}},
        {"ratio makes a reduction", {{"dr", "3"}}, {{"method", "reduce"}, {"xratio", "3"}}, {}},
        {"short-key defaults replace long keys",
         {{"brightness", "1.5"}, {"rotation", "2"}, {"rsize", "9"}, {"dopadding", "true"}},
         {{"brightness", "0.000000"}, {"rotation", "0"}, {"rsize", "0"}, {"dopadding", "false"}},
         {}},
        {"a present dpi stays as sent", {{"dpi", "300"}}, {{"dpi", "300"}}, {}},
        {"every short key",
         {{"x1", "1"},
          {"x2", "2"},
          {"y1", "3"},
          {"y2", "4"},
          {"br", "0.5"},
          {"rt", "1"},
          {"pd", "yes"},
          {"rs", "2"},
          {"in", "3"}},
         {{"bbox_x1", "1"},
          {"bbox_x2", "2"},
          {"bbox_y1", "3"},
          {"bbox_y2", "4"},
          {"brightness", "0.500000"},
          {"rotation", "1"},
          {"dopadding", "true"},
          {"rsize", "2"},
          {"imagenum", "3"},
          {"method", "decimate"}},
         {}},
        {"a method turns conversion off",
         {{"method", "count_pages"}, {"fp", "x"}},
         {{"method", "count_pages"}},
         {"inputpath", "brightness", "dpi"}},
    };
    for (const Case& c : cases) {
        ZrParameterList list = listOf(c.request);
        convertShortKeys(list);
        for (const Entry& e : c.expected) {
            // The ASSERT ends the test at a missing name, before the next check would read through
            // a null pointer.
            const ZrParameter* p = list.find(ZrString(e.name));
            ASSERT_NE(p, nullptr) << c.name << ": " << e.name;
            EXPECT_STREQ(p->GetValueAsString().c_str(), e.value) << c.name << ": " << e.name;
        }
        for (const char* name : c.absent)
            EXPECT_EQ(list.find(ZrString(name)), nullptr) << c.name << ": " << name;
    }
}

TEST(ConvertShortKeys, UnreadableValuesThrow) {
    // Two rows carry text that is no number and two a name without a value; both kinds must end in
    // a ZrErr, not in a default.
    const std::vector<Entry> cases[] = {
        {{"w", "wide"}},
        {{"br", "bright"}},
        {{"rt", nullptr}},
        {{"fp", nullptr}},
    };
    for (const std::vector<Entry>& c : cases) {
        ZrParameterList list = listOf(c);
        EXPECT_THROW(convertShortKeys(list), ZrErr) << c[0].name;
    }
}

}  // namespace
