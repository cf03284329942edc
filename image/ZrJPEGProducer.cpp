#include "image/ZrJPEGProducer.h"

#include <csetjmp>
#include <cstring>
#include <memory>

#include <jerror.h>

#include "image/ZrDecodeLimits.h"
#include "image/ZrPacking.h"
#include "zr_base/ZrErr.h"
#include "zr_base/ZrTrace.h"

// The error manager: the library's standard one, except that a fatal error
// formats its message and jumps back to the wrapper that made the call.
struct ZrJPEGErrorManager {
    jpeg_error_mgr pub;  // first, so the library's pointer is ours
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

namespace {

const size_t kIOBufferSize = 4096;

ZrJPEGErrorManager* errorsOf(j_common_ptr cinfo) { return reinterpret_cast<ZrJPEGErrorManager*>(cinfo->err); }

void errorExit(j_common_ptr cinfo) {
    ZrJPEGErrorManager* e = errorsOf(cinfo);
    (*cinfo->err->format_message)(cinfo, e->message);
    longjmp(e->jump, 1);
}

void installErrors(ZrJPEGErrorManager* e) {
    jpeg_std_error(&e->pub);
    e->pub.error_exit = errorExit;
    e->message[0] = '\0';
}

// ---- thin wrappers: each library call runs under its own setjmp, with no
// C++ object alive in between; false means the library failed and the
// message is in the error manager ----

bool safeCreateDecompress(j_decompress_ptr d) {
    if (setjmp(errorsOf(j_common_ptr(d))->jump)) return false;
    jpeg_CreateDecompress(d, JPEG_LIB_VERSION, sizeof(struct jpeg_decompress_struct));
    d->mem->max_memory_to_use = ZrDecodeLimits::maxDecoderMemory();
    return true;
}

bool safeStdioSource(j_decompress_ptr d, FILE* file) {
    if (setjmp(errorsOf(j_common_ptr(d))->jump)) return false;
    jpeg_stdio_src(d, file);
    return true;
}

bool safeReadHeader(j_decompress_ptr d, int* result) {
    if (setjmp(errorsOf(j_common_ptr(d))->jump)) return false;
    *result = jpeg_read_header(d, TRUE);
    return true;
}

bool safeStartDecompress(j_decompress_ptr d) {
    if (setjmp(errorsOf(j_common_ptr(d))->jump)) return false;
    jpeg_start_decompress(d);
    return true;
}

bool safeReadScanline(j_decompress_ptr d, JSAMPROW row, JDIMENSION* got) {
    if (setjmp(errorsOf(j_common_ptr(d))->jump)) return false;
    JSAMPROW rows[1] = {row};
    *got = jpeg_read_scanlines(d, rows, 1);
    return true;
}

bool safeFinishDecompress(j_decompress_ptr d) {
    if (setjmp(errorsOf(j_common_ptr(d))->jump)) return false;
    jpeg_finish_decompress(d);
    return true;
}

bool safeCreateCompress(j_compress_ptr c) {
    if (setjmp(errorsOf(j_common_ptr(c))->jump)) return false;
    jpeg_CreateCompress(c, JPEG_LIB_VERSION, sizeof(struct jpeg_compress_struct));
    return true;
}

bool safeSetDefaults(j_compress_ptr c) {
    if (setjmp(errorsOf(j_common_ptr(c))->jump)) return false;
    jpeg_set_defaults(c);
    return true;
}

bool safeStartCompress(j_compress_ptr c) {
    if (setjmp(errorsOf(j_common_ptr(c))->jump)) return false;
    jpeg_start_compress(c, TRUE);
    return true;
}

bool safeWriteScanline(j_compress_ptr c, JSAMPROW row) {
    if (setjmp(errorsOf(j_common_ptr(c))->jump)) return false;
    JSAMPROW rows[1] = {row};
    jpeg_write_scanlines(c, rows, 1);
    return true;
}

bool safeFinishCompress(j_compress_ptr c) {
    if (setjmp(errorsOf(j_common_ptr(c))->jump)) return false;
    jpeg_finish_compress(c);
    return true;
}

// ---- source manager over a ZrIStream ----

struct StreamSource {
    jpeg_source_mgr pub;
    ZrIStream* stream;
    JOCTET* buffer;
    int startOfFile;
};

void initSource(j_decompress_ptr d) { reinterpret_cast<StreamSource*>(d->src)->startOfFile = 1; }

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

void termSource(j_decompress_ptr) {}

bool safeStreamSource(j_decompress_ptr d, ZrIStream* in) {
    if (setjmp(errorsOf(j_common_ptr(d))->jump)) return false;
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
    src->pub.bytes_in_buffer = 0;
    src->pub.next_input_byte = nullptr;
    src->stream = in;
    src->startOfFile = 1;
    return true;
}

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
    dest->buffer = static_cast<JOCTET*>(
        (*c->mem->alloc_small)(j_common_ptr(c), JPOOL_IMAGE, kIOBufferSize * sizeof(JOCTET)));
    dest->pub.next_output_byte = dest->buffer;
    dest->pub.free_in_buffer = kIOBufferSize;
}

boolean emptyOutputBuffer(j_compress_ptr c) {
    StreamDestination* dest = reinterpret_cast<StreamDestination*>(c->dest);
    if (!writeAll(dest->stream, dest->buffer, kIOBufferSize)) ERREXIT(c, JERR_FILE_WRITE);
    dest->pub.next_output_byte = dest->buffer;
    dest->pub.free_in_buffer = kIOBufferSize;
    return TRUE;
}

void termDestination(j_compress_ptr c) {
    StreamDestination* dest = reinterpret_cast<StreamDestination*>(c->dest);
    const size_t left = kIOBufferSize - dest->pub.free_in_buffer;
    if (left > 0 && !writeAll(dest->stream, dest->buffer, left)) ERREXIT(c, JERR_FILE_WRITE);
    bool flushed = true;
    try {
        flushed = dest->stream->flush() == 0;
    } catch (...) {
        flushed = false;
    }
    if (!flushed) ERREXIT(c, JERR_FILE_WRITE);
}

bool safeStreamDestination(j_compress_ptr c, ZrOStream* out) {
    if (setjmp(errorsOf(j_common_ptr(c))->jump)) return false;
    if (!c->dest) {
        StreamDestination* dest = static_cast<StreamDestination*>(
            (*c->mem->alloc_small)(j_common_ptr(c), JPOOL_PERMANENT, sizeof(StreamDestination)));
        dest->buffer = nullptr;
        c->dest = &dest->pub;
    }
    StreamDestination* dest = reinterpret_cast<StreamDestination*>(c->dest);
    dest->pub.init_destination = initDestination;
    dest->pub.empty_output_buffer = emptyOutputBuffer;
    dest->pub.term_destination = termDestination;
    dest->stream = out;
    return true;
}

ZrString libraryMessage(const char* prefix, const ZrJPEGErrorManager* e) {
    ZrString message(prefix);
    message += e->message;
    return message;
}

}  // namespace

