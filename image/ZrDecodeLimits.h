// ZrDecodeLimits: the process-wide bounds on what a file producer will
// decode, so that a hostile header (a 65500 x 65500 JPEG, a TIFF or PNM
// claiming billions of pixels) is refused at open instead of making the
// process allocate gigabytes or push billions of rows. The TIFF, JPEG and
// PNM producers check an image's pixel count against maxPixels when they
// read its header, and the bytes of one decoded row against maxRowBytes (a
// 200-byte TIFF can claim rows of gigabytes); libjpeg's memory manager is
// never let past maxDecoderMemory. The defaults are generous for scanned
// pages.
//
// The memory budget of a request bounds the buffers that hold a whole image
// (the image a rotation reads whole, an interlaced GIF, the quantiser's
// image, a TIFF reply staged for a socket) or grow with it inside a library
// (libjpeg's coefficients of a progressive JPEG or JPEG strip, a strip
// libtiff reads whole, libtiff's arrays of a page's strip offsets and byte
// counts) together: each takes a ZrBudgetShare of its size before it is
// allocated, and a share that would pass the budget is refused with a
// ZrMemErr. A serving process handles one request, so the shares of the
// process are the request's.
//
// The machine budget bounds the shares of all serving processes together,
// so that many requests, each within its own budget, cannot take the
// machine's memory between them: a growth that would take their sum past it
// is refused in the same way.
#ifndef PIXELD_IMAGE_ZRDECODELIMITS_H
#define PIXELD_IMAGE_ZRDECODELIMITS_H

#include <atomic>
#include <cstdint>
#include <string>

class ZrDecodeLimits {
public:
    ZrDecodeLimits() = delete;

    static const uint64_t defaultMaxPixels = uint64_t(1) << 30;
    static const long defaultMaxDecoderMemory = 512L * 1024 * 1024;
    static const int64_t defaultMaxRowBytes = int64_t(1) << 26;
    // Bytes of whole-image buffers one request may hold at once.
    static const int64_t requestMemoryBudget = int64_t(512) << 20;

    // Width x height above this is refused.
    static uint64_t maxPixels();
    static void setMaxPixels(uint64_t pixels);
    // The most libjpeg's memory limit is set to for one decompressor.
    static long maxDecoderMemory();
    static void setMaxDecoderMemory(long bytes);

    // Bytes of one padded row above this are refused.
    static int64_t maxRowBytes();
    static void setMaxRowBytes(int64_t bytes);

    static bool tooManyPixels(uint64_t width, uint64_t height) {
        // width and height each fit 32 bits, so the product cannot wrap.
        return width * height > maxPixels();
    }

    // Bytes of an in-memory image of that size, rows padded to 32 bits;
    // -1 for a negative or absurd size (a side or depth beyond 32 bits).
    static int64_t imageBytes(int64_t width, int64_t height, int64_t bitsPerPixel);

    // An image made along a chain (a prescaled image) is bounded as a
    // decoded one is by its pixels and, whole, by the memory budget: false
    // when it is empty, has more than maxPixels or would not fit the budget.
    static bool fitsIntermediate(int64_t width, int64_t height, int64_t bitsPerPixel);
};

// One buffer's share of the request's memory budget, taken before the
// buffer is allocated and given back when the share is released or
// destroyed. Move-only.
class ZrBudgetShare {
public:
    ZrBudgetShare() : bytes(0) {}
    ~ZrBudgetShare() { release(); }
    ZrBudgetShare(ZrBudgetShare&& other) noexcept : bytes(other.bytes) { other.bytes = 0; }
    ZrBudgetShare& operator=(ZrBudgetShare&& other) noexcept;
    ZrBudgetShare(const ZrBudgetShare&) = delete;
    ZrBudgetShare& operator=(const ZrBudgetShare&) = delete;

    // Makes the share total bytes for the buffer named by what (a growing
    // buffer calls it again with its new size). Throws ZrMemErr, the share
    // unchanged, when the growth would pass the request's or the machine's
    // budget or total is negative (a size that did not compute).
    void resize(int64_t total, const char* what);
    void release();
    int64_t size() const { return bytes; }

    // Bytes the shares of this process hold now.
    static int64_t held();

private:
    int64_t bytes;
};

// The ledger of the machine budget: a table in memory shared by the server
// and every child it forks, made at start-up before the daemon detaches (the
// detached server then takes it over as its owner). A
// serving process takes a free slot with its pid at its first growth; each
// growth is added to the total with a compare-and-swap that refuses to pass
// the budget, then to the slot, and a shrink leaves the slot first, so the
// slot never holds more than the total counts for it. The server empties
// the slot of each child it reaps and takes the slot's bytes off the total:
// a child that crashed or was killed at a limit leaks nothing (signals are
// held off between the two steps; only a SIGKILL there leaves bytes counted,
// never fewer). The server's own shares, and every share of a process
// without a ledger, count only in their process.
class ZrMachineBudget {
public:
    ZrMachineBudget() = delete;

    // One slot for each child the server may have (its cap is at most this).
    static const int slotCount = 512;
    struct Slot {
        std::atomic<int64_t> pid;  // 0 when free
        std::atomic<int64_t> bytes;
    };
    struct Ledger {
        std::atomic<int64_t> total;  // the slots' bytes together
        int64_t budget;
        int64_t ownerPid;  // the server: its shares are not counted
        Slot slots[slotCount];
    };
    static_assert(std::atomic<int64_t>::is_always_lock_free, "the ledger is shared between processes");

    // The rule: half of the physical memory, or of the cgroup's memory limit
    // when that is lower (cgroupLimit 0: none).
    static int64_t fromMemory(int64_t physicalBytes, int64_t cgroupLimit);
    // The lowest memory limit set on the process's cgroups and on every
    // cgroup above them: memory.max under version 2, memory.limit_in_bytes
    // of the version-1 hierarchy whose controllers include memory; 0 when
    // none sets one. Read below root ("" for this machine's /proc/self/cgroup
    // and /sys/fs/cgroup).
    static int64_t cgroupMemoryLimit(const std::string& root);
    // The rule over this machine: its physical memory and its cgroups'
    // lowest limit.
    static int64_t forThisMachine();

    // Makes the ledger with that budget, owned by the calling process;
    // false, with errno, when the memory could not be mapped.
    static bool share(int64_t budget);
    // Makes the calling process the ledger's owner: the server once it has
    // left the process that made the ledger.
    static void ownedByThisProcess();
    // Empties the slot of an ended child and returns its bytes.
    static void childEnded(int64_t pid);
    // The ledger, or null before share.
    static const Ledger* ledger();
};

#endif
