/*
 * Reads properties text into a parameter list and writes a list back as text. Loading builds a
 * parser whose constructor does all the reading: a table-driven state machine cuts the bytes into
 * tokens, the tokens of a line are gathered until its end, and each line yields at most one
 * parameter. The finished list is then merged into the caller's. The parsing steps share the
 * parser's members, and their order for one byte matters: classify it, act on the old state, then
 * record it. Writing goes entry by entry, escaping separators in names and line ends in both names
 * and values.
 */
#include "zr_base/ZrProperties.h"

#include <cstdio>

namespace {

// Lexer states.
enum {
    StStart = 0,
    StWord = 1,
    StSpace = 2,
    StBackslash = 3,
    StComment = 4,
    StSeparator = 5,
    StCR = 6,
    StLF = 7,
    StCRLF = 8,
    // The three StEsc states stand for a line end after a backslash, which joins two lines instead
    // of ending one.
    StEscCR = 9,
    StEscLF = 10,
    StEscCRLF = 11,
    StEnd = 12,
    StError = 13,
    StateCount = 14
};

// Actions of the action table.
enum {
    // tokenize copies these numbers into token.kind and parse compares them with the Token
    // constants, so the two sets must stay equal.
    ActStart = 0,
    ActWord = 1,
    ActSpace = 2,
    ActSeparator = 3,
    ActLineEnd = 4,
    ActContinuation = 5,
    ActEnd = 6,
    ActError = 7,
    ActNone = 8
};

// One cell of the byte table: the state the byte leads to and the character to buffer, which
// differs from the byte only for an escaped n, r or t.
struct ByteEntry {
    int32_t next;
    char stored;
};

// Built once per process, on first use, and read-only afterwards.
struct LexerTables {
    ByteEntry bytes[StateCount][256];
    int32_t actions[StateCount][StateCount];

    LexerTables() {
        for (int s = 0; s < StateCount; ++s) {
            for (int b = 0; b < 256; ++b)
                bytes[s][b] =
                    ByteEntry{s == StBackslash ? escapedState(b) : defaultState(b), static_cast<char>(b)};
        }
        // A line feed right after a carriage return is one line end.
        bytes[StCR][int('\n')].next = StCRLF;
        // Backslash, CR, LF is thus one continuation: the move from StEscCR to StEscCRLF takes no
        // action, and the token is made on leaving StEscCRLF.
        bytes[StEscCR][int('\n')].next = StEscCRLF;
        // Escapes that store a translated character.
        bytes[StBackslash][int('n')].stored = '\n';
        bytes[StBackslash][int('r')].stored = '\r';
        bytes[StBackslash][int('t')].stored = '\t';

        // The action taken when the lexer moves from the row's state to the
        // column's: a token ends, or nothing happens (ActNone).
        constexpr int32_t Sta = ActStart, Wrd = ActWord, Spc = ActSpace, Sep = ActSeparator, Eol = ActLineEnd,
                          Con = ActContinuation, End = ActEnd, Err = ActError, Non = ActNone;
        // clang-format off
        static const int32_t table[StateCount][StateCount] = {
            // next:           Strt Word Spce Bksl Cmnt Sep  CR   LF   CRLF EsCR EsLF EsCL End  Err
            /* StStart     */ {Sta, Sta, Sta, Sta, Sta, Sta, Sta, Sta, Sta, Sta, Sta, Sta, Sta, Err},
            /* StWord      */ {Non, Non, Wrd, Non, Wrd, Wrd, Wrd, Wrd, Non, Wrd, Wrd, Non, Wrd, Err},
            /* StSpace     */ {Non, Spc, Non, Spc, Spc, Spc, Spc, Spc, Non, Spc, Spc, Non, Spc, Err},
            /* StBackslash */ {Non, Non, Non, Non, Non, Non, Non, Non, Non, Non, Non, Non, Non, Err},
            /* StComment   */ {Non, Non, Non, Non, Non, Non, Non, Non, Non, Non, Non, Non, Non, Err},
            /* StSeparator */ {Sep, Sep, Sep, Sep, Sep, Sep, Sep, Sep, Sep, Sep, Sep, Sep, Sep, Err},
            /* StCR        */ {Eol, Eol, Eol, Eol, Eol, Eol, Eol, Eol, Non, Eol, Eol, Eol, Eol, Err},
            /* StLF        */ {Eol, Eol, Eol, Eol, Eol, Eol, Eol, Eol, Non, Eol, Eol, Eol, Eol, Err},
            /* StCRLF      */ {Eol, Eol, Eol, Eol, Eol, Eol, Eol, Eol, Non, Eol, Eol, Eol, Eol, Err},
            /* StEscCR     */ {Con, Con, Con, Con, Con, Con, Con, Con, Con, Con, Con, Non, Con, Err},
            /* StEscLF     */ {Con, Con, Con, Con, Con, Con, Con, Con, Con, Con, Con, Non, Con, Err},
            /* StEscCRLF   */ {Con, Con, Con, Con, Con, Con, Con, Con, Con, Con, Con, Non, Con, Err},
            /* StEnd       */ {End, End, End, End, End, End, End, End, End, End, End, End, End, Err},
            /* StError     */ {Err, Err, Err, Err, Err, Err, Err, Err, Err, Err, Err, Err, Err, Err},
        };
        // clang-format on
        for (int a = 0; a < StateCount; ++a)
            for (int b = 0; b < StateCount; ++b) actions[a][b] = table[a][b];
    }