// ---- ZrJPEGProducer ----

ZrJPEGProducer::ZrJPEGProducer()
    : decompressor(nullptr), ownsDecompressor(false), sourceFile(nullptr), errors(new ZrJPEGErrorManager),
      foreignErrors(nullptr) {
    installErrors(errors);
}

ZrJPEGProducer::ZrJPEGProducer(j_decompress_ptr handle) : ZrJPEGProducer() { attachHandle(handle); }

ZrJPEGProducer::ZrJPEGProducer(const ZrString& path) : ZrJPEGProducer() { openFile(path); }

ZrJPEGProducer::ZrJPEGProducer(ZrIStream* in) : ZrJPEGProducer() { openStream(in); }

ZrJPEGProducer::~ZrJPEGProducer() {
    releaseDecompressor();
    delete errors;
}

void ZrJPEGProducer::releaseDecompressor() {
    if (decompressor) {
        jpeg_destroy_decompress(decompressor);
        if (ownsDecompressor) {
            delete decompressor;
        } else if (foreignErrors) {
            decompressor->err = foreignErrors;
        }
    }
    if (sourceFile) std::fclose(sourceFile);
    decompressor = nullptr;
    ownsDecompressor = false;
    sourceFile = nullptr;
    foreignErrors = nullptr;
}

