// Guarded byte buffers: the heap blocks in which image rows travel.
//
// A ZrByteBuffer frames its data with a process-wide guard word in front and
// one behind and can seal its bytes with a byte-sum checksum; its destructor
// verifies both and throws ZrErr when a neighbour wrote past an end or
// sealed bytes changed (never while another exception propagates: then it
// reports the damage and frees the block). A ZrImageBuffer is one segment
// of image rows with its origin and the ID of the producer that sent it:
// producers seal segments before passing them on, so segments must not
// change afterwards. A ZrRowPool hands a stage back the segments it sent
// once nobody else holds them, so rows are not allocated and zero-filled
// one by one. ZrByteBufferRefTemplate is the bounds-checked byte view used
// by inner loops.
#ifndef PIXELD_ZR_BASE_ZRBYTEBUFFER_H
#define PIXELD_ZR_BASE_ZRBYTEBUFFER_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "zr_base/ZrErr.h"
#include "zr_base/ZrNewPtr.h"
#include "zr_base/dogtag.h"

// Drawn once from rand() before main; every guard word of the process holds it.
extern uint32_t byteBufferGuard;

class ZrByteBuffer : public DogTag {
public:
    ZrByteBuffer() : checksumSet(false), checksumValue(0), block(nullptr), size(0) {}
    // size zero bytes; a negative or too large size throws ZrParamRangeErr.
    explicit ZrByteBuffer(int32_t n);
    ZrByteBuffer(const void* source, int32_t n);
    // Copies the bytes, not the checksum state.
    ZrByteBuffer(const ZrByteBuffer& other);
    ZrByteBuffer& operator=(const ZrByteBuffer& other);
    ~ZrByteBuffer() noexcept(false) override;

    // A zeroed, guarded block for n data bytes; null for 0.
    virtual uint8_t* allocate(int32_t n);
    // A new zeroed block of n bytes; forgets the checksum.
    virtual void resize(int32_t n);
    // A new block holding n bytes copied from source (which may lie in
    // this buffer's own data); forgets the checksum.
    virtual void setBytes(const void* source, int32_t n);

    // -1 for an index outside 0..size-1 or no block, else 0.
    virtual int32_t setByte(int32_t index, uint8_t value) {
        if (!block || index < 0 || index >= size) return -1;
        block[guardSize + index] = value;
        return 0;
    }
    // -1 for an index outside 0..size-1 or no block, else the byte 0..255.
    virtual int32_t getByte(int32_t index) const {
        if (!block || index < 0 || index >= size) return -1;
        return block[guardSize + index];
    }

    // Sum of the data bytes modulo 2^32; 0 without a block.
    int32_t checksum() const;
    // Seals the current bytes (nothing without a block).
    void setChecksum();
    // Bit set: 1 checksum differs, 2 front guard damaged, 4 back guard damaged.
    int32_t checkBytes() const;
    // Throws ZrErr when checkBytes() is not 0.
    void checkRejectBytes() const;
    // checkRejectBytes() then setChecksum(), summing the bytes once.
    void checkRejectAndSeal();

    uint8_t* getData() { return block ? block + guardSize : nullptr; }
    const uint8_t* getData() const { return block ? block + guardSize : nullptr; }
    int32_t getSize() const { return size; }
    bool isChecksumSet() const { return checksumSet; }

    static constexpr int32_t guardSize = 4;

private:
    friend class ZrRowPool;

    // allocate(), leaving the data bytes unset unless zeroed: for blocks
    // about to be filled by a copy.
    static uint8_t* guardedBlock(int32_t n, bool zeroed);
    void freeBlock();

    bool checksumSet;
    int32_t checksumValue;
    uint8_t* block;
    int32_t size;
};

// Where a segment lies in its image: column x, row y.
class ZrPoint {
public:
    ZrPoint(int32_t px = 0, int32_t py = 0) : x(px), y(py) {}
    ZrPoint(const ZrPoint&) = default;
    ZrPoint& operator=(const ZrPoint&) = default;
    virtual ~ZrPoint() {}

    void get(int32_t& px, int32_t& py) const {
        px = x;
        py = y;
    }

    int32_t x;
    int32_t y;
};

