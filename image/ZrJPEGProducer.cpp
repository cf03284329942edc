#include "image/ZrJPEGProducer.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "image/ZrDecodeLimits.h"
#include "image/ZrJPEGLibrary.h"
#include "zr_base/ZrErr.h"
#include "zr_base/ZrFileHandle.h"
#include "zr_base/ZrTrace.h"

namespace {

bool safeCreateDecompress(j_decompress_ptr d) {
    return jpegGuarded(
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
    return jpegGuarded(d, [d, row, got] {
        JSAMPROW rows[1] = {row};
        *got = jpeg_read_scanlines(d, rows, 1);
    });
}

}  // namespace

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
    installJPEGErrors(&errors);
    errors.pub.emit_message = ignoreMessage;
    ZrJPEGDecompressorPtr d = newDecompressor(&errors);
    if (!d || size == 0) return -1;
    j_decompress_ptr handle = d.get();
    int64_t bytes = -1;
    const bool read = jpegGuarded(handle, [handle, data, size, &bytes] {
        jpeg_mem_src(handle, data, static_cast<unsigned long>(size));
        if (jpeg_read_header(handle, TRUE) == JPEG_HEADER_OK) bytes = jpegWholeImageBytes(handle);
    });
    return read ? bytes : -1;
}

// ---- ZrJPEGProducer ----

ZrJPEGProducer::ZrJPEGProducer()
    : decompressor(nullptr), errors(new ZrJPEGErrorManager), foreignErrors(nullptr) {
    installJPEGErrors(errors.get());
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
    if (!jpegGuarded(handle, [handle, in] { jpeg_stdio_src(handle, in); })) return -1;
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
    if (!jpegGuarded(handle, [handle, in] { useJPEGStreamSource(handle, in); }) || attachHandle(handle) != 0)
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
    if (!jpegGuarded(handle, [&] { header = jpeg_read_header(handle, TRUE); }) || header != JPEG_HEADER_OK ||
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
    if (!jpegGuarded(decompressor, [this, &wholeImage] { wholeImage = jpegWholeImageBytes(decompressor); }))
        failRun("startProducing");
    wholeImageShare.resize(wholeImage, "ZrJPEGProducer::startProducing(): whole-image coefficients");
    decompressor->mem->max_memory_to_use = jpegMemoryLimit(wholeImage);
    if (!jpegGuarded(decompressor, [this] { jpeg_start_decompress(decompressor); }))
        failRun("startProducing");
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
    if (!jpegGuarded(decompressor, [this] { jpeg_finish_decompress(decompressor); })) failRun("produce");
}

// An aborted run keeps the decompressor for the destructor.
void ZrJPEGProducer::endRun(bool complete) {
    if (!complete) return;
    releaseDecompressor();
    runState = RunIdle;
}
