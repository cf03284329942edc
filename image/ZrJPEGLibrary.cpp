/*
 * Implements libjpeg's callback tables for errors, input and output on top of the program's
 * streams. The library calls back into these functions during a guarded call; they move data in
 * 4096-byte blocks and report trouble through ERREXIT, which ends in errorExit and its jump. C++
 * exceptions from a stream are caught first, because they must not unwind through the library's C
 * frames. The buffers come from libjpeg's own pools, so destroying the library object frees them.
 */
#include "image/ZrJPEGLibrary.h"

#include <jerror.h>

namespace {

const size_t kIOBufferSize = 4096;

// libjpeg requires that this never returns. The text is formatted before the jump, while the
// error's parameters are still in place, and jump must belong to a jpegGuarded frame that is still
// active.
void errorExit(j_common_ptr cinfo) {
    ZrJPEGErrorManager* e = jpegErrorsOf(cinfo);
    (*cinfo->err->format_message)(cinfo, e->message);
    longjmp(e->jump, 1);
}

// ---- source manager over a ZrIStream ----

struct StreamSource {
    // First member, so the library's pointer to pub can be cast back to the whole structure.
    jpeg_source_mgr pub;
    ZrIStream* stream;
    JOCTET* buffer;
    int startOfFile;
};

void initSource(j_decompress_ptr d) {
    reinterpret_cast<StreamSource*>(d->src)->startOfFile = 1;
}

// Always delivers at least one byte and returns TRUE, so the decompressor is never suspended.
boolean fillInputBuffer(j_decompress_ptr d) {
    StreamSource* src = reinterpret_cast<StreamSource*>(d->src);
    int n;
    bool threw = false;
    try {
        n = src->stream->read(reinterpret_cast<char*>(src->buffer), int(kIOBufferSize));
    } catch (...) {
        n = -1;
        threw = true;
    }
    // The exception is gone before the library's error exit jumps.
    if (threw) ERREXIT(d, JERR_FILE_READ);
    if (n <= 0) {
        // No data at all is a fatal error, whereas an end after the first block is only a warning.
        if (src->startOfFile) ERREXIT(d, JERR_INPUT_EMPTY);
        WARNMS(d, JWRN_JPEG_EOF);
        // A truncated stream reads as if it ended with an end-of-image marker.
        src->buffer[0] = JOCTET(0xFF);
        src->buffer[1] = JOCTET(JPEG_EOI);
        n = 2;
    }
    src->pub.next_input_byte = src->buffer;
    src->pub.bytes_in_buffer = size_t(n);
    src->startOfFile = 0;
    return TRUE;
}

// A skip may span several blocks. With 1000 bytes buffered and a count of 10000, refills of 4096
// leave 9000, 4904 and then 808, which is taken from the last block.
void skipInputData(j_decompress_ptr d, long count) {
    if (count <= 0) return;
    StreamSource* src = reinterpret_cast<StreamSource*>(d->src);
    while (count > long(src->pub.bytes_in_buffer)) {
        count -= long(src->pub.bytes_in_buffer);
        fillInputBuffer(d);
    }
    src->pub.next_input_byte += count;
    src->pub.bytes_in_buffer -= size_t(count);
}

// Nothing to release: the buffer is pool memory and the stream belongs to the caller.
void termSource(j_decompress_ptr) {}

// ---- destination manager over a ZrOStream ----

struct StreamDestination {
    jpeg_destination_mgr pub;
    ZrOStream* stream;
    JOCTET* buffer;
};

// Writes the whole block; a short count from one write is not a failure.
bool writeAll(ZrOStream* out, const JOCTET* data, size_t count) {
    try {
        while (count > 0) {
            const int n = out->write(reinterpret_cast<const char*>(data), int(count));
            // A write that makes no progress counts as failure; otherwise the loop would never
            // end.
            if (n <= 0) return false;
            data += n;
            count -= size_t(n);
        }
        return true;
    } catch (...) {
        return false;
    }
}

void initDestination(j_compress_ptr c) {
    StreamDestination* dest = reinterpret_cast<StreamDestination*>(c->dest);
    // Taken from the image pool, which libjpeg empties after each image, so every start allocates
    // a new buffer.
    dest->buffer = static_cast<JOCTET*>(
        (*c->mem->alloc_small)(j_common_ptr(c), JPOOL_IMAGE, kIOBufferSize * sizeof(JOCTET)));
    dest->pub.next_output_byte = dest->buffer;
    dest->pub.free_in_buffer = kIOBufferSize;
}

boolean emptyOutputBuffer(j_compress_ptr c) {
    StreamDestination* dest = reinterpret_cast<StreamDestination*>(c->dest);
    // libjpeg calls this when the buffer is full and expects all of it written, whatever the
    // current pointer and free count say.
    if (!writeAll(dest->stream, dest->buffer, kIOBufferSize)) ERREXIT(c, JERR_FILE_WRITE);
    dest->pub.next_output_byte = dest->buffer;
    dest->pub.free_in_buffer = kIOBufferSize;
    return TRUE;
}

void termDestination(j_compress_ptr c) {
    StreamDestination* dest = reinterpret_cast<StreamDestination*>(c->dest);
    // The last block is usually partial: with 4000 bytes free, 96 are left to write.
    const size_t left = kIOBufferSize - dest->pub.free_in_buffer;
    if (left > 0 && !writeAll(dest->stream, dest->buffer, left)) ERREXIT(c, JERR_FILE_WRITE);
    bool flushed = true;
    try {
        // Flushing here lets a late write failure still surface as an error of
        // jpeg_finish_compress.
        flushed = dest->stream->flush() == 0;
    } catch (...) {
        flushed = false;
    }
    if (!flushed) ERREXIT(c, JERR_FILE_WRITE);
}

}  // namespace

