#include "image/ZrJPEGProducer.h"

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <utility>

#include <jerror.h>

#include "image/ZrColorTable.h"
#include "image/ZrDecodeLimits.h"
#include "image/ZrPacking.h"
#include "zr_base/ZrErr.h"
#include "zr_base/ZrFileHandle.h"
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

ZrJPEGErrorManager* errorsOf(j_common_ptr cinfo) {
    return reinterpret_cast<ZrJPEGErrorManager*>(cinfo->err);
}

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

// Runs a libjpeg call under its own setjmp; false means the library failed
// and the message is in the error manager. The error exit longjmps back
// here past every frame in between, which skips their destructors: `call`
// may only call libjpeg and store plain values, and this frame holds no
// object that needs destruction (the callable is a lambda capturing only
// pointers and references).
template <typename Info, typename Call>
bool guarded(Info* info, Call call) {
    if (setjmp(errorsOf(reinterpret_cast<j_common_ptr>(info))->jump)) return false;
    call();
    return true;
}

bool safeCreateDecompress(j_decompress_ptr d) {
    return guarded(
        d, [d] { jpeg_CreateDecompress(d, JPEG_LIB_VERSION, sizeof(struct jpeg_decompress_struct)); });
}

// What libjpeg allocates beside the whole-image coefficients, at most: at
// the widest JPEG (JPEG_MAX_DIMENSION samples, rounded up to a block) with
// four components, each component's main buffer of DCTSIZE + 2 row groups
// of up to MAX_SAMP_FACTOR rows and its upsampler's MAX_SAMP_FACTOR rows,
// and 1 MiB for the tables and the pools' slack (tens of kilobytes at small
// widths). The most a file of that width needed here was 4.3 MiB.
const int64_t widestRowSamples = (JPEG_MAX_DIMENSION + DCTSIZE - 1) / DCTSIZE * DCTSIZE;
const int64_t rowsPerComponent = MAX_SAMP_FACTOR * (DCTSIZE + 2) + MAX_SAMP_FACTOR;
const int64_t rowBufferMargin = 4 * rowsPerComponent * widestRowSamples + (int64_t(1) << 20);

int64_t roundedUp(int64_t count, int64_t multiple) {
    return (count + multiple - 1) / multiple * multiple;
}

// Warnings of a header read only for its sizes are not worth a line.
void ignoreMessage(j_common_ptr, int) {}

bool safeReadScanline(j_decompress_ptr d, JSAMPROW row, JDIMENSION* got) {
    return guarded(d, [d, row, got] {
        JSAMPROW rows[1] = {row};
        *got = jpeg_read_scanlines(d, rows, 1);
    });
}

bool safeWriteScanline(j_compress_ptr c, JSAMPROW row) {
    return guarded(c, [c, row] {
        JSAMPROW rows[1] = {row};
        jpeg_write_scanlines(c, rows, 1);
    });
}

// ---- source manager over a ZrIStream ----

struct StreamSource {
    jpeg_source_mgr pub;
    ZrIStream* stream;
    JOCTET* buffer;
    int startOfFile;
};

void initSource(j_decompress_ptr d) {
    reinterpret_cast<StreamSource*>(d->src)->startOfFile = 1;
}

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

// Points the decompressor's source at the stream; runs under guarded.
void useStreamSource(j_decompress_ptr d, ZrIStream* in) {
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

// Points the compressor's destination at the stream; runs under guarded.
void useStreamDestination(j_compress_ptr c, ZrOStream* out) {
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
}

ZrString libraryMessage(const char* prefix, const ZrJPEGErrorManager* e) {
    ZrString message(prefix);
    message += e->message;
    return message;
}

}  // namespace

void ZrJPEGDecompressDeleter::operator()(jpeg_decompress_struct* d) const {
    jpeg_destroy_decompress(d);
    delete d;
}

void ZrJPEGCompressDeleter::operator()(jpeg_compress_struct* c) const {
    jpeg_destroy_compress(c);
    delete c;
}

void ZrJPEGFileCloser::operator()(FILE* file) const {
    std::fclose(file);
}

