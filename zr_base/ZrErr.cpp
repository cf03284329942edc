/*
 * Supplies the empty destructor bodies that the error classes only declare; a class newly declared
 * through ZR_DECLARE_ERR needs its own line here, or code that throws it will not link.
 */
#include "zr_base/ZrErr.h"

// Out-of-line destructors anchor each class's type identity in this library.
ZrErr::~ZrErr() {}
ZrThreadErr::~ZrThreadErr() {}
ZrNotImplementedErr::~ZrNotImplementedErr() {}
ZrParamErr::~ZrParamErr() {}
ZrParamRangeErr::~ZrParamRangeErr() {}
ZrParamIllegalErr::~ZrParamIllegalErr() {}
ZrParamFormatErr::~ZrParamFormatErr() {}
ZrMemErr::~ZrMemErr() {}
ZrBadNULLMemErr::~ZrBadNULLMemErr() {}
ZrInvalidMemErr::~ZrInvalidMemErr() {}
ZrFileErr::~ZrFileErr() {}
ZrFileNoReadErr::~ZrFileNoReadErr() {}
ZrFileNoWriteErr::~ZrFileNoWriteErr() {}
ZrFileBadFormatErr::~ZrFileBadFormatErr() {}
ZrFileNoOpenErr::~ZrFileNoOpenErr() {}
