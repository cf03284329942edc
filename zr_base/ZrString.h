// Text type of the whole system: names, keys, paths and messages.
//
// A ZrString is a vector of chars that always ends in one NUL byte, which
// counts in its size (an empty string holds exactly the NUL); replies on the
// wire rely on that length. Ordered containers keyed by it compare as
// strcmp does (unsigned bytes up to the first NUL), both through the
// comparison operators below and through ZrStringLess.
#ifndef PIXELD_ZR_BASE_ZRSTRING_H
#define PIXELD_ZR_BASE_ZRSTRING_H

#include <cstring>
#include <functional>
#include <vector>

class ZrString : public std::vector<char> {
public:
    ZrString() : std::vector<char>(1, '\0') {}
    // A null text gives the empty string.
    ZrString(const char* text) { assignText(text); }
    ZrString(const ZrString&) = default;
    ZrString(ZrString&&) = default;
    ZrString& operator=(const ZrString&) = default;
    ZrString& operator=(ZrString&&) = default;
    ZrString& operator=(const char* text) {
        assignText(text);
        return *this;
    }

    // Drops this string's NUL, then appends the other's bytes and its NUL.
    ZrString& operator+=(const ZrString& other) {
        appendText(other.data(), other.size() - 1);
        return *this;
    }
    ZrString& operator+=(const char* text) {
        if (text) appendText(text, std::strlen(text));
        return *this;
    }

    bool operator==(const char* text) const { return std::strcmp(c_str(), text ? text : "") == 0; }
    bool operator!=(const char* text) const { return !(*this == text); }

    const char* c_str() const { return data(); }

private:
    void assignText(const char* text) {
        const size_t n = text ? std::strlen(text) : 0;
        assign(text ? text : "", (text ? text : "") + n);
        push_back('\0');
    }
    void appendText(const char* text, size_t n) {
        // Text from this string's own bytes would move when storage grows.
        std::less<const char*> before;
        if (!before(text, data()) && before(text, data() + size())) {
            const std::vector<char> copy(text, text + n);
            appendText(copy.data(), n);
            return;
        }
        // A string always holds at least its NUL; be safe if emptied through the base.
        if (!empty()) pop_back();
        reserve(size() + n + 1);
        insert(end(), text, text + n);
        push_back('\0');
    }
};

// Equality of two strings is that of their byte sequences (the base's ==).
// Ordering is the C string order, not the vector's signed-char order.
inline bool operator<(const ZrString& a, const ZrString& b) {
    return std::strcmp(a.c_str(), b.c_str()) < 0;
}
inline bool operator>(const ZrString& a, const ZrString& b) {
    return std::strcmp(a.c_str(), b.c_str()) > 0;
}
inline bool operator<=(const ZrString& a, const ZrString& b) {
    return std::strcmp(a.c_str(), b.c_str()) <= 0;
}
inline bool operator>=(const ZrString& a, const ZrString& b) {
    return std::strcmp(a.c_str(), b.c_str()) >= 0;
}

struct ZrStringLess {
    bool operator()(const ZrString& a, const ZrString& b) const {
        return std::strcmp(a.c_str(), b.c_str()) < 0;
    }
};

// The last occurrence of c in text, or null (strrchr).
const char* findLastChar(const char* text, int c);
char* findLastChar(char* text, int c);

#endif
