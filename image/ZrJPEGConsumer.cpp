/*
 * Encodes the pipeline's row segments as JPEG through one libjpeg compressor, which is either
 * created here for a file or stream or taken over from a caller. An open method supplies the
 * compressor, applyParameters configures it from CParams and picks one row form, and setPixels
 * then sends each row through writeRow in that form. Library calls that can fail run under
 * jpegGuarded, and its false result is turned into an exception only once libjpeg's own frames are
 * gone. Completion and abort both end in release, after which an open method can be used again.
 */
#include "image/ZrJPEGConsumer.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "image/ZrColorTable.h"
#include "image/ZrJPEGLibrary.h"
#include "image/ZrPacking.h"
#include "zr_base/ZrErr.h"
#include "zr_base/ZrFileHandle.h"

namespace {

// The lambda holds nothing but plain pointers, so a jump out of jpeg_write_scanlines skips no
// destructor.
bool safeWriteScanline(j_compress_ptr c, JSAMPROW row) {
    return jpegGuarded(c, [c, row] {
        JSAMPROW rows[1] = {row};
        jpeg_write_scanlines(c, rows, 1);
    });
}

ZrString libraryMessage(const char* prefix, const ZrJPEGErrorManager* e) {
    ZrString message(prefix);
    message += e->message;
    return message;
}

}  // namespace

ZrJPEGConsumer::ZrJPEGConsumer()
    : compressor(nullptr),
      started(0),
      outputStream(nullptr),
      errors(new ZrJPEGErrorManager),
      foreignErrors(nullptr),
      form(Direct),
      invertGrey(false),
      inputRowBytes(0) {
    installJPEGErrors(errors.get());
}

// The delegated constructor has already built errors, so the handle can be switched to it here;
// the previous manager is kept for release to put back.
ZrJPEGConsumer::ZrJPEGConsumer(j_compress_ptr handle) : ZrJPEGConsumer() {
    compressor = handle;
    if (handle) {
        foreignErrors = handle->err;
        handle->err = &errors->pub;
    }
}

// openFile's result is dropped here. After a failed open compressor is still null, and setPixels
// reports that by throwing ZrFileNoWriteErr.
ZrJPEGConsumer::ZrJPEGConsumer(const ZrString& path) : ZrJPEGConsumer() {
    openFile(path);
}

ZrJPEGConsumer::ZrJPEGConsumer(ZrOStream* out) : ZrJPEGConsumer() {
    openStream(out);
}

ZrJPEGConsumer::~ZrJPEGConsumer() {
    release();
}

// Closes whatever is open without finishing the image. outputStream is null unless openFile made
// it, so a stream passed to openStream is left to its caller. It may go before the compressor
// because destroying a compressor frees memory and writes nothing.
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

// Members are assigned only after both library calls succeed; on failure the local owner destroys
// the object and the consumer stays closed.
int ZrJPEGConsumer::createCompressor(ZrOStream* out) {
    ZrJPEGCompressorPtr owned(new jpeg_compress_struct);
    j_compress_ptr c = owned.get();
    // Zeroing leaves the memory manager pointer null, which jpeg_destroy_compress accepts if
    // creation fails early.
    std::memset(c, 0, sizeof *c);
    c->err = &errors->pub;
    if (!jpegGuarded(
            c, [c] { jpeg_CreateCompress(c, JPEG_LIB_VERSION, sizeof(struct jpeg_compress_struct)); }) ||
        !jpegGuarded(c, [c, out] { useJPEGStreamDestination(c, out); }))
        return -1;
    compressor = c;
    ownedCompressor = std::move(owned);
    return 0;
}

