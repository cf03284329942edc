/*
 * Feeds rows in various orders to a probe built on the buffering filter and compares the groups it
 * logs with the expected ones. Rows sent by the source wait in segments until the run starting at
 * nextRow is groupSize rows long; processBuffer then sees it at the front of the list, and the
 * step says how many rows leave the list afterwards. At completion finishBuffer gets the rest,
 * while an abort drops it. Further tests cover the announced hints, a group that throws and
 * groupings that are refused.
 */
#include "filters/ZrBufferedFilter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/filters/RowFixtures.h"
#include "zr_base/ZrErr.h"

namespace {

// Logs each group as "G" and the rows at the front of the list, and the
// rows left at the end as "F".
class GroupProbe : public ZrBufferedImageFilter {
public:
    GroupProbe(int size, int step) : ZrBufferedImageFilter(size, step) {}

    std::string log;
    // Groups count from 0, so -1 matches none.
    int throwAtGroup = -1;
    int groups = 0;

protected:
    void processBuffer() override {
        // The count goes up even when the group is refused, so the second attempt at the same rows
        // has number 1 and succeeds.
        if (groups++ == throwAtGroup) throw ZrErr("GroupProbe: refused group");
        note("G", static_cast<size_t>(groupSize));
        EXPECT_EQ(segments.front()->origin.y, nextRow);
    }
    void finishBuffer() override { note("F", segments.size()); }

private:
    // n may not exceed the rows in the list, as segments is indexed without a check.
    void note(const char* tag, size_t n) {
        if (!log.empty()) log += ' ';
        log += tag;
        for (size_t i = 0; i < n; ++i) log += (i ? "," : "") + std::to_string(segments[i]->origin.y);
    }
};

struct GroupCase {
    const char* name;
    int size;
    // With size 4 and step 2, rows 0 to 7 give groups starting at 0, 2 and 4; the last step leaves
    // rows 6 and 7 for finishBuffer.
    int step;
    int32_t hints;
    std::vector<int32_t> arrivals;
    const char* expected;
};

TEST(ZrBufferedImageFilter, GroupsForSizeStepAndArrivalOrder) {
    const GroupCase cases[] = {
        {"single rows", 1, 1, 3, {0, 1, 2}, "G0 G1 G2 F"},
        {"threes with leftovers", 3, 3, 3, {0, 1, 2, 3, 4, 5, 6, 7}, "G0,1,2 G3,4,5 F6,7"},
        {"overlapping groups", 4, 2, 3, {0, 1, 2, 3, 4, 5, 6, 7}, "G0,1,2,3 G2,3,4,5 G4,5,6,7 F6,7"},
        {"late first row completes two groups", 2, 2, 0, {1, 2, 3, 0}, "G0,1 G2,3 F"},
        {"reversed rows", 2, 2, 0, {3, 2, 1, 0}, "G0,1 G2,3 F"},
        {"early rows join the run when it reaches them", 2, 2, 0, {1, 3, 2, 0}, "G0,1 G2,3 F"},
        {"one row out of place", 2, 2, 0, {0, 2, 1, 3}, "G0,1 G2,3 F"},
        {"late row completes three overlapping groups",
         3,
         1,
         0,
         {1, 2, 3, 4, 0},
         "G0,1,2 G1,2,3 G2,3,4 F3,4"},
        {"fewer rows than a group", 3, 3, 3, {0, 1}, "F0,1"},
        {"no rows", 2, 2, 3, {}, "F"},
    };
    for (const GroupCase& c : cases) {
        GroupProbe* probe = new GroupProbe(c.size, c.step);
        Chain chain(probe);
        chain.source.start(imageParams(4, 8, 8, 1), c.hints);
        for (int32_t y : c.arrivals) chain.source.send(y, Bytes(4, 0));
        chain.source.complete();
        EXPECT_EQ(probe->log, c.expected) << c.name;
        // The probe forwards no rows, so only the start and the completion reach the recorder.
        EXPECT_EQ(chain.rec.rec->sequence(), "P C") << c.name;
    }
}

TEST(ZrBufferedImageFilter, SendsRowOrderAndWholeRowHints) {
    Chain chain(new GroupProbe(2, 2));
    chain.source.start(imageParams(4, 2, 8, 1), 0);
    EXPECT_EQ(chain.out().Hints, 3);
    EXPECT_EQ(chain.out().ProducerID, chain.filter->getProducerID());
}

TEST(ZrBufferedImageFilter, AbortDropsRowsWithoutFinishing) {
    GroupProbe* probe = new GroupProbe(2, 2);
    Chain chain(probe);
    chain.source.start(imageParams(4, 4, 8, 1));
    for (int32_t y = 0; y < 3; ++y) chain.source.send(y, Bytes(4, 0));
    chain.source.abort();
    EXPECT_EQ(probe->log, "G0,1");
    EXPECT_EQ(chain.rec.rec->sequence(), "P A");
}

TEST(ZrBufferedImageFilter, FailedGroupLeavesTheListAsItWas) {
    GroupProbe* probe = new GroupProbe(2, 2);
    probe->throwAtGroup = 0;
    Chain chain(probe);
    chain.source.start(imageParams(4, 4, 8, 1));
    chain.source.send(0, Bytes(4, 0));
    EXPECT_THROW(chain.source.send(1, Bytes(4, 0)), ZrErr);
    // The next arrival finds rows 0 and 1 still waiting, from row 0.
    chain.source.send(2, Bytes(4, 0));
    chain.source.send(3, Bytes(4, 0));
    chain.source.complete();
    EXPECT_EQ(probe->log, "G0,1 G2,3 F");
}

TEST(ZrBufferedImageFilter, RefusesGroupingsBelowOne) {
    // The size must be at least 1 and the step between 1 and the size; {2, 3} would skip a row
    // between groups.
    const int bad[][2] = {{0, 0}, {-1, 1}, {2, 0}, {2, 3}};
    for (const auto& b : bad) EXPECT_THROW(GroupProbe(b[0], b[1]), ZrParamRangeErr) << b[0] << "," << b[1];
}

}  // namespace