int ZrJPEGProducer::openHandle(void* handle) { return attachHandle(static_cast<j_decompress_ptr>(handle)); }

// A new decompression object under the producer's error manager, or null.
static j_decompress_ptr newDecompressor(ZrJPEGErrorManager* errors) {
    j_decompress_ptr d = new jpeg_decompress_struct;
    std::memset(d, 0, sizeof *d);
    d->err = &errors->pub;
    if (!safeCreateDecompress(d)) {
        jpeg_destroy_decompress(d);
        delete d;
        return nullptr;
    }
    return d;
}

int ZrJPEGProducer::openFile(const ZrString& path) {
    if (decompressor) return -1;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return -1;
    j_decompress_ptr d = newDecompressor(errors);
    if (!d || !safeStdioSource(d, file)) {
        if (d) {
            jpeg_destroy_decompress(d);
            delete d;
        }
        std::fclose(file);
        return -1;
    }
    setInputPathParameters(PParams.Parameters, path);
    if (attachHandle(d) != 0) {
        jpeg_destroy_decompress(d);
        delete d;
        std::fclose(file);
        return -1;
    }
    ownsDecompressor = true;
    sourceFile = file;
    return 0;
}

int ZrJPEGProducer::openStream(ZrIStream* in) {
    if (decompressor || !in) return -1;
    j_decompress_ptr d = newDecompressor(errors);
    if (!d) return -1;
    if (!safeStreamSource(d, in) || attachHandle(d) != 0) {
        jpeg_destroy_decompress(d);
        delete d;
        return -1;
    }
    ownsDecompressor = true;
    return 0;
}

int ZrJPEGProducer::attachHandle(j_decompress_ptr handle) {
    if (decompressor || !handle) return -1;
    jpeg_error_mgr* previous = handle->err;
    handle->err = &errors->pub;
    if (handle->mem) handle->mem->max_memory_to_use = ZrDecodeLimits::maxDecoderMemory();

    PParams.Parameters.setString("inputFormat", "JPEG");
    int header = 0;
    if (!safeReadHeader(handle, &header) || header != JPEG_HEADER_OK ||
        ZrDecodeLimits::tooManyPixels(handle->image_width, handle->image_height)) {
        handle->err = previous;
        return -1;
    }
    handle->dct_method = JDCT_IFAST;

    switch (handle->jpeg_color_space) {
    case JCS_GRAYSCALE: PParams.Encoding = ZrImageParams::EncodingGrey; break;
    case JCS_RGB:
    case JCS_YCbCr: PParams.Encoding = ZrImageParams::EncodingRGB; break;
    case JCS_CMYK: PParams.Encoding = ZrImageParams::EncodingCMYK; break;
    case JCS_YCCK: PParams.Encoding = ZrImageParams::EncodingYCCK; break;
    default: PParams.Encoding = ZrImageParams::EncodingUnspecified; break;
    }
    PParams.Width = int32_t(handle->image_width);
    PParams.Height = int32_t(handle->image_height);
    if (handle->saw_JFIF_marker) {
        if (handle->density_unit == 2) {
            PParams.XResolution = double(int32_t(handle->X_density * 2.54));
            PParams.YResolution = double(int32_t(handle->Y_density * 2.54));
        } else {
            // Unit 0 (aspect ratio only) is read as dots per inch too.
            PParams.XResolution = handle->X_density;
            PParams.YResolution = handle->Y_density;
        }
    }
    PParams.BitsPerSample = handle->data_precision;
    PParams.SamplesPerPixel = handle->num_components;
    // JPEG dimensions stop at 65500, so this cannot overflow.
    PParams.BytesPerRow = int32_t(((int64_t(PParams.SamplesPerPixel) * PParams.BitsPerSample * PParams.Width + 31) / 32) * 4);
    PParams.MinIsBlack = 1;
    PParams.MinIsWhite = 0;

    decompressor = handle;
    foreignErrors = previous == &errors->pub ? nullptr : previous;
    return 0;
}