    // Takes the byte as 0 to 255. Apart from tab, line ends, byte 4 and the word bytes 11 and 12,
    // whatever lies outside printable ASCII is rejected. Comments pass through the same table, so
    // such a byte stops the parse there too.
    static int32_t defaultState(int b) {
        switch (b) {
            case 4: return StEnd;
            case '\t':
            case ' ': return StSpace;
            case '\n': return StLF;
            case '\r': return StCR;
            case '#':
            case '!': return StComment;
            case ':':
            case '=': return StSeparator;
            case '\\': return StBackslash;
            default: return (b == 11 || b == 12 || (b >= 33 && b <= 126)) ? StWord : StError;
        }
    }

    // After a backslash: the escapes, or a line end for a continuation.
    static int32_t escapedState(int b) {
        // An escaped separator or blank becomes a word byte and loses its special role: a\:b=c has
        // the name "a:b" and the value "c".
        switch (b) {
            case ' ':
            case '"':
            case '\'':
            case ':':
            case '=':
            case '\\':
            case 'n':
            case 'r':
            case 't': return StWord;
            case '\n': return StEscLF;
            case '\r': return StEscCR;
            default: return StError;
        }
    }
};

const LexerTables& lexerTables() {
    // The language guarantees that concurrent first callers wait for a single, finished
    // construction.
    static const LexerTables tables;
    return tables;
}

}  // namespace

ZrPropertiesParser::ZrPropertiesParser(ZrIStream& in)
    : state(StStart), input(&in), line(0), column(0), lineStart(true), inComment(false) {
    buffer.reserve(1024);
    lexerTables();
    parse();
}

void ZrPropertiesParser::nextChar(int32_t& nextState, char& c) {
    // After the end (a byte 4 or the stream's end) nothing more is read.
    if (state == StEnd || input->getChar(c) != 1) {
        // The zero is a filler that is not buffered, as trackPosition stores nothing in state
        // StEnd.
        nextState = StEnd;
        c = 0;
        return;
    }
    // Where char is signed, a byte above 127 would be negative and index in front of the row.
    const unsigned char byte = static_cast<unsigned char>(c);
    const ByteEntry& entry = lexerTables().bytes[state][byte];
    nextState = entry.next;
    c = entry.stored;
    // This must come before tokenize replaces the state, because addError reads the old one to
    // choose its reason.
    if (nextState == StError) addError(byte);
}