void installJPEGErrors(ZrJPEGErrorManager* e) {
    // jpeg_std_error fills in every callback, so the replacement exit has to be installed after
    // it.
    jpeg_std_error(&e->pub);
    e->pub.error_exit = errorExit;
    e->message[0] = '\0';
}

void useJPEGStreamSource(j_decompress_ptr d, ZrIStream* in) {
    // Allocated once in the permanent pool and reused for later streams. A source already set must
    // be one made here, since it is cast to StreamSource.
    if (!d->src) {
        StreamSource* src = static_cast<StreamSource*>(
            (*d->mem->alloc_small)(j_common_ptr(d), JPOOL_PERMANENT, sizeof(StreamSource)));
        src->buffer = static_cast<JOCTET*>(
            (*d->mem->alloc_small)(j_common_ptr(d), JPOOL_PERMANENT, kIOBufferSize * sizeof(JOCTET)));
        d->src = &src->pub;
    }
    StreamSource* src = reinterpret_cast<StreamSource*>(d->src);
    src->pub.init_source = initSource;
    src->pub.fill_input_buffer = fillInputBuffer;
    src->pub.skip_input_data = skipInputData;
    src->pub.resync_to_restart = jpeg_resync_to_restart;
    src->pub.term_source = termSource;
    // An empty buffer makes the library call fillInputBuffer before it reads its first byte.
    src->pub.bytes_in_buffer = 0;
    src->pub.next_input_byte = nullptr;
    src->stream = in;
    src->startOfFile = 1;
}

void useJPEGStreamDestination(j_compress_ptr c, ZrOStream* out) {
    if (!c->dest) {
        StreamDestination* dest = static_cast<StreamDestination*>(
            (*c->mem->alloc_small)(j_common_ptr(c), JPOOL_PERMANENT, sizeof(StreamDestination)));
        // Stays null until initDestination allocates the block when compression starts.
        dest->buffer = nullptr;
        c->dest = &dest->pub;
    }
    StreamDestination* dest = reinterpret_cast<StreamDestination*>(c->dest);
    dest->pub.init_destination = initDestination;
    dest->pub.empty_output_buffer = emptyOutputBuffer;
    dest->pub.term_destination = termDestination;
    dest->stream = out;
}

// jpeg_destroy_decompress frees the library's pools but not the structure itself, hence the
// separate delete.
void ZrJPEGDecompressDeleter::operator()(jpeg_decompress_struct* d) const {
    jpeg_destroy_decompress(d);
    delete d;
}

void ZrJPEGCompressDeleter::operator()(jpeg_compress_struct* c) const {
    jpeg_destroy_compress(c);
    delete c;
}