void ZrJPEGProducer::failRun(const char* operation) {
    ZrString message("ZrJPEGProducer::");
    message += operation;
    message += "(): ";
    message += errors->message;
    failProducing();
    throw ZrFileBadFormatErr(message);
}

void ZrJPEGProducer::startProducing() {
    traceMessage("ZrJPEGProducer::startProducing", producerID, 1, 0);
    if (!decompressor) throw ZrFileBadFormatErr("ZrJPEGProducer::startProducing(): no JPEG image is open");
    setRunState(RunStarting, "ZrJPEGProducer");
    PropagateParams(ZrImageParams::HintRowsInOrder | ZrImageParams::HintWholeRows);
    if (!safeStartDecompress(decompressor)) failRun("startProducing");
    // Rows are decoded straight into their segments, which hold
    // BytesPerRow bytes: the decoder's row must fit.
    if (int64_t(decompressor->output_width) * decompressor->output_components * PParams.BitsPerSample / 8 >
        PParams.BytesPerRow) {
        std::strcpy(errors->message, "decoded row does not fit the image description");
        failRun("startProducing");
    }
    runState = RunStarted;
}

void ZrJPEGProducer::produce() {
    if (!decompressor) throw ZrFileBadFormatErr("ZrJPEGProducer::produce(): no JPEG image is open");
    setRunState(RunProducing, "ZrJPEGProducer");
    const int32_t height = PParams.Height;
    const int32_t rowBytes = PParams.BytesPerRow;
    const int32_t decodedBytes = int32_t(int64_t(decompressor->output_width) * decompressor->output_components *
                                         PParams.BitsPerSample / 8);
    for (int32_t row = 0; row < height; ++row) {
        if (checkAbortRequest()) return;  // the decompressor stays for the destructor
        ZrImageBufferPtr segment = rowPool.take(rowBytes, decodedBytes);
        segment->origin = ZrPoint(0, row);
        JDIMENSION got = 0;
        if (!safeReadScanline(decompressor, segment->getData(), &got)) failRun("produce");
        if (got != 1) {
            std::strcpy(errors->message, "decoder delivered no row");
            failRun("produce");
        }
        PropagatePixels(segment);
    }
    if (!isValidRunStateTransition(RunComplete)) return;
    if (!safeFinishDecompress(decompressor)) failRun("produce");
    PropagateComplete();
    runState = RunComplete;
    releaseDecompressor();
    runState = RunIdle;
}

// ---- ZrJPEGConsumer ----

ZrJPEGConsumer::ZrJPEGConsumer()
    : compressor(nullptr), started(0), ownsCompressor(false), outputStream(nullptr), paramsPending(0),
      errors(new ZrJPEGErrorManager), foreignErrors(nullptr), form(Direct), invertGrey(false), inputRowBytes(0) {
    installErrors(errors);
}

ZrJPEGConsumer::ZrJPEGConsumer(j_compress_ptr handle) : ZrJPEGConsumer() {
    compressor = handle;
    if (handle) {
        foreignErrors = handle->err;
        handle->err = &errors->pub;
    }
}

ZrJPEGConsumer::ZrJPEGConsumer(const ZrString& path) : ZrJPEGConsumer() { openFile(path); }

ZrJPEGConsumer::ZrJPEGConsumer(ZrOStream* out) : ZrJPEGConsumer() { openStream(out); }

ZrJPEGConsumer::~ZrJPEGConsumer() {
    release();
    delete errors;
}

void ZrJPEGConsumer::release() {
    delete outputStream;
    if (compressor) {
        if (ownsCompressor) {
            jpeg_destroy_compress(compressor);
            delete compressor;
        } else if (foreignErrors) {
            compressor->err = foreignErrors;
        }
    }
    compressor = nullptr;
    paramsPending = 0;
    ownsCompressor = false;
    outputStream = nullptr;
    started = 0;
    foreignErrors = nullptr;
}

int ZrJPEGConsumer::openHandle(void* handle) { return attachHandle(static_cast<j_compress_ptr>(handle)); }