void ZrPropertiesParser::addError(unsigned char rejected) {
    const char* reason = "invalid character";
    if (state == StBackslash) reason = rejected == 'u' ? "unicode escape" : "invalid escape sequence";
    char text[128];
    std::snprintf(text, sizeof text, "parser error near line %d, column %d: '%s'", static_cast<int>(line),
                  static_cast<int>(column), reason);
    errorText = text;
}

void ZrPropertiesParser::tokenize(Token& token) {
    const LexerTables& tables = lexerTables();
    for (;;) {
        int32_t next;
        char c;
        nextChar(next, c);
        // The action depends on the old and the new state, so a token is complete only when the
        // byte after it arrives. In "k=v", reading '=' moves from StWord to StSeparator and cuts
        // the word "k".
        const int32_t action = tables.actions[state][next];
        state = next;
        bool made = false;
        switch (action) {
            case ActLineEnd:
                // Bytes collected before a continuation that ended in a blank
                // line belong to no line: they must not start the next name.
                buffer.clear();
                // fall through
            case ActStart:
            // Unlike a real line end, a continuation leaves the buffer alone: "ab", backslash,
            // line feed, "cd" gives a continuation token and then the single word "abcd".
            case ActContinuation:
            case ActEnd:
                token.kind = action;
                token.text = ZrString();
                made = true;
                break;
            case ActWord:
            case ActSpace:
            case ActSeparator:
                // trackPosition clears the flag only after this test, so the last word of a
                // comment makes no token either.
                if (!inComment) {
                    token.kind = action;
                    token.text.assign(buffer.begin(), buffer.end());
                    token.text.push_back('\0');
                    buffer.clear();
                    made = true;
                }
                break;
            case ActError:
                token.kind = TokenError;
                token.text = errorText;
                made = true;
                break;
            default: break;
        }
        // The byte that ends a token is stored after the cut: it begins the
        // next token.
        trackPosition(next, c);
        if (made) return;
    }
}

void ZrPropertiesParser::trackPosition(int32_t s, char c) {
    ++column;
    switch (s) {
        case StWord:
        case StSpace:
        case StSeparator:
            if (!inComment) {
                // Stays true throughout a comment, so a second # or ! in it sets inComment to true
                // again.
                lineStart = false;
                buffer.push_back(c);
            }
            break;
        case StComment:
            // A comment only as the very first byte of a line; elsewhere the
            // character is dropped.
            inComment = lineStart;
            break;
        case StCR:
        case StLF:
            // The line feed of a CR LF pair arrives as StCRLF, so the pair counts once. Line ends
            // after a backslash are not counted.
            ++line;
            lineStart = true;
            inComment = false;
            column = 0;
            break;
        default: break;
    }
}

// Turns the tokens of one line into a parameter. For " max size = a:b" the leading blank is
// skipped, the first separator is token 5 and the last word before it token 3, so the name is "max
// size" without its trailing blank, and the value is "a:b".
void ZrPropertiesParser::storeLine(const std::vector<Token>& tokens) {
    const size_t n = tokens.size();
    bool any = false;
    for (const Token& t : tokens)
        if (t.kind == TokenWord || t.kind == TokenSeparator) any = true;
    // A line of blanks, or a comment continued by a backslash, which leaves only continuation
    // tokens, stores nothing.
    if (!any) return;

    const size_t first = tokens[0].kind == TokenSpace ? 1 : 0;
    size_t separator = n;
    for (size_t i = first; i < n; ++i) {
        if (tokens[i].kind == TokenSeparator) {
            separator = i;
            break;
        }
    }
    size_t lastWord = first;
    for (size_t i = first; i < separator; ++i)
        if (tokens[i].kind == TokenWord) lastWord = i;

    ZrString name;
    for (size_t i = first; i <= lastWord; ++i) name += tokens[i].text;

    if (separator == n) {
        // Without a separator the name gets no value and reading it throws, whereas "k=" stores an
        // empty string.
        list.set(ZrParameter(name));
        return;
    }
    ZrString value;
    for (size_t i = separator + 1; i < n; ++i) {
        const Token& t = tokens[i];
        switch (t.kind) {
            case TokenWord:
            case TokenSeparator: value += t.text; break;
            case TokenSpace:
                // Blanks directly after the separator are dropped; later ones are kept, even at
                // the end of the value. When "k = a \" is continued by " b", the blank before the
                // backslash stays and the one after the continuation goes, giving "a b".
                if (i != separator + 1 && tokens[i - 1].kind != TokenContinuation) value += t.text;
                break;
            default: break;
        }
    }
    // The value stays text even if it looks numeric; "42" is converted when read. A repeated name
    // replaces the earlier entry.
    list.set(ZrParameter(name, value));
}

