#include "image/ZrTIFFProducer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "image/ZrColorTable.h"
#include "image/ZrDecodeLimits.h"
#include "image/ZrJPEGProducer.h"
#include "image/ZrTIFFLibrary.h"
#include "zr_base/ZrErr.h"
#include "zr_base/ZrFileHandle.h"
#include "zr_base/ZrTrace.h"

namespace {

const char* const kProducer = "ZrTIFFProducer";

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
    throw ZrParamRangeErr(withTIFFFileName(text, handle));
}

void refuseSeparatePlanes(TIFF* handle) {
    uint16_t planar = PLANARCONFIG_CONTIG;
    TIFFGetFieldDefaulted(handle, TIFFTAG_PLANARCONFIG, &planar);
    if (planar != PLANARCONFIG_CONTIG)
        throw ZrNotImplementedErr(
            withTIFFFileName("ZrTIFFProducer: Separate bit planes not supported in file ", handle));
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
        throw ZrFileBadFormatErr(
            withTIFFFileName("ZrTIFFProducer: Unsupported samples per pixel in file ", handle));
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
        throw ZrFileBadFormatErr(withTIFFFileName("ZrTIFFProducer: Unsupported image size in file ", handle));
    if (ZrDecodeLimits::tooManyPixels(width, height) || int64_t(rowBytes) > ZrDecodeLimits::maxRowBytes())
        throw ZrFileBadFormatErr(withTIFFFileName("ZrTIFFProducer: Image too large in file ", handle));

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
        throw ZrFileBadFormatErr(
            withTIFFFileName("ZrTIFFProducer: Unsupported palette depth in file ", handle));
    uint16_t* red = nullptr;
    uint16_t* green = nullptr;
    uint16_t* blue = nullptr;
    if (!TIFFGetFieldDefaulted(handle, TIFFTAG_COLORMAP, &red, &green, &blue) || !red || !green || !blue)
        throw ZrFileBadFormatErr(withTIFFFileName("ZrTIFFProducer: Missing colormap in file ", handle));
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
    if (!isTIFFStreamHandle(tiff) && !reversed) return 0;
    uint64_t most = 0;
    const uint32_t strips = TIFFNumberOfStrips(tiff);
    for (uint32_t strip = 0; strip < strips; ++strip)
        most = std::max(most, TIFFGetStrileByteCount(tiff, strip));
    return int64_t(std::min<uint64_t>(most, INT64_MAX));
}

// A strip's bytes read where they lie in the file, through the handle's
// own read and seek procedures: libtiff seeks before each read of its own.
class StripBytes : public ZrJPEGStreamBytes {
public:
    StripBytes(TIFF* tiff, uint64_t stripOffset) : tiff(tiff), stripOffset(stripOffset) {}
    size_t read(uint64_t offset, uint8_t* buffer, size_t count) override {
        const thandle_t client = TIFFClientdata(tiff);
        if (offset > uint64_t(INT64_MAX) - stripOffset ||
            TIFFGetSeekProc(tiff)(client, toff_t(stripOffset + offset), SEEK_SET) !=
                toff_t(stripOffset + offset))
            return 0;
        const tmsize_t got = TIFFGetReadProc(tiff)(client, buffer, tmsize_t(count));
        return got > 0 ? size_t(got) : 0;
    }

private:
    TIFF* const tiff;
    const uint64_t stripOffset;
};

[[noreturn]] void refuseJPEGStrip(TIFF* tiff, uint32_t strip, ZrJPEGFrameSearch outcome) {
    const char* const text =
        outcome == ZrJPEGFrameSearch::endsBeforeFrame
            ? "ZrTIFFProducer: JPEG strip %u ends before its frame and first scan in file "
            : "ZrTIFFProducer: JPEG strip %u has malformed markers before its first scan in "
              "file ";
    char message[128];
    std::snprintf(message, sizeof message, text, strip);
    throw ZrFileBadFormatErr(withTIFFFileName(message, tiff));
}

