/*
 * Sends rows through ZrNullFilter and ZrSetParamsFilter and checks that they pass on the very
 * buffers they are given, while the image description may change on the way. A Pipeline links a
 * source, one or more filters and a recorder; start() sends the description down the line, send()
 * returns the address of the buffer it sent, and the recorder's list of addresses is compared with
 * it. Calling a filter's setPixels() directly takes another path, on which a copy goes out.
 */
#include "filters/ZrNullFilter.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/filters/RowFixtures.h"

namespace {

// Remembers which buffer objects arrive.
class AddressRecorder : public RecordingConsumer {
public:
    // The address is noted before the base class records the contents. The tests only compare
    // these pointers and do not read through them.
    void setPixels(const ZrImageSegmentPtr& segment) override {
        seen.push_back(segment.get());
        RecordingConsumer::setPixels(segment);
    }
    std::vector<const ZrImageBuffer*> seen;
};

// Wires the source to the first stage, each stage to the next and the last to the recorder. It
// needs at least one stage, since front() and back() are taken without a check. rec is declared
// before recPtr because recPtr is initialised from it.
struct Pipeline {
    RowSource source;
    std::vector<ZrImageFilterPtr> filters;
    AddressRecorder* rec;
    ZrImageConsumerPtr recPtr;

    explicit Pipeline(std::vector<ZrImageFilter*> stages) : rec(new AddressRecorder), recPtr(rec) {
        for (ZrImageFilter* f : stages) filters.push_back(ZrImageFilterPtr(f));
        for (size_t i = 0; i + 1 < filters.size(); ++i) filters[i]->consumers.push_back(filters[i + 1]);
        filters.back()->consumers.push_back(recPtr);
        source.consumers.push_back(filters.front());
    }
};

ZrColorTablePtr twoColours() {
    ZrColorTablePtr t(new ZrColorTable(2, 255));
    t->entries[1] = ZrColorEntry{255, 255, 255, 0};
    return t;
}

TEST(ZrPassThrough, SegmentsBypassEveryPassThroughStage) {
    ZrParameterList list;
    list.setString("paletteFile", "p.ctb");
    const struct {
        const char* name;
        std::vector<ZrImageFilter*> stages;
    } cases[] = {
        {"null filter", {new ZrNullFilter}},
        {"set-params filter", {new ZrSetParamsFilter(list)}},
        {"two in a row", {new ZrNullFilter, new ZrSetParamsFilter(list)}},
    };
    for (const auto& c : cases) {
        Pipeline pipe(c.stages);
        pipe.source.start(imageParams(4, 2, 8, 1));
        const ZrImageBuffer* a = pipe.source.send(0, Bytes{1, 2, 3, 4});
        const ZrImageBuffer* b = pipe.source.send(1, Bytes{5, 6, 7, 8});
        pipe.source.complete();
        ASSERT_EQ(pipe.rec->seen.size(), 2u) << c.name;
        EXPECT_EQ(pipe.rec->seen[0], a) << c.name;
        EXPECT_EQ(pipe.rec->seen[1], b) << c.name;
        // The description carries the last stage's ID, the rows the source's.
        EXPECT_EQ(pipe.rec->CParams.ProducerID, pipe.filters.back()->getProducerID()) << c.name;
        // calls[0] is the description, so calls[1] is the first row.
        EXPECT_EQ(pipe.rec->calls[1].producerID, pipe.source.getProducerID()) << c.name;
        EXPECT_EQ(pipe.rec->sequence(), "P S0 S1 C") << c.name;
    }
}

// A row handed straight to the filter leaves as a different buffer with the same bytes and row
// number, carrying the filter's own producer ID. The caller's buffer keeps its ID of 77, so the
// stamp must go on the copy.
TEST(ZrPassThrough, DirectSetPixelsSendsAStampedCopy) {
    ZrNullFilter* f = new ZrNullFilter;
    Pipeline pipe({f});
    pipe.source.start(imageParams(4, 1, 8, 1));
    ZrImageBufferPtr b(new ZrImageBuffer(4));
    b->getData()[2] = 9;
    b->origin = ZrPoint(0, 3);
    b->setProducerID(77);
    f->setPixels(ZrImageSegmentPtr(b));
    ASSERT_EQ(pipe.rec->seen.size(), 1u);
    EXPECT_NE(pipe.rec->seen[0], b.get());
    EXPECT_EQ(pipe.rec->calls[1].bytes, (Bytes{0, 0, 9, 0}));
    EXPECT_EQ(pipe.rec->calls[1].y, 3);
    EXPECT_EQ(pipe.rec->calls[1].producerID, f->getProducerID());
    EXPECT_EQ(b->getProducerID(), 77);
}

TEST(ZrSetParamsFilter, MergesParametersAndInstallsTheColourTable) {
    ZrParameterList list;
    list.setInt("quantizeToColormap", 0);
    list.setString("paletteDir", "/cache");
    ZrColorTablePtr table = twoColours();
    ZrColorTablePtr incoming(new ZrColorTable(4, 255, true));

    // Leaving the table out and passing an empty one differ: the first keeps the image's table and
    // the second removes it. Only the indexed form touches the hints, 3 | 4 = 7.
    const struct {
        const char* name;
        ZrSetParamsFilter* filter;
        const ZrColorTable* expectedTable;
        int32_t expectedHints;
    } cases[] = {
        {"list only keeps the image's table", new ZrSetParamsFilter(list), incoming.get(), 3},
        {"table replaces the image's", new ZrSetParamsFilter(list, table, false), table.get(), 3},
        {"empty table removes the image's", new ZrSetParamsFilter(list, ZrColorTablePtr(), false), nullptr,
         3},
        {"indexed table adds hint 4", new ZrSetParamsFilter(list, table, true), table.get(), 7},
    };
    for (const auto& c : cases) {
        Pipeline pipe({c.filter});
        ZrImageParams p = imageParams(4, 1, 8, 1);
        // The image and the filter's list both set this name; the list's 0 has to win over the
        // image's 1. inputFile is only in the image and paletteDir only in the list, and both must
        // come out.
        p.Parameters.setInt("quantizeToColormap", 1);
        p.Parameters.setString("inputFile", "a.tif");
        p.ColorTable = incoming;
        pipe.source.start(p, 3);
        const ZrImageParams& out = pipe.rec->CParams;
        EXPECT_EQ(out.ColorTable.get(), c.expectedTable) << c.name;
        EXPECT_EQ(out.Hints, c.expectedHints) << c.name;
        ASSERT_NE(out.Parameters.find("quantizeToColormap"), nullptr) << c.name;
        EXPECT_EQ(out.Parameters.find("quantizeToColormap")->GetValueAsInt(), 0) << c.name;
        ASSERT_NE(out.Parameters.find("inputFile"), nullptr) << c.name;
        ASSERT_NE(out.Parameters.find("paletteDir"), nullptr) << c.name;
        EXPECT_EQ(out.Width, 4) << c.name;
    }
}

}  // namespace
