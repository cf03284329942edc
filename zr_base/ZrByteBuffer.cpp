#include "zr_base/ZrByteBuffer.h"

#include <algorithm>
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>

#include "zr_base/ZrCpu.h"

uint32_t byteBufferGuard = static_cast<uint32_t>(std::rand());

namespace {
uint32_t readWord(const uint8_t* p) {
    uint32_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

#if defined(__x86_64__) && defined(__GNUC__)
#define ZR_SUM_AVX2 1
// The byte sum of the first whole 128-byte blocks of p, in AVX2's 32-byte
// sums of absolute differences; *done is where the caller goes on.
__attribute__((target("avx2"))) uint64_t sumBlocksAvx2(const uint8_t* p, size_t n, size_t* done) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i acc0 = zero, acc1 = zero, acc2 = zero, acc3 = zero;
    size_t i = 0;
    for (; n - i >= 128; i += 128) {
        const __m256i* q = reinterpret_cast<const __m256i*>(p + i);
        acc0 = _mm256_add_epi64(acc0, _mm256_sad_epu8(_mm256_loadu_si256(q), zero));
        acc1 = _mm256_add_epi64(acc1, _mm256_sad_epu8(_mm256_loadu_si256(q + 1), zero));
        acc2 = _mm256_add_epi64(acc2, _mm256_sad_epu8(_mm256_loadu_si256(q + 2), zero));
        acc3 = _mm256_add_epi64(acc3, _mm256_sad_epu8(_mm256_loadu_si256(q + 3), zero));
    }
    const __m256i acc = _mm256_add_epi64(_mm256_add_epi64(acc0, acc1), _mm256_add_epi64(acc2, acc3));
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc);
    *done = i;
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}
#endif
}  // namespace

ZrByteBuffer::ZrByteBuffer(int32_t n) : checksumSet(false), checksumValue(0), block(nullptr), size(0) {
    block = allocate(n);
    size = n;
}

ZrByteBuffer::ZrByteBuffer(const void* source, int32_t n)
    : checksumSet(false), checksumValue(0), block(nullptr), size(0) {
    block = guardedBlock(n, source == nullptr);
    size = n;
    if (block && source) std::memcpy(block + guardSize, source, static_cast<size_t>(n));
}

ZrByteBuffer::ZrByteBuffer(const ZrByteBuffer& other)
    : DogTag(), checksumSet(false), checksumValue(0), block(nullptr), size(0) {
    block = guardedBlock(other.size, false);
    size = other.size;
    if (block) std::memcpy(block + guardSize, other.getData(), static_cast<size_t>(size));
}

ZrByteBuffer& ZrByteBuffer::operator=(const ZrByteBuffer& other) {
    if (this != &other) setBytes(other.getData(), other.size);
    return *this;
}

ZrByteBuffer::~ZrByteBuffer() noexcept(false) {
    const int32_t r = checkBytes();
    freeBlock();
    if (r == 0) return;
    char text[128];
    snprintf(text, sizeof text, "ZrByteBuffer::~ZrByteBuffer(): checkBytes() CHECKSUM=%d M1=%d M2=%d", r & 1,
             r & 2, r & 4);
    // Throwing while another exception propagates would end the process.
    if (std::uncaught_exceptions() > 0) {
        reportSuppressedError(text);
        return;
    }
    throw ZrErr(text);
}

uint8_t* ZrByteBuffer::allocate(int32_t n) {
    return guardedBlock(n, true);
}

uint8_t* ZrByteBuffer::guardedBlock(int32_t n, bool zeroed) {
    if (n < 0 || n > std::numeric_limits<int32_t>::max() - 2 * guardSize)
        throw ZrParamRangeErr("ZrByteBuffer::allocate(): size out of range");
    if (n == 0) return nullptr;
    const size_t total = static_cast<size_t>(n) + 2 * guardSize;
    uint8_t* b = zeroed ? new uint8_t[total]() : new uint8_t[total];
    std::memcpy(b, &byteBufferGuard, guardSize);
    std::memcpy(b + guardSize + n, &byteBufferGuard, guardSize);
    return b;
}

void ZrByteBuffer::freeBlock() {
    delete[] block;
    block = nullptr;
}

void ZrByteBuffer::resize(int32_t n) {
    // The new block is made before the old one goes, so a refused size
    // leaves the buffer as it was.
    uint8_t* b = allocate(n);
    freeBlock();
    block = b;
    size = n;
    checksumSet = false;
    checksumValue = 0;
}

void ZrByteBuffer::setBytes(const void* source, int32_t n) {
    // Copy into the new block before freeing the old: source may lie in it.
    uint8_t* b = guardedBlock(n, source == nullptr);
    if (b && source) std::memcpy(b + guardSize, source, static_cast<size_t>(n));
    freeBlock();
    block = b;
    size = n;
    checksumSet = false;
    checksumValue = 0;
}