// One segment of image rows: the unit that travels from producer to consumer.
class ZrImageBuffer : public ZrByteBuffer {
public:
    explicit ZrImageBuffer(int32_t n) : ZrByteBuffer(n), origin(0, 0), producerID(-1) {}
    ZrImageBuffer(const ZrImageBuffer& other) = default;
    ZrImageBuffer& operator=(const ZrImageBuffer& other) = default;
    ~ZrImageBuffer() noexcept(false) override;

    int32_t getProducerID() const { return producerID; }
    void setProducerID(int32_t id) { producerID = id; }
    const ZrPoint& getOrigin() const { return origin; }
    void setOrigin(const ZrPoint& p) { origin = p; }

    ZrPoint origin;
    int32_t producerID;  // -1 until the segment is propagated
};

typedef ZrNewPtr<ZrImageBuffer> ZrImageBufferPtr;  // what a producer builds

// The rows one stage sends, kept for reuse. A row comes back only when the
// pool's share is the last one, so a row still held downstream (a buffered
// filter's window, a kept row) never changes; a row that comes back is first
// checked as its destructor would check it (the destructor's ZrErr when its
// guards or sealed bytes changed), then unsealed. The pool grows only when
// the rows next in turn are held below, so it keeps about as many rows as
// were in flight at once, up to `byteBudget` bytes of rows (and at least
// minimumRows); beyond that, rows are made and freed one by one. Copies
// start empty.
class ZrRowPool {
public:
    static constexpr size_t minimumRows = 8;
    // Room for the deepest window below a stage: a decimation by 32 of a
    // 1200-dpi page holds 576 rows of 319 bytes.
    static constexpr size_t defaultBudget = size_t(1) << 20;
    // Rows looked at before a new one is made.
    static constexpr size_t searchSteps = 4;

    explicit ZrRowPool(size_t byteBudget = defaultBudget) : budget(byteBudget), pooledBytes(0), cursor(0) {}
    ZrRowPool(const ZrRowPool& other) : budget(other.budget), pooledBytes(0), cursor(0) {}
    ZrRowPool& operator=(const ZrRowPool&) { return *this; }

    // A row of n bytes at (0, 0) that only the caller holds, unsealed, with
    // no producer ID. Bytes from `written` on are zero; bytes before it are
    // zero in a new row and left as they were in a reused one, for a caller
    // that overwrites them all. A negative or too large n throws
    // ZrParamRangeErr.
    ZrImageBufferPtr take(int32_t n, int32_t written);
    // take(n, 0): every byte zero, as a new row.
    ZrImageBufferPtr takeZeroed(int32_t n) { return take(n, 0); }

private:
    std::vector<ZrImageBufferPtr> rows;
    size_t budget;
    size_t pooledBytes;
    size_t cursor;  // where the next search starts
};

// Bounds-checked element view of a buffer; valid while the buffer keeps its
// block (resize or setBytes invalidate it).
template <class Buffer, class Element>
class ZrByteBufferRefTemplate {
public:
    explicit ZrByteBufferRefTemplate(Buffer& b) : buffer(&b), data(reinterpret_cast<Element*>(b.getData())) {}

    Element& operator[](int32_t index) const {
        if (index < 0 || index >= buffer->getSize())
            throw ZrParamRangeErr("ZrByteBufferRef::operator[]: index out of range error");
        return data[index];
    }

    Buffer* getBuffer() const { return buffer; }
    Element* getData() const { return data; }

private:
    Buffer* buffer;
    Element* data;
};

typedef ZrByteBufferRefTemplate<ZrByteBuffer const, unsigned char const> ZrByteBufferRef;
typedef ZrByteBufferRefTemplate<ZrByteBuffer, unsigned char> ZrByteBufferWriteRef;

typedef ZrNewPtr<ZrByteBuffer> ZrByteBufferPtr;
typedef ZrNewPtr<ZrByteBuffer const> ZrConstByteBufferPtr;
typedef ZrNewPtr<ZrImageBuffer const> ZrImageSegmentPtr;  // what consumers receive
typedef ZrNewPtr<ZrByteBufferRef> ZrByteBufferRefPtr;

#endif
