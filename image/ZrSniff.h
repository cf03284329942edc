// Format sniffing: names the format of an image file from its first bytes,
// so the daemon's pipeline builder can choose the producer and the watermark
// filter the image implementation. "TIFF", "JPEG", "GIF" and "PNM" have
// producers; "ASCII DXF", "BINARY DXF", "DXB" and "NIST" are only
// recognised; anything else is "unknown".
#ifndef PIXELD_IMAGE_ZRSNIFF_H
#define PIXELD_IMAGE_ZRSNIFF_H

#include "zr_base/ZrNewPtr.h"
#include "zr_base/ZrString.h"

// Reads up to 20 bytes from the file's current position (no seek back) and
// answers the format name. Never throws; an empty holder gives "unknown".
ZrString sniffFileFormat(ZrFilePtr file);

#endif
