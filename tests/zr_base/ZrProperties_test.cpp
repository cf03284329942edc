// Properties text: inputs to the resulting list and printed errors, the
// byte 4 that ends a request with an upload behind it, and the writer with
// reading back what it wrote.
#include "zr_base/ZrProperties.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <unistd.h>

#include "zr_base/ZrErr.h"
#include "zr_base/ZrParameter.h"
#include "zr_base/ZrStream.h"

namespace {

// Input from a string that counts the bytes taken from it.
class CountingIStream : public ZrIStream {
public:
    explicit CountingIStream(const std::string& text) : text(text) {}
    int close() override { return 0; }
    int flush() override { return 0; }
    // Every call is counted, also those made after the text has run out, while position moves only
    // when a byte is handed over. At the end c keeps its old value and endResult comes back, as
    // often as it is asked for.
    int getChar(char& c) override {
        ++calls;
        if (position >= text.size()) return endResult;
        c = text[position++];
        return 1;
    }
    // The block reads and seek fail, so a loader can get its input from this stream only byte by
    // byte through getChar, and the two counters cover all that it took.
    int read(std::vector<char>&) override { return -1; }
    int read(std::vector<char>&, int, int) override { return -1; }
    int read(char*, int) override { return -1; }
    long seek(long, int) override { return -1; }
    bool isOpen() override { return true; }
    bool waitForInput(unsigned long) override { return true; }

    std::string text;
    size_t position = 0;
    int calls = 0;
    int endResult = -1;
};

// Collects the bytes of every write overload in one string. The open flag is only reported by
// isOpen and does not stop a write, so a writer that failed to ask first would leave its bytes in
// text.
class StringOStream : public ZrOStream {
public:
    int close() override { return 0; }
    int flush() override { return 0; }
    int putChar(char c) override {
        text += c;
        return 1;
    }
    int write(const std::vector<char>& b) override {
        text.append(b.data(), b.size());
        return static_cast<int>(b.size());
    }
    // There is no range check: o + n must stay within b.
    int write(const std::vector<char>& b, int o, int n) override {
        text.append(b.data() + o, n);
        return n;
    }
    int write(const char* b, int n) override {
        text.append(b, n);
        return n;
    }
    // The cast selects the char overload; passing c on unchanged would call this same function
    // without end.
    int putChar(unsigned char c) override { return putChar(static_cast<char>(c)); }
    long seek(long, int) override { return -1; }
    bool isOpen() override { return open; }