int32_t ZrByteBuffer::checksum() const {
    if (!block) return 0;
    // Every segment is summed twice (sealed when sent, checked when it comes
    // back or is freed), so this loop is on the path of every row: 32 bytes
    // per step with AVX2's sum of absolute differences where cpuLevel()
    // allows it, then sixteen with SSE2's, else eight bytes per step in
    // 16-bit lanes (at most 510 per step, folded every 128 steps).
    const uint8_t* p = block + guardSize;
    const size_t n = static_cast<size_t>(size);
    uint64_t sum = 0;
    size_t i = 0;
#if defined(ZR_SUM_AVX2)
    if (cpuLevel() >= ZrCpuLevel::avx2) sum = sumBlocksAvx2(p, n, &i);
#endif
#if defined(__SSE2__)
    {
        const __m128i zero = _mm_setzero_si128();
        __m128i acc = zero, acc1 = zero, acc2 = zero, acc3 = zero;
        // Four sums in flight: one would wait on each add.
        for (; n - i >= 64; i += 64) {
            const __m128i* q = reinterpret_cast<const __m128i*>(p + i);
            acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_loadu_si128(q), zero));
            acc1 = _mm_add_epi64(acc1, _mm_sad_epu8(_mm_loadu_si128(q + 1), zero));
            acc2 = _mm_add_epi64(acc2, _mm_sad_epu8(_mm_loadu_si128(q + 2), zero));
            acc3 = _mm_add_epi64(acc3, _mm_sad_epu8(_mm_loadu_si128(q + 3), zero));
        }
        acc = _mm_add_epi64(_mm_add_epi64(acc, acc1), _mm_add_epi64(acc2, acc3));
        for (; n - i >= 16; i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            acc = _mm_add_epi64(acc, _mm_sad_epu8(v, zero));
        }
        sum += static_cast<uint64_t>(_mm_cvtsi128_si64(acc)) +
               static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc)));
    }
#endif
    const uint64_t lowBytes = 0x00FF00FF00FF00FFull;
    while (n - i >= 8) {
        const size_t end = i + std::min<size_t>((n - i) / 8, 128) * 8;
        uint64_t lanes = 0;
        for (; i < end; i += 8) {
            uint64_t w;
            std::memcpy(&w, p + i, sizeof w);
            lanes += (w & lowBytes) + ((w >> 8) & lowBytes);
        }
        sum += (lanes & 0xFFFF) + ((lanes >> 16) & 0xFFFF) + ((lanes >> 32) & 0xFFFF) + (lanes >> 48);
    }
    for (; i < n; ++i) sum += p[i];
    return static_cast<int32_t>(static_cast<uint32_t>(sum));
}

void ZrByteBuffer::setChecksum() {
    if (!block) return;
    checksumValue = checksum();
    checksumSet = true;
}

int32_t ZrByteBuffer::checkBytes() const {
    if (!block) return 0;
    int32_t r = 0;
    if (checksumSet && checksum() != checksumValue) r |= 1;
    if (readWord(block) != byteBufferGuard) r |= 2;
    if (readWord(block + guardSize + size) != byteBufferGuard) r |= 4;
    return r;
}

void ZrByteBuffer::checkRejectBytes() const {
    if (checkBytes() != 0) throw ZrErr("ZrByteBuffer::checkRejectBytes(): checkBytes() failed");
}

void ZrByteBuffer::checkRejectAndSeal() {
    if (!block) return;
    const int32_t sum = checksum();
    const bool guardsIntact =
        readWord(block) == byteBufferGuard && readWord(block + guardSize + size) == byteBufferGuard;
    if ((checksumSet && sum != checksumValue) || !guardsIntact)
        throw ZrErr("ZrByteBuffer::checkRejectBytes(): checkBytes() failed");
    checksumValue = sum;
    checksumSet = true;
}

// ---- ZrRowPool ----

ZrImageBufferPtr ZrRowPool::take(int32_t n, int32_t written) {
    const int32_t from = std::max<int32_t>(0, std::min(written, n));
    // Rows come back in the order they were sent (a window below lets go of
    // its oldest row first), so the search starts after the row taken last
    // and usually ends at its first step; it stops after a few, so a stage
    // below that keeps many rows costs no walk over all of them.
    const size_t count = rows.size();
    const size_t steps = std::min(count, searchSteps);
    size_t idle = count;
    for (size_t step = 0; step < steps; ++step) {
        const size_t at = (cursor + step) % count;
        ZrImageBufferPtr& slot = rows[at];
        if (slot.refCount() != 1) continue;  // still held downstream
        ZrImageBuffer& row = *slot;
        if (row.getSize() != n) {
            if (idle == count) idle = at;
            continue;
        }
        if (row.checkBytes() != 0) {
            // Dropped as its last holder would have dropped it: the
            // destructor names the damage.
            ZrImageBufferPtr damaged = slot;
            rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(at));
            pooledBytes -= static_cast<size_t>(n);
            damaged.reset();
            return take(n, written);  // reached only while another error unwinds
        }
        row.checksumSet = false;
        row.checksumValue = 0;
        row.origin = ZrPoint(0, 0);
        row.producerID = -1;
        if (from < n) std::memset(row.getData() + from, 0, static_cast<size_t>(n - from));
        cursor = at + 1;
        return slot;
    }
    ZrImageBufferPtr fresh(new ZrImageBuffer(n));
    const size_t bytes = static_cast<size_t>(n);
    if (idle != count) {
        pooledBytes = pooledBytes - static_cast<size_t>(rows[idle]->getSize()) + bytes;
        rows[idle] = fresh;  // an idle row of another size goes (its destructor checks it)
        cursor = idle + 1;
    } else if (count < minimumRows || pooledBytes + bytes <= budget) {
        // At the end, while the cursor stays on the oldest row in flight.
        rows.push_back(fresh);
        pooledBytes += bytes;
    }
    return fresh;
}

ZrImageBuffer::~ZrImageBuffer() noexcept(false) {}
