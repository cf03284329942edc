#include "image/ZrJPEGProducer.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include <jerror.h>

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

int64_t dividedRoundingUp(int64_t count, int64_t divisor) {
    return (count + divisor - 1) / divisor;
}

int64_t roundedUp(int64_t count, int64_t multiple) {
    return dividedRoundingUp(count, multiple) * multiple;
}

// The producer's message output: a warning is kept (the first that says
// the data ended early apart from the others), trace messages dropped;
// nothing reaches standard error.
void keepSourceMessage(j_common_ptr info, int level) {
    if (level >= 0) return;
    ZrJPEGSourceErrors* errors = static_cast<ZrJPEGSourceErrors*>(jpegErrorsOf(info));
    ++info->err->num_warnings;
    const int code = info->err->msg_code;
    if (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER) {
        if (!errors->dataEnded) (*info->err->format_message)(info, errors->dataEndMessage);
        errors->dataEnded = true;
        return;
    }
    if (errors->warningCount < ZrJPEGSourceErrors::keptWarnings)
        (*info->err->format_message)(info, errors->warnings[errors->warningCount]);
    ++errors->warningCount;
}

// Forgets what an earlier source left in the manager.
void clearSourceMessages(ZrJPEGSourceErrors& errors) {
    errors.dataEnded = false;
    errors.dataEndMessage[0] = '\0';
    errors.warningCount = 0;
}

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
    // With a zeroed struct the deleter can run even if creation fails early, since
    // jpeg_destroy_decompress does nothing while mem is null.
    std::memset(d.get(), 0, sizeof *d);
    d->err = &errors->pub;
    if (!safeCreateDecompress(d.get())) return nullptr;
    return d;
}

int64_t jpegWholeImageBytes(const ZrJPEGFrame& frame) {
    if (!frame.multipleScans) return 0;
    int widestH = 1, widestV = 1;
    for (int c = 0; c < frame.components; ++c) {
        widestH = std::max(widestH, frame.hSampling[c]);
        widestV = std::max(widestV, frame.vSampling[c]);
    }
    // The coefficient controller's virtual arrays: a component's blocks
    // across and down (as libjpeg's input controller counts them), each
    // rounded up to its sampling factor.
    int64_t bytes = 0;
    for (int c = 0; c < frame.components; ++c) {
        const int64_t h = frame.hSampling[c], v = frame.vSampling[c];
        const int64_t across = dividedRoundingUp(int64_t(frame.width) * h, int64_t(widestH) * DCTSIZE);
        const int64_t down = dividedRoundingUp(int64_t(frame.height) * v, int64_t(widestV) * DCTSIZE);
        bytes += roundedUp(across, h) * roundedUp(down, v) * DCTSIZE2 * int64_t(sizeof(JCOEF));
    }
    return bytes;
}

int64_t jpegWholeImageBytes(j_decompress_ptr header) {
    ZrJPEGFrame frame;
    frame.width = header->image_width;
    frame.height = header->image_height;
    frame.components = std::min(header->num_components, MAX_COMPONENTS);
    for (int c = 0; c < frame.components; ++c) {
        frame.hSampling[c] = header->comp_info[c].h_samp_factor;
        frame.vSampling[c] = header->comp_info[c].v_samp_factor;
    }
    frame.multipleScans = jpeg_has_multiple_scans(header);
    return jpegWholeImageBytes(frame);
}

long jpegMemoryLimit(int64_t wholeImageBytes) {
    return long(std::min<int64_t>(wholeImageBytes + rowBufferMargin, ZrDecodeLimits::maxDecoderMemory()));
}

