// Reference-counted pointers: the unit of sharing of the whole pipeline.
//
// An object enters the counting scheme once, by handing its raw pointer to a
// ZrNewPtr constructor or assignment; every further holder copies, assigns
// or converts an existing pointer, sharing one ptrRecord (object, count,
// deleter). The last holder destroys the object with the deleter chosen when
// it entered, whatever pointer type goes last. An empty pointer is a legal
// value meaning "no object". Counts are plain integers: one thread per
// process.
//
// A deleter may throw (a damaged byte buffer). Dropping a share by
// assignment or reset() passes that error on to the caller; a pointer's
// destructor, which also runs inside standard containers and during
// unwinding, reports it instead (reportSuppressedError) and never throws.
#ifndef PIXELD_ZR_BASE_ZRNEWPTR_H
#define PIXELD_ZR_BASE_ZRNEWPTR_H

#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "zr_base/ZrString.h"
#include "zr_base/dogtag.h"

typedef void (*ZrDeleter)(void*);

// The shared record of one counted object.
class ptrRecord : public DogTag {
public:
    ptrRecord(void* obj, ZrDeleter del) : object(obj), refs(1), deleter(del) {}
    ~ptrRecord() override;

    void* object;
    int32_t refs;
    ZrDeleter deleter;
};

// Untyped counted pointer: holds one share of a record, or none.
class ZrVoidPtr : public DogTag {
public:
    ZrVoidPtr() : master(nullptr) {}
    ZrVoidPtr(void* object, ZrDeleter deleter) : master(nullptr) { Init(object, deleter); }
    ZrVoidPtr(const ZrVoidPtr& other) : DogTag(), master(other.master) { Incr(); }
    ZrVoidPtr& operator=(const ZrVoidPtr& other);
    ~ZrVoidPtr() noexcept override;

    // Makes a new record for a non-null object; does not release a
    // record held before (used on a fresh pointer or right after Decr).
    void Init(void* object, ZrDeleter deleter);

    void Incr() {
        if (!master) return;
        traceMessage("ZrVoidPtr::Incr()", traceAddress(master), 7, 2);
        ++master->refs;
    }

    // Drops this share; the last one destroys the object and the record.
    // When the deleter throws, the record is freed, the pointer left empty
    // and the error rethrown.
    void Decr() {
        if (!master) return;
        traceMessage("ZrVoidPtr::Decr()", traceAddress(master), 7, 2);
        ZR_ASSERT(master->refs > 0);
        if (--master->refs > 0) return;
        destroyRecord();
    }

    // Drops the share, leaving the pointer empty.
    void release() {
        Decr();
        master = nullptr;
    }

    void* object() const { return master ? master->object : nullptr; }
    int32_t refCount() const { return master ? master->refs : 0; }
    const ptrRecord* record() const { return master; }

protected:
    ptrRecord* master;

private:
    void destroyRecord();
};

// Deleters fitting the pointee types: each does nothing for a null object.
void closeFileDeleter(void* file);
void nullDeleter(void* object);

// Destroys a T through its own destructor (virtual when T has one).
template <class T>
void zrTypedDeleter(void* object) {
    delete static_cast<T*>(object);
}

template <class T>
class ZrNewPtr : public DogTag {
    template <class U>
    friend class ZrNewPtr;

public:
    ZrNewPtr() : pointee(nullptr) {}

    // Enters a raw object into the counting scheme (null gives an empty pointer).
    ZrNewPtr(T* p) : pointee(p) {
        if (p) voidPtr.Init(toVoid(p), deleterOf());
    }

    // Enters an object with an explicit deleter (nullDeleter for an object
    // owned elsewhere).
    ZrNewPtr(T* p, ZrDeleter deleter) : pointee(p) {
        if (p) voidPtr.Init(toVoid(p), deleter);
    }

    ZrNewPtr(const ZrNewPtr& other) : DogTag(), voidPtr(other.voidPtr), pointee(other.pointee) {}

