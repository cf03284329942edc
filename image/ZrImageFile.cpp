/*
 * Moves images between files and memory. File reads end in the NewImage overload that takes a
 * header check: it makes a producer for the format, lets the check see the header, allocates the
 * raster from it and has the producer push its rows into a bitmap consumer. The WriteImage
 * overloads differ in how they name the format and make the consumer, then share writeThrough,
 * which runs the pipeline from the raster outwards. Raw G4 data bypass the pipeline: they are
 * decoded whole and copied row by row, or handed to saveAsG4.
 */
#include "image/ZrImageFile.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "image/ZrBitmapProducer.h"
#include "image/ZrFactories.h"
#include "image/ZrG4.h"
#include "image/ZrImageRAM.h"
#include "zr_base/ZrErr.h"
#include "zr_base/ZrTrace.h"

namespace {

// Returns the error instead of throwing it, so that the throw stays visible at the call site.
// Reading and writing share the wording, for instance "ZrImageRAM::WriteImage: illegal FileFormat
// XYZ".
ZrParamIllegalErr illegalFormat(const char* operation, const ZrString& format) {
    ZrString message(operation);
    message += ": illegal FileFormat ";
    message += format;
    return ZrParamIllegalErr(message);
}

// Pushes the image through a bitmap producer into the consumer.
void writeThrough(ZrImage* image, const ZrFileConsumerPtr& consumer, const ZrString& format) {
    // A null consumer is taken to mean that the format cannot be written, so it is refused before
    // the producer is made.
    if (!consumer) throw illegalFormat("ZrImageRAM::WriteImage", format);
    // The image is the object whose WriteImage is running and belongs to its caller. With
    // nullDeleter the pointer does not delete it when the producer goes.
    ZrBitmapProducerPtr producer(new ZrBitmapProducer(ZrNewPtr<ZrImage>(image, nullDeleter)));
    producer->consumers.push_back(ZrConsumerInterfacePtr(consumer));
    producer->startProducing();
    producer->produce();
}

}  // namespace

// A missing "Method" leaves -1, which lands in the default case together with values such as 3.
ZrString writeFormatOf(const ZrParameterList& params) {
    long method = -1;
    if (const ZrParameter* p = params.find("Method")) method = p->GetValueAsInt();
    switch (method) {
        case 1: return "GIF";
        case 2: return "JPEG";
        default: return "TIFF";
    }
}

// ---------------------------------------------------------------- reading

ZrImage* ZrImageRAM::NewImage(ZrIStream& file, const ZrString& fileFormat) {
    // An empty ZrHeaderCheck tests false, so the shared overload skips the check.
    return NewImage(file, fileFormat, ZrHeaderCheck());
}

ZrImage* ZrImageRAM::NewImage(ZrIStream& file, const ZrString& fileFormat, const ZrHeaderCheck& check) {
    if (fileFormat == "G4")
        throw ZrParamFormatErr("ZrImageRAM::NewImage: need width and height to create G4");
    // Declared first so that it outlives the producer and the consumer's
    // region into it when an error unwinds.
    std::unique_ptr<ZrImage> image;
    // The producers close their stream when done; the caller's stays open.
    ZrBorrowedIStream input(file);
    // The producer gets the address of the local view. Because input is declared before producer,
    // it is destroyed after it, also when an error unwinds.
    ZrFileProducerPtr producer = newFileProducerOnStream(&input, fileFormat);
    if (!producer) throw illegalFormat("ZrImageRAM::NewImage", fileFormat);

    const ZrImageParams& p = producer->getImageParameters();
    if (check) check(p);
    // The product is formed in 64 bits and bounded before it is narrowed to int. 8 bits by 3
    // samples gives 24, while 65536 by 65536 would narrow to 0 and pass for an image without
    // depth.
    const int64_t bits = int64_t(p.BitsPerSample) * p.SamplesPerPixel;
    if (bits < 0 || bits > INT32_MAX) throw ZrParamRangeErr("ZrImageRAM::NewImage: image size out of range");
    image.reset(
        NewImage(p.Width, p.Height, int(bits), p.XResolution, p.YResolution, "RAM", p.SamplesPerPixel));
    // The cast holds because the size overload called above creates a ZrImageRAM.
    ZrImageRAM* ram = static_cast<ZrImageRAM*>(image.get());
    // The header's polarity replaces the one the size overload chose from the depth alone.
    ram->MinIsBlack = p.MinIsBlack;
    ram->MinIsWhite = p.MinIsWhite;
    if (p.hasSpecialLayout()) ram->ColorTable = p.ColorTable;

    {
        // The raster stays owned by image, hence nullDeleter. The inner block ends this function's
        // own hold on the consumer, leaving the one in the producer's list.
        ZrBitmapConsumerPtr consumer(new ZrBitmapConsumer(ZrNewPtr<ZrImage>(image.get(), nullDeleter)));
        producer->consumers.push_back(ZrConsumerInterfacePtr(consumer));
        producer->startProducing();
        producer->produce();
    }
    // Dropping the producer also drops its consumer list, so the pipeline lets go of the raster
    // before the caller receives it.
    producer.reset();
    return image.release();
}

