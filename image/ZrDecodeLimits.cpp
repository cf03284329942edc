#include "image/ZrDecodeLimits.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>

#include "image/ZrImageParams.h"
#include "zr_base/ZrErr.h"

namespace {
uint64_t pixelLimit = ZrDecodeLimits::defaultMaxPixels;
long memoryLimit = ZrDecodeLimits::defaultMaxDecoderMemory;
int64_t rowLimit = ZrDecodeLimits::defaultMaxRowBytes;

// What every live share of this process holds, together.
std::atomic<int64_t> budgetHeld(0);

// The machine's ledger, once the server has made it; this process's slot in
// it: not yet taken, not counted (the server), or its index.
ZrMachineBudget::Ledger* machineLedger = nullptr;
const int slotNotTaken = -1;
const int slotNotCounted = -2;
int ownSlot = slotNotTaken;

// A forked child takes a slot of its own.
void forgetOwnSlot() {
    ownSlot = slotNotTaken;
}

// Holds off every signal while it lives, so that a handler that ends the
// process (the CPU limit's) cannot run between the ledger's two steps.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &before);
    }
    ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &before, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t before;
};

// This process's slot, taken at its first growth; null when its shares
// count only here. *full is set when the ledger has no free slot.
ZrMachineBudget::Slot* countedSlot(bool take, bool* full) {
    if (machineLedger == nullptr || ownSlot == slotNotCounted) return nullptr;
    if (ownSlot >= 0) return &machineLedger->slots[ownSlot];
    if (!take) return nullptr;
    const int64_t pid = getpid();
    if (pid == machineLedger->ownerPid) {
        ownSlot = slotNotCounted;
        return nullptr;
    }
    for (int i = 0; i < ZrMachineBudget::slotCount; ++i) {
        int64_t freePid = 0;
        if (machineLedger->slots[i].pid.compare_exchange_strong(freePid, pid)) {
            ownSlot = i;
            return &machineLedger->slots[i];
        }
    }
    *full = true;
    return nullptr;
}

// Adds growth to the machine's total and this process's slot; false, with
// the total in use, when that would pass the machine budget.
bool machineGrow(int64_t growth, int64_t* inUse) {
    bool full = false;
    ZrMachineBudget::Slot* slot = countedSlot(true, &full);
    if (slot == nullptr) {
        *inUse = full ? machineLedger->total.load() : 0;
        return !full;
    }
    SignalsHeld held;
    int64_t now = machineLedger->total.load();
    do {
        if (growth > machineLedger->budget - now) {
            *inUse = now;
            return false;
        }
    } while (!machineLedger->total.compare_exchange_weak(now, now + growth));
    slot->bytes.fetch_add(growth);
    return true;
}

void machineShrink(int64_t amount) {
    bool full = false;
    ZrMachineBudget::Slot* slot = countedSlot(false, &full);
    if (slot == nullptr) return;
    SignalsHeld held;
    slot->bytes.fetch_sub(amount);
    machineLedger->total.fetch_sub(amount);
}

// The lower of two limits, 0 standing for none.
int64_t lowerLimit(int64_t one, int64_t other) {
    return one == 0 ? other : other == 0 ? one : std::min(one, other);
}

// What a cgroup's limit file says, in bytes; 0 for no limit: version 2's
// "max", version 1's page-rounded maximum (9223372036854771712 with pages of
// 4 KiB) and anything above it, or a file that is missing or unreadable.
int64_t limitInFile(const std::string& file) {
    std::ifstream in(file);
    std::string value;
    if (!(in >> value) || value == "max") return 0;
    errno = 0;
    char* end = nullptr;
    const long long bytes = std::strtoll(value.c_str(), &end, 10);
    const int64_t pageBytes = int64_t(sysconf(_SC_PAGESIZE));
    const int64_t noLimit = INT64_MAX / pageBytes * pageBytes;
    if (errno != 0 || *end != '\0' || bytes <= 0 || bytes >= noLimit) return 0;
    return int64_t(bytes);
}

// The lowest limit in the file named limitName of the cgroup at path below
// the hierarchy's directory and of every cgroup above it; 0 when none sets
// one.
int64_t lowestLimitUpwards(const std::string& hierarchy, std::string path, const char* limitName) {
    int64_t lowest = 0;
    for (;;) {
        lowest = lowerLimit(lowest, limitInFile(hierarchy + path + "/" + limitName));
        const size_t slash = path.rfind('/');
        if (path.empty() || slash == std::string::npos) return lowest;
        path.erase(slash);
    }
}

// Whether a comma-separated controller list names the memory controller.
bool namesMemory(const std::string& controllers) {
    size_t from = 0;
    for (;;) {
        const size_t comma = controllers.find(',', from);
        if (controllers.compare(from, comma - from, "memory") == 0) return true;
        if (comma == std::string::npos) return false;
        from = comma + 1;
    }
}
}  // namespace

uint64_t ZrDecodeLimits::maxPixels() {
    return pixelLimit;
}
void ZrDecodeLimits::setMaxPixels(uint64_t pixels) {
    pixelLimit = pixels;
}
long ZrDecodeLimits::maxDecoderMemory() {
    return memoryLimit;
}
void ZrDecodeLimits::setMaxDecoderMemory(long bytes) {
    memoryLimit = bytes;
}
int64_t ZrDecodeLimits::maxRowBytes() {
    return rowLimit;
}
void ZrDecodeLimits::setMaxRowBytes(int64_t bytes) {
    rowLimit = bytes;
}