void ZrPropertiesParser::parse() {
    Token token;
    token.kind = TokenStart;
    // The start token, or the error token of a rejected first byte.
    tokenize(token);

    std::vector<Token> lineTokens;
    for (;;) {
        // After a rejected first byte the state is StError, whose row answers ActError for every
        // next state, so this call yields an error token and the parse ends.
        tokenize(token);
        switch (token.kind) {
            case TokenWord:
            case TokenSpace:
            case TokenSeparator:
            case TokenContinuation: lineTokens.push_back(token); break;
            case TokenLineEnd:
            case TokenEnd:
                // TokenEnd stores the last line too when no line feed follows it.
                if (!lineTokens.empty()) {
                    storeLine(lineTokens);
                    lineTokens.clear();
                }
                break;
            case TokenError:
                std::printf("error: '%s'\n", token.text.c_str());
                std::fflush(stdout);
                // Lines stored before the error stay in the list and still reach the caller; the
                // tokens of the unfinished line are dropped.
                return;
            default: break;
        }
        if (token.kind == TokenEnd) return;
    }
}

// ------------------------------------------------ ZrParameterList text

bool ZrParameterList::load(ZrIStream& in) {
    ZrPropertiesParser parser(in);
    merge(parser.getList());
    return true;
}

bool ZrParameterList::load(const ZrString& path) {
    ZrFileStream in(path.c_str(), "r");
    // The parser finishes reading inside this call, so the local stream lives long enough.
    return load(in);
}

bool ZrParameterList::write(ZrOStream& out) const {
    if (!out.isOpen()) return false;
    std::vector<char> text;
    for (const Map::value_type& entry : entries) {
        const ZrParameter& p = entry.second;
        text.clear();
        for (const char* s = p.name.c_str(); *s != '\0'; ++s) {
            char escaped = 0;
            // The name "a:b" is written as a\:b, which the lexer reads back as one word.
            switch (*s) {
                case '\t': escaped = 't'; break;
                case '\n': escaped = 'n'; break;
                case '\r': escaped = 'r'; break;
                case '"':
                case '\'':
                case ':':
                case '=': escaped = *s; break;
                default: break;
            }
            if (escaped != 0) {
                text.push_back('\\');
                text.push_back(escaped);
            } else {
                text.push_back(*s);
            }
        }
        // A valueless entry is written as its bare name, which storeLine turns back into mode
        // none.
        if (p.mode != ZrParameter::ModeNone) {
            text.push_back(' ');
            text.push_back('=');
            text.push_back(' ');
            // The type is not recorded: int 5 is read back as the string "5", and a float keeps
            // six decimals.
            const ZrString value = p.GetValueAsString();
            for (const char* s = value.c_str(); *s != '\0'; ++s) {
                // Separators need no backslash here, since storeLine adds those after the first to
                // the value. A raw line end would cut the entry in two.
                if (*s == '\n' || *s == '\r') {
                    text.push_back('\\');
                    text.push_back(*s == '\n' ? 'n' : 'r');
                } else {
                    text.push_back(*s);
                }
            }
        }
        text.push_back('\n');
        // One write per entry; the results are not checked.
        out.write(text.data(), static_cast<int>(text.size()));
    }
    return true;
}

bool ZrParameterList::save(const ZrString& path) const {
    // If the stream is not open, write answers false and save passes that on.
    ZrFileStream out(path.c_str(), "w");
    return write(out);
}
