// The glue between libjpeg and the rest of the system that the JPEG
// producer and consumer share: the error manager, whose fatal error exit
// formats the message and jumps back to the guarded call that made the
// library call; the source and destination managers over ZrIStream and
// ZrOStream; and owners of the library's compression and decompression
// objects.
#ifndef PIXELD_IMAGE_ZRJPEGLIBRARY_H
#define PIXELD_IMAGE_ZRJPEGLIBRARY_H

#include <csetjmp>
#include <cstdio>
#include <memory>

#include <jpeglib.h>

#include "zr_base/ZrStream.h"

// The error manager: the library's standard one, except that a fatal error
// formats its message and jumps back to the wrapper that made the call.
struct ZrJPEGErrorManager {
    jpeg_error_mgr pub;  // first, so the library's pointer is ours
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

inline ZrJPEGErrorManager* jpegErrorsOf(j_common_ptr cinfo) {
    return reinterpret_cast<ZrJPEGErrorManager*>(cinfo->err);
}

// Sets the manager up as libjpeg's standard one with the jumping exit.
void installJPEGErrors(ZrJPEGErrorManager* e);

// Runs a libjpeg call under its own setjmp; false means the library failed
// and the message is in the error manager. The error exit longjmps back
// here past every frame in between, which skips their destructors: `call`
// may only call libjpeg and store plain values, and this frame holds no
// object that needs destruction (the callable is a lambda capturing only
// pointers and references).
template <typename Info, typename Call>
bool jpegGuarded(Info* info, Call call) {
    if (setjmp(jpegErrorsOf(reinterpret_cast<j_common_ptr>(info))->jump)) return false;
    call();
    return true;
}

// Point the decompressor's source, or the compressor's destination, at the
// stream through a buffer of 4 KiB; each runs under jpegGuarded. A stream
// that throws, or a write that fails, is the library's read or write error;
// a source that ends early reads as if it ended with an end-of-image marker,
// after libjpeg's warning.
void useJPEGStreamSource(j_decompress_ptr d, ZrIStream* in);
void useJPEGStreamDestination(j_compress_ptr c, ZrOStream* out);

// Owners of the library's objects: destroyed, then freed.
struct ZrJPEGDecompressDeleter {
    void operator()(jpeg_decompress_struct* d) const;
};
struct ZrJPEGCompressDeleter {
    void operator()(jpeg_compress_struct* c) const;
};
typedef std::unique_ptr<jpeg_decompress_struct, ZrJPEGDecompressDeleter> ZrJPEGDecompressorPtr;
typedef std::unique_ptr<jpeg_compress_struct, ZrJPEGCompressDeleter> ZrJPEGCompressorPtr;

#endif
