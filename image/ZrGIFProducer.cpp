/*
 * Moves palette rows between GIF data and the push pipeline, with a GifImage record as the link to
 * the decoder and encoder. On the reading side the opens end in attachHandle, which fills PParams
 * from the header; prepareRun decodes an interlaced raster ahead, produceRow sends one row a call
 * and endRun lets the record go. On the writing side the image parameters and the output may come
 * in either order; once both are there applyParameters writes the header, setPixels feeds the
 * encoder, and imageComplete or imageAbort ends it. Ownership flags decide what is deleted with
 * the record.
 */
#include "image/ZrGIFProducer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "image/ZrColorTable.h"
#include "image/ZrDecodeLimits.h"
#include "image/ZrGIFDecoder.h"
#include "image/ZrGIFEncoder.h"
#include "zr_base/ZrErr.h"
#include "zr_base/ZrFileHandle.h"
#include "zr_base/ZrTrace.h"

namespace {

const char* const kProducer = "ZrGIFProducer";

GifImage* newRecord() {
    GifImage* image = new GifImage;
    gifInitImage(*image);
    return image;
}

// The codecs hang off the record by raw pointers, so they are released before it. The streams are
// not touched: whoever set ownsStream or ownedStream deletes them.
void deleteRecord(GifImage* image) {
    if (!image) return;
    gifReleaseDecoder(*image);
    gifReleaseEncoder(*image);
    delete image;
}

// 32 bytes are enough for a 64-bit long: 19 digits, a sign and the terminator make 21.
ZrString withNumber(const char* text, long value) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%ld", value);
    ZrString message(text);
    message += digits;
    return message;
}

}  // namespace

// ---------------------------------------------------------------- producer

ZrGIFProducer::ZrGIFProducer() : gifImage(nullptr), ownsImage(false), ownsStream(false) {
    PParams.ColorTable = ZrColorTablePtr();
}

// The delegated constructor has finished by the time the body runs, so if attachHandle throws the
// destructor still runs; it finds gifImage null and deletes nothing.
ZrGIFProducer::ZrGIFProducer(GifImage* image) : ZrGIFProducer() {
    attachHandle(image);
}

ZrGIFProducer::ZrGIFProducer(const ZrString& path) : ZrGIFProducer() {
    openFile(path);
}

ZrGIFProducer::ZrGIFProducer(ZrFd fd, const ZrString& path) : ZrGIFProducer() {
    openDescriptor(std::move(fd), path);
}

ZrGIFProducer::ZrGIFProducer(ZrIStream* in) : ZrGIFProducer() {
    openStream(in);
}

ZrGIFProducer::~ZrGIFProducer() {
    releaseImage();
}

// A caller's record only loses its decoder and keeps its stream. The input pointer is read before
// the record that holds it is deleted, and clearing the fields makes a second call, such as the
// destructor's after endRun, do nothing.
void ZrGIFProducer::releaseImage() {
    if (gifImage) {
        if (ownsStream) delete gifImage->input;
        if (ownsImage)
            deleteRecord(gifImage);
        else
            gifReleaseDecoder(*gifImage);
    }
    gifImage = nullptr;
    ownsImage = false;
    ownsStream = false;
    releaseInterlacedRows();
}

void ZrGIFProducer::releaseInterlacedRows() {
    // Assigning a new vector gives the memory back, where clear() would keep the capacity. The
    // budget share is released only once that memory is gone.
    interlacedRows = std::vector<unsigned char>();
    interlacedShare.release();
}

int ZrGIFProducer::openHandle(void* handle) {
    // The cast cannot check its argument: the handle must have been a GifImage* when it became
    // void*.
    return attachHandle(static_cast<GifImage*>(handle));
}

int ZrGIFProducer::openFile(const ZrString& path) {
    // Tested here as well as in openDescriptor, so that no file is opened when an image is already
    // attached.
    if (gifImage) return -1;
    return openDescriptor(ZrFd(openRegularFileAt(AT_FDCWD, path.c_str())), path);
}

