// The glue between libtiff and the rest of the system that the TIFF
// producer and consumer share: the client procedures that let libtiff read
// and write the system's streams, the process-wide handlers that turn
// libtiff's warnings and errors into level-4 category-0 trace lines, and a
// few helpers on a libtiff handle (its file name in messages, closing one
// that could not be attached).
#ifndef PIXELD_IMAGE_ZRTIFFLIBRARY_H
#define PIXELD_IMAGE_ZRTIFFLIBRARY_H

#include <tiffio.h>

#include "zr_base/ZrStream.h"
#include "zr_base/ZrString.h"

// Installs the process-wide libtiff warning and error handlers, which
// write libtiff's messages as level-4 category-0 trace lines.
void installTIFFMessageHandlers();

// The mode of every handle that reads: strip and tile arrays loaded on
// demand ("O"), never at the directory's reading, so that the producer
// counts them in the memory budgets before libtiff allocates them.
constexpr char tiffReadMode[] = "rbO";

// A handle reading (mode tiffReadMode) or writing ("wb") the stream through
// libtiff's client procedures, never mapped; null when libtiff cannot open
// it. An exception from the stream becomes a failed read, write or seek,
// since none may cross libtiff's C frames. Closing the handle closes the
// stream.
TIFF* openTIFFInputStream(ZrIStream* in);
TIFF* openTIFFOutputStream(ZrOStream* out);
// True for a handle opened over a stream by one of the two above.
bool isTIFFStreamHandle(TIFF* handle);

// The handle's file name ("" for none or a null handle), and text followed
// by it, for messages.
ZrString tiffFileName(TIFF* tif);
ZrString withTIFFFileName(const char* text, TIFF* tif);

// Hands a freshly opened handle (possibly null) to attach and closes it
// when attaching throws or refuses it; attach's result.
template <class Attach>
int attachOrCloseTIFF(TIFF* handle, Attach attach) {
    int result;
    try {
        result = attach(handle);
    } catch (...) {
        if (handle) TIFFClose(handle);
        throw;
    }
    if (result != 0 && handle) TIFFClose(handle);
    return result;
}

#endif
