#include "image/ZrSniff.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const int sniffBytes = 20;

struct Magic {
    unsigned char bytes[4];
    const char* format;
};

// TIFF first, both byte orders and their swapped forms, then JPEG (JFIF and
// comment-first files, also swapped); the first match decides.
const Magic magics[] = {
    {{0x49, 0x49, 0x2A, 0x00}, "TIFF"}, {{0x4D, 0x4D, 0x00, 0x2A}, "TIFF"},
    {{0x2A, 0x00, 0x4D, 0x4D}, "TIFF"}, {{0x00, 0x2A, 0x49, 0x49}, "TIFF"},
    {{0xFF, 0xD8, 0xFF, 0xE0}, "JPEG"}, {{0xE0, 0xFF, 0xD8, 0xFF}, "JPEG"},
    {{0xFF, 0xD8, 0xFF, 0xFE}, "JPEG"}, {{0xFE, 0xFF, 0xD8, 0xFF}, "JPEG"},
};

inline bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline bool startsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

ZrString sniffFileFormat(ZrFilePtr file) {
    FILE* f = file.get();
    if (f == nullptr) return ZrString("unknown");

    // One spare byte keeps the text NUL-terminated whatever was read.
    char text[sniffBytes + 1] = {0};
    const size_t got = std::fread(text, 1, sniffBytes, f);
    text[got] = '\0';

    if (got >= 4) {
        for (const Magic& m : magics)
            if (std::memcmp(text, m.bytes, 4) == 0) return ZrString(m.format);
    }

    // The first word as "%19s" reads it: skip white space, take up to 19
    // characters up to the next white space or the end of the text.
    const char* p = text;
    while (*p && isSpace(*p)) ++p;
    char word[sniffBytes] = {0};
    size_t n = 0;
    while (p[n] && !isSpace(p[n]) && n < sizeof word - 1) {
        word[n] = p[n];
        ++n;
    }
    word[n] = '\0';

    if (startsWith(word, "GIF89a") || startsWith(word, "GIF87a")) return ZrString("GIF");
    if (startsWith(word, "P1") || startsWith(word, "P4") || startsWith(word, "P2") ||
        startsWith(word, "P5") || startsWith(word, "P3") || startsWith(word, "P6"))
        return ZrString("PNM");
    if (startsWith(text, "0 SECTION")) return ZrString("ASCII DXF");
    if (startsWith(text, "AutoCAD Binary DXF")) return ZrString("BINARY DXF");
    if (startsWith(text, "AutoCAD DXB")) return ZrString("DXB");
    if (std::strtol(word, nullptr, 10) == 288) return ZrString("NIST");
    return ZrString("unknown");
}
