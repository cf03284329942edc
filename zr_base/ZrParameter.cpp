/*
 * Stores a named value in the type it was given and converts it on each read, switching on mode to
 * pick the one field that counts. The integer paths clamp to 32 bits through the helpers at the
 * top, so a wide constructor argument, a numeric text and a large float end in the same range. The
 * list keeps such parameters in a map: its typed setters build a temporary parameter and hand it
 * to set. A conversion that cannot work throws, which equality turns into false and getString
 * passes on to its caller.
 */
#include "zr_base/ZrParameter.h"

#include <strings.h>
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "zr_base/ZrErr.h"

namespace {

// Clamps rather than casts, so 3000000000 becomes 2147483647 instead of wrapping to a negative
// number.
int32_t saturate32(long long value) {
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// " %ld" as a host with a 32-bit long read it: leading white space, an
// optional sign, decimal digits; an overflow saturates. False when no
// digits were found.
bool scanInt32(const char* text, int32_t& value) {
    char* end = nullptr;
    errno = 0;
    // Text after the digits is ignored, so "12abc" gives 12. strtoll itself stops at the long long
    // limits, so even longer digit strings clamp to the correct end in saturate32.
    long long wide = std::strtoll(text, &end, 10);
    if (end == text) return false;
    value = saturate32(wide);
    return true;
}

// Truncation toward zero; out-of-range values saturate, a NaN reads as 0.
int32_t truncateFloat(float value) {
    if (std::isnan(value)) return 0;
    // INT32_MAX has no exact float; the nearest is 2147483648, one past the range, so the test is
    // >= to catch it. Converting an out-of-range float to an integer is undefined in C++. In
    // range, -2.7 gives -2.
    if (value >= 2147483648.0f) return INT32_MAX;
    if (value <= -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(value);
}

}  // namespace

// ---------------------------------------------------------- ZrParameter

ZrParameter::ZrParameter() : mode(ModeNone), intValue(0), floatValue(0.0f), boolValue(false) {}

ZrParameter::ZrParameter(const ZrString& n)
    : name(n), mode(ModeNone), intValue(0), floatValue(0.0f), boolValue(false) {}

ZrParameter::ZrParameter(const ZrString& n, bool value)
    : name(n), mode(ModeBool), intValue(0), floatValue(0.0f), boolValue(value) {}

ZrParameter::ZrParameter(const ZrString& n, long value)
    : name(n), mode(ModeInt), intValue(saturate32(value)), floatValue(0.0f), boolValue(false) {}

ZrParameter::ZrParameter(const ZrString& n, int value)
    : name(n), mode(ModeInt), intValue(saturate32(value)), floatValue(0.0f), boolValue(false) {}

ZrParameter::ZrParameter(const ZrString& n, float value)
    : name(n), mode(ModeFloat), intValue(0), floatValue(value), boolValue(false) {}

ZrParameter::ZrParameter(const ZrString& n, double value)
    : name(n), mode(ModeFloat), intValue(0), floatValue(static_cast<float>(value)), boolValue(false) {}

ZrParameter::ZrParameter(const ZrString& n, const ZrString& value)
    : name(n), mode(ModeString), intValue(0), floatValue(0.0f), boolValue(false), stringValue(value) {}

ZrParameter::ZrParameter(const ZrString& n, const char* value)
    : name(n),
      mode(ModeString),
      intValue(0),
      floatValue(0.0f),
      boolValue(false),
      stringValue(value != nullptr ? value : "") {}

ZrParameter::ZrParameter(const ZrParameter& other)
    : name(other.name),
      mode(other.mode),
      intValue(other.intValue),
      floatValue(other.floatValue),
      boolValue(other.boolValue),
      stringValue(other.stringValue) {}

// The number fields of the other modes keep their old contents; no getter reaches them, since each
// picks its field by mode.
ZrParameter& ZrParameter::operator=(const ZrParameter& other) {
    if (this == &other) return *this;
    name = other.name;
    mode = other.mode;
    switch (mode) {
        case ModeBool: boolValue = other.boolValue; break;
        case ModeInt: intValue = other.intValue; break;
        case ModeFloat: floatValue = other.floatValue; break;
        case ModeString: stringValue = other.stringValue; break;
        default: break;
    }
    // The string field is meaningful only in mode string.
    if (mode != ModeString) stringValue = ZrString();
    return *this;
}

ZrParameter::~ZrParameter() {}

long ZrParameter::GetValueAsInt() const {
    switch (mode) {
        case ModeNone: throw ZrErr(ZrString("ZrParameter::GetValuesAsInt(): Parameter has no value"));
        case ModeBool: return boolValue ? 1 : 0;
        case ModeInt: return intValue;
        case ModeFloat: return truncateFloat(floatValue);
        case ModeString: {
            int32_t value = 0;
            if (!scanInt32(stringValue.c_str(), value)) {
                ZrString message("ZrParameter::GetValueAsInt(): String Parameter is not parseable: ");
                message += stringValue;
                throw ZrErr(message);
            }
            return value;
        }
        default: throw ZrInvalidMemErr(ZrString("ZrParameter::GetValueAsInt(): Parameter in undefined mode"));
    }
}

float ZrParameter::GetValueAsFloat() const {
    switch (mode) {
        case ModeNone: throw ZrErr(ZrString("ZrParameter::GetValueAsFloat(): Parameter has no value"));
        case ModeBool: return boolValue ? 1.0f : 0.0f;
        // A float holds 24 significant bits, so larger integers may be rounded: 16777217 reads as
        // 16777216.
        case ModeInt: return static_cast<float>(intValue);
        case ModeFloat: return floatValue;
        case ModeString: {
            float value = 0.0f;
            // Takes a leading number and ignores what follows: "1.5mm" gives 1.5, while text
            // without a number throws.
            if (std::sscanf(stringValue.c_str(), " %f", &value) != 1) {
                ZrString message("ZrParameter::GetValueAsFloat(): String Parameter not parseable: ");
                message += stringValue;
                throw ZrErr(message);
            }
            return value;
        }
        default:
            throw ZrInvalidMemErr(ZrString("ZrParameter::GetValueAsFloat(): Parameter in undefined mode"));
    }
}

ZrString ZrParameter::GetValueAsString() const {
    char text[256];
    switch (mode) {
        case ModeNone: throw ZrErr(ZrString("ZrParameter::GetValueAsString(): Parameter has no value"));
        case ModeBool: return ZrString(boolValue ? "true" : "false");
        case ModeInt: std::snprintf(text, sizeof text, "%" PRId32, intValue); return ZrString(text);
        case ModeFloat:
            // Six decimals are written, so 0.5 becomes "0.500000" and 0.0000001 becomes
            // "0.000000". The largest float has 39 digits before the point, well within the
            // buffer.
            std::snprintf(text, sizeof text, "%f", static_cast<double>(floatValue));
            return ZrString(text);
        case ModeString: return ZrString(stringValue.c_str());
        default:
            throw ZrInvalidMemErr(ZrString("ZrParameter::GetValueAsString(): Parameter in undefined mode"));
    }
}

bool ZrParameter::GetValueAsBool() const {
    switch (mode) {
        case ModeNone: throw ZrErr(ZrString("ZrParameter::GetValueAsBool(): Parameter has no value"));
        case ModeBool: return boolValue;
        case ModeInt: return intValue != 0;
        case ModeFloat: return floatValue != 0.0f;
        case ModeString: {
            // Only these words, in any letter case, read as false; other text is true, "off" and
            // the empty string included.
            static const char* const falseWords[] = {"false", "no", "0", "n", "f"};
            for (const char* word : falseWords)
                if (strcasecmp(stringValue.c_str(), word) == 0) return false;
            return true;
        }
        // Unlike the other getters, this one does not throw on an unknown mode.
        default: return false;
    }
}

// The result depends on which side is on the left, because the right side is converted to the left
// side's mode. Float 1.5 equals string "1.5", which parses to 1.5; string "1.5" does not equal
// float 1.5, which prints as "1.500000". Likewise int 3 equals float 3.7, but not the reverse.
bool ZrParameter::operator==(const ZrParameter& other) const {
    if (name.size() != other.name.size() || !std::equal(name.begin(), name.end(), other.name.begin()))
        return false;
    // A parameter without a value equals nothing, not even itself.
    if (mode == ModeNone || other.mode == ModeNone) return false;
    try {
        switch (mode) {
            case ModeBool: return other.mode == ModeBool && other.boolValue == boolValue;
            case ModeInt: return intValue == other.GetValueAsInt();
            case ModeFloat: return floatValue == other.GetValueAsFloat();
            case ModeString: return std::strcmp(stringValue.c_str(), other.GetValueAsString().c_str()) == 0;
            default: return false;
        }
    } catch (const ZrErr&) {
        return false;
    }
}

// ------------------------------------------------------ ZrParameterList

ZrParameterList::ZrParameterList() {}

ZrParameterList::ZrParameterList(const ZrParameterList& other) : entries(other.entries) {}

ZrParameterList& ZrParameterList::operator=(const ZrParameterList& other) {
    if (this != &other) entries = other.entries;
    return *this;
}

ZrParameterList::~ZrParameterList() {}

// Assigning over an existing entry keeps its map node, so pointers handed out by find stay valid
// and show the new value.
void ZrParameterList::set(const ZrParameter& p) {
    Map::iterator it = entries.find(p.name);
    if (it != entries.end())
        it->second = p;
    else
        entries.emplace(p.name, p);
}

void ZrParameterList::merge(const ZrParameterList& other) {
    if (this == &other) return;
    // For a missing name the index operator first creates an unnamed, valueless parameter; the
    // assignment then fills in its name, mode and value.
    for (const Map::value_type& entry : other.entries) entries[entry.first] = entry.second;
}

void ZrParameterList::remove(const ZrString& name) {
    entries.erase(name);
}

// The map holds its own copy of the name as the key. A caller may assign a new value through this
// pointer, but changing the name would not move the entry.
ZrParameter* ZrParameterList::find(const ZrString& name) {
    Map::iterator it = entries.find(name);
    return it == entries.end() ? nullptr : &it->second;
}

const ZrParameter* ZrParameterList::find(const ZrString& name) const {
    Map::const_iterator it = entries.find(name);
    return it == entries.end() ? nullptr : &it->second;
}

void ZrParameterList::setBool(const ZrString& name, bool value) {
    set(ZrParameter(name, value));
}

void ZrParameterList::setInt(const ZrString& name, long value) {
    set(ZrParameter(name, value));
}

void ZrParameterList::setFloat(const ZrString& name, float value) {
    set(ZrParameter(name, value));
}

void ZrParameterList::setString(const ZrString& name, const ZrString& value) {
    set(ZrParameter(name, value));
}

void ZrParameterList::getString(ZrString& value, const ZrString& name) const {
    const ZrParameter* p = find(name);
    // An entry without a value makes GetValueAsString throw; the caller's default is then
    // untouched, since the throw comes before the assignment.
    if (p != nullptr) value = p->GetValueAsString();
}
