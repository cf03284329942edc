// Validity tag: the base of every shared object of the pipeline.
//
// A DogTag holds a pointer to its own object, set by the constructor and
// cleared by the destructor, so a live object can be told from a destroyed
// or foreign one; destroying an object twice stops the process. Its
// destructor is declared potentially-throwing because byte buffers derive
// from it and report damage by throwing from their destructor; classes that
// sit beside a DogTag as a second base with a virtual destructor must
// declare theirs noexcept(false) too.
#ifndef PIXELD_ZR_BASE_DOGTAG_H
#define PIXELD_ZR_BASE_DOGTAG_H

#include "zr_base/ZrTrace.h"

class DogTag {
public:
    DogTag() : self(this) { traceMessage("DogTag::DogTag()", traceAddress(this), 7, 1); }
    // A copy gets a fresh tag pointing at itself.
    DogTag(const DogTag&) : DogTag() {}
    // Assignment leaves the target's tag unchanged.
    DogTag& operator=(const DogTag&) { return *this; }

    virtual ~DogTag() noexcept(false) {
        traceMessage("DogTag::~DogTag()", traceAddress(this), 7, 1);
        ZR_ASSERT(isValid());
        self = nullptr;
    }

    bool isValid() const { return self == this; }

private:
    // volatile: the clearing store in the destructor must survive the
    // compiler's removal of stores to an object whose lifetime ends.
    const DogTag* volatile self;
};

#endif