int ZrGIFProducer::openDescriptor(ZrFd fd, const ZrString& path) {
    if (gifImage) return -1;
    ZrFileStream* stream = new ZrFileStream(std::move(fd), "rb");
    if (!stream->isOpen()) {
        delete stream;
        ZrString message("Unable to open file for reading: ");
        message += path;
        throw ZrFileNoReadErr(message);
    }
    setInputPathParameters(PParams.Parameters, path);
    GifImage* image = newRecord();
    image->input = stream;
    try {
        // A throw leaves gifImage null and the ownership flags false, so the destructor would free
        // neither object; the handler has to.
        attachHandle(image);
    } catch (...) {
        deleteRecord(image);
        delete stream;
        throw;
    }
    ownsImage = true;
    ownsStream = true;
    return 0;
}

int ZrGIFProducer::openStream(ZrIStream* in) {
    if (gifImage || !in) return -1;
    GifImage* image = newRecord();
    image->input = in;
    try {
        attachHandle(image);
    } catch (...) {
        deleteRecord(image);
        throw;
    }
    // ownsStream stays false: the record made here is deleted with the producer, the stream
    // remains the caller's.
    ownsImage = true;
    return 0;
}

// gifImage is assigned as the last step, so a throw on the way leaves the producer without an
// image and ready for another open. Each failing branch releases the decoder that gifOpenDecoder
// may have left on the record, since a caller's record outlives the failure.
int ZrGIFProducer::attachHandle(GifImage* image) {
    if (gifImage || !image) return -1;
    PParams.Parameters.setString("inputFormat", "GIF");
    gifOpenDecoder(*image);
    // A width of -1 is how the decoder reports that it found no image. Testing it first also keeps
    // a negative width out of the unsigned casts below.
    if (image->width < 0) {
        gifReleaseDecoder(*image);
        throw ZrFileBadFormatErr("Unable to read GIF image");
    }
    if (ZrDecodeLimits::tooManyPixels(static_cast<uint64_t>(image->width),
                                      static_cast<uint64_t>(image->height))) {
        gifReleaseDecoder(*image);
        char size[48];
        std::snprintf(size, sizeof size, "%d x %d", image->width, image->height);
        ZrString message("ZrGIFProducer::attachHandle(): image too large: ");
        message += size;
        throw ZrFileBadFormatErr(message);
    }
    static const int bitsOfDepth[4] = {1, 2, 4, 8};
    // depthCode is the log2 of the bits per pixel and indexes the table above: code 2 gives 4
    // bits. Outside 0 to 3 the lookup would leave the array.
    if (image->depthCode < 0 || image->depthCode > 3) {
        gifReleaseDecoder(*image);
        throw ZrErr("Unrecognized bit depth in GIF image");
    }
    PParams.Width = image->width;
    PParams.Height = image->height;
    PParams.BitsPerSample = bitsOfDepth[image->depthCode];
    PParams.Encoding = ZrImageParams::EncodingPalette;
    PParams.ColorMapped = 1;
    PParams.SamplesPerPixel = 1;
    PParams.XResolution = 72.0;
    PParams.YResolution = 72.0;
    PParams.BytesPerRow = int32_t(ZrImageParams::paddedRowBytes(
        uint64_t(PParams.BitsPerSample), uint64_t(PParams.SamplesPerPixel), uint64_t(PParams.Width)));
    // All 256 entries are filled whatever the image's own colour count, so an 8-bit index in the
    // pixel data cannot fall outside the table.
    ZrColorTable* table = new ZrColorTable(256, 255);
    PParams.ColorTable = table;
    for (int i = 0; i < 256; ++i) {
        ZrColorEntry& e = table->entries[i];
        e.red = static_cast<uint16_t>(image->red[i]);
        e.green = static_cast<uint16_t>(image->green[i]);
        e.blue = static_cast<uint16_t>(image->blue[i]);
        e.extra = 0;
    }
    gifImage = image;
    return 0;
}

