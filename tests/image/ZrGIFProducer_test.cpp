// GIF producer and consumer in the push pipeline: descriptions and rows of
// files made by our encoder and by pamtogif, and what the consumer writes
// for descriptions and segments, read back by giftopnm.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "image/ZrColorTable.h"
#include "image/ZrDecodeLimits.h"
#include "image/ZrGIFEncoder.h"
#include "image/ZrGIFProducer.h"
#include "tests/support/FormatFixtures.h"
#include "tests/support/RasterFixtures.h"
#include "tests/support/RecordingConsumer.h"
#include "tests/support/VectorStreams.h"
#include "zr_base/ZrErr.h"

namespace {

// Builds small palette images in memory, turns them into GIF bytes through a consumer, feeds those
// bytes or files from pamtogif to a producer, and compares what comes out at either end. On the
// writing side the calls run setImageParameters, setPixels, imageComplete. On the reading side a
// consumer is attached first, then startProducing and produce follow. Tests that go through
// outside tools rely on one colour formula, written out in testTable, in indexPpmText and in the
// interlace test, so a change to one must be made in all three. The memory budget counted by
// ZrBudgetShare::held() is shared between objects, so a share left held in one place shows up in
// another.
typedef std::vector<unsigned char> Bytes;

// A 256-entry table whose red component is the index (never grey).
ZrColorTable* testTable(int entries, uint16_t maximum = 255) {
    // Red i and blue 255 - i can't be equal for a whole i up to 255 (127 pairs with 128), so no
    // entry is grey and giftopnm writes a colour image. Entry 5 is 5, 196, 250. The caller owns
    // the returned table until it is put into a ZrColorTablePtr.
    ZrColorTable* t = new ZrColorTable(entries, maximum);
    for (int i = 0; i < entries; ++i) {
        t->entries[i].red = (uint16_t)i;
        t->entries[i].green = (uint16_t)((i * 37 + 11) & 255);
        t->entries[i].blue = (uint16_t)(255 - i);
    }
    return t;
}

// Describes an image with one palette index per pixel. The params take over the new table, so
// callers may simply assign another one or a null pointer to ColorTable.
ZrImageParams paletteParams(int width, int height, int bits, int entries) {
    ZrImageParams p;
    p.Width = width;
    p.Height = height;
    p.BitsPerSample = bits;
    p.SamplesPerPixel = 1;
    // Rows are padded to a multiple of 4 bytes: 10 pixels of 8 bits give (80 + 31) / 32 = 3 words,
    // so 12 bytes, and 71 pixels of 1 bit also give 12.
    p.BytesPerRow = ((width * bits + 31) / 32) * 4;
    p.ColorMapped = 1;
    p.Encoding = 14;
    p.ColorTable = testTable(entries);
    // Bit 0 must be set here, or the GIF consumer drops the segments; the out-of-order test clears
    // it on purpose.
    p.Hints = 3;
    p.ProducerID = 77;
    return p;
}

// 8-bit rows (BytesPerRow each) of a noise image with the given range.
Bytes noiseRows(int width, int height, int range, unsigned seed, int rowBytes) {
    std::mt19937 rng(seed);
    // The padding after each row stays zero, which lets a test compare whole rows, padding
    // included, with what the producer sends.
    Bytes rows((size_t)rowBytes * height, 0);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) rows[(size_t)y * rowBytes + x] = (unsigned char)(rng() % range);
    return rows;
}

// Sends the rows to a consumer in segments of rowsPerSegment rows.
Bytes encodeThroughConsumer(const ZrImageParams& params, const Bytes& rows, int rowsPerSegment) {
    VectorOStream out;
    ZrGIFConsumer consumer(&out);
    consumer.setImageParameters(params);
    const size_t segmentBytes = (size_t)params.BytesPerRow * rowsPerSegment;
    // The last segment may be shorter: 33 rows in segments of 5 make six full segments and one of
    // 3 rows. row carries the image row at which each segment starts.
    for (size_t pos = 0, row = 0; pos < rows.size(); pos += segmentBytes, row += rowsPerSegment) {
        size_t n = std::min(segmentBytes, rows.size() - pos);
        consumer.setPixels(segmentOf(Bytes(rows.begin() + pos, rows.begin() + pos + n), (int)row));
    }
    // The file is only finished here, so the bytes must not be taken earlier.
    consumer.imageComplete(params.ProducerID);
    return out.bytes;
}