int ZrJPEGConsumer::createCompressor(ZrOStream* out) {
    j_compress_ptr c = new jpeg_compress_struct;
    std::memset(c, 0, sizeof *c);
    c->err = &errors->pub;
    if (!safeCreateCompress(c) || !safeStreamDestination(c, out)) {
        jpeg_destroy_compress(c);
        delete c;
        return -1;
    }
    compressor = c;
    ownsCompressor = true;
    return 0;
}

int ZrJPEGConsumer::openFile(const ZrString& path) {
    if (compressor || path.c_str()[0] == '\0') return -1;
    std::unique_ptr<ZrFileStream> file(new ZrFileStream(path.c_str(), "wb"));
    if (!file->isOpen() || createCompressor(file.get()) != 0) return -1;
    outputStream = file.release();
    outputName = path;
    // Everything is owned by now, so a refused description leaves nothing behind.
    if (paramsPending) setupCompressor();
    return 0;
}

int ZrJPEGConsumer::openStream(ZrOStream* out) {
    if (compressor || !out) return -1;
    if (createCompressor(out) != 0) return -1;
    if (paramsPending) setupCompressor();
    return 0;
}

int ZrJPEGConsumer::attachHandle(j_compress_ptr handle) {
    if (compressor || !handle) return -1;
    if (handle->err != &errors->pub) {
        foreignErrors = handle->err;
        handle->err = &errors->pub;
    }
    compressor = handle;
    if (paramsPending) setupCompressor();
    return 0;
}

ZrConsumerInterfacePtr ZrJPEGConsumer::setImageParameters(const ZrImageParams& params) {
    CParams = params;
    setupCompressor();
    return ZrConsumerInterfacePtr();
}

void ZrJPEGConsumer::failWrite(const char* operation) {
    ZrString message("ZrJPEGConsumer::");
    message += operation;
    message += "(): ";
    message += errors->message;
    throw ZrFileNoWriteErr(message);
}

void ZrJPEGConsumer::setupCompressor() {
    if (!compressor) {
        paramsPending = 1;
        return;
    }
    const ZrImageParams& p = CParams;
    if (p.Width <= 0 || p.Height <= 0 || p.Width > JPEG_MAX_DIMENSION || p.Height > JPEG_MAX_DIMENSION)
        throw ZrParamIllegalErr("ZrJPEGConsumer::setupCompressor(): image size out of range for JPEG");
    const int32_t bits = p.BitsPerSample;
    const bool packedDepth = bits == 1 || bits == 2 || bits == 4 || bits == 8;
    int components;
    J_COLOR_SPACE space;
    invertGrey = false;
    // One test decides both the set-up and how each row is written.
    if (p.ColorMapped != 0 || p.Encoding == ZrImageParams::EncodingPalette) {
        if (!p.ColorTable.get())
            throw ZrParamIllegalErr(
                "ZrJPEGConsumer::setupCompressor(): image is marked for colormap, but no colormap is present");
        if (p.SamplesPerPixel != 1 || !packedDepth)
            throw ZrParamIllegalErr("ZrJPEGConsumer::setupCompressor(): unsupported colormapped pixel size");
        // The table resolved once as ResolvePalette would: 8-bit samples,
        // black for an index without an entry.
        std::memset(paletteRGB, 0, sizeof paletteRGB);
        const ZrColorTable& table = *p.ColorTable;
        const size_t n = std::min<size_t>(256, table.entries.size());
        for (size_t i = 0; i < n; ++i) {
            const ZrColorEntry& e = table.entries[i];
            const uint16_t c[3] = {e.red, e.green, e.blue};
            for (int k = 0; k < 3; ++k)
                paletteRGB[i * 3 + k] = table.maxValue == 255 ? uint8_t(c[k] & 0xff) : uint8_t(c[k] / 257);
        }
        form = Palette;
        components = 3;
        space = JCS_RGB;
        inputRowBytes = (int64_t(p.Width) * bits + 7) / 8;
    } else if (p.SamplesPerPixel == 1 && packedDepth) {
        invertGrey = p.MinIsWhite != 0;
        form = bits == 8 && !invertGrey ? Direct : Grey;
        components = 1;
        space = JCS_GRAYSCALE;
        inputRowBytes = (int64_t(p.Width) * bits + 7) / 8;
    } else if (p.SamplesPerPixel == 3 && bits == 8) {
        form = Direct;
        components = 3;
        space = JCS_RGB;
        inputRowBytes = int64_t(p.Width) * 3;
    } else {
        throw ZrParamIllegalErr("ZrJPEGConsumer::setupCompressor(): unsupported sample layout for JPEG");
    }

    compressor->image_width = JDIMENSION(p.Width);
    compressor->image_height = JDIMENSION(p.Height);
    compressor->input_components = components;
    compressor->in_color_space = space;
    if (!safeSetDefaults(compressor)) failWrite("setupCompressor");
    compressor->data_precision = 8;
    if (p.XResolution > 0.0 || p.YResolution > 0.0) {
        compressor->write_JFIF_header = TRUE;
        compressor->density_unit = 1;
        compressor->X_density = UINT16(uint32_t(p.XResolution));
        compressor->Y_density = UINT16(uint32_t(p.YResolution));
    }
    // Widening writes whole bytes of fields, so leave room for the last.
    rowBuffer.assign(form == Direct ? 0 : size_t(p.Width) * components + 8, 0);
    paramsPending = 0;
}

