// Push protocol: call order, connection rules, pass-through collapse,
// redistribution, sealing of sent segments, reuse of sent rows and segment
// ordering.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/ZrBitmapProducer.h"
#include "image/ZrImageStream.h"
#include "image/ZrRotatedProducer.h"
#include "tests/support/RasterFixtures.h"
#include "tests/support/RecordingConsumer.h"
#include "zr_base/ZrErr.h"

namespace {

// A producer that sends rows of given bytes when asked.
class TestProducer : public ZrImageProducer {
public:
    // The description must be complete, BytesPerRow included, before row() is called, because
    // row() sizes its buffers from it. The default width of 8 gives 8-byte rows and a width of 4
    // gives 4.
    TestProducer(int32_t width = 8, int32_t height = 3) {
        PParams.Width = width;
        PParams.Height = height;
        PParams.BitsPerSample = 8;
        PParams.SamplesPerPixel = 1;
        PParams.updateBytesPerRow();
    }
    // Byte i holds fill + i, so a recorder can tell both the row and the position. The buffer has
    // not been sent yet and its producerID is still -1.
    ZrImageBufferPtr row(int32_t y, unsigned char fill) {
        ZrImageBufferPtr b(new ZrImageBuffer(PParams.BytesPerRow));
        for (int32_t i = 0; i < b->getSize(); ++i) b->getData()[i] = static_cast<unsigned char>(fill + i);
        b->origin = ZrPoint(0, y);
        return b;
    }
    // Sends in the order the protocol demands: description, rows from top to bottom, completion.
    // Row y starts with byte 10 * y, so row 2 begins with 20.
    void run() {
        PropagateParams(3);
        for (int32_t y = 0; y < PParams.Height; ++y) {
            // Each row gets a new buffer, as a buffer already sent is sealed and must not be
            // refilled.
            ZrImageBufferPtr b = row(y, static_cast<unsigned char>(10 * y));
            PropagatePixels(b);
        }
        PropagateComplete();
    }
};

// Only adjusts the description, then drops out of the pixel path.
class PassFilter : public ZrImageFilter {
public:
    ZrConsumerInterfacePtr setImageParameters(const ZrImageParams& p) override {
        CParams = p;
        PParams = p;
        PParams.Parameters.setString("seenBy", "PassFilter");
        // This has to come before the return: it configures the stages below and so settles
        // effectiveConsumer. Handing that pointer back makes the producer above send its pixels
        // straight there.
        PropagateParams(CParams.Hints);
        return effectiveConsumer;
    }
    // Reaching any of these three calls means the producer above ignored the replacement it was
    // given.
    void setPixels(const ZrImageSegmentPtr&) override { ADD_FAILURE() << "pass-through got a segment"; }
    void imageComplete(int32_t) override { ADD_FAILURE() << "pass-through got completion"; }
    void imageAbort(int32_t) override { ADD_FAILURE() << "pass-through got abort"; }
};

// Takes the rows and sends inverted copies of them.
class InvertFilter : public ZrImageFilter {
public:
    // Borrowed from the test, which must keep the vector alive while the filter runs; null
    // switches the journal off.
    std::vector<std::string>* journal = nullptr;
    ZrConsumerInterfacePtr setImageParameters(const ZrImageParams& p) override {
        if (journal) journal->push_back("invert:params-in");
        CParams = p;
        PParams = p;
        PropagateParams(CParams.Hints);
        if (journal) journal->push_back("invert:params-out");
        // A null answer means no replacement, so this filter stays in the path and receives the
        // rows itself.
        return ZrConsumerInterfacePtr();
    }
    void setPixels(const ZrImageSegmentPtr& s) override {
        checkRejectProducer(s->getProducerID());
        // The incoming segment is sealed and may be shared, so the inverted bytes go into a new
        // buffer. Its origin is copied by hand; PropagatePixels stamps it with this filter's ID.
        ZrImageBufferPtr out(new ZrImageBuffer(s->getSize()));
        out->origin = s->origin;
        for (int32_t i = 0; i < s->getSize(); ++i)
            out->getData()[i] = static_cast<unsigned char>(~s->getData()[i]);
        PropagatePixels(out);
    }
    void imageComplete(int32_t id) override {
        checkRejectProducer(id);
        PropagateComplete();
    }
    void imageAbort(int32_t id) override {
        checkRejectProducer(id);
        PropagateAbort();
    }
};

ZrNewPtr<ZrImageFilter> makePass() {
    return ZrNewPtr<ZrImageFilter>(new PassFilter);
}

// Turns a ZrErr into false. Any other exception passes through and fails the test, so a wrong
// error type is not mistaken for a refusal.
template <class F>
bool succeeds(F f) {
    try {
        f();
        return true;
    } catch (const ZrErr&) {
        return false;
    }
}

}  // namespace

