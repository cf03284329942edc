/*
 * Feeds small PNM images to the producer and checks the parsed parameters, the delivered rows and
 * the refusals. Most cases join a text header and a body into bytes, wrap them in an in-memory
 * stream and hand that to the producer, which parses the header on opening. Image parameters can
 * therefore be read before the run. Running it then passes rows to a recording consumer, one
 * segment per row, and the tests compare those segments with the body.
 */
#include "image/ZrPNMProducer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/FormatFixtures.h"
#include "tests/support/RecordingConsumer.h"
#include "tests/support/VectorStreams.h"
#include "zr_base/ZrErr.h"

namespace {

std::vector<unsigned char> pnmBytes(const std::string& header, const std::vector<unsigned char>& body) {
    std::vector<unsigned char> b(header.begin(), header.end());
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// Yields 1, 4, 7 and so on modulo 256, so byte 85 is 0. Neighbouring bytes always differ, which
// makes a shifted row visible.
std::vector<unsigned char> counting(size_t n) {
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 3 + 1);
    return v;
}

TEST(ZrPNMProducer, HeadersAndRows) {
    struct Case {
        const char* name;
        std::string header;
        size_t bodyBytes;
        int32_t width, height, bits, spp, encoding, minIsWhite, bytesPerRow;
        // Bytes one row takes in the file, while bytesPerRow is the delivered size, rounded up to
        // a multiple of 4. A bitmap of width 10 stores 2 bytes and delivers 4.
        size_t storedPerRow;
    };
    const Case cases[] = {
        {"pixmap with a comment line", "P6\n# made by hand\n640 480\n255\n", 640 * 480 * 3, 640, 480, 8, 3, 0,
         0, 1920, 1920},
        {"greymap of maximum 15", "P5\n5 2\n15\n", 10, 5, 2, 8, 1, 13, 0, 8, 5},
        {"bitmap of width 10", "P4\n10 3\n", 6, 10, 3, 1, 1, 13, 1, 4, 2},
        {"blank lines and trailing comments", "P5 # grey\n\n  \n3 1 # size\n255\n", 3, 3, 1, 8, 1, 13, 0, 4,
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<unsigned char> body = counting(c.bodyBytes);
        VectorIStream in(pnmBytes(c.header, body), 1000);
        ZrPNMProducer producer(&in);
        const ZrImageParams& p = producer.getImageParameters();
        EXPECT_EQ(p.Width, c.width);
        EXPECT_EQ(p.Height, c.height);
        EXPECT_EQ(p.BitsPerSample, c.bits);
        EXPECT_EQ(p.SamplesPerPixel, c.spp);
        EXPECT_EQ(p.Encoding, c.encoding);
        EXPECT_EQ(p.MinIsWhite, c.minIsWhite);
        EXPECT_EQ(p.MinIsBlack, 1 - c.minIsWhite);
        EXPECT_EQ(p.BytesPerRow, c.bytesPerRow);
        RecorderHandle rec = runProducer(producer);
        const std::vector<const RecordedCall*> segs = rec.rec->segments();
        ASSERT_EQ(segs.size(), size_t(c.height));
        for (int32_t y = 0; y < c.height; ++y) {
            const std::vector<unsigned char>& s = segs[size_t(y)]->bytes;
            ASSERT_EQ(s.size(), size_t(c.bytesPerRow));
            // Rows are packed without gaps in the file, so row y starts at y * storedPerRow. The
            // comparison also shows that samples pass through unscaled: the greymap of maximum 15
            // delivers its body bytes unchanged, even those above 15.
            EXPECT_TRUE(std::equal(s.begin(), s.begin() + long(c.storedPerRow),
                                   body.begin() + long(y * c.storedPerRow)));
            for (size_t i = c.storedPerRow; i < s.size(); ++i) EXPECT_EQ(s[i], 0);
        }
        EXPECT_EQ(rec.rec->count(RecordedCall::Complete), 1u);
    }
}

TEST(ZrPNMProducer, RefusedHeaders) {
    // One '#' and 1499 'x' make 1500 characters before the newline. Once split, the second piece
    // starts with 'x', so it no longer reads as a comment.
    const std::string longLine = "#" + std::string(1499, 'x') + "\n";
    struct Case {
        const char* name;
        std::string header;
    };
    // The size cases sit at different limits: 2147483648 is one more than a signed 32-bit width
    // can hold, 1073741824 * 3 overflows only as a row size, and 100000 * 100000 has a valid width
    // and height but too many pixels.
    const Case cases[] = {
        {"maximum 0", "P5\n4 4\n0\n"},
        {"maximum 256", "P5\n4 4\n256\n"},
        {"all on one line", "P6 4 4 255\n"},
        {"unknown magic", "P7\n4 4\n255\n"},
        {"leading blank before magic", " P5\n4 4\n255\n"},
        {"header ends before the size", "P5\n"},
        {"empty input", ""},
        {"zero width", "P5\n0 2000000000\n255\n"},
        {"negative height", "P5\n4 -1\n255\n"},
        {"width past 32 bits", "P5\n2147483648 1\n255\n"},
        {"row past 32 bits", "P6\n1073741824 1\n255\n"},
        {"too many pixels", "P5\n100000 100000\n255\n"},
        {"1500-character line split into two", "P5\n" + longLine + "4 4\n255\n"},
        {"size line without a height", "P5\n4\n255\n"},
    };
    for (const Case& c : cases) {
        VectorIStream in(pnmBytes(c.header, counting(64)));
        // Built without a stream so that openStream can report the refusal as -1. A run attempted
        // after that failure must throw.
        ZrPNMProducer producer;
        EXPECT_EQ(producer.openStream(&in), -1) << c.name;
        EXPECT_THROW(producer.startProducing(), ZrFileBadFormatErr) << c.name;
    }
}

TEST(ZrPNMProducer, FileEndingInsideARowStopsWithAnError) {
    // Twenty-five bytes hold two rows of 10 and half of a third. The half row is not delivered and
    // no completion is sent.
    VectorIStream in(pnmBytes("P5\n10 5\n255\n", counting(25)));
    ZrPNMProducer producer(&in);
    RecorderHandle rec = runProducer(producer);
    EXPECT_EQ(rec.rec->segments().size(), 2u);
    EXPECT_EQ(rec.rec->count(RecordedCall::Complete), 0u);
    EXPECT_EQ(producer.getRunState(), ZrFileProducer::RunError);
}

TEST(ZrPNMProducer, PlainTypesAreParsed) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<unsigned char> row0, row1;
    };
    // Bitmap digits may touch or be spaced: 1010101010 packs to 0xAA 0x80, and a row ending in 1 1
    // to 0x00 0xC0. Grey values stay as written although the maximum is 200, and a comment between
    // rows is skipped.
    const Case cases[] = {
        {"plain bitmap",
         "P1\n10 2\n1010101010\n0 0 0 0 0 0 0 0 1 1\n",
         {0xAA, 0x80, 0, 0},
         {0x00, 0xC0, 0, 0}},
        {"plain greymap", "P2\n3 2\n200\n0 100 200\n# c\n7 8 9\n", {0, 100, 200, 0}, {7, 8, 9, 0}},
    };
    for (const Case& c : cases) {
        VectorIStream in(std::vector<unsigned char>(c.text.begin(), c.text.end()));
        ZrPNMProducer producer(&in);
        RecorderHandle rec = runProducer(producer);
        ASSERT_EQ(rec.rec->segments().size(), 2u) << c.name;
        EXPECT_EQ(rec.rec->segments()[0]->bytes, c.row0) << c.name;
        EXPECT_EQ(rec.rec->segments()[1]->bytes, c.row1) << c.name;
    }
}

// A file made by netpbm reads as the tool wrote it.
TEST(ZrPNMProducer, ReadsWhatNetpbmWrites) {
    TempDir dir;
    const std::string path = dir.file("n.pgm");
    ASSERT_EQ(runTool("pgmramp -lr 17 3 > " + path), 0);
    ZrPNMProducer producer{ZrString(path.c_str())};
    EXPECT_EQ(producer.getImageParameters().Width, 17);
    RecorderHandle rec = runProducer(producer);
    ASSERT_EQ(rec.rec->segments().size(), 3u);
    // The ramp runs from black at the left to white at the right, so columns 0 and 16 of the 17
    // hold the extremes.
    EXPECT_EQ(rec.rec->segments()[0]->bytes[0], 0);
    EXPECT_EQ(rec.rec->segments()[0]->bytes[16], 255);
    EXPECT_EQ(producer.openHandle(nullptr), -1);
}

}  // namespace