// A new decompression object under that error manager, or null.
static ZrJPEGDecompressorPtr newDecompressor(ZrJPEGErrorManager* errors) {
    ZrJPEGDecompressorPtr d(new jpeg_decompress_struct);
    std::memset(d.get(), 0, sizeof *d);
    d->err = &errors->pub;
    if (!safeCreateDecompress(d.get())) return nullptr;
    return d;
}

int64_t jpegWholeImageBytes(j_decompress_ptr header) {
    if (!jpeg_has_multiple_scans(header)) return 0;
    // The coefficient controller's virtual arrays: a component's blocks
    // across and down, each rounded up to its sampling factor.
    int64_t bytes = 0;
    for (int c = 0; c < header->num_components; ++c) {
        const jpeg_component_info& component = header->comp_info[c];
        const int64_t across = roundedUp(component.width_in_blocks, component.h_samp_factor);
        const int64_t down = roundedUp(component.height_in_blocks, component.v_samp_factor);
        bytes += across * down * DCTSIZE2 * int64_t(sizeof(JCOEF));
    }
    return bytes;
}

long jpegMemoryLimit(int64_t wholeImageBytes) {
    return long(std::min<int64_t>(wholeImageBytes + rowBufferMargin, ZrDecodeLimits::maxDecoderMemory()));
}

int64_t jpegWholeImageBytesOf(const uint8_t* data, size_t size) {
    ZrJPEGErrorManager errors;
    installErrors(&errors);
    errors.pub.emit_message = ignoreMessage;
    ZrJPEGDecompressorPtr d = newDecompressor(&errors);
    if (!d || size == 0) return -1;
    j_decompress_ptr handle = d.get();
    int64_t bytes = -1;
    const bool read = guarded(handle, [handle, data, size, &bytes] {
        jpeg_mem_src(handle, data, static_cast<unsigned long>(size));
        if (jpeg_read_header(handle, TRUE) == JPEG_HEADER_OK) bytes = jpegWholeImageBytes(handle);
    });
    return read ? bytes : -1;
}

// ---- ZrJPEGProducer ----

ZrJPEGProducer::ZrJPEGProducer()
    : decompressor(nullptr), errors(new ZrJPEGErrorManager), foreignErrors(nullptr) {
    installErrors(errors.get());
}

ZrJPEGProducer::ZrJPEGProducer(j_decompress_ptr handle) : ZrJPEGProducer() {
    attachHandle(handle);
}

ZrJPEGProducer::ZrJPEGProducer(const ZrString& path) : ZrJPEGProducer() {
    openFile(path);
}

ZrJPEGProducer::ZrJPEGProducer(ZrFd fd, const ZrString& path) : ZrJPEGProducer() {
    openDescriptor(std::move(fd), path);
}

ZrJPEGProducer::ZrJPEGProducer(ZrIStream* in) : ZrJPEGProducer() {
    openStream(in);
}

ZrJPEGProducer::~ZrJPEGProducer() {
    releaseDecompressor();
}

void ZrJPEGProducer::releaseDecompressor() {
    // A handle taken over is destroyed too, and gets its error manager back.
    if (decompressor && !ownedDecompressor) {
        jpeg_destroy_decompress(decompressor);
        if (foreignErrors) decompressor->err = foreignErrors;
    }
    ownedDecompressor.reset();
    sourceFile.reset();
    decompressor = nullptr;
    foreignErrors = nullptr;
    wholeImageShare.release();
}

int ZrJPEGProducer::openHandle(void* handle) {
    return attachHandle(static_cast<j_decompress_ptr>(handle));
}

int ZrJPEGProducer::openFile(const ZrString& path) {
    if (decompressor) return -1;
    return openDescriptor(ZrFd(openRegularFileAt(AT_FDCWD, path.c_str())), path);
}

