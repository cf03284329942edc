/*
 * Tests the shared pointer ZrNewPtr and the types built on it by watching when objects die.
 * Scenario tables drive copies, assignments and resets on four slots and compare the live objects
 * and share counts after each step. Further tests cover conversion between base and derived
 * pointers, deleters that throw, damaged byte buffers and the stream pointer ZrFilePtr. The Probe
 * classes report through global counters, so a test sets the counter it relies on to zero before
 * it creates objects.
 */
#include "zr_base/ZrNewPtr.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "zr_base/ZrByteBuffer.h"
#include "zr_base/ZrErr.h"

namespace {

int liveProbes = 0;
int destroyedProbes = 0;

// The virtual destructor makes Probe and the classes derived from it polymorphic, so their
// run-time type can be examined in a downcast.
class Probe {
public:
    Probe() { ++liveProbes; }
    virtual ~Probe() {
        --liveProbes;
        ++destroyedProbes;
    }
};

// Operations of one lifetime scenario on four pointer slots.
enum Op { MakeNew, MakeNull, CopyFrom, AssignFrom, AssignRaw, AssignSameRaw, SelfAssign, Reset, Destroy };

// For example, {CopyFrom, 2, 0, 1, 3} builds slot 2 as a copy of slot 0 and expects one live
// object with three shares. Operations that need no source slot leave other at 0.
struct Step {
    Op op;
    int slot;
    int other;      // source slot of CopyFrom / AssignFrom
    int liveAfter;  // objects alive after the step
    int refsAfter;  // refCount() of slot after the step (-1: slot destroyed)
};

struct Scenario {
    const char* name;
    std::vector<Step> steps;
};

TEST(ZrNewPtrLifetime, Scenarios) {
    // In the raw assignment scenario three slots share one probe until slot 2 takes a new one.
    // That leaves two live objects, with counts 2 and 1. Destroying slot 0 therefore changes
    // nothing, destroying slot 1 ends the first probe, and destroying slot 2 ends the second.
    const Scenario scenarios[] = {
        {"null raw pointer is empty and makes no record", {{MakeNull, 0, 0, 0, 0}, {Destroy, 0, 0, 0, -1}}},
        {"three copies delete once, on the last",
         {{MakeNew, 0, 0, 1, 1},
          {CopyFrom, 1, 0, 1, 2},
          {CopyFrom, 2, 0, 1, 3},
          {Destroy, 1, 0, 1, -1},
          {Destroy, 0, 0, 1, -1},
          {Destroy, 2, 0, 0, -1}}},
        {"self-assignment of a pointer held once keeps the object",
         {{MakeNew, 0, 0, 1, 1}, {SelfAssign, 0, 0, 1, 1}, {Destroy, 0, 0, 0, -1}}},
        {"raw assignment on a shared pointer starts a new count",
         {{MakeNew, 0, 0, 1, 1},
          {CopyFrom, 1, 0, 1, 2},
          {CopyFrom, 2, 0, 1, 3},
          {AssignRaw, 2, 0, 2, 1},
          {Destroy, 0, 0, 2, -1},
          {Destroy, 1, 0, 1, -1},
          {Destroy, 2, 0, 0, -1}}},
        {"assigning the object already held keeps its count",
         {{MakeNew, 0, 0, 1, 1}, {AssignSameRaw, 0, 0, 1, 1}, {Destroy, 0, 0, 0, -1}}},
        {"assignment drops the old object",
         {{MakeNew, 0, 0, 1, 1},
          {MakeNew, 1, 0, 2, 1},
          {AssignFrom, 1, 0, 1, 2},
          {Destroy, 0, 0, 1, -1},
          {Destroy, 1, 0, 0, -1}}},
        {"assigning an empty pointer releases the share",
         {{MakeNew, 0, 0, 1, 1},
          {MakeNull, 1, 0, 1, 0},
          {AssignFrom, 0, 1, 0, 0},
          {Destroy, 0, 0, 0, -1},
          {Destroy, 1, 0, 0, -1}}},
        {"reset drops the last share",
         {{MakeNew, 0, 0, 1, 1},
          {CopyFrom, 1, 0, 1, 2},
          {Reset, 0, 0, 1, 0},
          {Reset, 1, 0, 0, 0},
          {Destroy, 0, 0, 0, -1},
          {Destroy, 1, 0, 0, -1}}},
    };
    for (const Scenario& sc : scenarios) {
        SCOPED_TRACE(sc.name);
        liveProbes = 0;
        // An optional lets a step choose when a pointer is constructed and destroyed. The array is
        // local to the loop body, so each scenario starts with four empty slots.
        std::optional<ZrNewPtr<Probe>> slots[4];
        int stepNo = 0;
        for (const Step& st : sc.steps) {
            SCOPED_TRACE(stepNo++);
            auto& p = slots[st.slot];
            switch (st.op) {
                case MakeNew: p.emplace(new Probe); break;
                case MakeNull: p.emplace(static_cast<Probe*>(nullptr)); break;
                case CopyFrom: p.emplace(*slots[st.other]); break;
                case AssignFrom: *p = *slots[st.other]; break;
                case AssignRaw: *p = new Probe; break;
                // The right side is the address already held. Releasing the old share first would
                // delete the object, since its count is 1, and leave the pointer with a dead
                // address.
                case AssignSameRaw: *p = p->get(); break;
                case SelfAssign: {
                    ZrNewPtr<Probe>& self = *p;
                    self = *p;
                    break;
                }
                // This is the pointer's own reset: the slot still exists afterwards and reports a
                // count of 0. In Destroy, p.reset() belongs to the optional and runs the pointer's
                // destructor.
                case Reset: p->reset(); break;
                case Destroy: p.reset(); break;
            }
            EXPECT_EQ(liveProbes, st.liveAfter);
            // After Destroy the optional is empty, so p must not be dereferenced; -1 in the table
            // skips these checks.
            if (st.refsAfter >= 0) {
                ASSERT_TRUE(p.has_value());
                EXPECT_EQ(p->refCount(), st.refsAfter);
                EXPECT_EQ(p->get() == nullptr, st.refsAfter == 0);
            }
        }
        for (auto& s : slots) s.reset();
        EXPECT_EQ(liveProbes, 0);
    }
}

// A non-polymorphic base: only the deleter chosen on entry can run the
// derived destructor.
struct PlainBase {
    int tag = 0;
};
struct PlainDerived : PlainBase {
    ~PlainDerived() { ++destroyedProbes; }
};

// When derived goes out of scope, the count falls from 2 to 1 and nothing is destroyed. The end of
// base then has to run ~PlainDerived, although base only knows PlainBase, which has no virtual
// destructor.
TEST(ZrNewPtrConversion, ObjectDiesAsTheTypeItEnteredWith) {
    destroyedProbes = 0;
    {
        ZrNewPtr<PlainBase> base;
        {
            ZrNewPtr<PlainDerived> derived(new PlainDerived);
            base = derived;
            EXPECT_EQ(base.refCount(), 2);
        }
        EXPECT_EQ(destroyedProbes, 0);
    }
    EXPECT_EQ(destroyedProbes, 1);
}

struct Producerish : Probe {};
struct Filterish : Producerish {};

TEST(ZrNewPtrConversion, DowncastOfWrongTypeIsNullButKeepsObjectAlive) {
    liveProbes = 0;
    ZrNewPtr<Producerish> producer(new Producerish);
    // The object is not a Filterish, so filter compares equal to 0, yet it has taken a share and
    // the count is 2. That share keeps the object alive after producer.reset().
    ZrNewPtr<Filterish> filter(producer);
    EXPECT_TRUE(filter == 0);
    EXPECT_EQ(producer.refCount(), 2);
    producer.reset();
    EXPECT_EQ(liveProbes, 1);
    filter.reset();
    EXPECT_EQ(liveProbes, 0);

    // The temporary pointer is gone after this statement, and up holds the only share. The
    // downcast below succeeds because the object really is a Filterish.
    ZrNewPtr<Producerish> up = ZrNewPtr<Filterish>(new Filterish);
    ZrNewPtr<Filterish> down(up);
    EXPECT_EQ(static_cast<Producerish*>(down.get()), up.get());
}

// A deleter that fails, as a damaged byte buffer does.
struct Failing {
    static int deleted;
};
int Failing::deleted = 0;
// The object is deleted and counted before the throw, so the error never means that the object is
// still there.
void failingDeleter(void* p) {
    delete static_cast<Failing*>(p);
    ++Failing::deleted;
    throw ZrErr("failing deleter");
}

TEST(ZrNewPtrFailure, ThrowingDeleterFreesRecordAndEmptiesPointer) {
    struct Case {
        const char* name;
        // Lambdas without captures convert to plain function pointers, so each row can drop the
        // last share in its own way.
        void (*drop)(ZrNewPtr<Failing>&);
    };
    const Case cases[] = {
        {"reset", [](ZrNewPtr<Failing>& p) { p.reset(); }},
        {"assign empty", [](ZrNewPtr<Failing>& p) { p = ZrNewPtr<Failing>(); }},
        {"assign raw", [](ZrNewPtr<Failing>& p) { p = static_cast<Failing*>(nullptr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Failing::deleted = 0;
        ZrNewPtr<Failing> p(new Failing, failingDeleter);
        try {
            c.drop(p);
            ADD_FAILURE() << "no error";
        } catch (const ZrErr& e) {
            EXPECT_STREQ(e.message.c_str(), "failing deleter");
        }
        EXPECT_EQ(Failing::deleted, 1);
        EXPECT_TRUE(p == 0);
        EXPECT_EQ(p.refCount(), 0);
        EXPECT_EQ(p.master().record(), nullptr);
    }
}

TEST(ZrNewPtrFailure, AssignmentKeepsNewShareWhenOldDeleterThrows) {
    ZrNewPtr<Failing> p(new Failing, failingDeleter);
    Failing* second = new Failing;
    // With nullDeleter the pointers do not free second, so the test deletes it itself once both
    // have let go.
    ZrNewPtr<Failing> q(second, nullDeleter);
    // The error comes from dropping the old object of p. By then p already holds second, so the
    // count of 2 stands for p and q.
    EXPECT_THROW(p = q, ZrErr);
    EXPECT_EQ(p.get(), second);
    EXPECT_EQ(q.refCount(), 2);
    q.reset();
    p.reset();
    delete second;
}

TEST(ZrNewPtrFailure, DamagedBuffersInAContainerAreReportedNotThrown) {
    // Redirect standard error so the report does not clutter the test log.
    fflush(stderr);
    // Keeps a duplicate of the real standard error, so that descriptor 2 can be restored after the
    // test.
    const int saved = dup(2);
    FILE* sink = tmpfile();
    ASSERT_NE(sink, nullptr);
    dup2(fileno(sink), 2);
    {
        std::vector<ZrImageSegmentPtr> held;
        for (int i = 0; i < 3; ++i) {
            ZrImageBufferPtr seg(new ZrImageBuffer(4));
            seg->setChecksum();
            seg->getData()[0] = 9;  // changed after sealing
            // seg gives up its share at the end of each pass, which leaves the vector with the
            // last one. The buffers therefore die in the vector's destructor.
            held.push_back(seg);
        }
    }  // the vector's destructor must not end the process
    // Pushes any buffered report into the sink before descriptor 2 points back to the original.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    rewind(sink);
    char line[256] = {0};
    ASSERT_NE(fgets(line, sizeof line, sink), nullptr);
    EXPECT_STREQ(line, "ZrByteBuffer::~ZrByteBuffer(): checkBytes() CHECKSUM=1 M1=0 M2=0\n");
    fclose(sink);
}

TEST(ZrFilePtr, StandardStreamsAreNamedAndNeverClosed) {
    const struct {
        FILE* stream;
        const char* name;
    } cases[] = {{stdout, "STDOUT"}, {stderr, "STDERR"}, {stdin, "STDIN"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            ZrFilePtr f;
            f = c.stream;
            EXPECT_TRUE(f.getName() == c.name);
            EXPECT_EQ(f.get(), c.stream);
        }
        // F_GETFD fails with -1 on a closed descriptor, so any other result shows that the stream
        // outlived f.
        EXPECT_NE(fcntl(fileno(c.stream), F_GETFD), -1);
    }
}

TEST(ZrFilePtr, OpenedFileIsClosedByTheLastPointer) {
    // A pipe makes the close visible: read() returns 0 only when no write end is open any more.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
        ZrFilePtr outer;
        {
            ZrFilePtr f(fdopen(fds[1], "w"), "pipe");
            EXPECT_TRUE(f.getName() == "pipe");
            outer = f;
        }
        outer = outer.get();  // the held stream again: must stay open
        // Still open: a byte written now arrives.
        ASSERT_EQ(fputc('x', outer.get()), 'x');
        fflush(outer.get());
    }
    char buf[4];
    EXPECT_EQ(read(fds[0], buf, sizeof buf), 1);
    EXPECT_EQ(read(fds[0], buf, sizeof buf), 0);  // writer closed
    close(fds[0]);
}

}  // namespace
