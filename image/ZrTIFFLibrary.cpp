/*
 * Adapts the system's streams to the callback table libtiff expects, and sends libtiff's messages
 * to the trace. The two open functions pass the stream pointer as the client handle; libtiff hands
 * it back to each procedure, which casts it to the stream type that open function was given, so
 * the two sets must not be mixed. Failures inside a stream come back as return values, and the
 * direction a handle does not serve transfers 0 bytes.
 */
#include "image/ZrTIFFLibrary.h"

#include <cstdarg>
#include <cstdio>

#include "zr_base/ZrTrace.h"

namespace {

// ---- libtiff message handlers ----

void traceTIFFMessage(const char* kind, const char* module, const char* fmt, va_list ap) {
    if (!traceEnabled(4, 0)) return;
    char line[4096];
    int n = std::snprintf(line, sizeof line, "TIFF %s : module = '%s' ", kind, module ? module : "");
    if (n < 0) return;
    // The prefix length n is what snprintf wanted to write, so it can exceed the buffer; at 4095
    // or more there is no room left and the message body is skipped. With n at 30, the body gets
    // the remaining 4066 bytes, terminator included.
    if (size_t(n) < sizeof line - 1 && fmt) std::vsnprintf(line + n, sizeof line - size_t(n), fmt, ap);
    // The finished text goes out as data, never as a format.
    traceMessageLocked(line, 0, 4, 0);
}

void tiffWarningHandler(const char* module, const char* fmt, va_list ap) {
    traceTIFFMessage("Warning", module, fmt, ap);
}

void tiffErrorHandler(const char* module, const char* fmt, va_list ap) {
    traceTIFFMessage("Error", module, fmt, ap);
}

// ---- client procedures over the system's streams ----
// C++ exceptions must not cross libtiff's C frames: each procedure turns
// one into a failed result.

// Seek and close read the same over either direction's stream.
template <class Stream>
toff_t streamSeek(thandle_t h, toff_t offset, int whence) {
    try {
        const long r = static_cast<Stream*>(h)->seek(static_cast<long>(offset), whence);
        // A negative position becomes the all-ones toff_t, which cannot equal a requested offset,
        // so callers that compare the two see the seek fail.
        return r < 0 ? static_cast<toff_t>(-1) : static_cast<toff_t>(r);
    } catch (...) {
        return static_cast<toff_t>(-1);
    }
}

template <class Stream>
int streamClose(thandle_t h) {
    try {
        static_cast<Stream*>(h)->close();
    } catch (...) {}
    return 0;
}

int clampCount(tmsize_t size) {
    // The stream takes an int count: a request for 3,000,000,000 bytes becomes one for
    // 2,147,483,647, and the caller sees a short read.
    return size > 0x7fffffff ? 0x7fffffff : int(size);
}

tmsize_t inRead(thandle_t h, void* buffer, tmsize_t size) {
    if (size <= 0) return 0;
    try {
        return static_cast<ZrIStream*>(h)->read(static_cast<char*>(buffer), clampCount(size));
    } catch (...) {
        return -1;
    }
}

tmsize_t inWrite(thandle_t, void*, tmsize_t) {
    return 0;
}

toff_t inSize(thandle_t h) {
    try {
        const long r = static_cast<ZrIStream*>(h)->seek(0, SEEK_END);
        return r < 0 ? 0 : static_cast<toff_t>(r);
    } catch (...) {
        return 0;
    }
}

int noMap(thandle_t, void**, toff_t*) {
    return 0;
}
void noUnmap(thandle_t, void*, toff_t) {}

tmsize_t outRead(thandle_t, void*, tmsize_t) {
    return 0;
}

tmsize_t outWrite(thandle_t h, void* buffer, tmsize_t size) {
    if (size <= 0) return 0;
    // Unlike a read, an oversized write is refused whole instead of being shortened.
    if (size > 0x7fffffff) return -1;
    try {
        return static_cast<ZrOStream*>(h)->write(static_cast<const char*>(buffer), int(size));
    } catch (...) {
        return -1;
    }
}

toff_t outSize(thandle_t h) {
    // Not called while writing; answered without moving the position.
    try {
        ZrOStream* out = static_cast<ZrOStream*>(h);
        const long here = out->seek(0, SEEK_CUR);
        const long end = out->seek(0, SEEK_END);
        if (here >= 0) out->seek(here, SEEK_SET);
        return end < 0 ? 0 : static_cast<toff_t>(end);
    } catch (...) {
        return 0;
    }
}

}  // namespace

void installTIFFMessageHandlers() {
    TIFFSetWarningHandler(tiffWarningHandler);
    TIFFSetErrorHandler(tiffErrorHandler);
}

TIFF* openTIFFInputStream(ZrIStream* in) {
    return TIFFClientOpen("", tiffReadMode, static_cast<thandle_t>(in), inRead, inWrite,
                          streamSeek<ZrIStream>, streamClose<ZrIStream>, inSize, noMap, noUnmap);
}

TIFF* openTIFFOutputStream(ZrOStream* out) {
    return TIFFClientOpen("", "wb", static_cast<thandle_t>(out), outRead, outWrite, streamSeek<ZrOStream>,
                          streamClose<ZrOStream>, outSize, noMap, noUnmap);
}

bool isTIFFStreamHandle(TIFF* handle) {
    // The address of noMap marks the handle: both open functions pass it, while a handle libtiff
    // opens on a descriptor carries another procedure. Memory accounting for raw strips relies on
    // this, so noMap must stay in both calls.
    return TIFFGetMapFileProc(handle) == noMap;
}

ZrString tiffFileName(TIFF* tif) {
    const char* name = tif ? TIFFFileName(tif) : nullptr;
    return ZrString(name ? name : "");
}

ZrString withTIFFFileName(const char* text, TIFF* tif) {
    ZrString message(text);
    message += tiffFileName(tif);
    return message;
}
