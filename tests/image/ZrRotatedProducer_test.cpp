// Rotated producer: quarter turns against a naive rotation, band layout,
// the half-turn row reversal, the free-angle walk and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "image/ZrRotatedProducer.h"
#include "tests/support/RasterFixtures.h"
#include "zr_base/ZrErr.h"

typedef std::vector<unsigned char> Bytes;

namespace {

// Source pixel (column, row) that output pixel (x, y) shows.
void naiveSource(int rot, int ws, int hs, int x, int y, int& col, int& row) {
    // Factor 1 is a clockwise quarter turn: the top left output pixel shows column 0 of the bottom
    // source row. Factor 3 turns the other way, so that pixel shows the last column of the top
    // row. In both, the output is hs wide and ws high.
    switch (rot) {
        case 0:
            col = x;
            row = y;
            break;
        case 1:
            col = y;
            row = hs - 1 - x;
            break;
        case 2:
            col = ws - 1 - x;
            row = hs - 1 - y;
            break;
        default:
            col = ws - 1 - y;
            row = x;
            break;
    }
}

// Every bit of a row after the last pixel is zero.
bool paddingClear(const Bytes& row, int width, int bpp) {
    // Pixels fill a byte from its high bit, so bit n is tested with 0x80 >> (n % 8). For 9 pixels
    // of 1 bit in a 4-byte row, bits 9 to 31 must be zero.
    const size_t usedBits = static_cast<size_t>(width) * bpp;
    for (size_t bit = usedBits; bit < row.size() * 8; ++bit)
        if (row[bit / 8] & (0x80 >> (bit % 8))) return false;
    return true;
}

std::string caseName(int bpp, int w, int h, int rot, int band) {
    return "bpp " + std::to_string(bpp) + " " + std::to_string(w) + "x" + std::to_string(h) + " rot " +
           std::to_string(rot) + " band " + std::to_string(band);
}

}  // namespace

TEST(ZrRotatedProducer, QuarterTurnsMatchNaiveRotation) {
    struct Layout {
        int bitsPerSample, samples;
    };
    const Layout layouts[] = {{1, 1}, {8, 1}, {8, 3}};
    // For 1-bit pixels these widths fall below, on and just past byte boundaries, where shifting
    // errors would show.
    const int widths[] = {1, 7, 8, 9, 17};
    const int heights[] = {1, 3, 8, 9};
    // -1 names no band height and is accepted, unlike other values below 1. A height of 3 leaves a
    // short last band for outputs of 7, 8 or 17 rows. The expected rows are the same for both.
    const int bands[] = {-1, 3};
    uint32_t seed = 1;
    for (const Layout& layout : layouts)
        for (int ws : widths)
            for (int hs : heights)
                for (int rot = 0; rot < 4; ++rot)
                    for (int band : bands) {
                        const int bpp = layout.bitsPerSample * layout.samples;
                        SCOPED_TRACE(caseName(bpp, ws, hs, rot, band));
                        ZrNewPtr<ZrImage> src = makeRamImage(ws, hs, layout.bitsPerSample, layout.samples);
                        // A new seed per case gives different noise each time, yet a failure can
                        // be repeated because the sequence is fixed.
                        fillNoise(*src, seed++);
                        ZrRotatedProducer producer(src, rot, band);
                        RecorderHandle handle;
                        RecordingConsumer* rec = runInto(producer, handle);

                        // A quarter turn swaps width with height and also the two resolutions,
                        // since the source's horizontal spacing becomes vertical.
                        const bool turned = rot == 1 || rot == 3;
                        const int w = turned ? hs : ws;
                        const int h = turned ? ws : hs;
                        ASSERT_EQ(rec->count(RecordedCall::Params), 1u);
                        const ZrImageParams& p = rec->calls[0].params;
                        EXPECT_EQ(p.Width, w);
                        EXPECT_EQ(p.Height, h);
                        EXPECT_EQ(p.XResolution, turned ? 96.0 : 72.0);
                        EXPECT_EQ(p.YResolution, turned ? 72.0 : 96.0);
                        // Rows are rounded up to whole 32-bit words: 9 pixels of 24 bits are 216
                        // bits, so 7 words or 28 bytes.
                        const int rowBytes = 4 * ((bpp * w + 31) / 32);
                        EXPECT_EQ(p.BytesPerRow, rowBytes);
                        EXPECT_EQ(p.Hints, 3);

                        std::vector<const RecordedCall*> segs = rec->segments();
                        ASSERT_EQ(segs.size(), size_t(h));
                        ASSERT_EQ(rec->calls.back().kind, RecordedCall::Complete);
                        // Whatever the band height, the consumer must get one segment per output
                        // row, in order from the top and starting at column 0.
                        for (int y = 0; y < h; ++y) {
                            const RecordedCall& s = *segs[y];
                            ASSERT_EQ(s.x, 0);
                            ASSERT_EQ(s.y, y);
                            ASSERT_EQ(s.bytes.size(), size_t(rowBytes));
                            EXPECT_TRUE(paddingClear(s.bytes, w, bpp)) << "row " << y;
                            for (int x = 0; x < w; ++x) {
                                int col, row;
                                naiveSource(rot, ws, hs, x, y, col, row);
                                ASSERT_EQ(pixelInRow(s.bytes.data(), x, bpp), pixelAt(*src, col, row))
                                    << "pixel " << x << "," << y;
                            }
                        }
                    }
}

