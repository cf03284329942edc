// ZrPropertiesParser: the reader of properties text (`name=value`,
// `name:value` or `name` lines, `#`/`!` comments first on a line, backslash
// escapes and continuation lines, lines ended by LF, CR or CR LF). The
// daemon reads every properties request off its connection with it through
// ZrParameterList::load; the text ends at a byte 4 or the end of input, and
// nothing after a byte 4 is read, because an upload may follow on the same
// connection.
//
// The lexer is table-driven: a byte table (state x byte -> next state and
// stored character) and an action table (state before x state after -> what
// token to cut), built once per process. Each completed line becomes one
// parameter of mode string, or of mode none when it has no separator. The
// first rejected byte ends parsing: "error: '...'" goes to standard output
// and the lines stored before stay. A line is stored only once the byte
// after its line end has arrived (or the input ended).
//
// The writer, ZrParameterList::write, is in ZrProperties.cpp as well.
#ifndef PIXELD_ZR_BASE_ZRPROPERTIES_H
#define PIXELD_ZR_BASE_ZRPROPERTIES_H

#include <cstdint>
#include <vector>

#include "zr_base/ZrParameter.h"
#include "zr_base/ZrStream.h"
#include "zr_base/ZrString.h"

class ZrPropertiesParser {
public:
    enum TokenKind {
        TokenStart = 0,
        TokenWord = 1,
        TokenSpace = 2,
        TokenSeparator = 3,
        TokenLineEnd = 4,
        TokenContinuation = 5,
        TokenEnd = 6,
        TokenError = 7
    };
    struct Token {
        int32_t kind;
        ZrString text;
    };

    // Parses the whole input at once; afterwards getList() holds the lines.
    explicit ZrPropertiesParser(ZrIStream& in);

    ZrPropertiesParser(const ZrPropertiesParser&) = delete;
    ZrPropertiesParser& operator=(const ZrPropertiesParser&) = delete;

    const ZrParameterList& getList() const { return list; }
    // The last error message, empty when none.
    const ZrString& getErrorText() const { return errorText; }

private:
    // One byte to (next state, stored character).
    void nextChar(int32_t& nextState, char& c);
    // Fills token with the next token of the input.
    void tokenize(Token& token);
    void trackPosition(int32_t s, char c);
    void addError(unsigned char rejected);
    void storeLine(const std::vector<Token>& tokens);
    void parse();

    int32_t state;
    ZrIStream* input;
    int32_t line;
    int32_t column;
    bool lineStart;
    bool inComment;
    // Grows as needed: a token longer than any fixed buffer is kept whole.
    std::vector<char> buffer;
    ZrString errorText;
    ZrParameterList list;
};

#endif
