// Typed parameters: every conversion of every mode with its exact result or
// message (32-bit integers, saturating), and the list operations the
// pipeline relies on (ordering, set over another mode, merge, defaults).
#include "zr_base/ZrParameter.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "zr_base/ZrErr.h"

namespace {

// A conversion's result as text, or the class and message it threw.
std::string outcome(const std::function<std::string()>& conversion) {
    // ZrInvalidMemErr derives from ZrErr, so its handler must come first; otherwise the general
    // one would take it and the class name in the text would be wrong.
    try {
        return conversion();
    } catch (const ZrInvalidMemErr& e) {
        return std::string("ZrInvalidMemErr: ") + e.message.c_str();
    } catch (const ZrErr& e) {
        return std::string("ZrErr: ") + e.message.c_str();
    }
}

std::string asInt(const ZrParameter& p) {
    return outcome([&] { return std::to_string(p.GetValueAsInt()); });
}
std::string asFloat(const ZrParameter& p) {
    return outcome([&] {
        char text[64];
        // %g keeps six significant digits, which is why 2147483647 appears in the table as
        // 2.14748e+09.
        std::snprintf(text, sizeof text, "%g", static_cast<double>(p.GetValueAsFloat()));
        return std::string(text);
    });
}
std::string asString(const ZrParameter& p) {
    return outcome([&] { return std::string(p.GetValueAsString().c_str()); });
}
std::string asBool(const ZrParameter& p) {
    return outcome([&] { return std::string(p.GetValueAsBool() ? "true" : "false"); });
}

// Messages are compared whole, so these texts must match letter for letter, including
// GetValuesAsInt here and GetValueAsInt in intBad.
const char* const intNone = "ZrErr: ZrParameter::GetValuesAsInt(): Parameter has no value";
const char* const floatNone = "ZrErr: ZrParameter::GetValueAsFloat(): Parameter has no value";
const char* const stringNone = "ZrErr: ZrParameter::GetValueAsString(): Parameter has no value";
const char* const boolNone = "ZrErr: ZrParameter::GetValueAsBool(): Parameter has no value";
// The two parse messages end with the text that failed, so rows append it. For an empty string the
// prefix alone is the full message.
const char* const intBad = "ZrErr: ZrParameter::GetValueAsInt(): String Parameter is not parseable: ";
const char* const floatBad = "ZrErr: ZrParameter::GetValueAsFloat(): String Parameter not parseable: ";

TEST(ZrParameter, Conversions) {
    struct Case {
        ZrParameter p;
        std::string asInt, asFloat, asString, asBool;
    };
    // Floats are cut toward zero as integers, so -2.9 gives -2, and 3.0e9 stops at 2147483647. NaN
    // gives 0 as an integer but true as a bool. Text is read up to the first character that does
    // not fit, so "12abc" gives 12. As a bool, "False", "NO", "N", "f" and "0" are false, while
    // other text is true, even "off" and the empty string.
    const Case cases[] = {
        {ZrParameter(), intNone, floatNone, stringNone, boolNone},
        {ZrParameter("k"), intNone, floatNone, stringNone, boolNone},
        {ZrParameter("k", true), "1", "1", "true", "true"},
        {ZrParameter("k", false), "0", "0", "false", "false"},
        {ZrParameter("k", 7L), "7", "7", "7", "true"},
        {ZrParameter("k", -3), "-3", "-3", "-3", "true"},
        {ZrParameter("k", 0L), "0", "0", "0", "false"},
        {ZrParameter("k", -2.9f), "-2", "-2.9", "-2.900000", "true"},
        {ZrParameter("k", 0.5f), "0", "0.5", "0.500000", "true"},
        {ZrParameter("k", 0.0f), "0", "0", "0.000000", "false"},
        {ZrParameter("k", std::nanf("")), "0", "nan", "nan", "true"},
        {ZrParameter("k", 3.0e9f), "2147483647", "3e+09", "3000000000.000000", "true"},
        {ZrParameter("k", -3.0e9f), "-2147483648", "-3e+09", "-3000000000.000000", "true"},
        {ZrParameter("k", ZrString(" 42 ")), "42", "42", " 42 ", "true"},
        {ZrParameter("k", "4.7"), "4", "4.7", "4.7", "true"},
        {ZrParameter("k", "12abc"), "12", "12", "12abc", "true"},
        {ZrParameter("k", "+5"), "5", "5", "+5", "true"},
        {ZrParameter("k", "abc"), std::string(intBad) + "abc", std::string(floatBad) + "abc", "abc", "true"},
        {ZrParameter("k", ""), intBad, floatBad, "", "true"},
        {ZrParameter("k", "-"), std::string(intBad) + "-", std::string(floatBad) + "-", "-", "true"},
        // Out-of-range text saturates as strtol did with a 32-bit long.
        {ZrParameter("k", "2147483647"), "2147483647", "2.14748e+09", "2147483647", "true"},
        {ZrParameter("k", "2147483648"), "2147483647", "2.14748e+09", "2147483648", "true"},
        {ZrParameter("k", "-99999999999999999999"), "-2147483648", "-1e+20", "-99999999999999999999", "true"},
        {ZrParameter("k", "False"), std::string(intBad) + "False", std::string(floatBad) + "False", "False",
         "false"},
        {ZrParameter("k", "NO"), std::string(intBad) + "NO", std::string(floatBad) + "NO", "NO", "false"},
        {ZrParameter("k", "N"), std::string(intBad) + "N", std::string(floatBad) + "N", "N", "false"},
        {ZrParameter("k", "f"), std::string(intBad) + "f", std::string(floatBad) + "f", "f", "false"},
        {ZrParameter("k", "0"), "0", "0", "0", "false"},
        {ZrParameter("k", "off"), std::string(intBad) + "off", std::string(floatBad) + "off", "off", "true"},
        {ZrParameter("k", "yes"), std::string(intBad) + "yes", std::string(floatBad) + "yes", "yes", "true"},
        // A long beyond 32 bits (possible only on this host) saturates too.
        {ZrParameter("k", static_cast<long>(INT32_MAX) + 5), "2147483647", "2.14748e+09", "2147483647",
         "true"},
    };
    for (const Case& c : cases) {
        // asString() turns a ZrErr into text, so building this trace also works for the rows
        // without a value.
        SCOPED_TRACE(std::string("mode ") + std::to_string(c.p.mode) + " value " + asString(c.p));
        EXPECT_EQ(c.asInt, asInt(c.p));
        EXPECT_EQ(c.asFloat, asFloat(c.p));
        EXPECT_EQ(c.asString, asString(c.p));
        EXPECT_EQ(c.asBool, asBool(c.p));
        // A copy and an assignment convert alike.
        ZrParameter copy(c.p);
        // Starts with another name and a string value, so the assignment has to replace old
        // content. For a source without a value, the result must be the "no value" error and not
        // "stale".
        ZrParameter assigned("other", "stale");
        assigned = c.p;
        EXPECT_EQ(c.asString, asString(copy));
        EXPECT_EQ(c.asString, asString(assigned));
        EXPECT_EQ(c.asInt, asInt(assigned));
    }
}

TEST(ZrParameter, Equality) {
    struct Case {
        ZrParameter a, b;
        bool equal;
    };
    const ZrParameter none;
    // A parameter without a value is not equal even to itself, and names must match as well as
    // values. A number equals its text in either order, as 4 and "4" or "1" and 1 show. A bool
    // differs from the integer 1, although true converts to 1.
    const Case cases[] = {
        {none, none, false},
        {ZrParameter("k", 4L), ZrParameter("k", "4"), true},
        {ZrParameter("k", 4L), ZrParameter("j", 4L), false},
        {ZrParameter("k", 4L), ZrParameter("k", "x"), false},   // conversion fails
        {ZrParameter("k", true), ZrParameter("k", 1L), false},  // bool needs bool
        {ZrParameter("k", "1"), ZrParameter("k", 1L), true},
        {ZrParameter("k", 0.5f), ZrParameter("k", "0.5"), true},
        {ZrParameter("k", "v"), ZrParameter("k"), false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.equal, c.a == c.b) << asString(c.a) << " vs " << asString(c.b);
}

// Writes each entry as name(mode)=value; in list order, so one string comparison covers order,
// mode and value. An integer 2 under b becomes "b(2)=2;". In the expected texts mode 1 is bool, 2
// integer, 3 float and 4 string. It also checks that each key equals the name stored in its
// parameter.
std::string render(const ZrParameterList& list) {
    std::string text;
    for (const auto& entry : list) {
        EXPECT_TRUE(entry.first == entry.second.name.c_str());
        text += entry.first.c_str();
        text += "(" + std::to_string(entry.second.mode) + ")=" + asString(entry.second) + ";";
    }
    return text;
}

TEST(ZrParameterList, OrderSetMergeAndDefaults) {
    // Entries are added out of order on purpose: names sort by byte value, so "Z" comes before
    // "a", and "a" comes before the longer "ab".
    ZrParameterList list;
    list.setString("a", "x");
    list.setInt("b", 2);
    list.setString("ab", "y");
    list.setString("Z", "z");
    list.setString("\xe9", "high");  // unsigned order: after every ASCII name
    // The byte 0xe9 counts as 233 here; compared as a signed char it would be -23 and would move
    // to the front.
    EXPECT_EQ("Z(4)=z;a(4)=x;ab(4)=y;b(2)=2;\xe9(4)=high;", render(list));

    ZrParameterList other;
    other.setInt("a", 1);
    other.setInt("c", 3);
    // Entries from other win: a changes from the string x to the integer 1, c is added, and names
    // that other lacks stay as they were.
    list.merge(other);
    EXPECT_EQ("Z(4)=z;a(2)=1;ab(4)=y;b(2)=2;c(2)=3;\xe9(4)=high;", render(list));

    // A string set over an integer entry turns it into a string entry.
    list.set(ZrParameter("b", "text"));
    EXPECT_EQ(4, list.find("b")->mode);
    // The typed setters also replace the mode: c goes from integer to bool, and ab from string to
    // float.
    list.setBool("c", true);
    list.setFloat("ab", 1.5f);
    list.remove("Z");
    // Removing a name that is not in the list does nothing.
    list.remove("missing");
    EXPECT_EQ("a(2)=1;ab(3)=1.500000;b(4)=text;c(1)=true;\xe9(4)=high;", render(list));

    // getString() leaves the variable alone when the name is absent, so the caller puts the
    // default in first. For a name that is present the value is converted, and the integer 1
    // arrives as "1".
    ZrString value("default");
    list.getString(value, "absent");
    EXPECT_TRUE(value == "default");
    list.getString(value, "a");
    EXPECT_TRUE(value == "1");
    // Lookup is exact: neither a different case nor a trailing space finds the entry a.
    EXPECT_EQ(nullptr, list.find("A"));
    EXPECT_EQ(nullptr, list.find("a "));

    // This entry exists but holds no value. Unlike an absent name it does not fall back to the
    // default; the conversion error reaches the caller.
    list.set(ZrParameter("flag"));
    try {
        list.getString(value, "flag");
        ADD_FAILURE() << "no value must throw";
    } catch (const ZrErr& e) {
        EXPECT_STREQ("ZrParameter::GetValueAsString(): Parameter has no value", e.message.c_str());
    }

    // A copy is independent.
    ZrParameterList copy(list);
    copy.setInt("a", 9);
    // The original still gives the 1 that came from the merge, although the copy now holds 9.
    EXPECT_EQ(1, list.find("a")->GetValueAsInt());
}

}  // namespace