// The recorder joins the consumers before the start so that it sees the run from the description
// on. An exception from startProducing or produce passes through to the test.
void runProducer(ZrGIFProducer& producer, RecorderHandle& r) {
    producer.consumers.push_back(r.ptr);
    producer.startProducing();
    producer.produce();
}

// Joins the pixels of all segments without the row padding. It takes the first width bytes of each
// segment, so it fits only 8-bit segments of one row, each at least width bytes long.
Bytes pixelsOf(const RecordingConsumer& rec, int width) {
    Bytes pixels;
    for (const RecordedCall* s : rec.segments())
        pixels.insert(pixels.end(), s->bytes.begin(), s->bytes.begin() + width);
    return pixels;
}

std::string giftopnmText(const Bytes& gif) {
    TempDir dir;
    writeBytes(dir.file("a.gif"), gif);
    // pnmnoraw turns the raw image into plain text, so the result can be compared as a string with
    // that of indexPpmText. The tool's messages are discarded, so a GIF it can't read shows up as
    // differing text.
    return toolOutput("giftopnm " + dir.file("a.gif") + " 2>/dev/null | pnmnoraw");
}

std::string indexPpmText(const Bytes& indexes, int width, int height) {
    // pnmnoraw's plain P3 form of pixels coloured as testTable does.
    TempDir dir;
    std::string ppm = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    for (unsigned char v : indexes) {
        ppm.push_back((char)v);
        // The same formula as in testTable: index 5 becomes the bytes 5, 196, 250. If the two
        // differ, the comparison with giftopnm fails although the GIF is right.
        ppm.push_back((char)((v * 37 + 11) & 255));
        ppm.push_back((char)(255 - v));
    }
    writeBytes(dir.file("a.ppm"), Bytes(ppm.begin(), ppm.end()));
    return toolOutput("pnmnoraw " + dir.file("a.ppm"));
}

}  // namespace

// ---------------------------------------------------------------- producer

TEST(ZrGIFProducer, DescriptionAndOneRowSegments) {
    const int width = 10, height = 3;
    ZrImageParams p = paletteParams(width, height, 8, 5);
    const Bytes rows = noiseRows(width, height, 5, 1, p.BytesPerRow);
    // All three rows go in as one segment, yet the producer is expected to send them one by one,
    // so the segments of the writer leave no trace in the reader.
    const Bytes gif = encodeThroughConsumer(p, rows, 3);
    Bytes gif87(gif);
    // Byte 4 of the signature is the 9 of GIF89a. Only the version changes; the rest of the file
    // stays as it was.
    gif87[4] = '7';

    TempDir dir;
    const std::string path = dir.file("ten.gif");
    writeBytes(path, gif);
    struct Case {
        const char* name;
        bool byPath;
        const Bytes* file;
    };
    const Case cases[] = {{"path", true, &gif}, {"stream 89a", false, &gif}, {"stream 87a", false, &gif87}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VectorIStream in(*c.file);
        std::unique_ptr<ZrGIFProducer> producer(c.byPath ? new ZrGIFProducer(ZrString(path.c_str()))
                                                         : new ZrGIFProducer(&in));
        // A reference into the producer, valid only while the producer lives. The description is
        // complete after construction, before anything is started.
        const ZrImageParams& d = producer->getImageParameters();
        EXPECT_EQ(d.Width, width);
        EXPECT_EQ(d.Height, height);
        EXPECT_EQ(d.BitsPerSample, 8);
        EXPECT_EQ(d.SamplesPerPixel, 1);
        EXPECT_EQ(d.XResolution, 72.0);
        EXPECT_EQ(d.YResolution, 72.0);
        EXPECT_EQ(d.Encoding, 14);
        EXPECT_EQ(d.ColorMapped, 1);
        EXPECT_EQ(d.BytesPerRow, 12);
        ASSERT_NE(d.ColorTable.get(), nullptr);
        EXPECT_EQ(d.ColorTable->maxValue, 255);
        // The table always has 256 entries here although the image was given 5: entries 5 to 255
        // are expected to be black.
        ASSERT_EQ(d.ColorTable->entries.size(), 256u);
        for (int i = 0; i < 256; ++i) {
            const ZrColorEntry& e = d.ColorTable->entries[i];
            EXPECT_EQ(e.red, i < 5 ? i : 0) << i;
            EXPECT_EQ(e.green, i < 5 ? (i * 37 + 11) & 255 : 0) << i;
            EXPECT_EQ(e.blue, i < 5 ? 255 - i : 0) << i;
            EXPECT_EQ(e.extra, 0);
        }
        ZrString format;
        d.Parameters.getString(format, "inputFormat");
        EXPECT_STREQ(format.c_str(), "GIF");
        // A path is reported only when the producer was given one. inputFile is then the last
        // component of it.
        EXPECT_EQ(d.Parameters.find("inputPath") != nullptr, c.byPath);
        if (c.byPath) {
            ZrString file;
            d.Parameters.getString(file, "inputFile");
            EXPECT_STREQ(file.c_str(), "ten.gif");
        }

        RecorderHandle r = makeRecorder();
        runProducer(*producer, r);
        EXPECT_EQ(r.rec->sequence(), "P S0 S1 S2 C");
        const auto segments = r.rec->segments();
        ASSERT_EQ(segments.size(), 3u);
        for (int y = 0; y < 3; ++y) {
            EXPECT_EQ(segments[y]->bytes.size(), 12u);
            EXPECT_EQ(segments[y]->x, 0);
            EXPECT_EQ(segments[y]->y, y);
        }
        // Whole 12-byte rows are compared, so the two padding bytes after the 10 pixels must be
        // zero as well.
        EXPECT_EQ(r.rec->allBytes(), rows);
        EXPECT_EQ(r.rec->calls[0].params.Hints, 3);
        EXPECT_EQ(producer->getRunState(), 0);
        if (!c.byPath) {
            // The stream has been read to its very end, trailer included, and not just to the last
            // row.
            EXPECT_EQ(in.pos, c.file->size());
        }
    }
}