int ZrJPEGProducer::openDescriptor(ZrFd fd, const ZrString& path) {
    if (decompressor) return -1;
    ZrJPEGFilePtr file(fileStreamOf(std::move(fd), "rb"));
    if (!file) return -1;
    ZrJPEGDecompressorPtr d = newDecompressor(errors.get());
    if (!d) return -1;
    j_decompress_ptr handle = d.get();
    FILE* in = file.get();
    if (!guarded(handle, [handle, in] { jpeg_stdio_src(handle, in); })) return -1;
    setInputPathParameters(PParams.Parameters, path);
    if (attachHandle(handle) != 0) return -1;
    ownedDecompressor = std::move(d);
    sourceFile = std::move(file);
    return 0;
}

int ZrJPEGProducer::openStream(ZrIStream* in) {
    if (decompressor || !in) return -1;
    ZrJPEGDecompressorPtr d = newDecompressor(errors.get());
    if (!d) return -1;
    j_decompress_ptr handle = d.get();
    if (!guarded(handle, [handle, in] { useStreamSource(handle, in); }) || attachHandle(handle) != 0)
        return -1;
    ownedDecompressor = std::move(d);
    return 0;
}

int ZrJPEGProducer::attachHandle(j_decompress_ptr handle) {
    if (decompressor || !handle) return -1;
    jpeg_error_mgr* previous = handle->err;
    handle->err = &errors->pub;

    PParams.Parameters.setString("inputFormat", "JPEG");
    int header = 0;
    if (!guarded(handle, [&] { header = jpeg_read_header(handle, TRUE); }) || header != JPEG_HEADER_OK ||
        ZrDecodeLimits::tooManyPixels(handle->image_width, handle->image_height)) {
        handle->err = previous;
        if (header == JPEG_HEADER_OK) return refuseTooManyPixels(handle->image_width, handle->image_height);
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
    // JPEG dimensions stop at 65500, so the row fits 32 bits.
    PParams.BytesPerRow = int32_t(ZrImageParams::paddedRowBytes(
        uint64_t(PParams.BitsPerSample), uint64_t(PParams.SamplesPerPixel), uint64_t(PParams.Width)));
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

const char* ZrJPEGProducer::runName() const {
    return "ZrJPEGProducer";
}

void ZrJPEGProducer::checkStart() {
    traceMessage("ZrJPEGProducer::startProducing", producerID, 1, 0);
    if (!decompressor) throw ZrFileBadFormatErr("ZrJPEGProducer::startProducing(): no JPEG image is open");
}

void ZrJPEGProducer::beginDecoding() {
    // What libjpeg keeps for the whole image is counted in the budgets
    // before it is allocated, and libjpeg may take little more.
    int64_t wholeImage = 0;
    if (!guarded(decompressor, [this, &wholeImage] { wholeImage = jpegWholeImageBytes(decompressor); }))
        failRun("startProducing");
    wholeImageShare.resize(wholeImage, "ZrJPEGProducer::startProducing(): whole-image coefficients");
    decompressor->mem->max_memory_to_use = jpegMemoryLimit(wholeImage);
    if (!guarded(decompressor, [this] { jpeg_start_decompress(decompressor); })) failRun("startProducing");
    // Rows are decoded straight into their segments, which hold
    // BytesPerRow bytes: the decoder's row must fit.
    const int64_t decoded =
        int64_t(decompressor->output_width) * decompressor->output_components * PParams.BitsPerSample / 8;
    if (decoded > PParams.BytesPerRow) {
        std::strcpy(errors->message, "decoded row does not fit the image description");
        failRun("startProducing");
    }
    decodedRowBytes = int32_t(decoded);
}

void ZrJPEGProducer::checkProduce() {
    if (!decompressor) throw ZrFileBadFormatErr("ZrJPEGProducer::produce(): no JPEG image is open");
}

bool ZrJPEGProducer::produceRow(int32_t row) {
    ZrImageBufferPtr segment = rowPool.take(PParams.BytesPerRow, decodedRowBytes);
    segment->origin = ZrPoint(0, row);
    JDIMENSION got = 0;
    if (!safeReadScanline(decompressor, segment->getData(), &got)) failRun("produce");
    if (got != 1) {
        std::strcpy(errors->message, "decoder delivered no row");
        failRun("produce");
    }
    PropagatePixels(segment);
    return true;
}

void ZrJPEGProducer::finishRows() {
    if (!guarded(decompressor, [this] { jpeg_finish_decompress(decompressor); })) failRun("produce");
}

// An aborted run keeps the decompressor for the destructor.
void ZrJPEGProducer::endRun(bool complete) {
    if (!complete) return;
    releaseDecompressor();
    runState = RunIdle;
}

// ---- ZrJPEGConsumer ----

ZrJPEGConsumer::ZrJPEGConsumer()
    : compressor(nullptr),
      started(0),
      outputStream(nullptr),
      errors(new ZrJPEGErrorManager),
      foreignErrors(nullptr),
      form(Direct),
      invertGrey(false),
      inputRowBytes(0) {
    installErrors(errors.get());
}

ZrJPEGConsumer::ZrJPEGConsumer(j_compress_ptr handle) : ZrJPEGConsumer() {
    compressor = handle;
    if (handle) {
        foreignErrors = handle->err;
        handle->err = &errors->pub;
    }
}

ZrJPEGConsumer::ZrJPEGConsumer(const ZrString& path) : ZrJPEGConsumer() {
    openFile(path);
}

ZrJPEGConsumer::ZrJPEGConsumer(ZrOStream* out) : ZrJPEGConsumer() {
    openStream(out);
}

ZrJPEGConsumer::~ZrJPEGConsumer() {
    release();
}

void ZrJPEGConsumer::release() {
    delete outputStream;
    // A handle taken over stays the caller's, with its error manager back.
    if (compressor && !ownedCompressor && foreignErrors) compressor->err = foreignErrors;
    ownedCompressor.reset();
    compressor = nullptr;
    dropPendingParameters();
    outputStream = nullptr;
    started = 0;
    foreignErrors = nullptr;
}

int ZrJPEGConsumer::openHandle(void* handle) {
    return attachHandle(static_cast<j_compress_ptr>(handle));
}

int ZrJPEGConsumer::createCompressor(ZrOStream* out) {
    ZrJPEGCompressorPtr owned(new jpeg_compress_struct);
    j_compress_ptr c = owned.get();
    std::memset(c, 0, sizeof *c);
    c->err = &errors->pub;
    if (!guarded(c, [c] { jpeg_CreateCompress(c, JPEG_LIB_VERSION, sizeof(struct jpeg_compress_struct)); }) ||
        !guarded(c, [c, out] { useStreamDestination(c, out); }))
        return -1;
    compressor = c;
    ownedCompressor = std::move(owned);
    return 0;
}

int ZrJPEGConsumer::openFile(const ZrString& path) {
    if (compressor || path.c_str()[0] == '\0') return -1;
    std::unique_ptr<ZrFileStream> file(new ZrFileStream(path.c_str(), "wb"));
    if (!file->isOpen() || createCompressor(file.get()) != 0) return -1;
    outputStream = file.release();
    outputName = path;
    // Everything is owned by now, so a refused description leaves nothing behind.
    applyPendingParameters();
    return 0;
}

int ZrJPEGConsumer::openStream(ZrOStream* out) {
    if (compressor || !out) return -1;
    if (createCompressor(out) != 0) return -1;
    applyPendingParameters();
    return 0;
}

int ZrJPEGConsumer::attachHandle(j_compress_ptr handle) {
    if (compressor || !handle) return -1;
    if (handle->err != &errors->pub) {
        foreignErrors = handle->err;
        handle->err = &errors->pub;
    }
    compressor = handle;
    applyPendingParameters();
    return 0;
}

bool ZrJPEGConsumer::hasOutput() const {
    return compressor != nullptr;
}

void ZrJPEGConsumer::failWrite(const char* operation) {
    ZrString message("ZrJPEGConsumer::");
    message += operation;
    message += "(): ";
    message += errors->message;
    throw ZrFileNoWriteErr(message);
}

void ZrJPEGConsumer::applyParameters() {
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
                "ZrJPEGConsumer::setupCompressor(): image is marked for colormap, but no colormap is "
                "present");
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
            for (int k = 0; k < 3; ++k) paletteRGB[i * 3 + k] = componentTo8Exact255(c[k], table.maxValue);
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
    } else if (isPaddedRGB(p)) {
        form = PaddedRGB;
        components = 3;
        space = JCS_RGB;
        inputRowBytes = int64_t(p.Width) * 4;
    } else {
        throw ZrParamIllegalErr("ZrJPEGConsumer::setupCompressor(): unsupported sample layout for JPEG");
    }

    compressor->image_width = JDIMENSION(p.Width);
    compressor->image_height = JDIMENSION(p.Height);
    compressor->input_components = components;
    compressor->in_color_space = space;
    if (!guarded(compressor, [this] { jpeg_set_defaults(compressor); })) failWrite("setupCompressor");
    compressor->data_precision = 8;
    if (p.XResolution > 0.0 || p.YResolution > 0.0) {
        compressor->write_JFIF_header = TRUE;
        compressor->density_unit = 1;
        compressor->X_density = UINT16(uint32_t(p.XResolution));
        compressor->Y_density = UINT16(uint32_t(p.YResolution));
    }
    // Widening writes whole bytes of fields, so leave room for the last.
    rowBuffer.assign(form == Direct ? 0 : size_t(p.Width) * components + 8, 0);
}