    // Shares another pointer's record under a pointer of this type.
    ZrNewPtr(const ZrVoidPtr& share, T* p) : voidPtr(share), pointee(p) {}

    // Implicit conversion to a base (or const) type: same record, same deleter.
    template <class U, typename std::enable_if<std::is_convertible<U*, T*>::value, int>::type = 0>
    ZrNewPtr(const ZrNewPtr<U>& other) : voidPtr(other.voidPtr), pointee(other.pointee) {}

    // Checked downcast: shares the source's record even when the object is
    // not a T, in which case get() is null.
    template <class U,
              typename std::enable_if<!std::is_convertible<U*, T*>::value && std::is_polymorphic<U>::value,
                                      int>::type = 0>
    explicit ZrNewPtr(const ZrNewPtr<U>& other)
        : voidPtr(other.voidPtr), pointee(dynamic_cast<T*>(other.pointee)) {}

    ~ZrNewPtr() noexcept override {}

    // Takes the new share before dropping the old one, so p = p is harmless.
    virtual ZrNewPtr& operator=(const ZrNewPtr& other) {
        // pointee first: when dropping the old share rethrows a deleter's
        // error, the new share is already held.
        pointee = other.pointee;
        voidPtr = other.voidPtr;
        return *this;
    }

    template <class U, typename std::enable_if<std::is_convertible<U*, T*>::value, int>::type = 0>
    ZrNewPtr& operator=(const ZrNewPtr<U>& other) {
        pointee = other.pointee;
        voidPtr = other.voidPtr;
        return *this;
    }

    // Starts a new count of 1 for p (null empties the pointer). Handing in
    // the object this pointer already holds keeps the existing count.
    virtual ZrNewPtr& operator=(T* p) {
        if (p && p == pointee) return *this;
        ZrVoidPtr fresh;
        if (p) fresh.Init(toVoid(p), deleterOf());
        pointee = p;
        voidPtr = fresh;
        return *this;
    }

    // Empties the pointer; a deleter's error reaches the caller.
    void reset() {
        pointee = nullptr;
        voidPtr.release();
    }

    T* get() const { return pointee; }
    T* operator->() const { return pointee; }
    T& operator*() const { return *pointee; }
    explicit operator bool() const { return pointee != nullptr; }
    bool operator==(const T* p) const { return pointee == p; }
    bool operator!=(const T* p) const { return pointee != p; }

    const ZrVoidPtr& master() const { return voidPtr; }
    int32_t refCount() const { return voidPtr.refCount(); }

private:
    static void* toVoid(T* p) { return const_cast<void*>(static_cast<const void*>(p)); }
    static ZrDeleter deleterOf() {
        typedef typename std::remove_cv<T>::type Plain;
        static_assert(sizeof(Plain) > 0, "ZrNewPtr needs a complete type to delete");
        static_assert(!std::is_polymorphic<Plain>::value || std::has_virtual_destructor<Plain>::value,
                      "a polymorphic type held by ZrNewPtr needs a virtual destructor");
        return &zrTypedDeleter<Plain>;
    }

    ZrVoidPtr voidPtr;
    T* pointee;
};

// Counted pointer to a C library stream with a name. The standard streams
// are named "STDOUT", "STDERR", "STDIN" and never closed.
class ZrFilePtr : public ZrVoidPtr {
public:
    ZrFilePtr() {}
    ZrFilePtr(FILE* file, const ZrString& fileName);
    ZrFilePtr(const ZrFilePtr&) = default;
    ZrFilePtr& operator=(const ZrFilePtr&) = default;
    ZrFilePtr& operator=(FILE* file);
    ~ZrFilePtr() noexcept override;

    virtual ZrString getName() const { return name; }
    virtual ZrString getName() { return name; }
    virtual void setName(const ZrString& newName) { name = newName; }

    FILE* get() const { return static_cast<FILE*>(object()); }

private:
    ZrString name;
};

#endif
