// Blank image producer: descriptions, fill rows and size checks.
#include <gtest/gtest.h>

#include <vector>

#include "image/ZrBlankProducer.h"
#include "tests/support/RecordingConsumer.h"
#include "zr_base/ZrErr.h"

typedef std::vector<unsigned char> Bytes;

namespace {

// Attaches the consumer before the start, so the recording holds the description as well as the
// rows. The pointer returned comes out of r, so callers keep r in scope while they read it.
RecordingConsumer* run(ZrBlankImageProducer& p, RecorderHandle& r) {
    p.consumers.push_back(r.ptr);
    p.startProducing();
    p.produce();
    return r.rec;
}

}  // namespace

TEST(ZrBlankProducer, DepthFormRows) {
    struct Case {
        int width, height, depth;
        Bytes fill;
        // Rows are padded to 32 bits: 100 pixels of 1 bit take 100 bits, rounded up to 128, so 16
        // bytes; 3 pixels of 24 bits take 72, rounded up to 96, so 12 bytes.
        int32_t bits, samples, bytesPerRow;
        Bytes row;
    };
    // A single-sample fill is packed over the whole row, padding included: value 2 at 2 bits
    // repeats as 10101010, or 0xAA, and 0x1F at 4 bits keeps only 0xF. With three samples the
    // padding stays 0. Depth 12 becomes one 8-bit sample.
    const Case cases[] = {
        {100, 50, 1, defaultBlankColor, 1, 1, 16, Bytes(16, 0)},
        {8, 2, 1, {9}, 1, 1, 4, Bytes(4, 0xFF)},
        {8, 1, 2, {2}, 2, 1, 4, Bytes(4, 0xAA)},
        {8, 1, 4, {0x1F}, 4, 1, 4, Bytes(4, 0xFF)},
        {3, 1, 12, {7}, 8, 1, 4, Bytes(4, 7)},
        {3, 1, 24, {10, 20, 30}, 8, 3, 12, {10, 20, 30, 10, 20, 30, 10, 20, 30, 0, 0, 0}},
        {2, 1, 32, {1, 2}, 8, 4, 8, {1, 2, 0, 0, 1, 2, 0, 0}},  // missing samples stay 0
        {2, 1, 24, {}, 8, 3, 8, Bytes(8, 0)},
        {4, 0, 8, {1}, 8, 1, 4, {}},
    };
    for (const Case& c : cases) {
        ZrBlankImageProducer p(c.width, c.height, c.depth, 200.0, c.fill);
        RecorderHandle r = makeRecorder();
        RecordingConsumer* rec = run(p, r);
        const ZrImageParams& d = rec->calls[0].params;
        EXPECT_EQ(d.BitsPerSample, c.bits) << c.depth;
        EXPECT_EQ(d.SamplesPerPixel, c.samples) << c.depth;
        EXPECT_EQ(d.BytesPerRow, c.bytesPerRow) << c.depth;
        EXPECT_EQ(d.XResolution, 200.0);
        EXPECT_EQ(d.YResolution, 200.0);
        EXPECT_EQ(d.Encoding, 15);
        EXPECT_EQ(d.Hints, 3);
        const auto segments = rec->segments();
        // A height of 0 is legal: no row arrives, yet the run must still end with Complete.
        ASSERT_EQ(segments.size(), static_cast<size_t>(c.height)) << c.depth;
        for (size_t y = 0; y < segments.size(); ++y) {
            EXPECT_EQ(segments[y]->bytes, c.row) << c.depth << " row " << y;
            EXPECT_EQ(segments[y]->y, static_cast<int32_t>(y));
            EXPECT_EQ(segments[y]->producerID, p.getProducerID());
        }
        EXPECT_EQ(rec->calls.back().kind, RecordedCall::Complete);
        EXPECT_EQ(p.getRunState(), ZrFileProducer::RunComplete);
    }
}

TEST(ZrBlankProducer, OtherForms) {
    ZrBlankImageProducer byDefault;
    RecorderHandle r1 = makeRecorder();
    RecordingConsumer* rec = run(byDefault, r1);
    EXPECT_EQ(rec->calls[0].params.Width, 100);
    EXPECT_EQ(rec->calls[0].params.BytesPerRow, 100);
    EXPECT_EQ(rec->segments().size(), 100u);
    EXPECT_EQ(rec->allBytes(), Bytes(10000, 0));

    // This form takes samples per pixel and bits per sample instead of a depth, and has no
    // resolution argument, so the resolution stays 0.
    ZrBlankImageProducer layout(3, 2, 3, 8, {5, 6, 7});
    RecorderHandle r2 = makeRecorder();
    rec = run(layout, r2);
    EXPECT_EQ(rec->calls[0].params.XResolution, 0.0);
    EXPECT_EQ(rec->segments()[1]->bytes, (Bytes{5, 6, 7, 5, 6, 7, 5, 6, 7, 0, 0, 0}));

    ZrImageParams d;
    d.Width = 9;
    d.Height = 1;
    d.BitsPerSample = 1;
    d.SamplesPerPixel = 1;
    d.BytesPerRow = 1234;  // recomputed
    d.MinIsWhite = 1;
    ZrBlankImageProducer described(d, {1});
    RecorderHandle r3 = makeRecorder();
    rec = run(described, r3);
    // Nine 1-bit pixels need two bytes, padded to 4; the 1234 given by the caller must not
    // survive.
    EXPECT_EQ(rec->calls[0].params.BytesPerRow, 4);
    EXPECT_EQ(rec->calls[0].params.MinIsWhite, 1);
    // MinIsWhite is passed on but does not invert the fill: sample value 1 still gives set bits.
    EXPECT_EQ(rec->segments()[0]->bytes, Bytes(4, 0xFF));

    // A blank image has no input, so the three ways of opening one report failure.
    EXPECT_EQ(described.openHandle(nullptr), -1);
    EXPECT_EQ(described.openFile("x"), -1);
    EXPECT_EQ(described.openStream(nullptr), -1);
}

TEST(ZrBlankProducer, RefusesImpossibleSizes) {
    struct Case {
        int width, height, depth;
    };
    // Width 0 is refused although height 0 is accepted above. The last size has harmless rows of
    // 65536 bytes, but 65536 of them make 2^32 bytes, so the total needs its own check.
    const Case cases[] = {
        {0, 10, 8},        {-5, 10, 8},  {10, -1, 8},
        {10, 10, 0},       {10, 10, -8}, {0x7FFFFFFF, 1, 32},  // row beyond 2^31 bytes
        {65536, 65536, 8},                                     // image beyond 2^31 bytes
    };
    for (const Case& c : cases) {
        EXPECT_THROW(ZrBlankImageProducer(c.width, c.height, c.depth, 0.0, defaultBlankColor),
                     ZrParamRangeErr)
            << c.width << "x" << c.height << "x" << c.depth;
    }
    EXPECT_THROW(ZrBlankImageProducer(10, 10, 0, 8, {}), ZrParamRangeErr);
}