// Filters draw from the same counter as plain producers, so the three IDs follow each other in
// order of construction. Another producer built in between would break the sums.
TEST(ZrImageStream, ProducerIDsAreConsecutiveAndFiltersDrawOne) {
    TestProducer a;
    PassFilter f;
    TestProducer b;
    EXPECT_EQ(a.getProducerID() + 1, f.getProducerID());
    EXPECT_EQ(f.getProducerID() + 1, b.getProducerID());
}

TEST(ZrImageStream, OneConsumerReceivesParamsSegmentsCompleteInOrder) {
    TestProducer p;
    RecorderHandle r = makeRecorder();
    p.consumers.push_back(r.ptr);
    p.run();

    EXPECT_EQ(r.rec->sequence(), "P S0 S1 S2 C");
    const RecordedCall& params = r.rec->calls[0];
    EXPECT_EQ(params.producerID, p.getProducerID());
    // The 3 given to PropagateParams in run() arrives as the Hints of the description.
    EXPECT_EQ(params.params.Hints, 3);
    EXPECT_EQ(r.rec->CParams.ProducerID, p.getProducerID());
    for (const RecordedCall* s : r.rec->segments()) {
        EXPECT_EQ(s->producerID, p.getProducerID());
        EXPECT_EQ(s->x, 0);
        ASSERT_EQ(s->bytes.size(), 8u);
        // Rows are filled from 10 * y upwards: row 2 has 20 in its first byte and 27 in its last.
        EXPECT_EQ(s->bytes[0], 10 * s->y);
        EXPECT_EQ(s->bytes[7], 10 * s->y + 7);
    }
    EXPECT_EQ(r.rec->calls.back().producerID, p.getProducerID());
}

TEST(ZrImageStream, PropagateBeforeParamsThrowsAndSendsNothing) {
    TestProducer p;
    RecorderHandle r = makeRecorder();
    p.consumers.push_back(r.ptr);
    ZrImageBufferPtr b = p.row(0, 1);
    EXPECT_THROW(p.PropagatePixels(b), ZrErr);
    EXPECT_THROW(p.PropagateComplete(), ZrErr);
    EXPECT_THROW(p.PropagateAbort(), ZrErr);
    EXPECT_TRUE(r.rec->calls.empty());
    // The refusal comes before the buffer is touched, so it still carries no producer ID.
    EXPECT_EQ(b->producerID, -1);
}

TEST(ZrImageStream, AnsweredReplacementTakesTheStream) {
    TestProducer p;
    RecorderHandle first = makeRecorder("first");
    RecorderHandle second = makeRecorder("second");
    // The first recorder answers the description with the second, which then takes the rows and
    // the completion. The second gets no description from the producer, hence no P in its
    // sequence.
    first.rec->replacement = second.ptr;
    p.consumers.push_back(first.ptr);
    p.run();
    EXPECT_EQ(first.rec->sequence(), "P");
    EXPECT_EQ(second.rec->sequence(), "S0 S1 S2 C");
}

TEST(ZrImageStream, NoConsumerDropsEverything) {
    TestProducer p;
    EXPECT_NO_THROW(p.run());
    // After completion the producer still accepts rows and an abort; without a consumer they are
    // simply dropped.
    ZrImageBufferPtr b = p.row(0, 0);
    EXPECT_NO_THROW(p.PropagatePixels(b));
    EXPECT_NO_THROW(p.PropagateAbort());
}

