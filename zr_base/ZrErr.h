// The error family: every failure below the daemon is one of these objects,
// thrown by value with its message and caught by reference at the request
// level, where the message becomes a log line.
#ifndef PIXELD_ZR_BASE_ZRERR_H
#define PIXELD_ZR_BASE_ZRERR_H

#include <cstdint>

#include "zr_base/ZrString.h"

class ZrErr {
public:
    ZrErr(const ZrString& text) : message(text) {}
    ZrErr(const char* text) : message(text) {}
    ZrErr(const ZrErr&) = default;
    ZrErr& operator=(const ZrErr&) = default;
    virtual ~ZrErr();

    ZrString message;
};

#define ZR_DECLARE_ERR(Name, Base)                 \
    class Name : public Base {                     \
    public:                                        \
        Name(const ZrString& text) : Base(text) {} \
        Name(const char* text) : Base(text) {}     \
        ~Name() override;                          \
    }

ZR_DECLARE_ERR(ZrThreadErr, ZrErr);
ZR_DECLARE_ERR(ZrNotImplementedErr, ZrErr);
ZR_DECLARE_ERR(ZrParamErr, ZrErr);
ZR_DECLARE_ERR(ZrParamRangeErr, ZrParamErr);
ZR_DECLARE_ERR(ZrParamIllegalErr, ZrParamErr);
ZR_DECLARE_ERR(ZrParamFormatErr, ZrParamErr);
ZR_DECLARE_ERR(ZrMemErr, ZrErr);
ZR_DECLARE_ERR(ZrBadNULLMemErr, ZrMemErr);
ZR_DECLARE_ERR(ZrInvalidMemErr, ZrMemErr);

// File failures carry a code, -1 wherever the system throws one.
class ZrFileErr : public ZrErr {
public:
    ZrFileErr(const ZrString& text) : ZrErr(text), code(-1) {}
    ZrFileErr(const char* text) : ZrErr(text), code(-1) {}
    ~ZrFileErr() override;

    int32_t code;
};

ZR_DECLARE_ERR(ZrFileNoReadErr, ZrFileErr);
ZR_DECLARE_ERR(ZrFileNoWriteErr, ZrFileErr);
ZR_DECLARE_ERR(ZrFileBadFormatErr, ZrFileErr);
ZR_DECLARE_ERR(ZrFileNoOpenErr, ZrFileErr);

#undef ZR_DECLARE_ERR

#endif
