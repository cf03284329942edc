// Whom every walk of a path trusts, and how far it goes. The walks that take
// a name one component at a time without following a link (the image
// volume's, zr_base/ZrVolume.h; the start-up walks to the configuration
// files and the log file, daemon/pixeldStartupPath.h) trust root and the
// daemon's own user: a link of theirs may lead anywhere, and what they own
// no other user has placed. Each walk stops after as many links as the
// kernel follows in one path.
#ifndef PIXELD_ZR_BASE_ZRPATHTRUST_H
#define PIXELD_ZR_BASE_ZRPATHTRUST_H

#include <sys/types.h>

// As many links as the kernel follows in one path.
const int maxLinksPerPath = 40;

// True for root and the daemon's own (effective) user.
bool trustedOwner(uid_t owner);

#endif
