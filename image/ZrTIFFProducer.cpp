#include "image/ZrTIFFProducer.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "image/ZrColorTable.h"
#include "image/ZrDecodeLimits.h"
#include "image/ZrJPEGProducer.h"
#include "image/ZrMemoryStream.h"
#include "image/ZrPacking.h"
#include "zr_base/ZrErr.h"
#include "zr_base/ZrFileHandle.h"
#include "zr_base/ZrTrace.h"

namespace {

const char* const kProducer = "ZrTIFFProducer";

// ---- libtiff message handlers ----

void traceTIFFMessage(const char* kind, const char* module, const char* fmt, va_list ap) {
    if (!traceEnabled(4, 0)) return;
    char line[4096];
    int n = std::snprintf(line, sizeof line, "TIFF %s : module = '%s' ", kind, module ? module : "");
    if (n < 0) return;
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

ZrString fileNameOf(TIFF* tif) {
    const char* name = tif ? TIFFFileName(tif) : nullptr;
    return ZrString(name ? name : "");
}

ZrString withName(const char* text, TIFF* tif) {
    ZrString message(text);
    message += fileNameOf(tif);
    return message;
}

// A reply staged in memory also passes through libtiff's strip buffer,
// which by default holds a whole strip (the whole image when the rows are
// one strip). Bounded, it is flushed into the staging stream at every
// bufferful, so the stream shows the reply as it grows; the bytes written
// are the same.
const tmsize_t stagingBufferBytes = tmsize_t(1) << 20;

void boundStripBuffer(TIFF* tiff) {
    const uint64_t strip = TIFFStripSize64(tiff);
    // libtiff's default: the strip and a tenth for codes that expand.
    if (strip + strip / 10 > uint64_t(stagingBufferBytes))
        TIFFWriteBufferSetup(tiff, nullptr, stagingBufferBytes);
}

// Hands a freshly opened handle (possibly null) to attach and closes it
// when attaching throws or refuses it; attach's result.
template <class Attach>
int attachOrClose(TIFF* handle, Attach attach) {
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

// Selects the page; 0 is the first. A number that names no page (negative,
// beyond the 16 bits pages are numbered in, or past the file's last page)
// is refused: reading another page in its place would answer with the
// wrong image as if it were the one asked for.
void selectPage(TIFF* handle, int imageNumber) {
    const char* refusal = nullptr;
    if (imageNumber < 0 || imageNumber > int(UINT16_MAX))
        refusal = "ZrTIFFProducer: Image number %d out of range in file ";
    else if (imageNumber != 0 && !TIFFSetDirectory(handle, tdir_t(imageNumber)))
        refusal = "ZrTIFFProducer: Image number %d past the last image in file ";
    if (!refusal) return;
    char text[96];
    std::snprintf(text, sizeof text, refusal, imageNumber);
    throw ZrParamRangeErr(withName(text, handle));
}

void refuseSeparatePlanes(TIFF* handle) {
    uint16_t planar = PLANARCONFIG_CONTIG;
    TIFFGetFieldDefaulted(handle, TIFFTAG_PLANARCONFIG, &planar);
    if (planar != PLANARCONFIG_CONTIG)
        throw ZrNotImplementedErr(
            withName("ZrTIFFProducer: Separate bit planes not supported in file ", handle));
}

// Colour samples of a pixel as readEncoding reads the photometric
// interpretation; one it does not name may be any of them, so the widest.
uint32_t colourSamples(uint16_t photometric) {
    switch (photometric) {
        case PHOTOMETRIC_MINISWHITE:
        case PHOTOMETRIC_MINISBLACK:
        case PHOTOMETRIC_PALETTE: return 1;
        case PHOTOMETRIC_RGB:
        case PHOTOMETRIC_YCBCR:
        case PHOTOMETRIC_CIELAB: return 3;
        default: return 4;
    }
}

// A pixel holds its colour samples and at most one more: an alpha, or the
// pad of four-sample RGB that writers often leave out of ExtraSamples. The
// ExtraSamples count cannot vouch for more, because libtiff widens it to
// cover every sample past the colour ones; a header claiming thousands of
// samples would otherwise make rows of kilobytes from a few pixels.
void refuseUnaccountedSamples(TIFF* handle, uint16_t samples) {
    uint16_t photometric = 0xffff;
    TIFFGetFieldDefaulted(handle, TIFFTAG_PHOTOMETRIC, &photometric);
    if (samples > colourSamples(photometric) + 1)
        throw ZrFileBadFormatErr(withName("ZrTIFFProducer: Unsupported samples per pixel in file ", handle));
}

// Sides, samples, resolutions and the row size into params; refuses sizes a
// row buffer cannot hold and samples no reading of the pixel accounts for.
void readGeometry(TIFF* handle, ZrImageParams& params) {
    uint32_t width = 0, height = 0;
    uint16_t bits = 1, samples = 1, unit = RESUNIT_INCH;
    float xres = 0.0f, yres = 0.0f;
    TIFFGetFieldDefaulted(handle, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetFieldDefaulted(handle, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(handle, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(handle, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(handle, TIFFTAG_RESOLUTIONUNIT, &unit);
    // No default exists for the resolutions: a missing tag means unknown.
    if (!TIFFGetFieldDefaulted(handle, TIFFTAG_XRESOLUTION, &xres)) xres = 0.0f;
    if (!TIFFGetFieldDefaulted(handle, TIFFTAG_YRESOLUTION, &yres)) yres = 0.0f;
    refuseUnaccountedSamples(handle, samples);

    // Rows are allocated from these sizes: refuse what a row buffer cannot
    // hold or what libtiff would decode past.
    const uint64_t rowBytes = ZrImageParams::paddedRowBytes(bits, samples, width);
    const uint64_t scanline = TIFFScanlineSize64(handle);
    if (width > uint32_t(INT32_MAX) || height > uint32_t(INT32_MAX) || rowBytes > uint64_t(INT32_MAX) ||
        scanline == 0 || rowBytes < scanline)
        throw ZrFileBadFormatErr(withName("ZrTIFFProducer: Unsupported image size in file ", handle));
    if (ZrDecodeLimits::tooManyPixels(width, height) || int64_t(rowBytes) > ZrDecodeLimits::maxRowBytes())
        throw ZrFileBadFormatErr(withName("ZrTIFFProducer: Image too large in file ", handle));

    params.Width = int32_t(width);
    params.Height = int32_t(height);
    params.BitsPerSample = bits;
    params.SamplesPerPixel = samples;
    if (unit == RESUNIT_NONE) {
        params.XResolution = 0.0;
        params.YResolution = 0.0;
    } else if (unit == RESUNIT_CENTIMETER) {
        params.XResolution = double(xres) * 2.54;
        params.YResolution = double(yres) * 2.54;
    } else {
        params.XResolution = xres;
        params.YResolution = yres;
    }
    params.BytesPerRow = int32_t(rowBytes);
}

// The colour map of a palette page as the image's colour table; the depth
// is the one readGeometry took.
void readColorMap(TIFF* handle, ZrImageParams& params) {
    const int32_t bits = params.BitsPerSample;
    if (bits > 16)
        throw ZrFileBadFormatErr(withName("ZrTIFFProducer: Unsupported palette depth in file ", handle));
    uint16_t* red = nullptr;
    uint16_t* green = nullptr;
    uint16_t* blue = nullptr;
    if (!TIFFGetFieldDefaulted(handle, TIFFTAG_COLORMAP, &red, &green, &blue) || !red || !green || !blue)
        throw ZrFileBadFormatErr(withName("ZrTIFFProducer: Missing colormap in file ", handle));
    const uint32_t count = uint32_t(1) << bits;
    ZrColorTablePtr table(new ZrColorTable());
    table->maxValue = 65535;
    table->entries.reserve(count);
    for (uint32_t i = 0; i < count; ++i) table->entries.push_back(ZrColorEntry{red[i], green[i], blue[i], 0});
    params.Encoding = ZrImageParams::EncodingPalette;
    params.MinIsBlack = 0;
    params.MinIsWhite = 0;
    params.ColorMapped = 1;
    params.ColorTable = table;
}

// How the samples are read (photometric interpretation) into params.
void readEncoding(TIFF* handle, ZrImageParams& params) {
    uint16_t photometric = 0xffff;
    TIFFGetFieldDefaulted(handle, TIFFTAG_PHOTOMETRIC, &photometric);
    switch (photometric) {
        case PHOTOMETRIC_MINISWHITE:
            params.Encoding = ZrImageParams::EncodingGrey;
            params.MinIsWhite = params.MinIsBlack == 0 ? 1 : 0;
            break;
        case PHOTOMETRIC_MINISBLACK:
            params.Encoding = ZrImageParams::EncodingGrey;
            params.MinIsBlack = 1;
            params.MinIsWhite = 0;
            break;
        case PHOTOMETRIC_RGB: params.Encoding = ZrImageParams::EncodingRGB; break;
        case PHOTOMETRIC_PALETTE: readColorMap(handle, params); break;
        case PHOTOMETRIC_SEPARATED: params.Encoding = ZrImageParams::EncodingCMYK; break;
        case PHOTOMETRIC_YCBCR: params.Encoding = ZrImageParams::EncodingYCbCr; break;
        case PHOTOMETRIC_CIELAB: params.Encoding = ZrImageParams::EncodingCIELab; break;
        default:
            params.Encoding = ZrImageParams::EncodingUnspecified;
            params.MinIsBlack = 0;
            params.MinIsWhite = 0;
            break;
    }
}

bool isFaxCoding(uint16_t compression) {
    return compression == COMPRESSION_CCITTRLE || compression == COMPRESSION_CCITTFAX3 ||
           compression == COMPRESSION_CCITTFAX4 || compression == COMPRESSION_CCITTRLEW;
}

// The largest raw strip that libtiff reads whole into a buffer of its own:
// every strip of a stream it cannot map, and a strip stored in the bit
// order it does not read, to reverse its bits (the fax codings read either
// order where it lies). 0 when it reads every strip in place in the mapped
// file.
int64_t copiedRawStripBytes(TIFF* tiff, uint16_t compression) {
    uint16_t fillOrder = FILLORDER_MSB2LSB;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_FILLORDER, &fillOrder);
    const uint16_t readOrder = TIFFIsMSB2LSB(tiff) ? FILLORDER_MSB2LSB : FILLORDER_LSB2MSB;
    const bool reversed = fillOrder != readOrder && !isFaxCoding(compression);
    if (TIFFGetMapFileProc(tiff) != noMap && !reversed) return 0;
    uint64_t most = 0;
    const uint32_t strips = TIFFNumberOfStrips(tiff);
    for (uint32_t strip = 0; strip < strips; ++strip)
        most = std::max(most, TIFFGetStrileByteCount(tiff, strip));
    return int64_t(std::min<uint64_t>(most, INT64_MAX));
}

// Bytes of a JPEG strip's start read for its header: its frame and first
// scan come before its entropy-coded data.
const tmsize_t jpegHeaderBytes = tmsize_t(64) << 10;

// The most libjpeg keeps for one JPEG strip of the page: the coefficients
// of a progressive or multi-scan strip, as the strip's own header sizes
// them (a last strip may claim more rows than the page has left, and
// libtiff decodes it). -1 when a strip's header cannot be read.
int64_t jpegStripBytes(TIFF* tiff) {
    std::vector<uint8_t> header(static_cast<size_t>(jpegHeaderBytes));
    int64_t most = 0;
    const uint32_t strips = TIFFNumberOfStrips(tiff);
    for (uint32_t strip = 0; strip < strips; ++strip) {
        // A strip without bytes is not decoded at all.
        if (TIFFGetStrileByteCount(tiff, strip) == 0) continue;
        const tmsize_t got = TIFFReadRawStrip(tiff, strip, header.data(), jpegHeaderBytes);
        const int64_t coefficients = got > 0 ? jpegWholeImageBytesOf(header.data(), size_t(got)) : -1;
        if (coefficients < 0) return -1;
        most = std::max(most, coefficients);
    }
    return most;
}

// What the page's codec keeps while it decodes, beyond a row: the fax
// codings' two run arrays (the row's and the reference row's), each of two
// 32-bit entries a pixel of the width rounded up past a multiple of 32 (one
// array for the one-dimensional codings, counted as two); libjpeg's for a
// JPEG strip; and for the codecs that decode a whole strip at once into a
// buffer of their own (LERC, WebP, JBIG) twice the decoded strip, room for
// their working copies (here LERC took 1.07 times the strip, WebP 0.96).
// -1 when it cannot be told.
int64_t codecBufferBytes(TIFF* tiff, uint16_t compression) {
    if (isFaxCoding(compression)) {
        uint32_t width = 0;
        TIFFGetFieldDefaulted(tiff, TIFFTAG_IMAGEWIDTH, &width);
        const int64_t entries = (int64_t(width) + 1 + 31) / 32 * 32;
        return 2 * 2 * entries * int64_t(sizeof(uint32_t));
    }
    if (compression == COMPRESSION_JPEG) return jpegStripBytes(tiff);
    if (compression == COMPRESSION_LERC || compression == COMPRESSION_WEBP || compression == COMPRESSION_JBIG)
        return 2 * int64_t(std::min<uint64_t>(TIFFStripSize64(tiff), INT64_MAX / 2));
    return 0;
}

// What libtiff, and the codec behind it, keep for the page's decoding
// beyond a row at a time, at most; -1 when it cannot be told.
int64_t decoderBufferBytes(TIFF* tiff) {
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    const int64_t codec = codecBufferBytes(tiff, compression);
    const int64_t raw = copiedRawStripBytes(tiff, compression);
    if (codec < 0 || raw > INT64_MAX - codec) return -1;
    return codec + raw;
}

}  // namespace

void installTIFFMessageHandlers() {
    TIFFSetWarningHandler(tiffWarningHandler);
    TIFFSetErrorHandler(tiffErrorHandler);
}

// ---- ZrTIFFProducer ----

ZrTIFFProducer::ZrTIFFProducer() : tiff(nullptr) {}

ZrTIFFProducer::ZrTIFFProducer(TIFF* handle) : tiff(nullptr) {
    try {
        attachHandle(handle);
    } catch (const ZrErr&) {
        // The handle form reports nothing; the producer stays without one.
    }
}

ZrTIFFProducer::ZrTIFFProducer(const ZrString& path, int imageNumber) : tiff(nullptr) {
    openFile(path, imageNumber);
}

ZrTIFFProducer::ZrTIFFProducer(const ZrString& path) : tiff(nullptr) {
    openFile(path);
}

ZrTIFFProducer::ZrTIFFProducer(ZrFd fd, const ZrString& path, int imageNumber) : tiff(nullptr) {
    openDescriptor(std::move(fd), path, imageNumber);
}

ZrTIFFProducer::ZrTIFFProducer(ZrIStream* in) : tiff(nullptr) {
    openStream(in);
}

ZrTIFFProducer::~ZrTIFFProducer() {
    if (tiff) TIFFClose(tiff);
}

int ZrTIFFProducer::openHandle(void* handle) {
    return attachHandle(static_cast<TIFF*>(handle));
}

int ZrTIFFProducer::openFile(const ZrString& path) {
    return openFile(path, 0);
}

int ZrTIFFProducer::attachHandle(TIFF* handle) {
    return attachHandle(handle, 0);
}

int ZrTIFFProducer::openFile(const ZrString& path, int imageNumber) {
    // Opened checked (regular files only, never blocking).
    return openDescriptor(ZrFd(openRegularFileAt(AT_FDCWD, path.c_str())), path, imageNumber);
}

int ZrTIFFProducer::openDescriptor(ZrFd fd, const ZrString& path, int imageNumber) {
    const int openError = errno;
    installTIFFMessageHandlers();
    if (tiff || path.c_str()[0] == '\0')
        throw ZrParamIllegalErr("ZrTIFFProducer: Unable to set new image name");
    // The handle owns the descriptor once libtiff took it.
    errno = openError;
    TIFF* handle = nullptr;
    if (!fd)
        TIFFError("TIFFOpen", "%s: %s", path.c_str(), std::strerror(errno));
    else if ((handle = TIFFFdOpen(fd.get(), path.c_str(), "rb")) != nullptr)
        fd.release();
    return attachOrClose(handle, [&](TIFF* h) { return attachHandle(h, imageNumber); });
}

int ZrTIFFProducer::openStream(ZrIStream* in) {
    installTIFFMessageHandlers();
    if (!in || tiff) return -1;
    TIFF* handle = TIFFClientOpen("", "rb", static_cast<thandle_t>(in), inRead, inWrite,
                                  streamSeek<ZrIStream>, streamClose<ZrIStream>, inSize, noMap, noUnmap);
    if (!handle) return -1;
    return attachOrClose(handle, [&](TIFF* h) { return attachHandle(h); }) == 0 ? 0 : -1;
}

int ZrTIFFProducer::attachHandle(TIFF* handle, int imageNumber) {
    if (tiff || !handle) throw ZrParamIllegalErr("ZrTIFFProducer: Unable to set new image pointer");
    setInputPathParameters(PParams.Parameters, fileNameOf(handle));
    PParams.Parameters.setString("inputFormat", "TIFF");
    selectPage(handle, imageNumber);
    refuseSeparatePlanes(handle);
    readGeometry(handle, PParams);
    readEncoding(handle, PParams);
    tiff = handle;
    return 0;
}

const char* ZrTIFFProducer::runName() const {
    return kProducer;
}

void ZrTIFFProducer::checkStart() {
    traceMessage("ZrTIFFProducer::setupProducer()", producerID, 1, 0);
    if (!tiff) throw ZrFileBadFormatErr("ZrTIFFProducer::startProducing(): no image is open");
}

void ZrTIFFProducer::prepareRun() {
    // Rows are read as scanlines: a tiled page, or one compressed in a way
    // this libtiff cannot decode, would fail at its first row, after the
    // stages behind had begun a reply. Refused before they hear of it.
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    const char* refusal = TIFFIsTiled(tiff) ? "ZrTIFFProducer: Tiled images not supported in file "
                          : !TIFFIsCODECConfigured(compression)
                              ? "ZrTIFFProducer: Unsupported compression scheme in file "
                              : nullptr;
    if (refusal) {
        failProducing();
        throw ZrNotImplementedErr(withName(refusal, tiff));
    }
    decoderShare.resize(decoderBufferBytes(tiff), "ZrTIFFProducer::startProducing(): decoder buffers");
}

void ZrTIFFProducer::checkProduce() {
    if (!tiff) throw ZrFileBadFormatErr("ZrTIFFProducer::produce(): no image is open");
}

void ZrTIFFProducer::beginRows() {
    const int32_t rowBytes = PParams.BytesPerRow;
    // The description may have been edited since the header was read.
    if (uint64_t(rowBytes) < uint64_t(TIFFScanlineSize64(tiff)) || rowBytes <= 0) {
        failProducing();
        throw ZrFileBadFormatErr(withName("ZrTIFFProducer: Unsupported image size in file ", tiff));
    }
    // The fax decoders paint runs and leave the bits past the last pixel as
    // they were: rows of packed samples are cleared whole.
    decodedRowBytes =
        PParams.BitsPerSample * PParams.SamplesPerPixel % 8 == 0 ? int32_t(TIFFScanlineSize64(tiff)) : 0;
}

bool ZrTIFFProducer::produceRow(int32_t row) {
    ZrImageBufferPtr segment = rowPool.take(PParams.BytesPerRow, decodedRowBytes);
    segment->origin = ZrPoint(0, row);
    if (TIFFReadScanline(tiff, segment->getData(), uint32_t(row), 0) != 1) return false;
    PropagatePixels(segment);
    return true;
}

void ZrTIFFProducer::endRun(bool complete) {
    if (complete) {
        TIFFClose(tiff);
        tiff = nullptr;
        decoderShare.release();
        runState = RunIdle;
        PParams.ColorTable = ZrColorTablePtr();
        traceMessage("ZrTIFFProducer::stop producing - No errors", producerID, 1, 0);
    } else {
        traceMessage("ZrTIFFProducer::stop producing - Error!", producerID, 1, 0);
    }
}

// ---- ZrTIFFConsumer ----

ZrTIFFConsumer::ZrTIFFConsumer() : tiff(nullptr), scanlineBytes(0), staging(nullptr), stagedTarget(nullptr) {
    CParams.Hints = 0;
}

ZrTIFFConsumer::ZrTIFFConsumer(TIFF* handle) : ZrTIFFConsumer() {
    tiff = handle;
}

ZrTIFFConsumer::ZrTIFFConsumer(const ZrString& path) : ZrTIFFConsumer() {
    TIFF* handle = TIFFOpen(path.c_str(), "w");
    if (!handle) {
        ZrString message("ZrTIFFConsumer: unable to open image: ");
        message += path;
        throw ZrParamErr(message);
    }
    tiff = handle;
}

ZrTIFFConsumer::ZrTIFFConsumer(ZrOStream* out) : ZrTIFFConsumer() {
    openStream(out);
}

ZrTIFFConsumer::~ZrTIFFConsumer() {
    try {
        closeHandle(false);
    } catch (...) {
        // Nothing may leave a destructor; the file is incomplete anyway.
    }
}

int ZrTIFFConsumer::openHandle(void* handle) {
    return attachHandle(static_cast<TIFF*>(handle));
}

int ZrTIFFConsumer::attachHandle(TIFF* handle) {
    if (tiff || !handle) throw ZrParamIllegalErr("ZrTIFFConsumer: Unable to set new image pointer");
    tiff = handle;
    if (parametersPending()) {
        try {
            applyPendingParameters();
        } catch (...) {
            tiff = nullptr;  // the caller still owns the handle it gave
            throw;
        }
    }
    return 0;
}

int ZrTIFFConsumer::openFile(const ZrString& path) {
    if (tiff || path.c_str()[0] == '\0')
        throw ZrParamIllegalErr("ZrTIFFConsumer: Unable to set new image name");
    TIFF* handle = TIFFOpen(path.c_str(), "wb");
    return attachOrClose(handle, [&](TIFF* h) { return attachHandle(h); });
}

int ZrTIFFConsumer::openStream(ZrOStream* out) {
    installTIFFMessageHandlers();
    if (!out || tiff) return -1;
    TIFF* handle = nullptr;
    std::unique_ptr<MemoryStream> stage;
    if (out->seek(0, SEEK_CUR) >= 0) {
        handle = TIFFClientOpen("", "wb", static_cast<thandle_t>(out), outRead, outWrite,
                                streamSeek<ZrOStream>, streamClose<ZrOStream>, outSize, noMap, noUnmap);
    } else {
        // libtiff seeks back to patch offsets: a stream that cannot seek
        // gets the file built in memory and copied out at completion.
        stage.reset(new MemoryStream());
        stage->open(MemoryStream::READWRITE);
        handle = TIFFOpenMemory(stage.get(), "", "wb");
    }
    if (!handle) return -1;
    const bool described = parametersPending();
    if (attachOrClose(handle, [&](TIFF* h) { return attachHandle(h); }) != 0) return -1;
    if (stage) {
        staging = stage.release();
        stagedTarget = out;
        if (described) boundStripBuffer(tiff);
    }
    return 0;
}

bool ZrTIFFConsumer::hasOutput() const {
    return tiff != nullptr;
}

void ZrTIFFConsumer::applyParameters() {
    const ZrImageParams& p = CParams;
    if (p.Width <= 0 || p.Height <= 0 || p.BitsPerSample <= 0 || p.BitsPerSample > 0xffff ||
        p.SamplesPerPixel <= 0 || p.SamplesPerPixel > 0xffff)
        throw ZrParamIllegalErr("ZrTIFFConsumer::checkParams(): image size or sample layout out of range");

    uint16_t named = 0;
    if (const ZrParameter* c = p.Parameters.find("Compression")) {
        const ZrString name = c->GetValueAsString();
        if (name == "G4")
            named = COMPRESSION_CCITTFAX4;
        else if (name == "LZW")
            named = COMPRESSION_LZW;
        else if (name == "NONE")
            named = COMPRESSION_NONE;
    }
    const int32_t inOrderWhole = ZrImageParams::HintRowsInOrder | ZrImageParams::HintWholeRows;
    uint16_t compression = (p.Hints & inOrderWhole) == inOrderWhole ? COMPRESSION_LZW : COMPRESSION_NONE;

    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, uint32_t(p.Width));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, uint32_t(p.Height));
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, uint16_t(p.BitsPerSample));
    // Readers take a fourth sample without ExtraSamples for alpha (of 0, so
    // the picture would vanish): such rows go out as RGB.
    const bool paddedRGB = isPaddedRGB(p);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, uint16_t(paddedRGB ? 3 : p.SamplesPerPixel));
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG));

    if (p.XResolution > 0.0 || p.YResolution > 0.0) {
        TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, uint16_t(RESUNIT_INCH));
        TIFFSetField(tiff, TIFFTAG_XRESOLUTION, float(p.XResolution));
        TIFFSetField(tiff, TIFFTAG_YRESOLUTION, float(p.YResolution));
    } else {
        TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, uint16_t(RESUNIT_NONE));
    }

    if (p.ColorMapped != 0 || p.Encoding == ZrImageParams::EncodingPalette) {
        if (!p.ColorTable.get())
            throw ZrParamIllegalErr(
                "ZrTIFFConsumer::checkParams(): image is marked for colormap, but no colormap is present");
        if (p.BitsPerSample > 16)
            throw ZrParamIllegalErr(
                "ZrTIFFConsumer::checkParams(): colormap for more than 16 bits per sample");
        // libtiff reads 2^bits entries of each array.
        const size_t count = std::max<size_t>(256, size_t(1) << p.BitsPerSample);
        std::vector<uint16_t> red(count, 0), green(count, 0), blue(count, 0);
        const std::vector<ZrColorEntry>& entries = p.ColorTable->entries;
        const size_t n = std::min(count, entries.size());
        for (size_t i = 0; i < n; ++i) {
            red[i] = entries[i].red;
            green[i] = entries[i].green;
            blue[i] = entries[i].blue;
        }
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_PALETTE));
        TIFFSetField(tiff, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data());
    } else if (p.SamplesPerPixel == 1) {
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC,
                     uint16_t(p.MinIsBlack ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_MINISWHITE));
        if (compression != COMPRESSION_NONE && p.BitsPerSample == 1) compression = COMPRESSION_CCITTFAX4;
    } else if (p.Encoding == ZrImageParams::EncodingCMYK) {
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_SEPARATED));
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff, uint32_t(-1)));
        TIFFSetField(tiff, TIFFTAG_INKSET, uint16_t(INKSET_CMYK));
    } else {
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_RGB));
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff, uint32_t(-1)));
    }

    if (compression != COMPRESSION_NONE && named != 0) compression = named;
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, compression);
    // No TIFFFlush here: before the first row it would write an empty
    // directory that makes every later row write fail.
    scanlineBytes = int64_t(TIFFScanlineSize64(tiff));
    inputLineBytes = paddedRGB ? int64_t(p.Width) * 4 : scanlineBytes;
    rgbRow.assign(paddedRGB ? size_t(scanlineBytes) : 0, 0);
    if (staging) boundStripBuffer(tiff);
}

