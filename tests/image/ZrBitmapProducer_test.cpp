// Bitmap producer and consumer: round trips through a RAM image, the
// description sent, tiling, rectangles, clipping and the missing-region
// and abort paths.
#include <gtest/gtest.h>

#include <vector>

#include "image/ZrBitmapProducer.h"
#include "image/ZrImageRAM.h"
#include "image/ZrRotatedProducer.h"
#include "tests/support/RasterFixtures.h"
#include "zr_base/ZrErr.h"

typedef std::vector<unsigned char> Bytes;

namespace {

// A producer of given rows (one segment each, origin (0, y)) for feeding a
// consumer directly.
struct Feed {
    // The rows may differ in length from params.BytesPerRow; feed() sizes each segment by its own
    // row.
    ZrImageParams params;
    std::vector<Bytes> rows;
};

// Keeps to the order a consumer expects: the description first, as it settles the target, then the
// rows from the top, then completion, after which getImage() can be asked for the result.
void feed(ZrBitmapConsumer& consumer, const Feed& f) {
    consumer.setImageParameters(f.params);
    for (size_t y = 0; y < f.rows.size(); ++y) {
        ZrImageBufferPtr seg(new ZrImageBuffer(int32_t(f.rows[y].size())));
        if (!f.rows[y].empty()) std::copy(f.rows[y].begin(), f.rows[y].end(), seg->getData());
        seg->setOrigin(ZrPoint(0, int32_t(y)));
        consumer.setPixels(ZrImageSegmentPtr(seg));
    }
    consumer.imageComplete(7);
}

ZrImageParams streamParams(int width, int height, int bits, int samples, int hints = 3) {
    ZrImageParams p;
    p.Width = width;
    p.Height = height;
    p.BitsPerSample = bits;
    p.SamplesPerPixel = samples;
    // Has to follow the four assignments above, because the row length is worked out from them.
    p.updateBytesPerRow();
    p.Hints = hints;
    return p;
}

}  // namespace