const char* ZrGIFProducer::runName() const {
    return kProducer;
}

void ZrGIFProducer::checkStart() {
    traceMessage("ZrGIFProducer::setupProducer()", producerID, 1, 0);
    // A completed run has released the record in endRun, so another start throws here until
    // something is opened again.
    if (!gifImage) throw ZrFileBadFormatErr("ZrGIFProducer::startProducing(): no image is open");
}

void ZrGIFProducer::prepareRun() {
    if (gifImage->interlace) {
        // Passes come in the order 0, 8, 16.. then 4, 12.. then 2, 6.. then
        // odd rows: the rows can only go out in order once all are decoded.
        // The decode limits keep the raster below 2^31 bytes; its share of
        // the memory budget is taken before it is allocated.
        const int64_t bytes = static_cast<int64_t>(gifImage->rowBytes) * gifImage->height;
        interlacedShare.resize(bytes, "ZrGIFProducer::startProducing(): interlaced image");
        // Zero filled, so rows the data never reach hold index 0. A non-empty vector is also what
        // tells produceRow that the image was decoded ahead.
        interlacedRows.assign(static_cast<size_t>(bytes), 0);
        gifReadRows(*gifImage, interlacedRows.data(), static_cast<int>(bytes));
        // Kept because the decoder has now consumed the data; produceRow compares its row number
        // with this count.
        interlacedWholeRows = gifWholeRows(*gifImage);
    }
}

void ZrGIFProducer::beginRows() {
    if (!gifImage) throw ZrFileBadFormatErr("ZrGIFProducer::produce(): no image is open");
}

// Without interlacing the rows must be asked for in order from 0: gifReadRows takes no row number
// and goes on from where the last call stopped.
bool ZrGIFProducer::produceRow(int32_t row) {
    const int32_t rowBytes = PParams.BytesPerRow;
    const bool interlaced = !interlacedRows.empty();
    // A truncated stream leaves the rest of a decoded row as it was.
    ZrImageBufferPtr segment =
        rowPool.take(rowBytes, interlaced ? int32_t(std::min<int64_t>(gifImage->rowBytes, rowBytes)) : 0);
    segment->origin = ZrPoint(0, row);
    if (interlaced) {
        const size_t stride = static_cast<size_t>(gifImage->rowBytes);
        // The record's stride and the segment's row length are computed separately, so the copy is
        // bounded by the smaller. With a stride of 100, row 2 starts at byte 200.
        std::memcpy(segment->getData(), interlacedRows.data() + stride * row,
                    std::min(stride, static_cast<size_t>(rowBytes)));
    } else {
        gifReadRows(*gifImage, segment->getData(), rowBytes);
    }
    // A row the data stopped in, or before, is not the image's: the run
    // ends there.
    if (row >= (interlaced ? interlacedWholeRows : gifWholeRows(*gifImage)))
        return dataEndBefore(row, "GIF image data");
    // Reached by whole rows only: if the data filled 10 rows, rows 0 to 9 are sent and row 10 has
    // left through the return above.
    PropagatePixels(segment);
    return true;
}

void ZrGIFProducer::finishRows() {
    // Completion may send a staged reply to a slow reader: the raster goes
    // before it.
    releaseInterlacedRows();
}

void ZrGIFProducer::endRun(bool complete) {
    // A run that stopped early keeps its record, stream and colour table.
    if (!complete) return;
    // The decoder is closed while the record still exists; releaseImage may delete both the record
    // and its input stream.
    gifCloseDecoder(*gifImage);
    releaseImage();
    runState = RunIdle;
    PParams.ColorTable = ZrColorTablePtr();
}

// ---------------------------------------------------------------- consumer

ZrGIFConsumer::ZrGIFConsumer() : gifImage(nullptr), ownedStream(nullptr), ownsImage(false) {}