int64_t ZrDecodeLimits::imageBytes(int64_t width, int64_t height, int64_t bitsPerPixel) {
    const int64_t most = INT64_C(0xFFFFFFFF);
    if (width < 0 || height < 0 || bitsPerPixel < 0 || width > most || height > most || bitsPerPixel > 64)
        return -1;
    // At most 2^38 bytes per row and 2^32 rows: the product fits 63 bits
    // only once the row is known small enough, hence the division test.
    const int64_t rowBytes =
        int64_t(ZrImageParams::paddedRowBytes(uint64_t(bitsPerPixel), 1, uint64_t(width)));
    if (rowBytes != 0 && height > INT64_MAX / rowBytes) return -1;
    return rowBytes * height;
}

bool ZrDecodeLimits::fitsIntermediate(int64_t width, int64_t height, int64_t bitsPerPixel) {
    if (width < 1 || height < 1 || width > INT32_MAX || height > INT32_MAX) return false;
    if (tooManyPixels(uint64_t(width), uint64_t(height))) return false;
    const int64_t bytes = imageBytes(width, height, bitsPerPixel);
    // Compared with the whole budget, not with what is left of it; 16384 x 8192 at 32 bits is
    // exactly 512 MiB and still fits.
    return bytes >= 0 && bytes <= requestMemoryBudget;
}

ZrBudgetShare& ZrBudgetShare::operator=(ZrBudgetShare&& other) noexcept {
    if (this != &other) {
        release();
        bytes = other.bytes;
        other.bytes = 0;
    }
    return *this;
}

void ZrBudgetShare::resize(int64_t total, const char* what) {
    const int64_t budget = ZrDecodeLimits::requestMemoryBudget;
    int64_t now = budgetHeld.load();
    for (;;) {
        const int64_t others = now - bytes;
        if (total < 0 || total > budget - others) {
            char size[48] = "a size beyond range";
            if (total >= 0) std::snprintf(size, sizeof size, "%" PRId64 " bytes", total);
            char text[200];
            std::snprintf(text, sizeof text,
                          "%s of %s exceeds the memory budget (%" PRId64 " of %" PRId64 " bytes in use)",
                          what, size, others, budget);
            throw ZrMemErr(text);
        }
        if (budgetHeld.compare_exchange_weak(now, others + total)) break;
    }
    int64_t machineInUse = 0;
    if (total > bytes && !machineGrow(total - bytes, &machineInUse)) {
        budgetHeld.fetch_sub(total - bytes);
        char text[200];
        std::snprintf(text, sizeof text,
                      "%s of %" PRId64 " bytes exceeds the machine memory budget (%" PRId64 " of %" PRId64
                      " bytes in use)",
                      what, total, machineInUse, machineLedger->budget);
        throw ZrMemErr(text);
    }
    if (total < bytes) machineShrink(bytes - total);
    bytes = total;
}

void ZrBudgetShare::release() {
    if (bytes == 0) return;
    machineShrink(bytes);
    budgetHeld.fetch_sub(bytes);
    bytes = 0;
}

int64_t ZrBudgetShare::held() {
    return budgetHeld.load();
}

int64_t ZrMachineBudget::fromMemory(int64_t physicalBytes, int64_t cgroupLimit) {
    return lowerLimit(physicalBytes, std::max<int64_t>(cgroupLimit, 0)) / 2;
}

int64_t ZrMachineBudget::cgroupMemoryLimit(const std::string& root) {
    // Lines of "hierarchy:controllers:path": version 2's is "0::<path>", a
    // version-1 hierarchy names its controllers.
    std::ifstream in(root + "/proc/self/cgroup");
    const std::string cgroups = root + "/sys/fs/cgroup";
    int64_t lowest = 0;
    std::string line;
    while (std::getline(in, line)) {
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        std::string path = line.substr(second + 1);
        if (path == "/") path.clear();
        if (line.compare(0, first, "0") == 0 && controllers.empty())
            lowest = lowerLimit(lowest, lowestLimitUpwards(cgroups, path, "memory.max"));
        else if (namesMemory(controllers))
            lowest =
                lowerLimit(lowest, lowestLimitUpwards(cgroups + "/memory", path, "memory.limit_in_bytes"));
    }
    return lowest;
}

int64_t ZrMachineBudget::forThisMachine() {
    const int64_t physical = int64_t(sysconf(_SC_PHYS_PAGES)) * int64_t(sysconf(_SC_PAGESIZE));
    const int64_t budget = fromMemory(physical, cgroupMemoryLimit(""));
#ifdef PIXELD_MACHINE_BUDGET
    // A build for tests lowers the budget to what a few requests fill.
    return std::min<int64_t>(budget, PIXELD_MACHINE_BUDGET);
#else
    return budget;
#endif
}

bool ZrMachineBudget::share(int64_t budget) {
    void* mapped = mmap(nullptr, sizeof(Ledger), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return false;
    // Zeroed: a zero total and every slot free.
    Ledger* made = new (mapped) Ledger();
    made->budget = budget;
    made->ownerPid = getpid();
    machineLedger = made;
    ownSlot = slotNotTaken;
    static const bool forgetsInChild = pthread_atfork(nullptr, nullptr, forgetOwnSlot) == 0;
    static_cast<void>(forgetsInChild);
    return true;
}

void ZrMachineBudget::ownedByThisProcess() {
    if (machineLedger == nullptr) return;
    machineLedger->ownerPid = getpid();
    ownSlot = slotNotTaken;
}

void ZrMachineBudget::childEnded(int64_t pid) {
    if (machineLedger == nullptr || pid <= 0) return;
    for (Slot& slot : machineLedger->slots) {
        if (slot.pid.load() != pid) continue;
        // The child is gone: nothing else writes its slot. Bytes leave
        // before the slot is freed, so a new owner finds it empty.
        machineLedger->total.fetch_sub(slot.bytes.exchange(0));
        slot.pid.store(0);
    }
}

const ZrMachineBudget::Ledger* ZrMachineBudget::ledger() {
    return machineLedger;
}