int ZrJPEGConsumer::openFile(const ZrString& path) {
    if (compressor || path.c_str()[0] == '\0') return -1;
    std::unique_ptr<ZrFileStream> file(new ZrFileStream(path.c_str(), "wb"));
    // On failure the unique_ptr still owns the stream and closes it; ownership moves to
    // outputStream only once the compressor exists.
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
    // A handle that already uses this consumer's manager must not have it recorded as foreign, or
    // release would treat it as the caller's.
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

// Call directly after a jpegGuarded call returned false, while errors->message still holds the
// text of that failure.
void ZrJPEGConsumer::failWrite(const char* operation) {
    ZrString message("ZrJPEGConsumer::");
    message += operation;
    message += "(): ";
    message += errors->message;
    throw ZrFileNoWriteErr(message);
}

// Checks the description before touching the compressor, so a refused layout leaves libjpeg's
// fields as they were. The order of the tests matters: a colour-mapped image also has one sample
// per pixel and would otherwise pass as grey.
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
        // Samples have at most 8 bits here, so entries past index 255 can never be addressed and
        // are ignored.
        const size_t n = std::min<size_t>(256, table.entries.size());
        for (size_t i = 0; i < n; ++i) {
            const ZrColorEntry& e = table.entries[i];
            const uint16_t c[3] = {e.red, e.green, e.blue};
            for (int k = 0; k < 3; ++k) paletteRGB[i * 3 + k] = componentTo8Exact255(c[k], table.maxValue);
        }
        form = Palette;
        components = 3;
        space = JCS_RGB;
        // Packed samples round up to whole bytes: 10 pixels of 1 bit give (10 + 7) / 8 = 2 bytes.
        inputRowBytes = (int64_t(p.Width) * bits + 7) / 8;
    } else if (p.SamplesPerPixel == 1 && packedDepth) {
        invertGrey = p.MinIsWhite != 0;
        // Only 8-bit grey with black at 0 already matches JPEG samples; narrower or inverted grey
        // needs the row buffer.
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
    // jpeg_set_defaults derives its settings from in_color_space, so that must be set first. It
    // also resets the density fields, so the resolution is stored afterwards.
    if (!jpegGuarded(compressor, [this] { jpeg_set_defaults(compressor); })) failWrite("setupCompressor");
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

// The const_cast is there because libjpeg's row type is not const; the compressor only reads the
// row. Every conversion writes to rowBuffer, since a segment must not change once propagated.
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
        // Runs on the widened values, so a sample of 0 becomes 255, which is white in JPEG grey.
        if (invertGrey)
            for (int32_t x = 0; x < width; ++x) dst[x] = uint8_t(255 - dst[x]);
        out = dst;
    } else if (form == Palette) {
        uint8_t* dst = rowBuffer.data();
        // An index is at most 255, so the last copy ends at 255 * 3 + 3 = 768, the size of
        // paletteRGB.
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
    // Compression starts with the first segment rather than in applyParameters, so an image that
    // gets no rows writes no header.
    if (!started) {
        started = 1;
        if (!jpegGuarded(compressor, [this] { jpeg_start_compress(compressor, TRUE); }))
            failWrite("setPixels");
    }
    // A BytesPerRow that is zero or too small falls back to tightly packed rows, which also keeps
    // the divisor below positive.
    const int64_t stride = std::max<int64_t>(CParams.BytesPerRow, inputRowBytes);
    // The last row may come without its padding. With 30 bytes read per row and a stride of 32, a
    // segment of 62 bytes holds 1 + (62 - 30) / 32 = 2 rows, where 62 / 32 would give 1.
    const int64_t rows = 1 + (size - inputRowBytes) / stride;
    const uint8_t* data = seg.getData();
    for (int64_t i = 0; i < rows; ++i) writeRow(data + i * stride);
}

// Finishing writes the remaining data, so it must precede release, which deletes the file stream.
// libjpeg fails here if fewer rows than image_height were written.
void ZrJPEGConsumer::imageComplete(int32_t) {
    if (!compressor) throw ZrFileNoWriteErr("ZrJPEGConsumer::imageComplete: no image is open for writing");
    const bool ok = jpegGuarded(compressor, [this] { jpeg_finish_compress(compressor); });
    const ZrString message = libraryMessage("ZrJPEGConsumer::imageComplete(): ", errors.get());
    // Released before the throw, so the consumer is closed whether or not finishing worked.
    release();
    if (!ok) throw ZrFileNoWriteErr(message);
}

void ZrJPEGConsumer::imageAbort(int32_t) {
    // Decided before release, which clears ownedCompressor. The file is removed after release so
    // that its stream is already closed.
    const bool removeOutput = ownedCompressor && outputName.c_str()[0] != '\0';
    release();
    if (removeOutput) removeFile(outputName.c_str());
    outputName = ZrString();
}