ZrGIFConsumer::ZrGIFConsumer(GifImage* image) : ZrGIFConsumer() {
    attachHandle(image);
}

ZrGIFConsumer::ZrGIFConsumer(const ZrString& path) : ZrGIFConsumer() {
    openFile(path);
}

// A stream of null makes openStream answer -1, and the consumer is left without an output.
ZrGIFConsumer::ZrGIFConsumer(ZrOStream* out) : ZrGIFConsumer() {
    openStream(out);
}

// An encoding still running is dropped without its end code or trailer, so a file keeps just what
// was written so far. After imageAbort gifImage is null and nothing is left to do.
ZrGIFConsumer::~ZrGIFConsumer() {
    if (!gifImage) return;
    gifReleaseEncoder(*gifImage);
    if (ownedStream) {
        ownedStream->close();
        delete ownedStream;
        ownedStream = nullptr;
    }
    if (ownsImage) deleteRecord(gifImage);
    gifImage = nullptr;
}

int ZrGIFConsumer::openHandle(void* handle) {
    return attachHandle(static_cast<GifImage*>(handle));
}

int ZrGIFConsumer::openFile(const ZrString& path) {
    // Unlike the producer's opens, a failure here is answered with -1 and not thrown. An empty
    // path is refused because an empty outputPath means that there is no file to remove.
    if (gifImage || path.c_str()[0] == '\0') return -1;
    ZrFileStream* stream = new ZrFileStream(path.c_str(), "wb");
    if (!stream->isOpen()) {
        delete stream;
        return -1;
    }
    // Stream, path and ownership are recorded before attachHandle, which may write the header and
    // throw; the destructor or imageAbort then finds everything it has to clean up.
    ownedStream = stream;
    GifImage* image = newRecord();
    image->output = stream;
    outputPath = path;
    ownsImage = true;
    attachHandle(image);
    return 0;
}

int ZrGIFConsumer::openStream(ZrOStream* out) {
    if (gifImage || !out) return -1;
    GifImage* image = newRecord();
    image->output = out;
    ownsImage = true;
    attachHandle(image);
    return 0;
}

int ZrGIFConsumer::attachHandle(GifImage* image) {
    if (gifImage || !image) return -1;
    // Set before the parameters are applied, because applyParameters works on gifImage.
    gifImage = image;
    applyPendingParameters();
    return 0;
}

bool ZrGIFConsumer::hasOutput() const {
    return gifImage != nullptr;
}

void ZrGIFConsumer::checkImageSize(int32_t width, int32_t height) const {
    // An image without pixels is refused too: decoders refuse a 0 x 0 GIF.
    if (width < 1 || width > 65535 || height < 1 || height > 65535) {
        char size[48];
        std::snprintf(size, sizeof size, "%d x %d", width, height);
        ZrString message("ZrGIFStream::checkParams(): image size out of range for GIF: ");
        message += size;
        throw ZrParamRangeErr(message);
    }
}