ZrImage* ZrImageRAM::NewImage(const ZrString& path, const ZrString& fileFormat) {
    if (traceEnabled(4, 0)) {
        ZrString line("ZrImageRAM::NewImage from file ");
        line += path;
        traceMessage(line.c_str(), 0, 4, 0);
    }
    ZrFileStream stream(path.c_str(), "rb");
    return NewImage(static_cast<ZrIStream&>(stream), fileFormat);
}

// The raster is made before the file is read, so an impossible size throws before the file is
// touched. The unique_ptr frees the raster on the error and null returns below.
ZrImage* ZrImageRAM::NewImage(const ZrString& g4Path, int width, int height) {
    std::unique_ptr<ZrImage> image(NewImage(width, height, 1, 400.0, "RAM", 1));
    int size = 0;
    unsigned char* g4 = readWholeFile(g4Path.c_str(), &size);
    if (!g4) {
        ZrFileNoReadErr error(ZrString("ZrImageRAM::NewImage: can't read G4 ") += g4Path);
        throw error;
    }
    int decodedSize = 0;
    unsigned char* decoded = decodeG4(uint32_t(width), uint32_t(height), g4, size, &decodedSize);
    delete[] g4;
    if (!decoded) return nullptr;

    ZrImageRegion* region = image->GetRegion(0, 0, width, height);
    if (region) {
        // Decoded rows are padded to whole bytes but raster rows to 32 bits, so the block cannot
        // be copied in one piece. At width 100 a decoded row has 13 bytes and a raster row 16.
        const int64_t rowBytes = (int64_t(width) + 7) / 8;
        for (int64_t r = 0; r < height; ++r) {
            const int64_t start = r * rowBytes;
            // Short data are accepted: rows that were not decoded keep the raster's zeros. With
            // 13-byte rows and 30 decoded bytes, rows 0 and 1 are copied whole, row 2 gets 4 bytes
            // and row 3 ends the loop.
            if (start >= decodedSize) break;
            const int64_t n = std::min<int64_t>(rowBytes, decodedSize - start);
            std::memcpy(region->data + r * region->rowBytes, decoded + start, size_t(n));
        }
        image->PutRegion(region);
        image->FreeRegion(region);
        delete region;
    }
    delete[] decoded;
    return image.release();
}

// Width and height matter for "G4" alone; other formats take their size from the file header.
ZrImage* ZrImageRAM::NewImage(const ZrString& path, const ZrString& fileFormat, int width, int height) {
    if (std::strcmp(fileFormat.c_str(), "G4") == 0) return NewImage(path, width, height);
    return NewImage(path, fileFormat);
}

// ---------------------------------------------------------------- writing

void ZrImageRAM::WriteImage(ZrOStream& out, const ZrParameterList& params) {
    // The name is kept in a variable because it both selects the consumer and appears in the error
    // if there is none.
    const ZrString format = writeFormatOf(params);
    ZrBorrowedOStream output(out);
    writeThrough(this, newFileConsumerOnStream(&output, format), format);
}

void ZrImageRAM::WriteImage(ZrFilePtr file, const ZrString& fileFormat) {
    if (!file.get()) throw ZrFileNoWriteErr("ZrImageRAM::WriteImage: no file to write to");
    // The consumer's close must not end the FILE: the caller's pointer does.
    ZrFileStream stream(file.get());
    ZrBorrowedOStream output(stream);
    writeThrough(this, newFileConsumerOnStream(&output, fileFormat), fileFormat);
}

void ZrImageRAM::WriteImage(const ZrString& path, const ZrString& fileFormat) {
    writeThrough(this, newFileConsumer(path, fileFormat), fileFormat);
}

void ZrImageRAM::WriteImage(const ZrString& path, const ZrParameterList& params) {
    const ZrString format = writeFormatOf(params);
    writeThrough(this, newFileConsumer(path, format), format);
}

// Packs the rectangle under the keys that the parameter overload documents, so both forms take the
// same path.
void ZrImageRAM::WriteG4(const ZrString& path, int x, int y, int width, int height) {
    ZrParameterList params;
    params.setInt("Method", 3);
    params.setInt("X", x);
    params.setInt("Y", y);
    params.setInt("WIDTH", width);
    params.setInt("HEIGHT", height);
    WriteG4(path, params);
}

void ZrImageRAM::WriteG4(const ZrString& path, const ZrParameterList& params) {
    saveAsG4(path.c_str(), params, this);
}
