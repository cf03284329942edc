// The last line of defence of a serving process, set once in the child
// right after the fork. An address-space limit a margin above the memory
// budget of a request makes an allocation that the budget checks missed
// fail inside that child (std::bad_alloc, caught at the request level and
// logged) instead of leaving the machine to the kernel's out-of-memory
// killer; a CPU-time limit ends a request that a tiny file makes decode
// for ever. Sanitizer builds keep the address space unlimited: their shadow
// memory reserves terabytes of it.
#ifndef PIXELD_DAEMON_LIMITS_H
#define PIXELD_DAEMON_LIMITS_H

#include <cstdint>

#include "image/ZrDecodeLimits.h"

// Beyond the budget: the program and its libraries, the decoders' working
// memory (libjpeg's own cap is separate), row buffers and tables.
const int64_t childAddressSpaceMargin = int64_t(512) << 20;
const int64_t childAddressSpaceBytes = ZrDecodeLimits::requestMemoryBudget + childAddressSpaceMargin;
// CPU seconds of one serving process; the process ends at the limit.
const int childCpuSeconds = 120;

// False in sanitizer builds, which set no address-space limit.
bool childAddressSpaceLimited();

// Sets the limits on the calling process (never above a hard limit already
// in force) and makes the CPU limit end it with a log line on standard
// output under "verbose". False when a limit could not be set.
bool applyChildLimits();

#endif