// The most libjpeg keeps for one JPEG strip of the page: the coefficients
// of a progressive or multi-scan strip, as the strip's own frame sizes them
// (a last strip may claim more rows than the page has left, and libtiff
// decodes it); nothing for a strip of one scan. Each frame is found by its
// markers, whatever lies before it. A strip whose markers are malformed or
// end before a frame is refused.
int64_t jpegStripBytes(TIFF* tiff) {
    int64_t most = 0;
    const uint32_t strips = TIFFNumberOfStrips(tiff);
    for (uint32_t strip = 0; strip < strips; ++strip) {
        // A strip without bytes is not decoded at all.
        const uint64_t size = TIFFGetStrileByteCount(tiff, strip);
        if (size == 0) continue;
        StripBytes bytes(tiff, TIFFGetStrileOffset(tiff, strip));
        ZrJPEGFrame frame;
        const ZrJPEGFrameSearch outcome = jpegFindFrame(bytes, size, frame);
        if (outcome != ZrJPEGFrameSearch::found) refuseJPEGStrip(tiff, strip, outcome);
        most = std::max(most, jpegWholeImageBytes(frame));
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
// beyond a row at a time, at most; -1 when it does not fit 63 bits.
int64_t decoderBufferBytes(TIFF* tiff) {
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    const int64_t codec = codecBufferBytes(tiff, compression);
    const int64_t raw = copiedRawStripBytes(tiff, compression);
    if (codec < 0 || raw > INT64_MAX - codec) return -1;
    return codec + raw;
}

// What libtiff keeps of the page's strip (or tile) offsets and byte counts
// once rows have needed them: two arrays of a 64-bit entry a strip. The
// handle is opened to load them on demand, so they are counted from the
// directory's count before any is loaded; a header claiming millions of
// strips is refused here instead of taking their gigabyte.
int64_t strileArrayBytes(TIFF* tiff) {
    const uint64_t striles = TIFFIsTiled(tiff) ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
    return int64_t(striles) * 2 * int64_t(sizeof(uint64_t));
}

}  // namespace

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
    else if ((handle = TIFFFdOpen(fd.get(), path.c_str(), tiffReadMode)) != nullptr)
        fd.release();
    return attachOrCloseTIFF(handle, [&](TIFF* h) { return attachHandle(h, imageNumber); });
}

int ZrTIFFProducer::openStream(ZrIStream* in) {
    installTIFFMessageHandlers();
    if (!in || tiff) return -1;
    TIFF* handle = openTIFFInputStream(in);
    if (!handle) return -1;
    return attachOrCloseTIFF(handle, [&](TIFF* h) { return attachHandle(h); }) == 0 ? 0 : -1;
}

int ZrTIFFProducer::attachHandle(TIFF* handle, int imageNumber) {
    if (tiff || !handle) throw ZrParamIllegalErr("ZrTIFFProducer: Unable to set new image pointer");
    setInputPathParameters(PParams.Parameters, tiffFileName(handle));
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
        throw ZrNotImplementedErr(withTIFFFileName(refusal, tiff));
    }
    // Sizing the decoder's buffers reads strip byte counts: the arrays come
    // first.
    strileArrayShare.resize(strileArrayBytes(tiff), "ZrTIFFProducer::startProducing(): strip arrays");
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
        throw ZrFileBadFormatErr(withTIFFFileName("ZrTIFFProducer: Unsupported image size in file ", tiff));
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

void ZrTIFFProducer::finishRows() {
    // Completion may send a staged reply to a slow reader: libtiff's arrays
    // and buffers, and their shares, go before it.
    TIFFClose(tiff);
    tiff = nullptr;
    decoderShare.release();
    strileArrayShare.release();
}

void ZrTIFFProducer::endRun(bool complete) {
    if (complete) {
        runState = RunIdle;
        PParams.ColorTable = ZrColorTablePtr();
        traceMessage("ZrTIFFProducer::stop producing - No errors", producerID, 1, 0);
    } else {
        traceMessage("ZrTIFFProducer::stop producing - Error!", producerID, 1, 0);
    }
}