TEST(ZrImageStream, RedistributorFeedsTwoConsumersInAttachmentOrder) {
    std::vector<std::string> journal;
    TestProducer p(4, 2);
    RecorderHandle a = makeRecorder("a", &journal);
    RecorderHandle b = makeRecorder("b", &journal);
    RecorderHandle c = makeRecorder("c", &journal);
    b.rec->replacement = c.ptr;  // b is replaced by c inside the redistributor
    p.consumers.push_back(a.ptr);
    p.consumers.push_back(b.ptr);
    p.run();

    const std::string id = std::to_string(p.getProducerID());
    // Each call goes to all consumers before the next one starts. b sees the description and then
    // c stands in b's place, so the order of attachment is kept.
    const std::vector<std::string> expected = {
        "a:P" + id,   "b:P" + id,   "a:S0@" + id, "c:S0@" + id,
        "a:S1@" + id, "c:S1@" + id, "a:C" + id,   "c:C" + id,
    };
    EXPECT_EQ(journal, expected);
    ZrImageParams dummy;
    // The redistributor is built once the descriptions have been handed out, so it refuses to take
    // one itself.
    EXPECT_THROW(p.getEffectiveConsumer()->setImageParameters(dummy), ZrErr);
}

TEST(ZrImageStream, RedistributorStopsForwardingAtAnException) {
    TestProducer p(4, 2);
    RecorderHandle a = makeRecorder("a");
    RecorderHandle b = makeRecorder("b");
    // a records row 1 and then throws. The exception leaves the redistributor at once, so b,
    // attached later, misses that row, and neither recorder gets a completion.
    a.rec->throwAtRow = 1;
    p.consumers.push_back(a.ptr);
    p.consumers.push_back(b.ptr);
    EXPECT_THROW(p.run(), ZrErr);
    EXPECT_EQ(a.rec->sequence(), "P S0 S1");
    EXPECT_EQ(b.rec->sequence(), "P S0");
}

// The consumer behind pass-through stages sees the last stage's ID in its
// description but the upstream producer's segments and completion.
TEST(ZrImageStream, PassThroughStagesCollapse) {
    std::vector<std::string> journal;
    TestProducer p(4, 2);
    ZrNewPtr<ZrImageFilter> f1 = makePass();
    ZrNewPtr<ZrImageFilter> f2 = makePass();
    RecorderHandle r = makeRecorder("r", &journal);
    p.consumers.push_back(f1);
    f1->consumers.push_back(f2);
    f2->consumers.push_back(r.ptr);
    p.run();

    EXPECT_EQ(r.rec->sequence(), "P S0 S1 C");
    // Each stage passes the description on under its own ID, so the recorder sees that of f2. The
    // segments skip both stages and keep the ID of p.
    EXPECT_EQ(r.rec->calls[0].producerID, f2->getProducerID());
    const ZrParameter* seen = r.rec->calls[0].params.Parameters.find("seenBy");
    ASSERT_NE(seen, nullptr);
    for (size_t i = 1; i < r.rec->calls.size(); ++i)
        EXPECT_EQ(r.rec->calls[i].producerID, p.getProducerID()) << i;
    // The whole run of stages answered the recorder itself.
    EXPECT_EQ(p.getEffectiveConsumer().get(), static_cast<ZrConsumerInterface*>(r.rec));
}

// Parameters go depth-first: the filter's own PropagateParams reaches the
// consumer below before the filter's setImageParameters returns.
TEST(ZrImageStream, FilterConfiguresChainDepthFirstAndTakesRows) {
    std::vector<std::string> journal;
    TestProducer p(4, 2);
    // The raw pointer gives access to members that ZrImageFilter does not have. Ownership passes
    // to f just below, so inv is good while f holds the filter.
    InvertFilter* inv = new InvertFilter;
    inv->journal = &journal;
    ZrNewPtr<ZrImageFilter> f(inv);
    RecorderHandle r = makeRecorder("r", &journal);
    p.consumers.push_back(f);
    f->consumers.push_back(r.ptr);
    p.run();

    const std::string fid = std::to_string(f->getProducerID());
    // The recorder's description lies between the two invert entries, which shows the nested call.
    // Everything below the filter carries the filter's ID, not that of p.
    const std::vector<std::string> expected = {"invert:params-in", "r:P" + fid,   "invert:params-out",
                                               "r:S0@" + fid,      "r:S1@" + fid, "r:C" + fid};
    EXPECT_EQ(journal, expected);
    // Row 1 starts with 10, which inverts to 245. The cast is needed because ~10 is computed as an
    // int and would be -11.
    EXPECT_EQ(r.rec->segments()[1]->bytes[0], static_cast<unsigned char>(~10));
    EXPECT_EQ(inv->CParams.ProducerID, p.getProducerID());
}