// A recorder sits beside the consumer, so one run checks both the description sent and the raster
// that comes out. Row lengths are rounded up to a multiple of 4: 17 pixels of 1 bit need 3 bytes
// and get 4, 7 RGB pixels need 21 and get 24, 9 pixels of 16 bits need 18 and get 20.
TEST(ZrBitmapProducer, RoundTripThroughDefaultConsumer) {
    struct Case {
        int width, height, bits, samples;
        // The encoding expected for an image without a colour table goes by the number of samples:
        // 13 for one, 15 for two and 0 for three.
        int32_t encoding, bytesPerRow;
    };
    const Case cases[] = {
        {3, 2, 8, 1, 13, 4},  {17, 5, 1, 1, 13, 4},  {7, 3, 8, 3, 0, 24},
        {5, 2, 8, 2, 15, 12}, {9, 4, 16, 1, 13, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        ZrNewPtr<ZrImage> src = makeRamImage(c.width, c.height, c.bits, c.samples);
        // With noise instead of a flat fill, a row that is shifted or swapped with another shows
        // up in the comparison.
        fillNoise(*src, uint32_t(c.width));
        static_cast<ZrImageRAM*>(src.get())->MinIsWhite = 1;
        ZrBitmapProducerPtr producer(new ZrBitmapProducer(src));
        // Built without a target, so the consumer creates one from the description it receives.
        ZrBitmapConsumerPtr consumer(new ZrBitmapConsumer());
        RecorderHandle watch = makeRecorder();
        producer->consumers.push_back(ZrConsumerInterfacePtr(consumer));
        producer->consumers.push_back(watch.ptr);
        producer->startProducing();
        producer->produce();

        const ZrImageParams& p = watch.rec->calls[0].params;
        EXPECT_EQ(p.Encoding, c.encoding);
        EXPECT_EQ(p.Hints, 3);
        EXPECT_EQ(p.BytesPerRow, c.bytesPerRow);
        EXPECT_EQ(p.BitsPerSample, c.bits);
        EXPECT_EQ(p.XResolution, 72.0);
        // The two resolutions differ, so exchanging them would be noticed.
        EXPECT_EQ(p.YResolution, 96.0);
        // Only the start of the sequence is compared: the description, then the segment of row 0.
        // What follows depends on the height of the case.
        EXPECT_EQ(watch.rec->sequence().substr(0, 4), "P S0");

        ZrNewPtr<ZrImage> out = consumer->getImage();
        ASSERT_TRUE(out);
        EXPECT_EQ(out->Width, c.width);
        EXPECT_EQ(out->Height, c.height);
        EXPECT_EQ(out->BitsPerPixel, src->BitsPerPixel);
        EXPECT_EQ(static_cast<ZrImageRAM*>(out.get())->MinIsWhite, 1);
        // Compares whole raster rows, padding included.
        for (int y = 0; y < c.height; ++y) EXPECT_EQ(rasterRow(*out, y), rasterRow(*src, y)) << y;
    }
}

// The colour model of the stream the consumer took comes back out of the
// raster, turned or not: a CMYK page read whole is not sent on as RGB.
TEST(ZrBitmapProducer, RasterKeepsTheColourModelOfItsStream) {
    struct Case {
        int samples;
        int32_t encoding;
    };
    // YCbCr and RGB both have three samples, and grey and unspecified both have one. The sample
    // count alone cannot tell them apart, so the encoding has to be kept with the raster.
    const Case cases[] = {
        {4, ZrImageParams::EncodingCMYK},        {3, ZrImageParams::EncodingYCbCr},
        {3, ZrImageParams::EncodingRGB},         {1, ZrImageParams::EncodingGrey},
        {1, ZrImageParams::EncodingUnspecified},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encoding);
        Feed f{streamParams(3, 2, 8, c.samples), {}};
        f.params.Encoding = c.encoding;
        f.rows.assign(2, Bytes(size_t(f.params.BytesPerRow), 7));
        ZrBitmapConsumer consumer;
        feed(consumer, f);
        const ZrNewPtr<ZrImage> image = consumer.getImage();
        ASSERT_TRUE(image);
        // Two producers are built on the same raster, because each fills in its own description
        // and either could lose the encoding.
        EXPECT_EQ(ZrBitmapProducer(image).getImageParameters().Encoding, c.encoding);
        EXPECT_EQ(ZrRotatedProducer(image, 1, -1).getImageParameters().Encoding, c.encoding);
    }
}

// A table on the source image is enough to make the stream colour-mapped: the encoding becomes 14,
// where the same image without a table gives 13.
TEST(ZrBitmapProducer, ColourTableMarksStreamColourMapped) {
    ZrNewPtr<ZrImage> src = makeRamImage(4, 1, 8, 1);
    src->ColorTable = ZrNewPtr<ZrColorTable>(new ZrColorTable(4, 255));
    ZrBitmapProducer producer(src);
    RecorderHandle handle;
    RecordingConsumer* rec = runInto(producer, handle);
    EXPECT_EQ(rec->calls[0].params.ColorMapped, 1);
    EXPECT_EQ(rec->calls[0].params.Encoding, 14);
    // Pointer equality: the stream shares the image's table and does not carry a copy.
    EXPECT_EQ(rec->calls[0].params.ColorTable.get(), src->ColorTable.get());
}

TEST(ZrBitmapProducer, WithoutRegionOrSamplesStartThrows) {
    // The three images fail for different reasons: this one has no samples per pixel, the base
    // class object has no region, and the last is a null pointer. All of them end in the same
    // message.
    ZrNewPtr<ZrImage> noSamples = makeRamImage(4, 4, 8, 0);
    const ZrNewPtr<ZrImage> images[] = {ZrNewPtr<ZrImage>(new ZrImage()), noSamples, ZrNewPtr<ZrImage>()};
    for (const ZrNewPtr<ZrImage>& image : images) {
        ZrBitmapProducer producer(image);
        // Asking for the handle reports the failure as -1, also for the null image, while starting
        // the run throws.
        EXPECT_EQ(producer.attachHandle(image), -1);
        try {
            producer.startProducing();
            ADD_FAILURE() << "no throw";
        } catch (const ZrErr& e) {
            EXPECT_STREQ(e.message.c_str(), "ZrBitmapProducer::setupProducer(): no source image specified");
        }
    }
    // A producer that was never given an image is refused in the same way.
    ZrBitmapProducer none;
    EXPECT_THROW(none.startProducing(), ZrErr);
}