void ZrGIFConsumer::applyParameters() {
    // Everything is checked before the record changes or a byte is written.
    const ZrColorTable* table = CParams.ColorTable.get();
    if (!table) throw ZrParamIllegalErr("ZrGIFStream::checkParams(): no color table");
    const long n = static_cast<long>(table->entries.size());
    if (n > 256)
        throw ZrParamRangeErr(withNumber("ZrGIFStream::checkParams(): too many colors in color table: ", n));
    checkImageSize(CParams.Width, CParams.Height);
    const int bits = CParams.BitsPerSample;
    // 2 bits are refused although the record can be laid out for them: such a raster has no pixel
    // reader.
    if (bits != 1 && bits != 4 && bits != 8)
        throw ZrNotImplementedErr(withNumber("Unsupported bit depth for GIF image: ", bits));
    int transparent = -1;
    if (const ZrParameter* p = CParams.Parameters.find("TRANSPARENT"))
        transparent = static_cast<int>(p->GetValueAsInt());

    GifImage& image = *gifImage;
    // Resets the stride, colour count and transparent index, so the assignments that follow must
    // come after it.
    gifLayoutImage(image, CParams.Width, CParams.Height, bits);
    // Replaces the stride just laid out with that of the incoming rows, which the encoder reads in
    // place.
    image.rowBytes = CParams.BytesPerRow;
    image.transparent = transparent;
    // The encoder takes its bits per pixel from a power of two: 3 -> 4.
    int count = 0;
    if (n > 0) {
        count = 1;
        while (count < n) count <<= 1;
    }
    image.colorCount = count;
    // The white end of a grey ramp: entry 0 when the minimum is white, otherwise the last one, 15
    // in a table of 16.
    image.background = CParams.MinIsWhite ? 0 : static_cast<int>(n) - 1;
    const uint16_t maxValue = table->maxValue;
    for (int i = 0; i < 256; ++i) {
        // gifLayoutImage keeps the old tables, so each entry is cleared first. The padding up to
        // the power of two is written as black: with 3 colours, entry 3.
        image.red[i] = image.green[i] = image.blue[i] = 0;
        if (i < n) {
            const ZrColorEntry& e = table->entries[i];
            image.red[i] = componentTo8Above255(e.red, maxValue);
            image.green[i] = componentTo8Above255(e.green, maxValue);
            image.blue[i] = componentTo8Above255(e.blue, maxValue);
        }
    }
    gifStartEncoding(image);
}

void ZrGIFConsumer::setPixels(const ZrImageSegmentPtr& segment) {
    const ZrImageBuffer* buffer = segment.get();
    if (!buffer) throw ZrBadNULLMemErr("ZrGIFConsumer::setPixels(): Bad image segment pointer");
    // The encoder exists from the header to the finish, so segments arriving before or after are
    // traced and dropped.
    if (!gifImage || !gifImage->encoder) {
        traceMessage("ZrGIFConsumer::setPixels(): no encoding started", buffer->getProducerID(), 4, 0);
        return;
    }
    // The encoder takes each strip as the continuation of the last and is not told its position,
    // so rows out of order would land in the wrong place.
    if (CParams.Hints & ZrImageParams::HintRowsInOrder)
        gifEncodeStrip(*gifImage, buffer->getData(), buffer->getSize());
}

void ZrGIFConsumer::imageComplete(int32_t producerID) {
    checkRejectProducer(producerID);
    if (!gifImage || !gifImage->encoder) {
        traceMessage("ZrGIFConsumer::imageComplete(): no encoding started", producerID, 4, 0);
        return;
    }
    // Releases the encoder, so a repeated completion takes the early return above and writes no
    // second trailer.
    gifFinishEncoding(*gifImage);
    if (gifImage->output && gifImage->output->flush() != 0)
        throw ZrFileNoWriteErr("ZrGIFConsumer::imageComplete(): unable to write the image to its stream");
}

void ZrGIFConsumer::imageAbort(int32_t producerID) {
    checkRejectProducer(producerID);
    if (!gifImage) {
        traceMessage("ZrGIFConsumer::imageAbort(): no output attached", producerID, 4, 0);
        return;
    }
    // The encoding is over either way; a caller's record keeps no encoder.
    gifReleaseEncoder(*gifImage);
    // Applies to a caller's stream too: it is closed here but not deleted.
    if (gifImage->output) gifImage->output->close();
    if (ownsImage) {
        if (ownedStream && gifImage->output == ownedStream) {
            delete ownedStream;
            ownedStream = nullptr;
        }
        deleteRecord(gifImage);
    }
    gifImage = nullptr;
    // Done after the stream has been closed. outputPath is set only by openFile, so nothing is
    // removed for a caller's stream or record.
    if (outputPath.c_str()[0] != '\0') removeFile(outputPath.c_str());
    outputPath = ZrString();
    ownsImage = false;
    dropPendingParameters();
}