// Interlaced files come out whole and in row order.
TEST(ZrGIFProducer, InterlacedRowsInOrder) {
    // Interlacing stores rows 0, 8, 16... first, then 4, 12..., then 2, 6..., then the odd ones.
    // Height 1 fills only the first pass, 2 skips the middle two, 5 is the first of these to use
    // all four, and 9 puts a second row into the first pass.
    for (int height : {1, 2, 5, 9, 100}) {
        SCOPED_TRACE(height);
        const int width = 23;
        std::mt19937 rng(height);
        Bytes idx((size_t)width * height);
        // At most 40 different colours, which keeps the picture within the 256 that a GIF table
        // can hold.
        for (auto& v : idx) v = (unsigned char)(rng() % 40);
        std::string ppm = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
        for (unsigned char v : idx) {
            ppm.push_back((char)v);
            ppm.push_back((char)((v * 37 + 11) & 255));
            ppm.push_back((char)(255 - v));
        }
        TempDir dir;
        writeBytes(dir.file("a.ppm"), Bytes(ppm.begin(), ppm.end()));
        ASSERT_EQ(
            runTool("pamtogif -interlace " + dir.file("a.ppm") + " > " + dir.file("a.gif") + " 2>/dev/null"),
            0);
        ZrGIFProducer producer(ZrString(dir.file("a.gif").c_str()));
        RecorderHandle r = makeRecorder();
        runProducer(producer, r);
        ASSERT_EQ(r.rec->segments().size(), (size_t)height);
        // pamtogif numbers colours its own way: compare colours.
        const ZrColorTable& t = *r.rec->calls[0].params.ColorTable;
        const Bytes got = pixelsOf(*r.rec, width);
        Bytes colours;
        for (unsigned char v : got) {
            // Red alone is enough, as it equals the original index in the colour formula used
            // above.
            colours.push_back((unsigned char)t.entries[v].red);
        }
        EXPECT_EQ(colours, idx);
    }
}