TEST(ZrBitmapProducer, TiledRows) {
    ZrNewPtr<ZrImage> src = makeRamImage(4, 2, 8, 1);
    // Pixel (x, y) holds x + 10 * y, so a value names its source position: 3 is the last column of
    // row 0, 10 the first of row 1.
    for (int i = 0; i < 8; ++i) setPixel(*src, i % 4, i / 4, uint32_t(i % 4 + 10 * (i / 4)));
    struct Case {
        // Columns by which each further repetition downwards moves to the right; negative moves to
        // the left. With shift 1, rows 2 and 3 form the second repetition and start with source
        // column 3, and row 4 starts with column 2. Moving 2 either way is the same in a source 4
        // wide, so the last rows for 1 and -1 agree.
        int shift;
        // A row of 10 pixels is padded to 12 bytes, and the pattern runs on through the padding.
        std::vector<Bytes> rows;  // rows 0, 2, 4 of a 10 x 6 tile
    };
    const Case cases[] = {
        {0,
         {{0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3},
          {0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3},
          {0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3}}},
        {1,
         {{0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3},
          {3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2},
          {2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1}}},
        {-1,
         {{0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3},
          {1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0},
          {2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shift);
        ZrBitmapProducer producer(src, 10, 6, c.shift);
        RecorderHandle handle;
        RecordingConsumer* rec = runInto(producer, handle);
        EXPECT_EQ(rec->calls[0].params.Width, 10);
        EXPECT_EQ(rec->calls[0].params.Height, 6);
        std::vector<const RecordedCall*> segs = rec->segments();
        // One segment for each row of the tiled area, not of the source, which has just two rows.
        ASSERT_EQ(segs.size(), 6u);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(segs[2 * i]->bytes, c.rows[i]) << "row " << 2 * i;
        // Odd rows come from the second source row.
        EXPECT_EQ(segs[1]->bytes[0], 10);
    }
}

// A source without columns or without rows has nothing to repeat, so it is refused at the start
// even though the area to fill is 10 by 10.
TEST(ZrBitmapProducer, TiledEmptySourceIsRefused) {
    const ZrNewPtr<ZrImage> images[] = {makeRamImage(0, 3, 8, 1), makeRamImage(3, 0, 8, 1)};
    for (const ZrNewPtr<ZrImage>& image : images) {
        ZrBitmapProducer producer(image, 10, 10, 1);
        RecorderHandle handle = makeRecorder();
        producer.consumers.push_back(handle.ptr);
        EXPECT_THROW(producer.startProducing(), ZrParamRangeErr);
    }
}

// The abort is posted between the start and produce(), so it is already waiting before the first
// row. The run ends as aborted and the consumer lets go of the target it had created.
TEST(ZrBitmapProducer, PendingAbortSendsNoRowAndDropsImage) {
    ZrNewPtr<ZrImage> src = makeRamImage(4, 3, 8, 1);
    ZrBitmapProducer producer(src);
    ZrBitmapConsumerPtr consumer(new ZrBitmapConsumer());
    producer.consumers.push_back(ZrConsumerInterfacePtr(consumer));
    producer.startProducing();
    producer.getAbortSemaphore().post();
    producer.produce();
    EXPECT_EQ(producer.getRunState(), ZrFileProducer::RunAborted);
    EXPECT_FALSE(consumer->getImage());
    // After an abort the run may start again from the first row.
    producer.produce();
    EXPECT_EQ(producer.getRunState(), ZrFileProducer::RunComplete);
}

TEST(ZrBitmapConsumer, FormatAndRectangleChecks) {
    struct Case {
        int bits, samples;
        // Each offset is the first one outside: the stream is 6 by 4, so source column 6 and row 4
        // miss it; the target is 8 by 5, so target column 8 and row 5 miss that.
        unsigned srcX, srcY, dstX, dstY;
        const char* message;
    };
    const Case cases[] = {
        {1, 1, 0, 0, 0, 0,
         "ZrBitmapConsumer: target bitmap pixel format is incompatible with input image stream"},
        {8, 3, 0, 0, 0, 0,
         "ZrBitmapConsumer: target bitmap pixel format is incompatible with input image stream"},
        {8, 1, 6, 0, 0, 0, "ZrBitmapConsumer: source rectangle does not intersect source image"},
        {8, 1, 0, 4, 0, 0, "ZrBitmapConsumer: source rectangle does not intersect source image"},
        {8, 1, 0, 0, 0, 5, "ZrBitmapConsumer: target rectangle does not intersect target bitmap"},
        {8, 1, 0, 0, 8, 0, "ZrBitmapConsumer: target rectangle does not intersect target bitmap"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        ZrNewPtr<ZrImage> target = makeRamImage(8, 5, 8, 1);
        // A source width and height of 0 take everything from the source offset on.
        ZrBitmapConsumer consumer(target, c.srcX, c.srcY, 0, 0, c.dstX, c.dstY);
        try {
            consumer.setImageParameters(streamParams(6, 4, c.bits, c.samples));
            ADD_FAILURE() << "no throw";
        } catch (const ZrParamErr& e) {
            EXPECT_STREQ(e.message.c_str(), c.message);
        }
    }
    // A target of the base class gives no region: refused, never written.
    ZrNewPtr<ZrImage> base(new ZrImage());
    // The size and format are set to match the stream, so the format check passes and the missing
    // region is the one thing left to refuse.
    base->Width = base->Height = 4;
    base->BitsPerPixel = 8;
    base->SamplesPerPixel = 1;
    ZrBitmapConsumer consumer(base);
    try {
        consumer.setImageParameters(streamParams(4, 4, 8, 1));
        ADD_FAILURE() << "no throw";
    } catch (const ZrParamErr& e) {
        EXPECT_STREQ(e.message.c_str(), "ZrBitmapConsumer: target bitmap gives no region to write into");
    }
    // A caller may carry on after the refusal. There is nothing to compare here; the row and the
    // completion just have to go by without a region to write into.
    ZrImageBufferPtr seg(new ZrImageBuffer(4));
    consumer.setPixels(ZrImageSegmentPtr(seg));
    consumer.imageComplete(1);
}

TEST(ZrBitmapConsumer, RectanglesAreClippedToSegmentAndTarget) {
    struct Case {
        const char* name;
        int targetWidth, targetHeight, bits;
        // The copied area is cut to whatever the rectangle, the stream and the target have in
        // common. In "offset", 2 by 5 pixels from (2, 1) shrink to two rows, as the stream ends
        // after row 2, and 13, 14 and 23, 24 land at column 1 of target rows 1 and 2.
        unsigned srcX, srcY, srcW, srcH, dstX, dstY;
        // With 3 the rows can be copied directly, as whole row bytes; with 1 they go through the
        // span copy, which stops at the last pixel. In a target 3 pixels wide the direct copy
        // therefore puts the 4 into the padding byte, while the span copy leaves it at 0.
        int hints;
        // Expected target raster rows (whole padded rows).
        std::vector<Bytes> rows;
    };
    // Stream: 6 x 3, 8-bit, row y holds 10y+1 .. 10y+6.
    const Case cases[] = {
        {"whole",
         6,
         3,
         8,
         0,
         0,
         0,
         0,
         0,
         0,
         3,
         {{1, 2, 3, 4, 5, 6, 0, 0}, {11, 12, 13, 14, 15, 16, 0, 0}, {21, 22, 23, 24, 25, 26, 0, 0}}},
        {"narrower target, direct", 3, 2, 8, 0, 0, 0, 0, 0, 0, 3, {{1, 2, 3, 4}, {11, 12, 13, 14}}},
        {"narrower target, span", 3, 2, 8, 0, 0, 0, 0, 0, 0, 1, {{1, 2, 3, 0}, {11, 12, 13, 0}}},
        {"offset",
         5,
         3,
         8,
         2,
         1,
         2,
         5,
         1,
         1,
         3,
         {{0, 0, 0, 0, 0, 0, 0, 0}, {0, 13, 14, 0, 0, 0, 0, 0}, {0, 23, 24, 0, 0, 0, 0, 0}}},
        {"past right and bottom", 4, 2, 8, 3, 0, 0, 0, 2, 1, 3, {{0, 0, 0, 0}, {0, 0, 4, 5}}},
        {"source past stream",
         8,
         2,
         8,
         4,
         0,
         10,
         0,
         0,
         0,
         3,
         {{5, 6, 0, 0, 0, 0, 0, 0}, {15, 16, 0, 0, 0, 0, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZrNewPtr<ZrImage> target = makeRamImage(c.targetWidth, c.targetHeight, c.bits, 1);
        ZrBitmapConsumer consumer(target, c.srcX, c.srcY, c.srcW, c.srcH, c.dstX, c.dstY);
        Feed f{streamParams(6, 3, 8, 1, c.hints), {}};
        for (int y = 0; y < 3; ++y) {
            // Six pixels padded to 8 bytes. The values start at 1, so a 0 in the target means that
            // nothing was copied there.
            Bytes row(8, 0);
            for (int x = 0; x < 6; ++x) row[x] = uint8_t(10 * y + x + 1);
            f.rows.push_back(row);
        }
        feed(consumer, f);
        ASSERT_TRUE(consumer.getImage());
        // Checked before the loop, which uses the target's height to index the expected rows.
        ASSERT_EQ(size_t(target->Height), c.rows.size());
        for (int y = 0; y < target->Height; ++y) EXPECT_EQ(rasterRow(*target, y), c.rows[y]) << "row " << y;
    }
}

TEST(ZrBitmapConsumer, BilevelRectanglesCopyWholeBytes) {
    // A 20-pixel 1-bit stream of all ones written at dstX 4 starts at byte 1
    // of the target row; at dstX 8 exactly at pixel 8.
    struct Case {
        // The copy has no bit shifts, so 4 and 8 give the same row. The 20 pixels take up 3 bytes,
        // the last of them 0xF0.
        unsigned dstX;
        Bytes row;
    };
    const Case cases[] = {
        {4, {0x00, 0xFF, 0xFF, 0xF0}},
        {8, {0x00, 0xFF, 0xFF, 0xF0}},
        {0, {0xFF, 0xFF, 0xF0, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dstX);
        ZrNewPtr<ZrImage> target = makeRamImage(32, 1, 1, 1);
        ZrBitmapConsumer consumer(target, 0, 0, 0, 0, c.dstX, 0);
        // Hints of 1 keep the consumer off the direct copy, so the rectangle code is what runs.
        feed(consumer, Feed{streamParams(20, 1, 1, 1, 1), {{0xFF, 0xFF, 0xF0, 0x00}}});
        EXPECT_EQ(rasterRow(*target, 0), c.row);
    }
}

TEST(ZrBitmapConsumer, LongSegmentsAndStrayRowsStayInside) {
    // Direct copy of a segment longer than the target row, rows outside
    // the target, and a segment shorter than the source column.
    ZrNewPtr<ZrImage> target = makeRamImage(2, 2, 8, 1);
    ZrBitmapConsumer consumer(target);
    // The default hints of 3 allow the direct copy, where the length of a segment has to be held
    // to the length of the target row.
    consumer.setImageParameters(streamParams(2, 2, 8, 1));
    const struct {
        int y;
        Bytes bytes;
    } segments[] = {{0, Bytes(64, 7)}, {1, {1, 2}}, {2, Bytes(4, 9)}, {-1, Bytes(4, 9)}};
    // The first segment brings 64 bytes for a row of 4, the second fewer than a full row, and the
    // last two lie just below and just above the target.
    for (const auto& s : segments) {
        ZrImageBufferPtr seg(new ZrImageBuffer(int32_t(s.bytes.size())));
        std::copy(s.bytes.begin(), s.bytes.end(), seg->getData());
        seg->setOrigin(ZrPoint(0, s.y));
        consumer.setPixels(ZrImageSegmentPtr(seg));
    }
    EXPECT_EQ(rasterRow(*target, 0), Bytes(4, 7));
    // Two bytes were sent, so two are written and the rest of the row keeps its 0.
    EXPECT_EQ(rasterRow(*target, 1), (Bytes{1, 2, 0, 0}));

    ZrNewPtr<ZrImage> wide = makeRamImage(8, 1, 8, 1);
    // The copy starts at source column 5, but the segment sent below has only 3 bytes.
    ZrBitmapConsumer span(wide, 5, 0, 0, 0, 0, 0);
    span.setImageParameters(streamParams(8, 1, 8, 1));
    ZrImageBufferPtr shortSeg(new ZrImageBuffer(3));
    span.setPixels(ZrImageSegmentPtr(shortSeg));  // starts past its end: dropped
    EXPECT_EQ(rasterRow(*wide, 0), Bytes(8, 0));
}

TEST(ZrBitmapConsumer, MissingRegionPathsAreSkipped) {
    // Completion before any description, rows after an abort.
    ZrBitmapConsumer early;
    // Without a description there is no target to finish, so completion does nothing and
    // getImage() stays null.
    early.imageComplete(1);
    EXPECT_FALSE(early.getImage());

    ZrNewPtr<ZrImage> target = makeRamImage(4, 2, 8, 1);
    ZrBitmapConsumer consumer(target);
    consumer.setImageParameters(streamParams(4, 2, 8, 1));
    consumer.imageAbort(1);
    ZrImageBufferPtr seg(new ZrImageBuffer(4));
    // A value other than 0, so a write into the target after the abort would show in the last
    // check.
    seg->getData()[0] = 5;
    consumer.setPixels(ZrImageSegmentPtr(seg));
    consumer.imageComplete(1);
    EXPECT_FALSE(consumer.getImage());  // the abort dropped the caller's target
    // The test still holds the target itself, which is how its rows can be checked after the
    // consumer let go of it.
    EXPECT_EQ(rasterRow(*target, 0), Bytes(4, 0));
}

// A target the consumer creates has to take over all that describes the stream, since the image is
// the only thing the caller gets back.
TEST(ZrBitmapConsumer, CreatedTargetTakesDescription) {
    ZrBitmapConsumer consumer;
    ZrImageParams p = streamParams(5, 2, 8, 1);
    // Values set apart from each other, here and in the two flags below, so that a mix-up shows.
    p.XResolution = 300;
    p.YResolution = 200;
    p.MinIsBlack = 0;
    p.MinIsWhite = 1;
    p.ColorMapped = 1;
    p.ColorTable = ZrNewPtr<ZrColorTable>(new ZrColorTable(2, 255));
    // The rows are 8 bytes for 5 pixels, padding included, and differ in value so that row 1
    // cannot be confused with row 0.
    feed(consumer, Feed{p, {Bytes(8, 3), Bytes(8, 4)}});
    ZrNewPtr<ZrImage> image = consumer.getImage();
    ASSERT_TRUE(image);
    ZrImageRAM* ram = dynamic_cast<ZrImageRAM*>(image.get());
    ASSERT_NE(ram, nullptr);
    EXPECT_EQ(ram->Width, 5);
    EXPECT_EQ(ram->XResolution, 300.0);
    EXPECT_EQ(ram->YResolution, 200.0);
    EXPECT_EQ(ram->MinIsBlack, 0);
    EXPECT_EQ(ram->MinIsWhite, 1);
    // The image shares the colour table of the description and does not copy it.
    EXPECT_EQ(ram->ColorTable.get(), p.ColorTable.get());
    EXPECT_EQ(rasterRow(*ram, 1), Bytes(8, 4));
}