namespace {

// Marker codes (the byte after 0xFF) the walk to the frame tells apart.
enum : uint8_t {
    markerTEM = 0x01,
    markerSOF0 = 0xC0,
    markerSOF2 = 0xC2,  // progressive, Huffman
    markerDHT = 0xC4,
    markerJPG = 0xC8,
    markerSOF10 = 0xCA,  // progressive, arithmetic
    markerDAC = 0xCC,
    markerSOF15 = 0xCF,
    markerRST0 = 0xD0,
    markerRST7 = 0xD7,
    markerSOI = 0xD8,
    markerEOI = 0xD9,
    markerSOS = 0xDA,
    markerDQT = 0xDB,
    markerDNL = 0xDC,
    markerDRI = 0xDD,
    markerAPP0 = 0xE0,
    markerAPP15 = 0xEF,
    markerCOM = 0xFE,
};

bool isFrameMarker(uint8_t code) {
    return code >= markerSOF0 && code <= markerSOF15 && code != markerDHT && code != markerJPG &&
           code != markerDAC;
}

// Segments libjpeg reads or skips by their length before the first scan.
bool isSkippedSegment(uint8_t code) {
    return code == markerDHT || code == markerDAC || code == markerDQT || code == markerDNL ||
           code == markerDRI || (code >= markerAPP0 && code <= markerAPP15) || code == markerCOM;
}

// A stream's bytes through a window of a few kilobytes: a walk over its
// segments reads the bytes around each marker, never a segment's body.
class MarkerWindow {
public:
    MarkerWindow(ZrJPEGStreamBytes& source, uint64_t size) : source(source), size(size) {}

    // The byte at offset; false past the stream's end.
    bool byteAt(uint64_t offset, uint8_t& value) {
        if (offset >= size) return false;
        if (offset < windowAt || offset - windowAt >= windowLength) {
            windowAt = offset;
            windowLength =
                source.read(offset, window, size_t(std::min<uint64_t>(sizeof window, size - offset)));
            if (windowLength == 0) return false;
        }
        value = window[offset - windowAt];
        return true;
    }
    // The big-endian 16-bit value at offset.
    bool wordAt(uint64_t offset, uint32_t& value) {
        uint8_t high = 0, low = 0;
        if (!byteAt(offset, high) || !byteAt(offset + 1, low)) return false;
        value = uint32_t(high) << 8 | low;
        return true;
    }

private:
    ZrJPEGStreamBytes& source;
    const uint64_t size;
    uint8_t window[4096];
    uint64_t windowAt = 0;
    size_t windowLength = 0;
};

// The code of the next marker from at on, at moved past it. Bytes that are
// not a marker, a stuffed zero among them, are passed over as libjpeg
// passes them (with a warning), and so are fill bytes. False at the end.
bool nextMarker(MarkerWindow& in, uint64_t& at, uint8_t& code) {
    for (;;) {
        uint8_t byte = 0;
        do {
            if (!in.byteAt(at++, byte)) return false;
        } while (byte != 0xFF);
        do {
            if (!in.byteAt(at++, byte)) return false;
        } while (byte == 0xFF);
        if (byte != 0) {
            code = byte;
            return true;
        }
    }
}

// The frame header of the segment at `at` (its length there) into frame.
ZrJPEGFrameSearch readFrameHeader(MarkerWindow& in, uint64_t at, uint32_t length, ZrJPEGFrame& frame) {
    uint8_t components = 0;
    if (!in.wordAt(at + 3, frame.height) || !in.wordAt(at + 5, frame.width) || !in.byteAt(at + 7, components))
        return ZrJPEGFrameSearch::endsBeforeFrame;
    if (length != 8 + 3 * uint32_t(components) || components == 0 || components > MAX_COMPONENTS ||
        frame.width == 0 || frame.height == 0)
        return ZrJPEGFrameSearch::malformedMarkers;
    frame.components = components;
    for (int c = 0; c < frame.components; ++c) {
        uint8_t sampling = 0;
        if (!in.byteAt(at + 8 + 3 * uint64_t(c) + 1, sampling)) return ZrJPEGFrameSearch::endsBeforeFrame;
        frame.hSampling[c] = sampling >> 4;
        frame.vSampling[c] = sampling & 15;
        if (frame.hSampling[c] < 1 || frame.hSampling[c] > MAX_SAMP_FACTOR || frame.vSampling[c] < 1 ||
            frame.vSampling[c] > MAX_SAMP_FACTOR)
            return ZrJPEGFrameSearch::malformedMarkers;
    }
    return ZrJPEGFrameSearch::found;
}

}  // namespace

