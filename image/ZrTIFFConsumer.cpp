#include "image/ZrTIFFConsumer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "image/ZrColorTable.h"
#include "image/ZrPacking.h"
#include "image/ZrTIFFLibrary.h"
#include "zr_base/ZrErr.h"
#include "zr_base/ZrFileHandle.h"
#include "zr_base/ZrTrace.h"

namespace {

// A failed write: the staging's own reason when it failed (the disk or the
// memory was full), else libtiff's failing call. Code -1.
ZrFileNoWriteErr writeFailure(const char* operation, const char* libraryText, const ZrString& fileName,
                              const ZrStagingStream* stage) {
    ZrString message(operation);
    if (stage && stage->failure() != 0) {
        message += ": staged reply not written: ";
        message += std::strerror(stage->failure());
    } else {
        message += libraryText;
        message += fileName;
    }
    ZrFileNoWriteErr err(message);
    err.code = -1;
    return err;
}

// A staged reply also passes through libtiff's strip buffer, which by
// default holds a whole strip (the whole image when the rows are one
// strip). Bounded, it is flushed into the staging stream at every
// bufferful, so the stream shows the reply as it grows; the bytes written
// are the same.
const tmsize_t stagingBufferBytes = tmsize_t(1) << 20;

void boundStripBuffer(TIFF* tiff) {
    const uint64_t strip = TIFFStripSize64(tiff);
    // libtiff's default: the strip and a tenth for codes that expand.
    if (strip + strip / 10 > uint64_t(stagingBufferBytes))
        TIFFWriteBufferSetup(tiff, nullptr, stagingBufferBytes);
}

}  // namespace

ZrTIFFConsumer::ZrTIFFConsumer() : tiff(nullptr), scanlineBytes(0), stagedTarget(nullptr) {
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
    return attachOrCloseTIFF(handle, [&](TIFF* h) { return attachHandle(h); });
}

int ZrTIFFConsumer::openStream(ZrOStream* out) {
    installTIFFMessageHandlers();
    if (!out || tiff) return -1;
    // libtiff seeks back to patch offsets: a stream that cannot seek gets
    // the file staged and copied out at completion.
    std::unique_ptr<ZrStagingStream> stage;
    if (out->seek(0, SEEK_CUR) < 0) stage.reset(new ZrStagingStream());
    TIFF* handle = openTIFFOutputStream(stage ? stage.get() : out);
    if (!handle) return -1;
    const bool described = parametersPending();
    if (attachOrCloseTIFF(handle, [&](TIFF* h) { return attachHandle(h); }) != 0) return -1;
    if (stage) {
        staging = std::move(stage);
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
        // Readers take ColorMap as 16-bit whatever the table's scale.
        const std::vector<ZrColorEntry>& entries = p.ColorTable->entries;
        const uint16_t maxValue = p.ColorTable->maxValue;
        const size_t n = std::min(count, entries.size());
        for (size_t i = 0; i < n; ++i) {
            red[i] = componentTo16Scaled(entries[i].red, maxValue);
            green[i] = componentTo16Scaled(entries[i].green, maxValue);
            blue[i] = componentTo16Scaled(entries[i].blue, maxValue);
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
            withTIFFFileName("ZrTIFFConsumer::setPixels: Bad image segment pointer on file ", tiff));
    if (!tiff || parametersPending())
        throw ZrFileNoWriteErr("ZrTIFFConsumer::setPixels: no image is open for writing");
    const ZrImageBuffer& seg = *segment;
    const int64_t size = seg.getSize();
    const int64_t line = inputLineBytes;
    if (line <= 0 || size < line)
        throw ZrParamIllegalErr(
            withTIFFFileName("ZrTIFFConsumer::setPixels: segment shorter than a row for file ", tiff));
    // Rows lie BytesPerRow apart; every row libtiff reads stays inside.
    const int64_t stride = std::max<int64_t>(CParams.BytesPerRow, line);
    const int64_t rows = 1 + (size - line) / stride;
    const uint8_t* data = seg.getData();
    const uint16_t sample = static_cast<uint16_t>(seg.origin.x);
    for (int64_t i = 0; i < rows; ++i) {
        const uint32_t row = uint32_t(int64_t(seg.origin.y) + i);
        // A row flushes at most a bufferful, or itself when it is longer.
        if (staging)
            stagingShare.resize(staging->memoryBytes() + std::max<int64_t>(stagingBufferBytes, scanlineBytes),
                                "ZrTIFFConsumer::setPixels(): staged reply");
        uint8_t* written = const_cast<uint8_t*>(data + i * stride);
        if (!rgbRow.empty()) {
            dropFourthSample(written, CParams.Width, rgbRow.data());
            written = rgbRow.data();
        }
        if (TIFFWriteScanline(tiff, written, row, sample) != 1)
            throw writeFailure("ZrTIFFConsumer::setPixels", ": TIFFWriteScanline failed for file ",
                               tiffFileName(tiff), staging.get());
    }
}

void ZrTIFFConsumer::closeHandle(bool deliver) {
    TIFF* handle = tiff;
    tiff = nullptr;
    dropPendingParameters();
    const ZrString name = tiffFileName(handle);
    // TIFFClose writes what is left (the last strip, the directory) as
    // TIFFFlush does, but drops a failure: the flush comes first.
    const bool written = !deliver || !handle || TIFFFlush(handle) == 1;
    if (handle) TIFFClose(handle);
    std::unique_ptr<ZrStagingStream> stage(std::move(staging));
    ZrOStream* out = stagedTarget;
    stagedTarget = nullptr;
    // As with a seekable stream, closing the TIFF closes the stream; nothing
    // of a staged file is sent unless every write of it succeeded.
    bool sent = true;
    try {
        if (deliver && (!written || (stage && stage->failure() != 0)))
            throw writeFailure("ZrTIFFConsumer::imageComplete", ": TIFFFlush failed for file ", name,
                               stage.get());
        if (deliver && stage) {
            // A file in memory holds its share until it is sent; one on disk
            // holds none while a slow reader takes it.
            stagingShare.resize(stage->memoryBytes(), "ZrTIFFConsumer::imageComplete(): staged reply");
            sent = stage->copyTo(*out);
        }
    } catch (...) {
        stagingShare.release();
        if (stage) out->close();
        throw;
    }
    if (stage) out->close();
    stagingShare.release();
    if (!sent)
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
    const ZrString name = tiffFileName(tiff);
    CParams.ColorTable = ZrColorTablePtr();
    closeHandle(false);
    if (hadHandle && name.c_str()[0] != '\0') removeFile(name.c_str());
}