void ZrTIFFConsumer::setPixels(const ZrImageSegmentPtr& segment) {
    if (!segment.get())
        throw ZrBadNULLMemErr(
            withName("ZrTIFFConsumer::setPixels: Bad image segment pointer on file ", tiff));
    if (!tiff || parametersPending())
        throw ZrFileNoWriteErr("ZrTIFFConsumer::setPixels: no image is open for writing");
    const ZrImageBuffer& seg = *segment;
    const int64_t size = seg.getSize();
    const int64_t line = inputLineBytes;
    if (line <= 0 || size < line)
        throw ZrParamIllegalErr(
            withName("ZrTIFFConsumer::setPixels: segment shorter than a row for file ", tiff));
    // Rows lie BytesPerRow apart; every row libtiff reads stays inside.
    const int64_t stride = std::max<int64_t>(CParams.BytesPerRow, line);
    const int64_t rows = 1 + (size - line) / stride;
    const uint8_t* data = seg.getData();
    const uint16_t sample = static_cast<uint16_t>(seg.origin.x);
    for (int64_t i = 0; i < rows; ++i) {
        const uint32_t row = uint32_t(int64_t(seg.origin.y) + i);
        // A row flushes at most a bufferful, or itself when it is longer.
        if (staging)
            stagingShare.resize(
                int64_t(staging->getSize()) + std::max<int64_t>(stagingBufferBytes, scanlineBytes),
                "ZrTIFFConsumer::setPixels(): staged reply");
        uint8_t* written = const_cast<uint8_t*>(data + i * stride);
        if (!rgbRow.empty()) {
            dropFourthSample(written, CParams.Width, rgbRow.data());
            written = rgbRow.data();
        }
        if (TIFFWriteScanline(tiff, written, row, sample) == -1) {
            ZrFileNoWriteErr err(
                withName("ZrTIFFConsumer::setPixels: TIFFWriteScanline failed for file ", tiff));
            err.code = -1;
            throw err;
        }
    }
}