void ZrJPEGConsumer::writeRow(const uint8_t* row) {
    const int32_t width = CParams.Width;
    JSAMPROW out = const_cast<JSAMPROW>(row);
    if (form == Grey) {
        const int32_t bits = CParams.BitsPerSample;
        uint8_t* dst = rowBuffer.data();
        if (bits == 8)
            std::memcpy(dst, row, size_t(width));
        else
            unpackSampleRow(row, bits, int(inputRowBytes), dst);
        if (invertGrey)
            for (int32_t x = 0; x < width; ++x) dst[x] = uint8_t(255 - dst[x]);
        out = dst;
    } else if (form == Palette) {
        uint8_t* dst = rowBuffer.data();
        forEachSample(row, width, CParams.BitsPerSample, [&](unsigned index) {
            std::memcpy(dst, paletteRGB + index * 3, 3);
            dst += 3;
        });
        out = rowBuffer.data();
    } else if (form == PaddedRGB) {
        dropFourthSample(row, width, rowBuffer.data());
        out = rowBuffer.data();
    }
    if (!safeWriteScanline(compressor, out)) failWrite("setPixels");
}

void ZrJPEGConsumer::setPixels(const ZrImageSegmentPtr& segment) {
    if (!segment.get()) throw ZrBadNULLMemErr("ZrJPEGConsumer::setPixels: Bad image segment pointer");
    if (!compressor || parametersPending())
        throw ZrFileNoWriteErr("ZrJPEGConsumer::setPixels: no image is open for writing");
    const ZrImageBuffer& seg = *segment;
    const int64_t size = seg.getSize();
    if (size < inputRowBytes || inputRowBytes <= 0)
        throw ZrParamIllegalErr("ZrJPEGConsumer::setPixels: segment shorter than a row");
    if (!started) {
        started = 1;
        if (!guarded(compressor, [this] { jpeg_start_compress(compressor, TRUE); })) failWrite("setPixels");
    }
    const int64_t stride = std::max<int64_t>(CParams.BytesPerRow, inputRowBytes);
    const int64_t rows = 1 + (size - inputRowBytes) / stride;
    const uint8_t* data = seg.getData();
    for (int64_t i = 0; i < rows; ++i) writeRow(data + i * stride);
}

void ZrJPEGConsumer::imageComplete(int32_t) {
    if (!compressor) throw ZrFileNoWriteErr("ZrJPEGConsumer::imageComplete: no image is open for writing");
    const bool ok = guarded(compressor, [this] { jpeg_finish_compress(compressor); });
    const ZrString message = libraryMessage("ZrJPEGConsumer::imageComplete(): ", errors.get());
    release();
    if (!ok) throw ZrFileNoWriteErr(message);
}

void ZrJPEGConsumer::imageAbort(int32_t) {
    const bool removeOutput = ownedCompressor && outputName.c_str()[0] != '\0';
    release();
    if (removeOutput) removeFile(outputName.c_str());
    outputName = ZrString();
}