void ZrJPEGConsumer::writeRow(const uint8_t* row) {
    const int32_t width = CParams.Width;
    JSAMPROW out = const_cast<JSAMPROW>(row);
    if (form == Grey) {
        const int32_t bits = CParams.BitsPerSample;
        uint8_t* dst = rowBuffer.data();
        if (bits == 8) std::memcpy(dst, row, size_t(width));
        else unpackSampleRow(row, bits, int(inputRowBytes), dst);
        if (invertGrey)
            for (int32_t x = 0; x < width; ++x) dst[x] = uint8_t(255 - dst[x]);
        out = dst;
    } else if (form == Palette) {
        const int32_t bits = CParams.BitsPerSample;
        const unsigned mask = (1u << bits) - 1;
        uint8_t* dst = rowBuffer.data();
        for (int32_t x = 0; x < width; ++x, dst += 3) {
            const int64_t bit = int64_t(x) * bits;
            const unsigned index = (row[bit >> 3] >> (8 - bits - (bit & 7))) & mask;
            std::memcpy(dst, paletteRGB + index * 3, 3);
        }
        out = rowBuffer.data();
    }
    if (!safeWriteScanline(compressor, out)) failWrite("setPixels");
}

void ZrJPEGConsumer::setPixels(const ZrImageSegmentPtr& segment) {
    if (!segment.get()) throw ZrBadNULLMemErr("ZrJPEGConsumer::setPixels: Bad image segment pointer");
    if (!compressor || paramsPending)
        throw ZrFileNoWriteErr("ZrJPEGConsumer::setPixels: no image is open for writing");
    const ZrImageBuffer& seg = *segment;
    const int64_t size = seg.getSize();
    if (size < inputRowBytes || inputRowBytes <= 0)
        throw ZrParamIllegalErr("ZrJPEGConsumer::setPixels: segment shorter than a row");
    if (!started) {
        started = 1;
        if (!safeStartCompress(compressor)) failWrite("setPixels");
    }
    const int64_t stride = std::max<int64_t>(CParams.BytesPerRow, inputRowBytes);
    const int64_t rows = 1 + (size - inputRowBytes) / stride;
    const uint8_t* data = seg.getData();
    for (int64_t i = 0; i < rows; ++i) writeRow(data + i * stride);
}

void ZrJPEGConsumer::imageComplete(int32_t) {
    if (!compressor) throw ZrFileNoWriteErr("ZrJPEGConsumer::imageComplete: no image is open for writing");
    const bool ok = safeFinishCompress(compressor);
    const ZrString message = libraryMessage("ZrJPEGConsumer::imageComplete(): ", errors);
    release();
    if (!ok) throw ZrFileNoWriteErr(message);
}

void ZrJPEGConsumer::imageAbort(int32_t) {
    const bool removeOutput = ownsCompressor && outputName.c_str()[0] != '\0';
    release();
    if (removeOutput) removeFile(outputName.c_str());
    outputName = ZrString();
}
