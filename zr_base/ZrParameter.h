// ZrParameter and ZrParameterList: named values that carry every tunable of
// the system - the keys of a request, the parameters travelling with each
// image description, the keys of format adapters and of the reduction
// engine. A value keeps the type it was set in and is converted on every
// read; a failed conversion throws ZrErr.
//
// Integers are 32-bit signed whatever `long` is on the host, as the system
// was built for a 32-bit host: GetValueAsInt answers a `long` whose value
// always lies in the int32_t range. Text that overflows saturates to
// INT32_MIN / INT32_MAX (what strtol did with a 32-bit long), and so do a
// `long` beyond 32 bits handed to a constructor or setInt and a float beyond
// the range (a NaN reads as 0).
//
// The list is ordered by the C string order of the names (unsigned bytes,
// up to the first NUL), one entry per name. Its properties-text reader and
// writer (load, write, save) live in ZrProperties.cpp.
#ifndef PIXELD_ZR_BASE_ZRPARAMETER_H
#define PIXELD_ZR_BASE_ZRPARAMETER_H

#include <cstdint>
#include <map>

#include "zr_base/ZrString.h"

class ZrIStream;
class ZrOStream;

class ZrParameter {
public:
    enum Mode { ModeNone = 0, ModeBool = 1, ModeInt = 2, ModeFloat = 3, ModeString = 4 };

    ZrParameter();
    // Mode none: the name is present without a value.
    explicit ZrParameter(const ZrString& name);
    ZrParameter(const ZrString& name, bool value);
    ZrParameter(const ZrString& name, long value);
    ZrParameter(const ZrString& name, float value);
    ZrParameter(const ZrString& name, const ZrString& value);
    // These keep literals out of the bool constructor (a const char* would
    // convert to bool) and make int and double arguments unambiguous.
    ZrParameter(const ZrString& name, int value);
    ZrParameter(const ZrString& name, double value);
    ZrParameter(const ZrString& name, const char* value);
    ZrParameter(const ZrParameter& other);
    // Copies the name, the mode and only the value field of that mode.
    ZrParameter& operator=(const ZrParameter& other);
    ~ZrParameter();

    long GetValueAsInt() const;
    float GetValueAsFloat() const;
    ZrString GetValueAsString() const;
    bool GetValueAsBool() const;

    // Same name, both with a value, and the other's value converted to this
    // mode agrees; a failed conversion of the other makes it false.
    bool operator==(const ZrParameter& other) const;

    ZrString name;
    int32_t mode;

private:
    int32_t intValue;
    float floatValue;
    bool boolValue;
    ZrString stringValue;
};

class ZrParameterList {
public:
    typedef std::map<ZrString, ZrParameter, ZrStringLess> Map;
    typedef Map::const_iterator const_iterator;

    ZrParameterList();
    ZrParameterList(const ZrParameterList& other);
    ZrParameterList& operator=(const ZrParameterList& other);
    ~ZrParameterList();

    // Inserts p under its name, or assigns it over the entry of that name.
    void set(const ZrParameter& p);
    // Every entry of other, in name order, is set into this list; entries
    // other lacks stay.
    void merge(const ZrParameterList& other);
    void remove(const ZrString& name);
    // The stored parameter or null; valid until that entry is erased.
    ZrParameter* find(const ZrString& name);
    const ZrParameter* find(const ZrString& name) const;

    void setBool(const ZrString& name, bool value);
    void setInt(const ZrString& name, long value);
    void setFloat(const ZrString& name, float value);
    void setString(const ZrString& name, const ZrString& value);
    // When the name is present, value becomes its GetValueAsString();
    // otherwise value (the caller's default) stays.
    void getString(ZrString& value, const ZrString& name) const;

    // Properties text. load merges what the reader got and answers true
    // whatever it met; a path that cannot be opened reads as empty input.
    bool load(ZrIStream& in);
    bool load(const ZrString& path);
    // False (nothing written) when out is not open.
    bool write(ZrOStream& out) const;
    bool save(const ZrString& path) const;

    const_iterator begin() const { return entries.begin(); }
    const_iterator end() const { return entries.end(); }
    size_t size() const { return entries.size(); }
    bool empty() const { return entries.empty(); }

private:
    Map entries;
};

#endif