    std::string text;
    bool open = true;
};

// name=value lines, "name(none)" for a name without a value.
std::string render(const ZrParameterList& list) {
    // Entries follow one another in the order of the list with nothing between them: a with the
    // value 1 and then a bare b give "[a]=[1][b](none)".
    std::string out;
    for (const auto& entry : list) {
        out += "[";
        out += entry.first.c_str();
        if (entry.second.mode == ZrParameter::ModeNone) {
            out += "](none)";
        } else {
            // A loaded value has to be a string even where it looks like a number, as in a=1.
            // Another mode fails the test here but is still rendered, so the list comparison shows
            // it too.
            EXPECT_EQ(ZrParameter::ModeString, entry.second.mode);
            out += "]=[";
            out += entry.second.GetValueAsString().c_str();
            out += "]";
        }
    }
    return out;
}

struct LoadResult {
    std::string list;
    std::string printed;
    size_t consumed;
};

// Loads into a fresh list. The result of load is expected to be true for malformed text as well; a
// syntax error shows only in the printed text and in which entries are there.
LoadResult loadText(const std::string& text, int endResult = -1) {
    CountingIStream in(text);
    in.endResult = endResult;
    ZrParameterList list;
    // The capture encloses nothing but the load, so printed holds the parser's output alone and a
    // message from a failed expectation is not swallowed.
    testing::internal::CaptureStdout();
    bool loaded = list.load(in);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(loaded);
    return {render(list), printed, in.position};
}

std::string errorLine(const char* where, const char* reason) {
    return std::string("error: 'parser error near line ") + where + ": '" + reason + "''\n";
}

// The error cases also fix when a line reaches the list. A bad byte right at the start of the next
// line loses the entry before it (x=1 is lost, and of x=1 and y=2 only x stays), while a good byte
// before the bad one is enough to keep it (a=1 stays when b comes first).
TEST(ZrPropertiesParser, InputsToLists) {
    struct Case {
        const char* what;
        std::string input;
        std::string list;
        std::string printed;
    };
    // Nearly three times the 1024 bytes that its case speaks of, and used once as a value and once
    // as a name, so tokens on both sides of the separator exceed that length.
    const std::string longValue(3000, 'v');
    // Lines and columns in the errors count from 0, and a bad escape is reported at the byte after
    // the backslash: in k=\q the k is column 0, = is 1, the backslash 2 and q 3.
    const Case cases[] = {
        {"empty", "", "", ""},
        {"only a byte 4", "\x04", "", ""},
        {"equals", "key=value\n", "[key]=[value]", ""},
        {"colon", "key:value\n", "[key]=[value]", ""},
        {"blanks around", "key = value\n", "[key]=[value]", ""},
        {"two blanks around", "key  =  value\n", "[key]=[value]", ""},
        {"trailing blank kept", "key=value \n", "[key]=[value ]", ""},
        {"two words, no separator", "key value\n", "[key value](none)", ""},
        {"name alone", "key\n", "[key](none)", ""},
        {"empty value", "key=\n", "[key]=[]", ""},
        {"tab in name", "a\tb=1\n", "[a\tb]=[1]", ""},
        {"no line end: stored at the end", "a=1", "[a]=[1]", ""},
        {"stored at byte 4", "a=1\x04", "[a]=[1]", ""},
        {"same name twice", "a=1\na=2\n", "[a]=[2]", ""},
        {"comments", "#c=1\n!d=2\nx=1\n", "[x]=[1]", ""},
        {"# not first", "  # x=y\n", "[ x]=[y]", ""},
        {"# in a value", "x=#1\n", "[x]=[1]", ""},
        {"second separator", "a=b=c\n", "[a]=[b=c]", ""},
        {"separator first", "=value\n", "[=]=[value]", ""},
        {"escapes", "my\\ key=x\\ty\n", "[my key]=[x\ty]", ""},
        {"escaped line feed", "msg=a\\nb\n", "[msg]=[a\nb]", ""},
        {"escaped quotes and separators", "q\\=\\:=\\\"\\'\\\\\\r\n", "[q=:]=[\"'\\\r]", ""},
        {"continuation", "k=ab\\\ncd\n", "[k]=[abcd]", ""},
        {"continuation CRLF", "k=ab\\\r\ncd\r\n", "[k]=[abcd]", ""},
        {"continuation skips blanks and pending bytes", "k=x ab\\\n   cd\n", "[k]=[x cd]", ""},
        {"backslash last byte", "k=ab\\", "[k]=[]", ""},
        {"continuation into a blank line", "k=ab\\\n\nnext=1\n", "[k]=[][next]=[1]", ""},
        {"continuation into a blank CRLF line", "k=ab\\\r\n\r\nnext=1\r\n", "[k]=[][next]=[1]", ""},
        {"CR, CRLF and LF line ends", "a=1\rb=2\r\nc=3\nd=4", "[a]=[1][b]=[2][c]=[3][d]=[4]", ""},
        {"blank lines", "\n\r\n\ra=1\n\n", "[a]=[1]", ""},
        {"token longer than 1024 bytes", "k=" + longValue + "\n" + longValue + "=x\n",
         "[k]=[" + longValue + "][" + longValue + "]=[x]", ""},
        {"unicode escape", "k=\\u0041\n", "", errorLine("0, column 3", "unicode escape")},
        {"invalid escape", "k=\\q\n", "", errorLine("0, column 3", "invalid escape sequence")},
        {"escaped tab", "k=\\\t\n", "", errorLine("0, column 3", "invalid escape sequence")},
        {"byte 0x80", "k=\x80\n", "", errorLine("0, column 2", "invalid character")},
        {"byte 0xff", "k=v\xff", "", errorLine("0, column 3", "invalid character")},
        {"control byte", "k=\x01", "", errorLine("0, column 2", "invalid character")},
        {"error loses the line before", "x=1\n\x01", "", errorLine("1, column 0", "invalid character")},
        {"lines stored before an error stay", "x=1\ny=2\n\x01", "[x]=[1]",
         errorLine("2, column 0", "invalid character")},
        {"columns after LF", "a=1\nb\x01", "[a]=[1]", errorLine("1, column 1", "invalid character")},
        {"columns after CRLF count from 1", "a=1\r\nb\x01", "[a]=[1]",
         errorLine("1, column 2", "invalid character")},
        {"vertical tab and form feed are word bytes", "a\x0b=\x0c\n", "[a\x0b]=[\x0c]", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const LoadResult r = loadText(c.input);
        EXPECT_EQ(c.list, r.list);
        EXPECT_EQ(c.printed, r.printed);
    }
}

// Whatever follows byte 4 belongs to the upload, so one byte too many taken by the parser would be
// missing from it. Each input therefore has further bytes behind its byte 4.
TEST(ZrPropertiesParser, NothingReadPastByte4) {
    struct Case {
        std::string input;
        std::string list;
    };
    // One literal is split behind \x04 because the b after it would count as another digit of the
    // hex escape.
    const Case cases[] = {
        {std::string("\x04", 1) + "upload", ""},
        {"a=1\n\x04\x01\x02", "[a]=[1]"},
        {"a=1\x04"
         "b=2\n",
         "[a]=[1]"},
        {"k=ab\\\n\x04more", "[k]=[]"},
        {"# comment\x04x=y", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        CountingIStream in(c.input);
        ZrParameterList list;
        list.load(in);
        EXPECT_EQ(c.list, render(list));
        // The byte 4 itself is consumed: in the third input it has index 3, so both the position
        // and the number of calls must be 4.
        const size_t end = c.input.find('\x04') + 1;
        EXPECT_EQ(end, in.position);
        EXPECT_EQ(static_cast<int>(end), in.calls);
    }
}

TEST(ZrPropertiesParser, AnyResultOtherThanOneEndsInput) {
    // A socket's 0 for a closed peer ends the text like -1.
    for (int endResult : {0, -1, -5}) {
        // The second line has no line end, so b is stored only if the end of the input completes
        // it.
        const LoadResult r = loadText("a=1\nb=2", endResult);
        EXPECT_EQ("[a]=[1][b]=[2]", r.list);
        EXPECT_EQ("", r.printed);
    }
}

// Loading changes only the names found in the text: a loses its integer for a string, b is added
// without a value, and keep stays as it was.
TEST(ZrPropertiesParser, LoadMergesIntoExistingList) {
    ZrParameterList list;
    list.setInt("keep", 5);
    list.setInt("a", 1);
    CountingIStream in("a=x\nb\n");
    EXPECT_TRUE(list.load(in));
    EXPECT_EQ(ZrParameter::ModeString, list.find("a")->mode);
    EXPECT_EQ(ZrParameter::ModeNone, list.find("b")->mode);
    EXPECT_EQ(5, list.find("keep")->GetValueAsInt());
}

TEST(ZrParameterListWriter, WritesNameOrderWithEscapes) {
    struct Case {
        const char* what;
        ZrParameterList list;
        std::string text;
    };
    // The entry c is made from a name alone, so its line carries neither a separator nor blanks.
    ZrParameterList example;
    example.setString("a:b", "x");
    example.set(ZrParameter("c"));
    // Names and values are escaped differently: = gets a backslash in the name but stays plain in
    // the value, while line feed and carriage return are escaped in both.
    ZrParameterList escapes;
    escapes.setString("t\tn\nr\rq\"s'e=", "l\nc\rk\\=#");
    escapes.setString("my key\\", " v");
    // Set in the order i, f, b but expected as b, f, i, which shows that the names and not the
    // insertions decide the order. The float is written with six decimals.
    ZrParameterList typed;
    typed.setInt("i", -4);
    typed.setFloat("f", 0.5f);
    typed.setBool("b", false);
    const Case cases[] = {
        {"example", example, "a\\:b = x\nc\n"},
        {"escapes", escapes, "my key\\ =  v\nt\\tn\\nr\\rq\\\"s\\'e\\= = l\\nc\\rk\\=#\n"},
        {"typed values", typed, "b = false\nf = 0.500000\ni = -4\n"},
        {"empty", ZrParameterList(), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StringOStream out;
        EXPECT_TRUE(c.list.write(out));
        EXPECT_EQ(c.text, out.text);
    }
    // Since this stream would accept bytes even when closed, the empty text proves that write
    // asked isOpen before its first output.
    StringOStream closed;
    closed.open = false;
    EXPECT_FALSE(example.write(closed));
    EXPECT_EQ("", closed.text);
}

TEST(ZrParameterListWriter, ReadsBackWhatItWrote) {
    ZrParameterList list;
    list.setString("plain", "value");
    list.setString("my key", "two words");
    list.setString("sep=:", "a\nb\rc");
    list.setString("quote\"'", "x=y:z");
    // An empty value must come back as a value and not as a bare name like flag; the comparison of
    // modes below tells the two apart.
    list.setString("tab\tname", "");
    list.setInt("n", 12);
    list.set(ZrParameter("flag"));

    // mkstemp replaces the X characters in place, so the path has to be a writable array.
    char path[] = "/tmp/zrproperties_test_XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_NE(-1, fd);
    ::close(fd);
    ASSERT_TRUE(list.save(path));
    ZrParameterList back;
    EXPECT_TRUE(back.load(ZrString(path)));
    ::unlink(path);

    // With equal sizes, finding every written name in back also rules out additional entries.
    ASSERT_EQ(list.size(), back.size());
    for (const auto& entry : list) {
        const ZrParameter* p = back.find(entry.first);
        ASSERT_NE(nullptr, p) << entry.first.c_str();
        // Only having a value or not is compared, because types are not kept: the integer 12
        // returns as the string "12".
        EXPECT_EQ(entry.second.mode == ZrParameter::ModeNone, p->mode == ZrParameter::ModeNone);
        if (entry.second.mode != ZrParameter::ModeNone) {
            EXPECT_STREQ(entry.second.GetValueAsString().c_str(), p->GetValueAsString().c_str());
        }
    }

    // A file that cannot be opened counts as an empty list when loading, but as a failure when
    // saving.
    ZrParameterList missing;
    EXPECT_TRUE(missing.load(ZrString("/nonexistent-dir/none.properties")));
    EXPECT_TRUE(missing.empty());
    EXPECT_FALSE(list.save("/nonexistent-dir/out.properties"));
}

}  // namespace