ZrJPEGFrameSearch jpegFindFrame(ZrJPEGStreamBytes& bytes, uint64_t size, ZrJPEGFrame& frame) {
    frame = ZrJPEGFrame();
    MarkerWindow in(bytes, size);
    uint8_t first = 0, second = 0;
    if (!in.byteAt(0, first) || !in.byteAt(1, second)) return ZrJPEGFrameSearch::endsBeforeFrame;
    if (first != 0xFF || second != markerSOI) return ZrJPEGFrameSearch::malformedMarkers;
    bool progressive = false, frameRead = false;
    uint64_t at = 2;
    for (;;) {
        uint8_t code = 0;
        if (!nextMarker(in, at, code)) return ZrJPEGFrameSearch::endsBeforeFrame;
        if (code == markerTEM || (code >= markerRST0 && code <= markerRST7)) continue;  // no length
        if (code == markerEOI) return ZrJPEGFrameSearch::endsBeforeFrame;
        uint32_t length = 0;
        if (!in.wordAt(at, length)) return ZrJPEGFrameSearch::endsBeforeFrame;
        if (length < 2) return ZrJPEGFrameSearch::malformedMarkers;
        if (isFrameMarker(code)) {
            if (frameRead) return ZrJPEGFrameSearch::malformedMarkers;
            const ZrJPEGFrameSearch read = readFrameHeader(in, at, length, frame);
            if (read != ZrJPEGFrameSearch::found) return read;
            progressive = code == markerSOF2 || code == markerSOF10;
            frameRead = true;
        } else if (code == markerSOS) {
            uint8_t scanComponents = 0;
            if (!frameRead) return ZrJPEGFrameSearch::malformedMarkers;
            if (!in.byteAt(at + 2, scanComponents)) return ZrJPEGFrameSearch::endsBeforeFrame;
            if (length != 6 + 2 * uint32_t(scanComponents) || scanComponents < 1 ||
                scanComponents > MAX_COMPS_IN_SCAN)
                return ZrJPEGFrameSearch::malformedMarkers;
            frame.multipleScans = progressive || scanComponents < frame.components;
            return ZrJPEGFrameSearch::found;
        } else if (!isSkippedSegment(code)) {
            // A second start of image, or a marker libjpeg does not know.
            return ZrJPEGFrameSearch::malformedMarkers;
        }
        at += length;
    }
}

// ---- ZrJPEGProducer ----

ZrJPEGProducer::ZrJPEGProducer()
    : decompressor(nullptr), errors(new ZrJPEGSourceErrors), foreignErrors(nullptr) {
    installJPEGErrors(errors.get());
    errors->pub.emit_message = keepSourceMessage;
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
    clearSourceMessages(*errors);
    rowsCut = false;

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

// Does not return. The callers rely on that: produceRow would otherwise pass on a segment without
// a decoded row.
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
    // The row that met the end of the data is partly made up: not sent.
    if (errors->dataEnded) {
        rowsCut = true;
        return dataEndBefore(row, "JPEG data", errors->dataEndMessage);
    }
    PropagatePixels(segment);
    return true;
}

ZrSourceReport ZrJPEGProducer::sourceReport() const {
    ZrSourceReport report = ZrFileProducer::sourceReport();
    if (errors->dataEnded && !rowsCut) {
        report.warnings.push_back(ZrString(errors->dataEndMessage));
        ++report.warningCount;
    }
    const int kept = std::min(errors->warningCount, int(ZrJPEGSourceErrors::keptWarnings));
    for (int i = 0; i < kept; ++i) report.warnings.push_back(ZrString(errors->warnings[i]));
    report.warningCount += errors->warningCount;
    return report;
}

void ZrJPEGProducer::finishRows() {
    if (!jpegGuarded(decompressor, [this] { jpeg_finish_decompress(decompressor); })) failRun("produce");
    // Completion may send a staged reply to a slow reader: the decoder and
    // the share of its coefficients go before it.
    releaseDecompressor();
}

// An aborted run keeps the decompressor for the destructor.
void ZrJPEGProducer::endRun(bool complete) {
    if (complete) runState = RunIdle;
}