// Image data that stop before the last row end the run at the first row
// they left short, as a short file's do: the rows above it go out as the
// whole file's, then the abort, and the report says where the data ended.
// Interlaced rows come pass by pass: cut in the last pass, the rows above
// the first one that pass did not reach are whole.
TEST(ZrGIFProducer, DataThatEndEarlyEndTheRunAtTheFirstShortRow) {
    const int width = 23, height = 100;
    const Bytes rows = noiseRows(width, height, 40, 5, 24);
    const Bytes plain = encodeThroughConsumer(paletteParams(width, height, 8, 64), rows, 1);
    TempDir dir;
    std::string pgm = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    // Leaves out the 24th byte of each row, which is padding; a PGM has none.
    for (int y = 0; y < height; ++y) pgm.append(rows.begin() + y * 24, rows.begin() + y * 24 + width);
    writeBytes(dir.file("a.pgm"), Bytes(pgm.begin(), pgm.end()));
    ASSERT_EQ(
        runTool("pamtogif -interlace " + dir.file("a.pgm") + " > " + dir.file("i.gif") + " 2>/dev/null"), 0);
    const Bytes interlaced = readBytes(dir.file("i.gif"));
    const struct {
        const char* name;
        Bytes file;
        size_t kept;  // bytes of the file left
    } cases[] = {
        {"plain, cut in its data", plain, plain.size() * 3 / 5},
        {"interlaced, cut in its last pass", interlaced, interlaced.size() * 9 / 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The uncut file is read first as the reference. Both runs read the same colour numbering,
        // so the indexes can be compared directly, even for the file from pamtogif.
        VectorIStream wholeStream(c.file);
        ZrGIFProducer whole(&wholeStream);
        RecorderHandle all = makeRecorder();
        runProducer(whole, all);
        ASSERT_EQ(all.rec->segments().size(), size_t(height));

        VectorIStream cutStream(Bytes(c.file.begin(), c.file.begin() + long(c.kept)));
        ZrGIFProducer cut(&cutStream);
        RecorderHandle sent = makeRecorder();
        runProducer(cut, sent);
        const size_t rowsSent = sent.rec->segments().size();
        // Makes sure that the cut fell inside the image. With no rows sent, or all of them, the
        // comparison of the leading rows would prove little.
        EXPECT_GT(rowsSent, 1u);
        EXPECT_LT(rowsSent, size_t(height));
        const Bytes wholePixels = pixelsOf(*all.rec, width);
        EXPECT_EQ(pixelsOf(*sent.rec, width),
                  Bytes(wholePixels.begin(), wholePixels.begin() + long(rowsSent * width)));
        EXPECT_EQ(sent.rec->count(RecordedCall::Abort), 1u);
        EXPECT_EQ(sent.rec->count(RecordedCall::Complete), 0u);
        EXPECT_EQ(cut.getRunState(), ZrFileProducer::RunError);
        // Rows count from 0, so the number of rows sent is also the index of the first short one:
        // after rows 0 to 57 the text names row 58.
        EXPECT_EQ(
            cut.sourceReport().earlyEnd,
            ZrString(("GIF image data end before row " + std::to_string(rowsSent) + " of 100").c_str()));
        EXPECT_EQ(whole.sourceReport().earlyEnd, ZrString(""));
    }
}

// The whole interlaced image takes its share of the memory budget before it
// is allocated: a tiny file claiming 32768 x 32768 is refused at the start,
// and a small one is refused when the budget is held elsewhere.
TEST(ZrGIFProducer, InterlacedImageWithinTheMemoryBudget) {
    TempDir dir;
    // Global table of 2 colours, one interlaced image, the data a clear and
    // an end code.
    const Bytes bomb = {'G',  'I',  'F',  '8',  '9',  'a',  0x00, 0x80, 0x00, 0x80, 0x80, 0,
                        0,    0,    0,    0,    255,  255,  255,  0x2C, 0,    0,    0,    0,
                        0x00, 0x80, 0x00, 0x80, 0x40, 0x02, 0x02, 0x4C, 0x01, 0x00, 0x3B};
    writeBytes(dir.file("bomb.gif"), bomb);
    {
        ZrGIFProducer producer(ZrString(dir.file("bomb.gif").c_str()));
        // Reading the description succeeds and takes no room for the pixels; the refusal belongs
        // to startProducing. The sizes are the little-endian pairs 0x00 0x80, and 0x40 in the
        // image descriptor marks it as interlaced. The 35 bytes thus claim 1,073,741,824 pixels.
        ASSERT_EQ(producer.getImageParameters().Width, 32768);
        RecorderHandle r = makeRecorder();
        producer.consumers.push_back(ZrConsumerInterfacePtr(r.ptr));
        EXPECT_THROW(producer.startProducing(), ZrMemErr);
        // The refusal comes before the description is sent, so the consumer has nothing to undo.
        EXPECT_TRUE(r.rec->calls.empty());
    }

    writePnm(dir.file("a.ppm"), {"P6", "4 9", "255"}, Bytes(4 * 9 * 3, 77));
    ASSERT_EQ(
        runTool("pamtogif -interlace " + dir.file("a.ppm") + " > " + dir.file("a.gif") + " 2>/dev/null"), 0);
    // What is already held is subtracted, so the test does not depend on the budget being
    // untouched at this point.
    const int64_t left = ZrDecodeLimits::requestMemoryBudget - ZrBudgetShare::held();
    {
        ZrBudgetShare elsewhere;
        // Leaves 8 bytes free, too few for the 4 x 9 = 36 pixels of the image. The share is given
        // back when the block ends, and the same file can then be read.
        elsewhere.resize(left - 8, "held elsewhere");
        ZrGIFProducer producer(ZrString(dir.file("a.gif").c_str()));
        EXPECT_THROW(producer.startProducing(), ZrMemErr);
    }
    ZrGIFProducer producer(ZrString(dir.file("a.gif").c_str()));
    RecorderHandle r = makeRecorder();
    runProducer(producer, r);
    EXPECT_EQ(r.rec->segments().size(), 9u);
    // The producer still exists here, so the share must have been returned by the end of the run
    // and not only by the destructor. The refused attempts above must have left nothing behind
    // either.
    EXPECT_EQ(ZrBudgetShare::held(), 0);
}

TEST(ZrGIFProducer, RefusedFiles) {
    ZrImageParams p = paletteParams(4, 2, 8, 4);
    const Bytes good = encodeThroughConsumer(p, Bytes(16, 1), 2);
    Bytes v88(good);
    v88[4] = '8';
    Bytes zeroWidth(good);
    Bytes huge(good);
    // Image descriptor after the table (4 entries) and the extension.
    const size_t desc = 13 + 12 + 54;
    // Guards the offset: 6 bytes of signature, 7 of screen descriptor, 4 x 3 of table, then the
    // extension. If the writer's header changes length, this stops the test before the patches
    // below hit the wrong bytes.
    ASSERT_EQ(good[desc], 0x2C);
    zeroWidth[desc + 5] = 0;
    zeroWidth[desc + 6] = 0;
    // In the image descriptor, bytes 5 and 6 are the width and 7 and 8 the height. The screen
    // descriptor keeps its small size, so the refusal must come from the image's own size.
    huge[desc + 5] = huge[desc + 6] = huge[desc + 7] = huge[desc + 8] = 0xFF;
    struct Case {
        const char* name;
        Bytes file;
        const char* message;
    };
    const Case cases[] = {
        {"GIF88a", v88, "Unable to read GIF image"},
        {"width 0", zeroWidth, "Unable to read GIF image"},
        {"empty", Bytes(), "Unable to read GIF image"},
        {"65535 x 65535", huge, "ZrGIFProducer::attachHandle(): image too large: 65535 x 65535"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VectorIStream in(c.file);
        try {
            // The constructor already reads the header and throws. Only the bad-format class is
            // caught, so an error of another class also fails the test.
            ZrGIFProducer producer(&in);
            ADD_FAILURE() << "no throw";
        } catch (const ZrFileBadFormatErr& e) {
            EXPECT_STREQ(e.message.c_str(), c.message);
        }
    }
    try {
        ZrGIFProducer producer(ZrString("/nonexistent/dir/x.gif"));
        ADD_FAILURE() << "no throw";
    } catch (const ZrFileNoReadErr& e) {
        EXPECT_STREQ(e.message.c_str(), "Unable to open file for reading: /nonexistent/dir/x.gif");
        EXPECT_EQ(e.code, -1);
    }
    // Nothing open: starting fails instead of reading nothing.
    ZrGIFProducer idle;
    EXPECT_THROW(idle.startProducing(), ZrErr);
}

TEST(ZrGIFProducer, AbortBeforeProduce) {
    ZrImageParams p = paletteParams(4, 3, 8, 4);
    const Bytes gif = encodeThroughConsumer(p, Bytes(48, 2), 1);
    VectorIStream in(gif);
    ZrGIFProducer producer(&in);
    RecorderHandle r = makeRecorder();
    producer.consumers.push_back(r.ptr);
    producer.startProducing();
    // Posted between start and produce: the consumer already has the description, so it must be
    // told of the abort, and no segment may follow.
    producer.getAbortSemaphore().post();
    producer.produce();
    EXPECT_EQ(r.rec->sequence(), "P A");
    EXPECT_EQ(producer.getRunState(), 5);
}

// ---------------------------------------------------------------- consumer

TEST(ZrGIFConsumer, SameFileWhateverTheSegments) {
    const int width = 71, height = 40;
    for (int bits : {1, 4, 8}) {
        SCOPED_TRACE(bits);
        const int entries = 1 << std::min(bits, 8);
        ZrImageParams p = paletteParams(width, height, bits, entries);
        std::mt19937 rng(bits);
        Bytes rows((size_t)p.BytesPerRow * height);
        // The padding bits are random too, so a writer that took them for pixels would not match
        // the picture read back below.
        for (auto& b : rows) b = (unsigned char)rng();
        const Bytes whole = encodeThroughConsumer(p, rows, height);
        for (int rowsPerSegment : {1, 3, 7})
            EXPECT_EQ(encodeThroughConsumer(p, rows, rowsPerSegment), whole) << rowsPerSegment;
        // giftopnm reads the pixels (the row padding is not part of the image).
        Bytes idx;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                size_t bit = (size_t)x * bits;
                unsigned char b = rows[(size_t)y * p.BytesPerRow + bit / 8];
                // The leftmost pixel sits in the highest bits. With 4 bits, pixel 2 starts at bit
                // 8 and is shifted by 4, the high half of byte 1; pixel 3 starts at bit 12 and is
                // shifted by 0, the low half.
                idx.push_back((unsigned char)((b >> (8 - bits - bit % 8)) & (entries - 1)));
            }
        EXPECT_EQ(giftopnmText(whole), indexPpmText(idx, width, height));
    }
}

TEST(ZrGIFConsumer, PipelineRoundTripOntoAFile) {
    const int width = 120, height = 33;
    // A full table is needed for identical files: the producer hands on 256 entries whatever the
    // file had, so a smaller table would be written back larger.
    ZrImageParams p = paletteParams(width, height, 8, 256);
    const Bytes rows = noiseRows(width, height, 256, 4, p.BytesPerRow);
    VectorIStream in(encodeThroughConsumer(p, rows, 5));
    ZrGIFProducer producer(&in);
    TempDir dir;
    const std::string out = dir.file("out.gif");
    ZrFileConsumerPtr consumer(new ZrGIFConsumer(ZrString(out.c_str())));
    producer.consumers.push_back(consumer);
    producer.startProducing();
    producer.produce();
    consumer = ZrFileConsumerPtr();
    const Bytes written = readBytes(out);
    // The first file was written from segments of 5 rows and the second from the producer's single
    // rows, yet every byte must agree.
    EXPECT_EQ(written, in.bytes);
}

TEST(ZrGIFConsumer, ColourTables) {
    struct Case {
        const char* name;
        int entries;
        uint16_t maximum;
        ZrColorEntry first;
        int flags;             // screen descriptor
        unsigned char rgb[3];  // entry 0 as written
    };
    // In the flags, bit 7 announces a global table, bits 4 to 6 hold the colour bits less one, and
    // the low three bits n stand for 2^(n+1) entries. 3 entries give 0xA1, a table of 4; 129 give
    // 0xE7, a table of 256. Components are scaled to 255 and cut off: 32768 * 255 / 65535 is
    // 127.5, written as 127.
    const Case cases[] = {
        {"3 entries", 3, 255, {10, 20, 30, 0}, 0xA1, {10, 20, 30}},
        {"16-bit components", 2, 65535, {65535, 32768, 0, 0}, 0x80, {255, 127, 0}},
        {"8-bit components", 2, 255, {200, 100, 0, 0}, 0x80, {200, 100, 0}},
        {"129 entries", 129, 255, {1, 2, 3, 0}, 0xE7, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZrImageParams p = paletteParams(3, 1, 8, 0);
        ZrColorTable* t = new ZrColorTable(c.entries, c.maximum);
        t->entries[0] = c.first;
        // The params take over t and drop the empty table from paletteParams, so t must not be
        // deleted here.
        p.ColorTable = t;
        VectorOStream out;
        ZrGIFConsumer consumer(&out);
        consumer.setImageParameters(p);
        // The description alone is enough to write the header; no segment has been sent.
        ASSERT_GT(out.bytes.size(), 16u);
        EXPECT_EQ(out.bytes[10], c.flags);
        EXPECT_EQ(out.bytes[11], c.entries - 1);  // background: the last entry
        EXPECT_EQ(Bytes(out.bytes.begin() + 13, out.bytes.begin() + 16), Bytes(c.rgb, c.rgb + 3));
        if (c.entries == 3) {
            // The table starts at byte 13, so the fourth entry, which only fills it up to a power
            // of two, lies at 13 + 9 = 22 and must be zero.
            EXPECT_EQ(Bytes(out.bytes.begin() + 22, out.bytes.begin() + 25), Bytes(3, 0));
        }
    }
}

TEST(ZrGIFConsumer, TransparentAndBackground) {
    struct Case {
        const char* transparent;
        int minIsWhite;
        bool gce;
        int background;
    };
    // The background is the last entry, 1 of this two-colour table, but 0 when MinIsWhite is set.
    const Case cases[] = {{nullptr, 0, false, 1}, {"5", 0, true, 1}, {nullptr, 1, false, 0}};
    for (const Case& c : cases) {
        ZrImageParams p = paletteParams(8, 1, 1, 2);
        p.MinIsWhite = c.minIsWhite;
        if (c.transparent) p.Parameters.setString("TRANSPARENT", c.transparent);
        VectorOStream out;
        ZrGIFConsumer consumer(&out);
        consumer.setImageParameters(p);
        EXPECT_EQ(out.bytes[11], c.background);
        // A graphic control extension: 4 bytes of data, of which 0x01 says that there is a
        // transparent index and 0x05 is that index, taken from the parameter's text.
        const Bytes gce = {0x21, 0xF9, 0x04, 0x01, 0x00, 0x00, 0x05, 0x00};
        // The header ends at 13 + 2 * 3 = 19. The comparison also covers the cases without
        // transparency, where these eight bytes must not appear.
        EXPECT_EQ(Bytes(out.bytes.begin() + 19, out.bytes.begin() + 27) == gce, c.gce);
        // The application extension, 0x21 0xFF, comes next and moves back by the 8 bytes of the
        // control extension when there is one.
        EXPECT_EQ(out.bytes[c.gce ? 27 : 19], 0x21);
        EXPECT_EQ(out.bytes[c.gce ? 28 : 20], 0xFF);
    }
}

TEST(ZrGIFConsumer, RefusedDescriptionsWriteNothing) {
    struct Case {
        const char* name;
        int width, height, bits, entries;
        bool noTable;
        const char* message;
    };
    const Case cases[] = {
        {"300 colours", 4, 4, 8, 300, false,
         "ZrGIFStream::checkParams(): too many colors in color table: 300"},
        {"2 bits", 4, 4, 2, 4, false, "Unsupported bit depth for GIF image: 2"},
        {"no table", 4, 4, 8, 0, true, "ZrGIFStream::checkParams(): no color table"},
        {"width 70000", 70000, 1, 8, 2, false,
         "ZrGIFStream::checkParams(): image size out of range for GIF: 70000 x 1"},
        {"height 65536", 1, 65536, 8, 2, false,
         "ZrGIFStream::checkParams(): image size out of range for GIF: 1 x 65536"},
        // Decoders refuse a GIF without pixels, this project's own too.
        {"no pixels", 0, 0, 8, 2, false,
         "ZrGIFStream::checkParams(): image size out of range for GIF: 0 x 0"},
        {"no rows", 5, 0, 8, 2, false, "ZrGIFStream::checkParams(): image size out of range for GIF: 5 x 0"},
        {"no columns", 0, 3, 8, 2, false,
         "ZrGIFStream::checkParams(): image size out of range for GIF: 0 x 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZrImageParams p = paletteParams(c.width, c.height, c.bits, c.entries);
        if (c.noTable) p.ColorTable = ZrColorTablePtr();
        VectorOStream out;
        ZrGIFConsumer consumer(&out);
        try {
            consumer.setImageParameters(p);
            ADD_FAILURE() << "no throw";
        } catch (const ZrErr& e) {
            EXPECT_STREQ(e.message.c_str(), c.message);
        }
        // The checks must run before the first byte is written, or a refused description would
        // leave half a header in the stream.
        EXPECT_TRUE(out.bytes.empty());
        // Nothing was started: the rest of the stream is a harmless no-op.
        consumer.setPixels(segmentOf(Bytes(4, 1), 0));
        consumer.imageComplete(1);
        EXPECT_TRUE(out.bytes.empty());
    }
    // The class of each refusal.
    VectorOStream out;
    ZrGIFConsumer consumer(&out);
    // One consumer gets four bad descriptions in a row: a refusal must leave it able to judge the
    // next one.
    EXPECT_THROW(consumer.setImageParameters(paletteParams(4, 4, 8, 300)), ZrParamRangeErr);
    EXPECT_THROW(consumer.setImageParameters(paletteParams(70000, 4, 8, 2)), ZrParamRangeErr);
    EXPECT_THROW(consumer.setImageParameters(paletteParams(4, 4, 2, 4)), ZrNotImplementedErr);
    ZrImageParams noTable = paletteParams(4, 4, 8, 2);
    noTable.ColorTable = ZrColorTablePtr();
    EXPECT_THROW(consumer.setImageParameters(noTable), ZrParamIllegalErr);
}

TEST(ZrGIFConsumer, ParametersBeforeTheOutput) {
    ZrImageParams p = paletteParams(4, 1, 8, 4);
    VectorOStream out;
    ZrGIFConsumer consumer;
    consumer.setImageParameters(p);
    // The description given earlier is kept until there is an output, and opening the stream then
    // writes the header at once.
    EXPECT_EQ(consumer.openStream(&out), 0);
    ASSERT_GT(out.bytes.size(), 6u);
    EXPECT_EQ(std::string(out.bytes.begin(), out.bytes.begin() + 6), "GIF89a");
    EXPECT_EQ(consumer.openStream(&out), -1);  // one output in a life
    EXPECT_EQ(consumer.openFile(""), -1);
}

// Without hint bit 0 the segments are dropped: the data hold a clear and
// an end code only.
TEST(ZrGIFConsumer, SegmentsOutOfOrderAreDropped) {
    ZrImageParams p = paletteParams(4, 1, 8, 4);
    p.Hints = 2;
    const Bytes gif = encodeThroughConsumer(p, Bytes(4, 3), 1);
    // 0x02 is the code size, so clear is 4 and end is 5, both 3 bits wide. Packed from the low
    // bits up they make 4 + 5 * 8 = 44 = 0x2C, in a block of length 1. Then come the empty closing
    // block and the trailer 0x3B.
    const Bytes tail = {0x02, 0x01, 0x2C, 0x00, 0x3B};
    EXPECT_EQ(Bytes(gif.end() - 5, gif.end()), tail);
}

TEST(ZrGIFConsumer, ProtocolMisuse) {
    VectorOStream out;
    ZrGIFConsumer consumer(&out);
    // A null segment is refused even before a description has arrived, when a valid one would
    // simply be ignored.
    EXPECT_THROW(consumer.setPixels(ZrImageSegmentPtr()), ZrBadNULLMemErr);
    // No description yet: no encoder, nothing happens.
    consumer.setPixels(segmentOf(Bytes(4, 1), 0));
    consumer.imageComplete(3);
    EXPECT_TRUE(out.bytes.empty());
    // Neither an output nor a description: each of the three calls must return quietly, the abort
    // included.
    ZrGIFConsumer detached;
    detached.setPixels(segmentOf(Bytes(4, 1), 0));
    detached.imageComplete(3);
    detached.imageAbort(3);
}

TEST(ZrGIFConsumer, AbortRemovesTheFileAndClosesTheStream) {
    ZrImageParams p = paletteParams(4, 2, 8, 4);
    TempDir dir;
    const std::string path = dir.file("partial.gif");
    {
        ZrGIFConsumer consumer{ZrString(path.c_str())};
        consumer.setImageParameters(p);
        consumer.setPixels(segmentOf(Bytes(4, 1), 0));
        // Shows that the file exists while the image is being written. Without this the check
        // after the abort would also pass if no file had ever been made.
        FILE* f = std::fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
        consumer.imageAbort(p.ProducerID);
        EXPECT_EQ(std::fopen(path.c_str(), "rb"), nullptr);
        // Later calls find nothing attached.
        consumer.setPixels(segmentOf(Bytes(4, 1), 1));
        consumer.imageComplete(p.ProducerID);
    }
    VectorOStream out;
    {
        ZrGIFConsumer consumer(&out);
        consumer.setImageParameters(p);
        consumer.imageAbort(p.ProducerID);
    }
    // Checked after the consumer is gone: the abort and the destructor together must close the
    // stream exactly once.
    EXPECT_EQ(out.closes, 1);
    // The trailer byte would mark the file as finished, so an aborted one must not end with it.
    // The header is already in the stream, so there is a last byte to look at.
    EXPECT_NE(out.bytes.back(), 0x3B);
}
