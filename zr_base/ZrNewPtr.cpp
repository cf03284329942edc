#include "zr_base/ZrNewPtr.h"

#include "zr_base/ZrErr.h"

ptrRecord::~ptrRecord() {}

ZrVoidPtr& ZrVoidPtr::operator=(const ZrVoidPtr& other) {
    // Take the new share first: p = p must not reach a count of 0.
    ptrRecord* const next = other.master;
    if (next) {
        traceMessage("ZrVoidPtr::Incr()", traceAddress(next), 7, 2);
        ++next->refs;
    }
    try {
        Decr();
    } catch (...) {
        master = next;
        throw;
    }
    master = next;
    return *this;
}

ZrVoidPtr::~ZrVoidPtr() noexcept {
    // Destructors run inside containers and during unwinding: report a
    // deleter's error rather than throw it.
    try {
        Decr();
    } catch (const ZrErr& e) {
        reportSuppressedError(e.message.c_str());
    } catch (...) {
        reportSuppressedError("ZrVoidPtr::~ZrVoidPtr(): deleter failed");
    }
}

void ZrVoidPtr::Init(void* object, ZrDeleter deleter) {
    if (!object) {
        master = nullptr;
        return;
    }
    traceMessage("ZrVoidPtr::Init()", traceAddress(object), 6, 2);
    master = new ptrRecord(object, deleter);
}

void ZrVoidPtr::destroyRecord() {
    ptrRecord* const record = master;
    traceMessage("ZrVoidPtr::Decr() - delete", traceAddress(record), 6, 2);
    // The object dies while its record still exists; a failing deleter
    // must not leave the dead record attached.
    try {
        if (record->deleter) record->deleter(record->object);
    } catch (...) {
        master = nullptr;
        delete record;
        throw;
    }
    master = nullptr;
    delete record;
}

void closeFileDeleter(void* file) {
    if (file) fclose(static_cast<FILE*>(file));
}

void nullDeleter(void*) {}

namespace {
bool isStandardStream(FILE* f) {
    return f == stdout || f == stderr || f == stdin;
}
}  // namespace

ZrFilePtr::ZrFilePtr(FILE* file, const ZrString& fileName) : name(fileName) {
    // Even when named by the caller, a standard stream is never closed.
    Init(file, isStandardStream(file) ? nullDeleter : closeFileDeleter);
}

ZrFilePtr& ZrFilePtr::operator=(FILE* file) {
    // The stream already held: dropping it first would close it.
    if (file && file == get()) return *this;
    Decr();
    master = nullptr;
    if (file == stdout)
        name = "STDOUT";
    else if (file == stderr)
        name = "STDERR";
    else if (file == stdin)
        name = "STDIN";
    Init(file, isStandardStream(file) ? nullDeleter : closeFileDeleter);
    return *this;
}

ZrFilePtr::~ZrFilePtr() noexcept {}
