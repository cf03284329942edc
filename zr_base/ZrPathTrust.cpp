/*
 * Compares the owner with uid 0 and the current effective uid.
 */
#include "zr_base/ZrPathTrust.h"

#include <unistd.h>

bool trustedOwner(uid_t owner) {
    return owner == 0 || owner == geteuid();
}
