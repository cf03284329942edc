/*
 * Finds a character's last position, answering null for null text.
 */
#include "zr_base/ZrString.h"

const char* findLastChar(const char* text, int c) {
    return text ? std::strrchr(text, c) : nullptr;
}

char* findLastChar(char* text, int c) {
    return text ? std::strrchr(text, c) : nullptr;
}