void ZrTIFFConsumer::closeHandle(bool deliver) {
    TIFF* handle = tiff;
    tiff = nullptr;
    dropPendingParameters();
    if (handle) TIFFClose(handle);
    if (!staging) return;
    std::unique_ptr<MemoryStream> stage(staging);
    ZrOStream* out = stagedTarget;
    staging = nullptr;
    stagedTarget = nullptr;
    bool failed = false;
    if (deliver) {
        try {
            stagingShare.resize(int64_t(stage->getSize()), "ZrTIFFConsumer::imageComplete(): staged reply");
        } catch (...) {
            stagingShare.release();
            out->close();
            throw;
        }
        const char* bytes = reinterpret_cast<const char*>(stage->getData());
        uint32_t left = stage->getSize();
        while (left > 0) {
            const int chunk = left > (1u << 20) ? (1 << 20) : int(left);
            const int n = out->write(bytes, chunk);
            if (n <= 0) {
                failed = true;
                break;
            }
            bytes += n;
            left -= uint32_t(n);
        }
        if (out->flush() != 0) failed = true;
    }
    // As with a seekable stream, closing the TIFF closes the stream.
    out->close();
    stagingShare.release();
    if (failed)
        throw ZrFileNoWriteErr("ZrTIFFConsumer::imageComplete: unable to write the image to its stream");
}

void ZrTIFFConsumer::imageComplete(int32_t producerID) {
    traceMessage("ZrTIFFConsumer::imageComplete", producerID, 4, 0);
    CParams.ColorTable = ZrColorTablePtr();
    closeHandle(true);
}

void ZrTIFFConsumer::imageAbort(int32_t producerID) {
    traceMessage("ZrTIFFConsumer::imageAbort", producerID, 4, 0);
    const bool hadHandle = tiff != nullptr;
    const ZrString name = fileNameOf(tiff);
    CParams.ColorTable = ZrColorTablePtr();
    closeHandle(false);
    if (hadHandle && name.c_str()[0] != '\0') removeFile(name.c_str());
}