TEST(ZrImageStream, MutatedSegmentIsRefusedAndNotDelivered) {
    TestProducer p;
    RecorderHandle r = makeRecorder();
    p.consumers.push_back(r.ptr);
    p.PropagateParams(3);
    ZrImageBufferPtr b = p.row(0, 5);
    p.PropagatePixels(b);
    // Sending sealed the buffer over its bytes. Flipping one byte breaks the seal, so the second
    // send throws before the recorder is called and its count stays at 1.
    b->getData()[2] ^= 0xFF;
    EXPECT_THROW(p.PropagatePixels(b), ZrErr);
    EXPECT_EQ(r.rec->count(RecordedCall::Pixels), 1u);
    b->getData()[2] ^= 0xFF;  // restore, so the buffer dies cleanly
}

TEST(ZrImageStream, InsertSegmentOrdered) {
    struct Case {
        int32_t hints;
        bool force;
        std::vector<ZrPoint> arrivals;
        std::vector<int32_t> expectedX;  // x identifies each arrival
    };
    // With hints 0 the list is sorted by row: y values 10, 0, 5 give x order 1, 2, 0. With hint
    // bit 1 set the segments are taken as they come, unless force asks for sorting anyway.
    const Case cases[] = {
        {0, false, {{0, 10}, {1, 0}, {2, 5}}, {1, 2, 0}},
        {1, false, {{0, 10}, {1, 0}, {2, 5}}, {0, 1, 2}},
        {1, true, {{0, 10}, {1, 0}, {2, 5}}, {1, 2, 0}},
        // Same row: by column; equal origins keep arrival order.
        {0, false, {{5, 3}, {2, 3}, {5, 3}, {0, 4}}, {2, 5, 5, 0}},
    };
    for (const Case& c : cases) {
        RecordingConsumer consumer;
        consumer.CParams.Hints = c.hints;
        std::vector<ZrImageSegmentPtr> list;
        std::vector<const ZrImageBuffer*> order;
        for (size_t i = 0; i < c.arrivals.size(); ++i) {
            ZrImageBuffer* b = new ZrImageBuffer(1);
            b->origin = c.arrivals[i];
            // The ID is borrowed to carry the arrival number, since x alone cannot tell two
            // segments with equal origins apart.
            b->producerID = static_cast<int32_t>(i);
            consumer.insertSegmentOrdered(list, ZrImageSegmentPtr(b), c.force);
        }
        std::vector<int32_t> gotX;
        std::vector<int32_t> gotArrival;
        for (const ZrImageSegmentPtr& s : list) {
            gotX.push_back(s->origin.x);
            gotArrival.push_back(s->producerID);
        }
        EXPECT_EQ(gotX, c.expectedX) << "hints " << c.hints << " force " << c.force;
        if (c.arrivals.size() == 4) {
            // Arrivals 0 and 2 share the origin (5, 3) and must stay in that order. Arrival 1 goes
            // ahead of them by column, and arrival 3 lies on a later row.
            EXPECT_EQ(gotArrival, (std::vector<int32_t>{1, 0, 2, 3}));
        }
    }
}

TEST(ZrImageStream, ConsumerAcceptsAnyProducerID) {
    RecordingConsumer c;
    EXPECT_FALSE(c.checkProducer(-1));  // no description yet
    EXPECT_NO_THROW(c.imageComplete(12345));
    c.CParams.ProducerID = 7;
    EXPECT_TRUE(c.checkProducer(7));
    EXPECT_FALSE(c.checkProducer(8));
    // A foreign ID is reported by checkProducer but does not throw here. Collapsed stages depend
    // on this: the consumer holds the last stage's ID, while segments arrive with that of the
    // producer further up.
    EXPECT_NO_THROW(c.checkRejectProducer(8));
}