TEST(ZrRotatedProducer, SmallGreyExample) {
    // Rows (a b c) and (d e f).
    ZrNewPtr<ZrImage> src = makeRamImage(3, 2, 8, 1);
    const char* letters = "abcdef";
    for (int i = 0; i < 6; ++i) setPixel(*src, i % 3, i / 3, static_cast<uint32_t>(letters[i]));
    struct Case {
        int rot;
        std::vector<std::string> rows;
    };
    // Factor 1 puts the bottom row first, so the left column, a above d, is read as "da". Factor 3
    // begins with the right column, "cf".
    const Case cases[] = {
        {1, {"da", "eb", "fc"}},
        {3, {"cf", "be", "ad"}},
        {2, {"fed", "cba"}},
        {0, {"abc", "def"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rot);
        ZrRotatedProducer producer(src, c.rot, -1);
        RecorderHandle handle;
        RecordingConsumer* rec = runInto(producer, handle);
        std::vector<const RecordedCall*> segs = rec->segments();
        ASSERT_EQ(segs.size(), c.rows.size());
        // Delivered rows are padded to 4 bytes, so just the leading letters are compared.
        for (size_t y = 0; y < segs.size(); ++y)
            EXPECT_EQ(std::string(segs[y]->bytes.begin(), segs[y]->bytes.begin() + c.rows[y].size()),
                      c.rows[y]);
    }
}

TEST(ZrRotatedProducer, RotateImageAndReadImageGiveTurnedImage) {
    ZrNewPtr<ZrImage> src = makeRamImage(10, 3, 1, 1);
    fillNoise(*src, 99);
    for (double degrees : {90.0, -270.0, 270.0, 180.0, 0.0}) {
        SCOPED_TRACE(degrees);
        ZrNewPtr<ZrImage> out = rotateImage(degrees, src);
        ASSERT_TRUE(out);
        // Brings the angle into 0 to 3 quarter turns for the naive formula: -270 + 360 = 90 gives
        // 1, the same as 90 itself.
        const int rot = int(std::lround((degrees < 0 ? degrees + 360 : degrees) / 90)) % 4;
        const bool turned = rot % 2 == 1;
        ASSERT_EQ(out->Width, turned ? 3 : 10);
        ASSERT_EQ(out->Height, turned ? 10 : 3);
        EXPECT_EQ(out->BitsPerPixel, 1u);
        for (int y = 0; y < out->Height; ++y)
            for (int x = 0; x < out->Width; ++x) {
                int col, row;
                naiveSource(rot, 10, 3, x, y, col, row);
                ASSERT_EQ(pixelAt(*out, x, y), pixelAt(*src, col, row));
            }
    }
}

TEST(ZrRotatedProducer, AngleConstructorChoosesPath) {
    ZrNewPtr<ZrImage> src = makeRamImage(4, 2, 8, 1);
    struct Case {
        double degrees;
        bool freeAngle;
        int rotFactor;
    };
    // Angles close to a quarter turn are treated as exact: 0.005 degrees off still snaps, 0.02
    // does not. The snap also works across the wrap, so 359.995 gives factor 0 and not 4. The -1
    // in free-angle rows is a filler that is not compared.
    const Case cases[] = {
        {90, false, 1},   {-270, false, 1},  {89.995, false, 1},  {90.005, false, 1},
        {-360, false, 0}, {0.004, false, 0}, {359.995, false, 0}, {180, false, 2},
        {270, false, 3},  {45, true, -1},    {90.02, true, -1},   {-45, true, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.degrees);
        ZrRotatedProducer producer(src, c.degrees, -1);
        EXPECT_EQ(producer.isFreeAngle(), c.freeAngle);
        if (!c.freeAngle) {
            EXPECT_EQ(producer.getRotFactor(), c.rotFactor);
        }
        EXPECT_TRUE(std::isfinite(producer.getAngle()));
    }
    // Huge angles are brought into range at once instead of 360 at a time.
    for (double degrees : {1e300, -1e300, 1e18}) {
        ZrRotatedProducer producer(src, degrees, -1);
        EXPECT_GE(producer.getAngle(), 0.0);
        // The angle is held in radians, and the upper bound is inclusive, so a result rounded up
        // to a full turn still passes.
        EXPECT_LE(producer.getAngle(), 2 * M_PI);
    }
}

TEST(ZrRotatedProducer, ConstructorRefusals) {
    ZrNewPtr<ZrImage> src = makeRamImage(4, 2, 8, 1);
    struct Case {
        int rotFactor, rowsPerBand;
        const char* message;
    };
    const Case cases[] = {
        {4, -1, "ZrRotatedProducer: rotFactor must range from 0..3 inclusive"},
        {-1, -1, "ZrRotatedProducer: rotFactor must range from 0..3 inclusive"},
        {1, 0, "ZrRotatedProducer: rowsPerBand must be at least 1"},
        {1, -5, "ZrRotatedProducer: rowsPerBand must be at least 1"},
    };
    for (const Case& c : cases) {
        try {
            ZrRotatedProducer producer(src, c.rotFactor, c.rowsPerBand);
            ADD_FAILURE() << "no throw for " << c.rotFactor << "/" << c.rowsPerBand;
        } catch (const ZrParamRangeErr& e) {
            EXPECT_STREQ(e.message.c_str(), c.message);
        }
    }
    // Neither NaN nor an infinity can be reduced to one turn, so both angle constructors have to
    // refuse them before any use.
    const double badAngles[] = {std::numeric_limits<double>::quiet_NaN(),
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity()};
    for (double d : badAngles) {
        EXPECT_THROW(ZrRotatedProducer(src, d, -1), ZrParamRangeErr);
        EXPECT_THROW(ZrRotatedProducer(src, d, 4, 4, 0), ZrParamRangeErr);
    }
}

TEST(ZrRotatedProducer, UnsupportedLayoutsThrow) {
    struct Case {
        int bitsPerSample, samples, rot;
        const char* message;
    };
    // The message shows which path refused: half turns go through reverseScanline, while quarter
    // turns have a check of their own.
    const Case cases[] = {
        {16, 1, 2, "reverseScanline(): unsupported pixel format"},
        {4, 1, 1, "ZrRotatedProducer: unsupported pixel format"},
        {2, 1, 3, "ZrRotatedProducer: unsupported pixel format"},
        {4, 1, 2, "reverseScanline(): unsupported pixel format"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Construction accepts these layouts, so the error appears only once the producer runs.
        ZrRotatedProducer producer(makeRamImage(5, 3, c.bitsPerSample, c.samples), c.rot, -1);
        RecorderHandle handle;
        try {
            runInto(producer, handle);
            ADD_FAILURE() << "no throw";
        } catch (const ZrNotImplementedErr& e) {
            EXPECT_STREQ(e.message.c_str(), c.message);
        }
        // The refusal must come before the first row, so that a consumer is not left with part of
        // an image.
        EXPECT_EQ(handle.rec->count(RecordedCall::Pixels), 0u);
    }
    // Sixteen-bit grey turns by one and three quarter turns.
    for (int rot : {1, 3}) {
        // The half turn refuses this same layout, so support depends on the rotation factor as
        // well as the pixel size.
        ZrNewPtr<ZrImage> src = makeRamImage(3, 2, 16, 1);
        fillNoise(*src, 5);
        ZrRotatedProducer producer(src, rot, -1);
        RecorderHandle handle;
        RecordingConsumer* rec = runInto(producer, handle);
        std::vector<const RecordedCall*> segs = rec->segments();
        ASSERT_EQ(segs.size(), 3u);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 2; ++x) {
                int col, row;
                naiveSource(rot, 3, 2, x, y, col, row);
                EXPECT_EQ(pixelInRow(segs[y]->bytes.data(), x, 16), pixelAt(*src, col, row));
            }
    }
}

TEST(ZrRotatedProducer, WithoutSourceOrRegionThrows) {
    // An image of the base class gives no region: no source is attached.
    ZrNewPtr<ZrImage> noRegion(new ZrImage());
    for (int rot = 0; rot < 4; ++rot) {
        // The constructor does not ask the image for a region; the failure comes when production
        // starts, for all four factors.
        ZrRotatedProducer producer(noRegion, rot, -1);
        RecorderHandle handle = makeRecorder();
        producer.consumers.push_back(handle.ptr);
        EXPECT_THROW(producer.startProducing(), ZrErr) << rot;
    }
    ZrRotatedProducer freeAngle(noRegion, 30.0, -1, -1, 0);
    // Each setup method must throw by itself too, without relying on startProducing to have
    // checked the source.
    EXPECT_THROW(freeAngle.setupBresenham(), ZrErr);
    ZrRotatedProducer simple(noRegion, 1, -1);
    EXPECT_THROW(simple.setupSimple(), ZrErr);
}

TEST(ZrRotatedProducer, RunStateRefusesSecondProduce) {
    ZrNewPtr<ZrImage> src = makeRamImage(3, 3, 8, 1);
    ZrRotatedProducer producer(src, 1, -1);
    RecorderHandle handle;
    runInto(producer, handle);
    try {
        // The first run has finished, so calling produce directly is not a valid next step and
        // must throw instead of sending the rows again.
        producer.produce();
        ADD_FAILURE() << "no throw";
    } catch (const ZrErr& e) {
        EXPECT_STREQ(e.message.c_str(), "ZrRotatedProducer: bad run-state transition");
    }
}

TEST(ReverseScanline, Vectors) {
    struct Case {
        int width, bits, samples;
        Bytes in, out;
    };
    // At 1 bit, the reversed pixels must move back to the high end of the row. Width 3 turns 110
    // into 011, giving 0x60, and width 10 turns 1100000001 into 1000000011, giving 0x80 0xC0. With
    // several samples per pixel, the pixels change places but the samples inside each keep their
    // order.
    const Case cases[] = {
        {10, 1, 1, {0xC0, 0x40}, {0x80, 0xC0}},
        {8, 1, 1, {0x01}, {0x80}},
        {16, 1, 1, {0x80, 0x01}, {0x80, 0x01}},
        {16, 1, 1, {0xF0, 0x0F}, {0xF0, 0x0F}},
        {9, 1, 1, {0xFF, 0x80}, {0xFF, 0x80}},
        {9, 1, 1, {0x00, 0x80}, {0x80, 0x00}},
        {1, 1, 1, {0x80}, {0x80}},
        {3, 1, 1, {0xC0}, {0x60}},
        {17, 1, 1, {0x12, 0x34, 0x80}, {0x96, 0x24, 0x00}},
        {3, 8, 1, {1, 2, 3}, {3, 2, 1}},
        {2, 8, 3, {1, 2, 3, 4, 5, 6}, {4, 5, 6, 1, 2, 3}},
        {2, 8, 4, {1, 2, 3, 4, 5, 6, 7, 8}, {5, 6, 7, 8, 1, 2, 3, 4}},
        {2, 8, 2, {1, 2, 3, 4}, {3, 4, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        ZrImageParams p;
        p.Width = c.width;
        p.BitsPerSample = c.bits;
        p.SamplesPerPixel = c.samples;
        // The 0xEE fill makes an unwritten byte visible and shows that unused low bits are written
        // as zero.
        Bytes out(c.out.size(), 0xEE);
        reverseScanline(c.in.data(), out.data(), p);
        EXPECT_EQ(out, c.out);
    }
}

TEST(ReverseScanline, ZeroWidthWritesNothingAndOtherLayoutsThrow) {
    ZrImageParams p;
    p.BitsPerSample = 1;
    p.SamplesPerPixel = 1;
    p.Width = 0;
    unsigned char guard = 0x5A;
    // Source and output are the same byte here; with no pixels it must keep its value.
    reverseScanline(&guard, &guard, p);
    EXPECT_EQ(guard, 0x5A);
    p.Width = 4;
    p.BitsPerSample = 16;
    EXPECT_THROW(reverseScanline(&guard, &guard, p), ZrNotImplementedErr);
}

TEST(BitReverseTable, EntriesReverseBits) {
    ZrImageParams p;
    p.Width = 8;
    p.BitsPerSample = 1;
    p.SamplesPerPixel = 1;
    unsigned char in = 1, out = 0;
    reverseScanline(&in, &out, p);  // builds the table
    for (int v = 0; v < 256; ++v) {
        unsigned r = 0;
        // Moves bit b to bit 7 - b, so 1 becomes 0x80 and 6 becomes 0x60. This loop is independent
        // of the way the table is built.
        for (int b = 0; b < 8; ++b) r |= ((v >> b) & 1u) << (7 - b);
        ASSERT_EQ(bitReverseTable[v], r) << v;
    }
}

TEST(ZrRotatedProducer, FreeAngleZeroTilesAndShifts) {
    const int ws = 5, hs = 3;
    ZrNewPtr<ZrImage> src = makeRamImage(ws, hs, 8, 1);
    fillNoise(*src, 17);
    for (int shift : {0, 2}) {
        SCOPED_TRACE(shift);
        // Doubling both dimensions makes the output repeat the source twice across and twice down,
        // which exposes the wrap at its edges.
        ZrRotatedProducer producer(src, 0.0, 2 * ws, 2 * hs, shift);
        RecorderHandle handle;
        RecordingConsumer* rec = runInto(producer, handle);
        std::vector<const RecordedCall*> segs = rec->segments();
        ASSERT_EQ(segs.size(), size_t(2 * hs));
        EXPECT_EQ(rec->calls[0].params.Width, 2 * ws);
        for (int y = 0; y < 2 * hs; ++y) {
            // The shift applies from the second vertical repeat on. With width 5 and shift 2, rows
            // 3 to 5 start at source column (5 - 2) % 5 = 3 and read 3, 4, 0, 1, 2; the first
            // three rows start at column 0.
            const int start = y >= hs ? (ws - shift) % ws : 0;
            for (int x = 0; x < 2 * ws; ++x)
                ASSERT_EQ(segs[y]->bytes[x], pixelAt(*src, (start + x) % ws, y % hs)) << x << "," << y;
        }
    }
}

TEST(ZrRotatedProducer, FreeAngleFollowsTurnedAxes) {
    // A free angle close to a quarter turn samples like the quarter turn
    // over the repeated source: column x cos + y sin, row -x sin + y cos.
    const int ws = 6, hs = 4;
    ZrNewPtr<ZrImage> src = makeRamImage(ws, hs, 8, 3);
    fillNoise(*src, 3);
    // The 9 by 7 output is larger than the 6 by 4 source, and at 30 degrees the source row also
    // goes negative, so wrapping is needed on both axes.
    ZrRotatedProducer producer(src, 30.0, 9, 7, 0);
    RecorderHandle handle;
    RecordingConsumer* rec = runInto(producer, handle);
    std::vector<const RecordedCall*> segs = rec->segments();
    ASSERT_EQ(segs.size(), 7u);
    const double c = std::cos(30.0 * M_PI / 180), s = std::sin(30.0 * M_PI / 180);
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 9; ++x) {
            // Step-wise truncation may differ from the real value by one.
            const double fc = x * c + y * s, fr = -x * s + y * c;
            bool found = false;
            // Accepts a match within one source pixel in either direction, a 3 by 3 neighbourhood
            // around the exact position.
            for (int dc = -1; dc <= 1 && !found; ++dc)
                for (int dr = -1; dr <= 1 && !found; ++dr) {
                    // In C++ the remainder of a negative number is not positive, so the width is
                    // added and the remainder taken again: -1 becomes -1 + 6 = 5, the last column.
                    const int col = ((int(std::floor(fc)) + dc) % ws + ws) % ws;
                    const int row = ((int(std::floor(fr)) + dr) % hs + hs) % hs;
                    found = pixelInRow(segs[y]->bytes.data(), x, 24) == pixelAt(*src, col, row);
                }
            EXPECT_TRUE(found) << x << "," << y;
        }
}

TEST(ZrRotatedProducer, FreeAngleRefusals) {
    struct Case {
        // Held by smart pointer, so the image stays alive while the table is in use.
        ZrNewPtr<ZrImage> image;
        int outWidth, outHeight;
    };
    // A size of -1 leaves the output dimension unspecified and is not itself the error; 0 and -7
    // are refused. Pixels must fill whole bytes on this path, which excludes the 1-bit and 4-bit
    // images even though quarter turns support 1 bit.
    const Case cases[] = {
        {makeRamImage(0, 4, 8, 1), -1, -1},                                    // empty source
        {makeRamImage(4, 0, 8, 1), 4, 4},                                      // empty source
        {makeRamImage(4, 4, 1, 1), -1, -1},                                    // not whole bytes
        {makeRamImage(4, 4, 4, 1), -1, -1}, {makeRamImage(4, 4, 8, 1), 0, 4},  // no output
        {makeRamImage(4, 4, 8, 1), 4, -7},
    };
    for (const Case& c : cases) {
        ZrRotatedProducer producer(c.image, 33.0, c.outWidth, c.outHeight, 0);
        RecorderHandle handle = makeRecorder();
        producer.consumers.push_back(handle.ptr);
        EXPECT_THROW(producer.startProducing(), ZrParamRangeErr);
        // No call at all may reach the consumer, so the checks must run before the image
        // parameters are sent.
        EXPECT_EQ(handle.rec->calls.size(), 0u);
    }
}