TEST(ZrImageStream, FilterMessageGettersCheckTheKind) {
    struct Case {
        int32_t kind;
        bool params, bytes, id, producer, consumer, hints;
    };
    // Each kind opens just the getters marked true; the others throw ZrErr. ImageHints also
    // answers GetProducerID, and ImageProducer answers both GetProducer and GetConsumer.
    const Case cases[] = {
        {ZrFilterMessage::ImageHints, false, false, true, false, false, true},
        {ZrFilterMessage::ImageProducer, false, false, false, true, true, false},
        {ZrFilterMessage::ImageParams, true, false, false, false, false, false},
        {ZrFilterMessage::ImageBytes, false, true, false, false, false, false},
        {ZrFilterMessage::ImageComplete, false, false, true, false, false, false},
        {ZrFilterMessage::SetProducer, false, false, false, false, true, false},
    };
    for (const Case& c : cases) {
        const ZrFilterMessage m(c.kind, 4, 3);
        EXPECT_EQ(c.params, succeeds([&] { m.GetParams(); })) << c.kind;
        EXPECT_EQ(c.bytes, succeeds([&] { m.GetBytes(); })) << c.kind;
        EXPECT_EQ(c.id, succeeds([&] { m.GetProducerID(); })) << c.kind;
        EXPECT_EQ(c.producer, succeeds([&] { m.GetProducer(); })) << c.kind;
        EXPECT_EQ(c.consumer, succeeds([&] { m.GetConsumer(); })) << c.kind;
        EXPECT_EQ(c.hints, succeeds([&] { m.GetHints(); })) << c.kind;
    }
}

namespace {

// Keeps every third segment it receives (as a buffered stage keeps its
// window) and a copy of the bytes of each.
class KeepingConsumer : public ZrImageConsumer {
public:
    ZrConsumerInterfacePtr setImageParameters(const ZrImageParams& params) override {
        CParams = params;
        return ZrConsumerInterfacePtr();
    }
    // Keeps a share of the segment itself, not a copy, so a producer that reused the buffer too
    // early would change what is kept. The separate byte copy records what was really sent.
    void setPixels(const ZrImageSegmentPtr& segment) override {
        const unsigned char* data = segment->getData();
        copies.emplace_back(data, data + segment->getSize());
        // The size is tested after the append, so it is 1, 4, 7 and so on for segments 0, 3 and 6.
        // Thus kept[i] belongs to copies[3 * i].
        if (copies.size() % 3 == 1) kept.push_back(segment);
    }
    void imageComplete(int32_t) override {}
    void imageAbort(int32_t) override {}

    std::vector<ZrImageSegmentPtr> kept;
    std::vector<std::vector<unsigned char>> copies;
};

}  // namespace

TEST(ZrImageStream, RowsHeldBelowStayAsSentWhileTheProducerGoesOn) {
    // Rows of several sizes and depths; a rotated source sends bands, so
    // several of its rows are in hand at once.
    struct Case {
        int width, height, bits, samples;
        bool turned;
    };
    const Case cases[] = {
        {40, 30, 8, 3, false}, {61, 25, 1, 1, false}, {23, 37, 8, 1, true}, {45, 19, 1, 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        ZrNewPtr<ZrImage> source = makeRamImage(c.width, c.height, c.bits, c.samples);
        fillNoise(*source, 11u + uint32_t(c.width));
        // A rotated producer is also a ZrBitmapProducer, so both kinds are driven through the same
        // two calls below.
        ZrNewPtr<ZrBitmapProducer> producer(c.turned ? new ZrRotatedProducer(source, 1, -1)
                                                     : new ZrBitmapProducer(source));
        ZrNewPtr<KeepingConsumer> keeper(new KeepingConsumer);
        producer->consumers.push_back(ZrConsumerInterfacePtr(keeper));
        producer->startProducing();
        producer->produce();
        // One segment per output row. The turned cases swap the sides, so a source of 23 by 37
        // gives 23 rows.
        ASSERT_EQ(keeper->copies.size(), size_t(c.turned ? c.width : c.height));
        for (size_t i = 0; i < keeper->kept.size(); ++i) {
            const ZrImageBuffer& row = *keeper->kept[i];
            // Zero means the seal still fits the bytes. The comparison with the saved copy below
            // checks the same thing without relying on the seal.
            EXPECT_EQ(row.checkBytes(), 0) << "kept row " << i;
            const std::vector<unsigned char>& sent = keeper->copies[3 * i];
            EXPECT_EQ(std::vector<unsigned char>(row.getData(), row.getData() + row.getSize()), sent)
                << "kept row " << i;
            // Rows arrive from top to bottom, one per segment, so the kept segment i must start at
            // row 3 * i.
            EXPECT_EQ(row.origin.y, int32_t(3 * i));
        }
    }
}
